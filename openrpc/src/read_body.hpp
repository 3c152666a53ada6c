#pragma once

// Reading a reply at the stream's pace: what the stream holds is taken at once, in large
// pieces, and the reactor is waited on only when a read would block. A length-framed body is
// read straight into its storage; a chunked one (or one ended by the close) passes through
// the parser, and a chunk line, extension or trailer block may take as many bytes as the
// head's buffer may hold (reply_metadata_limit), as the head did. The stream is the
// connection's socket, or a peer held in memory (memory_stream.hpp) for the fuzzer and tests.

#include "reply_parser.hpp"
#include "reply_plan.hpp"
#include "zuno_rpc/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <cassert>
#include <optional>
#include <string>

namespace zuno_rpc {

// A reply as it was read: its status and body, or the failure and whether it came after the
// head.
struct ReadReply {
  boost::beast::error_code failure;
  bool head_read = false;
  unsigned status = 0;
  std::string body;
};

// The HTTP layer's words for a failure; a chunk line or trailer block that outgrows the
// reply buffer is said plainly.
inline std::string describe(const boost::beast::error_code& ec) {
  if (ec == boost::beast::http::error::buffer_overflow)
    return "chunk header or trailer limit exceeded";
  return ec.message();
}

namespace read_detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;

// The socket's bytes that are there now, into `into`; waits on the reactor first only when
// there are none. The socket is non-blocking. A read into no room would return at once
// without waiting, for ever: `into` is never empty.
template <class Stream>
asio::awaitable<std::size_t> read_ready(Stream& socket, asio::mutable_buffer into, error_code& ec) {
  assert(into.size() > 0);
  for (;;) {
    const std::size_t n = socket.read_some(into, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
    co_await socket.async_wait(asio::socket_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
}

// Straight into the body's storage, which grows by plan toward the announced length.
template <class Stream>
asio::awaitable<error_code> read_length_framed(Stream& socket, boost::beast::flat_buffer& buffer,
                                               std::string& body, std::uint64_t length) {
  const std::size_t early = std::min<std::uint64_t>(buffer.size(), length);
  // Room for more than the string holds in itself, unless the body is that small: the first
  // read goes to planned storage, not into those few bytes.
  const std::size_t first =
      std::max<std::uint64_t>(early, std::min<std::uint64_t>(length, body.capacity() + 1));
  if (!make_room(body, first, length, true)) co_return ReplyParser::out_of_memory();
  body.append(static_cast<const char*>(buffer.data().data()), early);
  buffer.consume(early);
  error_code ec;
  while (body.size() < length) {
    if (!make_room(body, body.size() + 1, length, true)) co_return ReplyParser::out_of_memory();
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
      co_await socket.async_wait(asio::socket_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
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
template <class Stream>
asio::awaitable<error_code> read_parsed(Stream& socket, boost::beast::flat_buffer& head,
                                        ReplyParser& parser, std::size_t metadata_limit) {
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
      room = chunked_read_room(parser.chunk_left(), buffer.size(), metadata_limit, piece);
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

// `parser` has read the head; `buffer` holds what came after it.
template <class Stream>
asio::awaitable<error_code> read_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                      ReplyParser& parser) {
  if (parser.is_done()) co_return error_code{};
  error_code ec;
  if (!stream.non_blocking()) stream.non_blocking(true, ec);
  if (ec) co_return ec;
  if (const auto length = parser.content_length(); length && !parser.chunked())
    co_return co_await read_length_framed(stream, buffer, parser.body(), *length);
  co_return co_await read_parsed(stream, buffer, parser, buffer.max_size());
}

// 1xx replies other than 101 are interim: the final reply follows them.
inline bool interim(unsigned status) {
  return status >= 100 && status <= 199 && status != 101;
}

}  // namespace read_detail

// The reply to the request just sent on `stream`: interim replies are passed over, then the
// final reply's head and its whole body are read.
template <class Stream>
boost::asio::awaitable<ReadReply> read_reply(Stream& stream) {
  namespace http = boost::beast::http;
  ReadReply reply;
  auto on_error = boost::asio::redirect_error(boost::asio::use_awaitable, reply.failure);
  // Chunk-size lines, chunk extensions and trailers wait in this buffer until they are
  // whole, so its limit bounds them as the header limit bounds the head; body bytes move
  // on into the body as they are parsed.
  boost::beast::flat_buffer buffer{reply_metadata_limit};
  std::optional<ReplyParser> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(reply_header_limit);
    co_await http::async_read_header(stream, buffer, *parser, on_error);
    // A status is three digits from 100; the parser takes any three.
    if (!reply.failure && parser->status() < 100) reply.failure = http::error::bad_status;
    if (reply.failure) co_return reply;
    if (!read_detail::interim(parser->status())) break;
  }
  reply.head_read = true;
  reply.failure = co_await read_detail::read_body(stream, buffer, *parser);
  if (reply.failure) co_return reply;
  reply.status = parser->status();
  reply.body = std::move(parser->body());
  co_return reply;
}

}  // namespace zuno_rpc
