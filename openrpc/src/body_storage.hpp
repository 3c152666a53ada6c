#pragma once

// The storage of a reply body while it is read: the reply's own bytes (ReplyBytes), grown by
// the plan of reply_plan.hpp and filled in place.

#include "zuno_rpc/reply_bytes.hpp"

#include <cstdint>

namespace zuno_rpc {

class BodyStorage {
 public:
  // Makes room for `needed` bytes as planned (planned_capacity); false when memory refuses
  // even exactly `needed`. A plan that memory refuses is tried again smaller (smaller_try),
  // so that a body which fits in memory is read whatever its framing.
  static bool make_room(ReplyBytes& body, std::size_t needed, std::uint64_t expected,
                        bool bounded) noexcept;

  // Where the next byte goes, and how many fit there before the storage must grow.
  static char* end(ReplyBytes& body) noexcept { return body.data_ + body.size_; }
  static std::size_t spare(const ReplyBytes& body) noexcept { return body.capacity_ - body.size_; }
  // `count` bytes written at end() now belong to the body.
  static void commit(ReplyBytes& body, std::size_t count) noexcept { body.size_ += count; }
  // Copies `count` bytes to the end; there is room for them (make_room).
  static void append(ReplyBytes& body, const char* bytes, std::size_t count) noexcept;
  // Gives back the pages of a mapping that the body does not reach: a body whose end was
  // unknown holds up to twice its size in addresses, which what comes after the read may
  // need under a limit on them.
  static void fit(ReplyBytes& body) noexcept;

 private:
  // The storage in place of the body's, of at least `capacity` bytes, the body's bytes kept.
  static bool grow(ReplyBytes& body, std::size_t capacity) noexcept;
};

}  // namespace zuno_rpc
