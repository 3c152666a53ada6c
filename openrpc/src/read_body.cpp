#include "read_body.hpp"

#include "reply_plan.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <cassert>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;
using Socket = asio::local::stream_protocol::socket;

namespace zuno_rpc {
namespace {

// The socket's bytes that are there now, into `into`; waits on the reactor first only when
// there are none. The socket is non-blocking. A read into no room would return at once
// without waiting, for ever: `into` is never empty.
asio::awaitable<std::size_t> read_ready(Socket& socket, asio::mutable_buffer into, error_code& ec) {
  assert(into.size() > 0);
  for (;;) {
    const std::size_t n = socket.read_some(into, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
    co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
}

// Straight into the body's storage, which grows by plan toward the announced length.
asio::awaitable<error_code> read_length_framed(Socket& socket, boost::beast::flat_buffer& buffer,
                                               std::string& body, std::uint64_t length) {
  const std::size_t early = std::min<std::uint64_t>(buffer.size(), length);
  if (!make_room(body, early, length, true)) co_return ReplyBody::out_of_memory();
  body.append(static_cast<const char*>(buffer.data().data()), early);
  buffer.consume(early);
  error_code ec;
  while (body.size() < length) {
    if (!make_room(body, body.size() + 1, length, true)) co_return ReplyBody::out_of_memory();
    const std::size_t at = body.size();
    const std::size_t room = std::min<std::uint64_t>(body.capacity() - at, length - at);
    std::size_t got = 0;
    // Read into the spare capacity without zeroing it first; it becomes part of the string
    // only as far as bytes arrived. A read that would block waits below, outside.
    body.resize_and_overwrite(at + room, [&](char* data, std::size_t) {
      got = socket.read_some(asio::buffer(data + at, room), ec);
      return at + got;
    });
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      continue;
    }
    if (ec == asio::error::eof) co_return http::error::partial_message;
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// Chunk lines, extensions and trailers wait unparsed until whole, each within
// `metadata_limit` bytes (chunked_read_room); chunk data goes straight to the body.
asio::awaitable<error_code> read_parsed(Socket& socket, boost::beast::flat_buffer& head,
                                        http::response_parser<ReplyBody>& parser,
                                        std::size_t metadata_limit) {
  auto& body = parser.get().body();
  std::uint64_t chunk_left = 0;  // bytes of the current chunk's data still to come
  // A chunk announces its size: the body makes room toward its end by the same plan.
  auto on_chunk = [&](std::uint64_t size, boost::core::string_view, error_code& ec) {
    chunk_left = size;
    if (!make_room(body, body.size() + std::min<std::uint64_t>(size, 1),
                   saturating_add(body.size(), size), false))
      ec = ReplyBody::out_of_memory();
  };
  auto on_data = [&](std::uint64_t remain, boost::core::string_view data, error_code& ec) {
    if (!make_room(body, body.size() + data.size(), saturating_add(body.size(), remain), false)) {
      ec = ReplyBody::out_of_memory();
      return std::size_t{0};
    }
    body.append(data.data(), data.size());
    chunk_left = remain - data.size();
    return data.size();
  };
  parser.on_chunk_header(on_chunk);
  parser.on_chunk_body(on_data);
  parser.eager(true);
  boost::beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(head.size()), head.data()));
  head.consume(head.size());
  std::size_t piece = first_piece;
  error_code ec;
  for (;;) {
    while (buffer.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (parser.is_done()) co_return error_code{};
    std::size_t room = piece;
    if (parser.chunked()) {
      // Unparsed bytes are metadata: the chunk data before them has gone to the body.
      if (buffer.size() >= metadata_limit) co_return http::error::buffer_overflow;
      room = chunked_read_room(chunk_left, buffer.size(), metadata_limit, piece);
    }
    const std::size_t n = co_await read_ready(socket, buffer.prepare(room), ec);
    buffer.commit(n);
    piece = next_piece(piece, n, room);
    if (ec == asio::error::eof) {
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

}  // namespace

asio::awaitable<error_code> read_body(Socket& socket, boost::beast::flat_buffer& buffer,
                                      http::response_parser<ReplyBody>& parser) {
  if (parser.is_done()) co_return error_code{};
  error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  if (const auto length = parser.content_length(); length && !parser.chunked())
    co_return co_await read_length_framed(socket, buffer, parser.get().body(), *length);
  co_return co_await read_parsed(socket, buffer, parser, buffer.max_size());
}

}  // namespace zuno_rpc
