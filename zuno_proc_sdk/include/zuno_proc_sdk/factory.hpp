#pragma once

#include "zuno_proc_sdk/openrpc_client.hpp"
#include "zuno_proc_sdk/progress.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zuno_proc_sdk {

// The pause between two status questions while start_service or stop_service waits.
inline constexpr std::chrono::milliseconds status_poll_interval{500};

// A routine's outcome: success, or one line that says what failed.
using Outcome = std::expected<void, std::string>;

// An environment variable's raw bytes, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// Where the sockets of the supervisor and of its services lie, relative to a home directory.
inline constexpr std::string_view default_socket_dir = "zuno/var/sockets";

// Appends a relative piece: a slash between unless `path` is empty or ends with one.
std::string join_path(std::string path, std::string_view piece);

// The supervisor's socket: ZUNO_PROC_SOCKET as it is; else ZUNO_SOCKET_DIR, else $HOME
// (or /tmp) joined with zuno/var/sockets, then zuno_proc/rpc.sock. A value that is not
// UTF-8 counts as unset; an empty one counts as set.
std::string resolve_socket_path(const Environment& environment = process_environment);

// Resolves the socket and proves that something accepts there with one connection,
// closed at once without a byte sent. Fails with "failed to connect to default socket
// {path}: " and the connection error.
boost::asio::awaitable<std::expected<SupervisorClient, std::string>> connect_supervisor();
// The same probe of a socket the caller chose; fails with "failed to connect to socket
// {path}: " and the connection error.
boost::asio::awaitable<std::expected<SupervisorClient, std::string>> connect_supervisor_at(
    std::string path);

// What start_service registers and restarts.
struct ServiceDefinition {
  std::string context_name;
  ServiceSpec service;
  std::vector<ActionSpec> actions;
};

// Builds a definition; on build, empty texts and an empty action list become absent.
class ServiceDefinitionBuilder {
 public:
  ServiceDefinitionBuilder(std::string context_name, std::string service_name);
  ServiceDefinitionBuilder& description(std::string text);
  ServiceDefinitionBuilder& status(std::string text);
  ServiceDefinitionBuilder& service_class(std::string text);
  ServiceDefinitionBuilder& critical(bool flag);
  // Appends the action and its name to the service's list.
  ServiceDefinitionBuilder& add_action(ActionSpec action);
  ServiceDefinition build();

 private:
  std::string context_name_, name_, description_, status_, class_;
  std::optional<bool> critical_;
  std::vector<std::string> action_names_;
  std::vector<ActionSpec> actions_;
};

// "action.set" for each action in order, then "service.set". Fails with "action_set
// failed for {action}: …" (later actions and the service not sent) or "service_set
// failed for {name}: …". Nothing already registered is undone.
boost::asio::awaitable<Outcome> register_service(const SupervisorClient& client, std::string name,
                                                 ServiceSetParams params,
                                                 std::vector<ActionSpec> actions);

// Registers the definition, restarts the service, then asks its status at once and every
// 500 ms until "running" or "ok" (prints "{name} started (pid: Some(N))" or
// "(pid: None)"), "error" or "failed", or the time limit passes.
boost::asio::awaitable<Outcome> start_service(const SupervisorClient& client,
                                              ServiceDefinition definition, std::string name,
                                              std::uint64_t startup_timeout_secs, LineSink& out);

// Asks the status; "created", "exited" or "halted" print "{name} is already stopped".
// Otherwise sends "service.stop" and asks at once and every 500 ms until "exited" or
// "halted" (prints "{name} stopped"), "error" or "failed", or the time limit passes.
boost::asio::awaitable<Outcome> stop_service(const SupervisorClient& client, std::string name,
                                             std::uint64_t stop_timeout_secs, LineSink& out);

}  // namespace zuno_proc_sdk
