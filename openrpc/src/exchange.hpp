#pragma once

#include "zuno_rpc/error.hpp"
#include "zuno_rpc/reply_bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <expected>
#include <string>

namespace zuno_rpc {

// The HTTP exchange of post_rpc on a connection that is already open; the connection is
// closed when it ends.
boost::asio::awaitable<std::expected<ReplyBytes, TransportError>> exchange_on(
    boost::asio::local::stream_protocol::socket socket, std::string rpc_path, std::string body);

}  // namespace zuno_rpc
