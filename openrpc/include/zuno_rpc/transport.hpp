#pragma once

#include "zuno_rpc/error.hpp"
#include "zuno_rpc/reply_bytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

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

// Beast 1.81's parser, once it has met the whole line of the last chunk, asserts that every
// later put hands it at least the five bytes of the shortest last chunk ("0\r\n\r\n"), or a
// build with assertions on stops: a put of "0\r\n" followed by one of "0\r\n\r". So bytes at
// a chunk line wait for more while they are fewer than that and already hold the whole line
// of a last chunk (a size of zeros, its extensions, its line end; after a chunk's data, behind
// the line end that closes the data). A whole chunked body has at least that many bytes to
// come there, so such bytes wait only for what is sure to come; any others, a short line that
// is not a chunk line among them, go to the parser at once and get its answer.
inline constexpr std::size_t least_chunk_line_put = 5;

constexpr bool chunk_line_waits(std::string_view unparsed, bool after_chunk_data) {
  if (unparsed.size() >= least_chunk_line_put) return false;
  if (after_chunk_data) {
    if (!unparsed.starts_with("\r\n")) return false;
    unparsed.remove_prefix(2);
  }
  std::size_t at = 0;
  while (at < unparsed.size() && unparsed[at] == '0') ++at;
  if (at == 0) return false;
  if (at < unparsed.size()) {
    const char next = unparsed[at];
    if ((next >= '1' && next <= '9') || (next >= 'a' && next <= 'f') ||
        (next >= 'A' && next <= 'F'))
      return false;  // a size that is not zero
  }
  // The line ends at its first CR, which the parser takes only before an LF.
  const std::size_t cr = unparsed.find('\r', at);
  return cr != std::string_view::npos && cr + 1 < unparsed.size() && unparsed[cr + 1] == '\n';
}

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
