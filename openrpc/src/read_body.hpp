#pragma once

// Reading a reply's body at the socket's pace: what the socket holds is taken at once, in
// large pieces, and the reactor is waited on only when a read would block. A length-framed
// body is read straight into its storage; a chunked one (or one ended by the close) passes
// through the parser, and a chunk line, extension or trailer block may take as many bytes as
// `buffer` may hold (its max_size), as the head did.

#include "reply_body.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

namespace zuno_rpc {

// `parser` has read the head; `buffer` holds what came after it.
boost::asio::awaitable<boost::beast::error_code> read_body(
    boost::asio::local::stream_protocol::socket& socket, boost::beast::flat_buffer& buffer,
    boost::beast::http::response_parser<ReplyBody>& parser);

}  // namespace zuno_rpc
