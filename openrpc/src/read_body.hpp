#pragma once

// Reading a reply at the stream's pace: what the stream holds is taken at once, in large
// pieces, and the reactor is waited on only when a read would block. A body is read straight
// into its storage; a chunked one's lines pass through the parser, and a chunk line with its
// extensions, or the last chunk with its trailer block, may take as many bytes as the head
// (reply_metadata_limit, held by chunk_metadata_room). The stream is the
// connection's socket, or a peer held in memory (memory_stream.hpp) for the fuzzer and tests.

#include "reply_parser.hpp"
#include "reply_plan.hpp"
#include "zuno_rpc/reply_bytes.hpp"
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
#include <limits>
#include <optional>
#include <string>

namespace zuno_rpc {

// A reply as it was read: its status and body, or the failure and whether it came after the
// head.
struct ReadReply {
  boost::beast::error_code failure;
  bool head_read = false;
  unsigned status = 0;
  ReplyBytes body;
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

// The read that tells, when a body of unknown end fills its storage, more bytes from the close.
inline constexpr std::size_t full_storage_probe = 64;

// Straight into the body's storage, up to `length` bytes when the framing announced them
// (the storage grows by plan toward that end), else until the peer closes the connection.
template <class Stream>
asio::awaitable<error_code> read_straight(Stream& socket, boost::beast::flat_buffer& buffer,
                                          ReplyBytes& body, std::optional<std::uint64_t> length) {
  const bool bounded = length.has_value();
  const std::uint64_t end = length.value_or(std::numeric_limits<std::uint64_t>::max());
  // Toward the announced end; past what came, where the end is unknown.
  auto expected = [&] { return bounded ? end : saturating_add(body.size(), 1); };
  const std::size_t early = std::min<std::uint64_t>(buffer.size(), end);
  // Room for more than came with the head, unless the body is that small: the first read
  // goes to planned storage.
  const std::size_t first = std::max<std::uint64_t>(early, std::min<std::uint64_t>(end, 1));
  if (!BodyStorage::make_room(body, first, expected(), bounded))
    co_return ReplyParser::out_of_memory();
  BodyStorage::append(body, static_cast<const char*>(buffer.data().data()), early);
  buffer.consume(early);
  error_code ec;
  while (body.size() < end) {
    // A read that would block waits below, outside.
    if (!bounded && BodyStorage::spare(body) == 0) {
      // Full storage, and the end unknown: it grows only once more has come, so that a body
      // that fills it exactly (a whole number of pages, once mapped) is read within its own
      // size. What the probe brings is copied on.
      char more[full_storage_probe];
      const std::size_t n = socket.read_some(asio::buffer(more), ec);
      if (n > 0) {
        if (!BodyStorage::make_room(body, body.size() + n, expected(), bounded))
          co_return ReplyParser::out_of_memory();
        BodyStorage::append(body, more, n);
      }
    } else {
      if (!BodyStorage::make_room(body, body.size() + 1, expected(), bounded))
        co_return ReplyParser::out_of_memory();
      const std::size_t room = std::min<std::uint64_t>(BodyStorage::spare(body), end - body.size());
      BodyStorage::commit(body, socket.read_some(asio::buffer(BodyStorage::end(body), room), ec));
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await socket.async_wait(asio::socket_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      continue;
    }
    if (ec == asio::error::eof) co_return bounded ? http::error::partial_message : error_code{};
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// Chunk lines, extensions and trailers wait unparsed in the head's own buffer until whole,
// each within chunk_metadata_room, and go to the parser unless chunk_line_waits; chunk data
// is read straight into the body's storage and given to the parser where it lies: it is
// never copied, and no buffer holds it on the way.
template <class Stream>
asio::awaitable<error_code> read_chunked(Stream& socket, boost::beast::flat_buffer& buffer,
                                         ReplyParser& parser) {
  parser.eager(true);
  ReplyBytes& body = parser.body();
  buffer.max_size(chunk_metadata_room(true));
  bool closed = false;
  error_code ec;
  for (;;) {
    while (buffer.size() > 0 && !parser.is_done() &&
           (closed || parser.chunk_left() > 0 ||
            !chunk_line_waits({static_cast<const char*>(buffer.data().data()), buffer.size()},
                              !body.empty()))) {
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
    if (closed) {
      parser.put_eof(ec);
      co_return ec;
    }
    if (const std::uint64_t chunk_left = parser.chunk_left(); chunk_left > 0) {
      // The parser takes every byte of chunk data it is given: the buffer holds none.
      assert(buffer.size() == 0);
      if (!BodyStorage::make_room(body, body.size() + 1, saturating_add(body.size(), chunk_left),
                                  false))
        co_return ReplyParser::out_of_memory();
      char* const at = BodyStorage::end(body);
      const std::size_t room = std::min<std::uint64_t>(BodyStorage::spare(body), chunk_left);
      const std::size_t n = co_await read_ready(socket, asio::buffer(at, room), ec);
      if (n > 0) {
        error_code parsed;
        parser.put(asio::const_buffer(at, n), parsed);
        if (parsed) co_return parsed;
      }
    } else {
      // Unparsed bytes are metadata: the chunk data before them has gone to the body, which
      // holds bytes only once a chunk's data has come.
      const std::size_t limit = chunk_metadata_room(!body.empty());
      if (buffer.size() >= limit) co_return http::error::buffer_overflow;
      const std::size_t room = std::min(limit - buffer.size(), metadata_read);
      buffer.commit(co_await read_ready(socket, buffer.prepare(room), ec));
    }
    if (ec == asio::error::eof) {
      ec = {};
      closed = true;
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
  if (parser.chunked()) co_return co_await read_chunked(stream, buffer, parser);
  // Length-framed, or ended by the close.
  std::optional<std::uint64_t> length;
  if (const auto announced = parser.content_length()) length = *announced;
  co_return co_await read_straight(stream, buffer, parser.body(), length);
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
  // whole, so its limit bounds them as the header limit bounds the head (read_chunked gives
  // it the room of chunk_metadata_room); body bytes move on into the body as they are parsed.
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
  BodyStorage::fit(parser->body());
  reply.body = std::move(parser->body());
  co_return reply;
}

}  // namespace zuno_rpc
