#pragma once

// One connection from its accept to its close: the request read within the limits, the
// answer chosen (an HTTP refusal, a JSON-RPC refusal, or a behaviour's reply), recorded
// and logged before it is sent, and the connection closed whatever happens.

#include "server_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zuno_proc_fake {

boost::asio::awaitable<void> serve(std::shared_ptr<ServerState> shared,
                                   std::shared_ptr<Socket> socket, Accepted at);

}  // namespace zuno_proc_fake
