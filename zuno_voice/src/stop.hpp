#pragma once

#include <zuno_proc_sdk/factory.hpp>

#include <boost/asio/awaitable.hpp>

namespace zuno_voice {

inline constexpr std::uint64_t stop_timeout_secs = 15;

// Stops the service unless it is stopped already, waits for it, prints the success line.
boost::asio::awaitable<zuno_proc_sdk::Outcome> stop_sequence(zuno_proc_sdk::LineSink& out);

}  // namespace zuno_voice
