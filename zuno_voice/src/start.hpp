#pragma once

#include "service.hpp"

#include <zuno_proc_sdk/factory.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace zuno_voice {

// The directory of the running executable ("." when unknown or without a parent).
std::string program_directory(const std::optional<std::string>& executable);
std::optional<std::string> running_executable();

// The directory below which the two programs' sockets lie: ZUNO_SOCKET_DIR, else the home
// directory followed by "/zuno/var/sockets".
std::string service_socket_dir(const zuno_proc_sdk::Environment& environment);

zuno_proc_sdk::ServiceDefinition service_definition(const std::optional<std::string>& executable,
                                                    const zuno_proc_sdk::Environment& environment);

// Registers and restarts the service, waits until it runs, prints the success line.
boost::asio::awaitable<zuno_proc_sdk::Outcome> start_sequence(zuno_proc_sdk::LineSink& out);

}  // namespace zuno_voice
