#pragma once

#include "zuno_rpc/error.hpp"
#include "zuno_rpc/reply_bytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace zuno_rpc {

// The Host header of every request: one fixed loopback name, whatever the socket.
inline constexpr std::string_view request_host = "localhost";
// The reply's header block may not exceed this, nor may one chunk-size line with its
// extensions and its line end, nor the last chunk with its trailer block and the empty line
// that ends it; the body has no limit.
inline constexpr std::size_t reply_header_limit = 64 * 1024;
inline constexpr std::size_t reply_metadata_limit = reply_header_limit;

// The bytes of chunk metadata that may wait unparsed at once, read by that limit: after a
// chunk's data they begin with the line end that closes the data, which belongs to the chunk
// and is not counted against the line after it. The stand-in supervisor holds a request's
// chunk metadata to the same rule.
constexpr std::size_t chunk_metadata_room(bool after_chunk_data) {
  return reply_metadata_limit + (after_chunk_data ? 2 : 0);
}

// Beast 1.81's parser, once it has met the last chunk's line, asserts that every later put
// hands it at least the five bytes of the shortest last chunk ("0\r\n\r\n"), or a build with
// assertions on stops: a put of "0\r\n" followed by one of "0\r\n\r". So a chunk line goes to
// the parser only once that many bytes wait, or the peer has closed: at a chunk line, at least
// that many are still to come in any whole chunked body, so nothing waits longer for it. The
// client and the stand-in supervisor both hold to it.
inline constexpr std::size_t least_chunk_line_put = 5;

// Opens a Unix-socket connection to the path and closes it again, sending nothing.
boost::asio::awaitable<std::expected<void, TransportError>> probe_socket(std::string socket_path);

// One HTTP/1.1 POST of `body` to `rpc_path` on a new connection to the socket; the whole
// reply body when the status is 2xx. Inside Runtime::block_on the exchange runs on that
// runtime's workers (runtime.hpp), and the worker closes the connection right after it has
// handed the reply back: the close overlaps what the caller does next, and block_on returns
// only once it is done. Elsewhere it runs on the caller's executor and the connection is
// closed before the call returns. Whatever fails in the exchange, an allocation included,
// comes back as the TransportError.
boost::asio::awaitable<std::expected<ReplyBytes, TransportError>> post_rpc(std::string socket_path,
                                                                           std::string rpc_path,
                                                                           std::string body);

}  // namespace zuno_rpc
