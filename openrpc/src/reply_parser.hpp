#pragma once

// The parser of a reply: Beast's own parsing of the status line, the framing and the chunks,
// keeping only the status and the body. The headers and trailers are not looked at, so none
// of them is stored. The body does not reserve what a chunk announces (a peer could announce
// terabytes): it grows with the bytes that really arrive, by plan (BodyStorage::make_room),
// toward the chunk's end.

#include "body_storage.hpp"
#include "reply_plan.hpp"
#include "zuno_rpc/reply_bytes.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstdint>

namespace zuno_rpc {

class ReplyParser : public boost::beast::http::basic_parser<false> {
 public:
  unsigned status() const { return status_; }
  ReplyBytes& body() { return body_; }
  // Bytes of the current chunk's data still to come.
  std::uint64_t chunk_left() const { return chunk_left_; }

  // A body larger than the memory the process may use ends the read with ENOMEM: an
  // exception would otherwise leave Beast's operation on a worker thread, far from the call
  // that waits for it.
  static boost::beast::error_code out_of_memory() {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  // A body that is not chunked is read past the parser, straight into its storage
  // (read_body.hpp); were it given here, what came would be all that is known of its size.
  std::size_t on_body_impl(string_view data, error_code& ec) override {
    return take(data, body_.size() + data.size(), ec);
  }

  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    chunk_left_ = size;
    if (!BodyStorage::make_room(body_, body_.size() + std::min<std::uint64_t>(size, 1),
                                saturating_add(body_.size(), size), false))
      ec = out_of_memory();
  }

  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view data, error_code& ec) override {
    // Chunk data read straight into the body's storage (read_body.hpp) is in place already.
    const bool in_place = data.data() == BodyStorage::end(body_);
    if (in_place) BodyStorage::commit(body_, data.size());
    const std::size_t taken =
        in_place ? data.size() : take(data, saturating_add(body_.size(), remain), ec);
    chunk_left_ = remain - taken;
    return taken;
  }

  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view data, std::uint64_t expected, error_code& ec) {
    if (!BodyStorage::make_room(body_, body_.size() + data.size(), expected, false)) {
      ec = out_of_memory();
      return 0;
    }
    BodyStorage::append(body_, data.data(), data.size());
    return data.size();
  }

  unsigned status_ = 0;
  ReplyBytes body_;
  std::uint64_t chunk_left_ = 0;
};

}  // namespace zuno_rpc
