/*
 * Describes the voice service and its two programs to the supervisor and has it started. The
 * sequence connects first, then builds the definition from the running executable's path and the
 * process environment, and hands it over with a time limit. Both programs are looked for beside
 * the running executable, and their sockets share one directory. The first failure ends the
 * sequence and is returned to the caller.
 */
#include "start.hpp"

#include <zuno_rpc/utf8.hpp>

#include <pwd.h>
#include <unistd.h>

#include <climits>

namespace zuno_voice {

using namespace zuno_proc_sdk;

std::optional<std::string> running_executable() {
  std::string path(PATH_MAX, '\0');
  // readlink reports a length and writes no terminating zero, so the buffer is cut to that length
  // afterwards.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// Works on the text alone and never asks the file system: /opt/zuno/zuno_voice gives /opt/zuno,
// /zuno_voice gives / and a lone / gives a dot.
std::string program_directory(const std::optional<std::string>& executable) {
  if (!executable) return ".";
  std::string_view path = *executable;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == "/") return ".";
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";  // a bare name: its parent is the empty path
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

namespace {

std::string home_directory(const Environment& environment) {
  // An empty HOME counts as unset and leads on to the user database.
  if (auto home = environment("HOME"); home && !home->empty())
    return zuno_rpc::utf8::decode_lossy(*home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
    return zuno_rpc::utf8::decode_lossy(entry->pw_dir);
  // With the empty text the socket directory becomes /zuno/var/sockets, directly below the root.
  return "";
}

// Both programs get the same policies; only the name, which is also the file name in the
// directory, and the socket differ.
ActionSpec program_action(std::string_view name, const std::string& directory,
                          const std::string& socket) {
  ActionSpec action = ActionSpec::create(std::string(name),
                                         zuno_rpc::utf8::decode_lossy(join_path(directory, name)));
  action.interpreter = "exec";
  action.stop_signal = "SIGTERM";
  // These 10 s lie within the 15 s of stop_timeout_secs that the stop sequence allows; raise the
  // two together.
  action.stop_timeout_ms = 10000;
  action.add_env(std::string(log_filter_variable), std::string(log_filter));
  action.retry_policy = RetryPolicy{.backoff = true,
                                    .delay_ms = 2000,
                                    .max_attempts = 5,
                                    .max_delay_ms = 60000,
                                    .stability_period_ms = std::nullopt,
                                    .start_timeout_ms = 30000};
  action.is_process = true;
  // The health check below names the same socket, so the two must change together.
  action.kill_other = KillOther{.action = std::nullopt,
                                .port = std::nullopt,
                                .process_filters = std::nullopt,
                                .socket = Texts{socket}};
  HealthCheck check;
  check.action = std::string(name);
  check.openrpc_socket = socket;
  check.health_check_policy = HealthCheckPolicy{
      .interval_ms = 2000, .retries = 3, .start_period_ms = 3000, .timeout_ms = 5000};
  action.health_checks = std::vector<HealthCheck>{check};
  return action;
}

}  // namespace

// The same directory as the supervisor's (resolve_socket_path), found differently on
// purpose: here the user database is asked, a missing home gives the empty text rather
// than /tmp, and the pieces are concatenated, not joined.
std::string service_socket_dir(const Environment& environment) {
  // The value is returned unchanged, not decoded; one that is not valid UTF-8 is passed over for
  // the home directory.
  if (auto dir = environment("ZUNO_SOCKET_DIR"); dir && zuno_rpc::utf8::is_valid(*dir)) return *dir;
  return home_directory(environment) + "/" + std::string(default_socket_dir);
}

// Both inputs are parameters, so a definition can be built for another path or environment. With
// ZUNO_SOCKET_DIR=/run/zuno the sockets are /run/zuno/zuno_voice/rpc.sock and ui.sock.
ServiceDefinition service_definition(const std::optional<std::string>& executable,
                                     const Environment& environment) {
  const std::string directory = program_directory(executable);
  // Plain concatenation: the sockets lie in one sub-directory named after the service.
  const std::string sockets = service_socket_dir(environment) + "/" + std::string(service_name);
  return ServiceDefinitionBuilder{std::string(context_name), std::string(service_name)}
      .description("Zuno Voice \u2014 voice transcription service (server + UI)")
      .status("start")
      .service_class("user")
      .add_action(program_action(server_action, directory, sockets + "/rpc.sock"))
      .add_action(program_action(ui_action, directory, sockets + "/ui.sock"))
      .build();
}

boost::asio::awaitable<Outcome> start_sequence(LineSink& out) {
  auto client = co_await connect_supervisor();
  if (!client) co_return std::unexpected(std::move(client.error()));
  ServiceDefinition definition = service_definition(running_executable(), process_environment);
  // The name is a local of the coroutine, so it lives through the wait below and still serves the
  // success line.
  const std::string name{service_name};
  if (auto started =
          co_await start_service(*client, std::move(definition), name, startup_timeout_secs, out);
      !started)
    co_return started;
  out.line(name + " started successfully");
  co_return Outcome{};
}

}  // namespace zuno_voice
