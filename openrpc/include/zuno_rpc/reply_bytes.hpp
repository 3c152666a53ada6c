#pragma once

#include <cstddef>
#include <string_view>

namespace zuno_rpc {

// A reply body as post_rpc hands it over: its bytes, owned, movable and not copyable. A small
// body lives on the heap; a large one in storage of its own that grew with the body without
// copying it (but for the less than 16 KiB it held on the heap before), so that reading a body
// of unknown length takes no more memory than its length.
class ReplyBytes {
 public:
  ReplyBytes() noexcept = default;
  ReplyBytes(ReplyBytes&& other) noexcept;
  ReplyBytes& operator=(ReplyBytes&& other) noexcept;
  ReplyBytes(const ReplyBytes&) = delete;
  ReplyBytes& operator=(const ReplyBytes&) = delete;
  ~ReplyBytes();

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The bytes the storage could hold without growing.
  std::size_t capacity() const noexcept { return capacity_; }
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  friend class BodyStorage;  // the reply reading, which grows it

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // an anonymous mapping of capacity_ bytes, else the heap's
};

}  // namespace zuno_rpc
