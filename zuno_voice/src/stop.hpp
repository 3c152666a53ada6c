#pragma once

#include "service.hpp"

#include <zuno_proc_sdk/factory.hpp>

#include <boost/asio/awaitable.hpp>

namespace zuno_voice {

// Stops the service unless it is stopped already, waits for it, prints the success line.
boost::asio::awaitable<zuno_proc_sdk::Outcome> stop_sequence(zuno_proc_sdk::LineSink& out);

}  // namespace zuno_voice
