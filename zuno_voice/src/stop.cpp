/*
 * Connects to the supervisor, has the service stopped within the time limit and prints the success
 * line only if that worked; otherwise returns the error.
 */
#include "stop.hpp"

namespace zuno_voice {

using namespace zuno_proc_sdk;

boost::asio::awaitable<Outcome> stop_sequence(LineSink& out) {
  auto client = co_await connect_supervisor();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::string name{service_name};
  if (auto stopped = co_await stop_service(*client, name, stop_timeout_secs, out); !stopped)
    co_return stopped;
  out.line(name + " stopped successfully");
  co_return Outcome{};
}

}  // namespace zuno_voice
