/*
 * Locates the supervisor's RPC socket, connects to it, and takes services through registration,
 * start and stop. A path comes from the environment or the caller, is probed once, and becomes a
 * SupervisorClient that the service routines take by reference. Starting registers the actions and
 * the service, asks for a restart and then polls the status; stopping asks for the status first
 * and polls only after a stop request. Failures come back as text and end the routine at that
 * step, with no undoing of the steps before it.
 */
#include "zuno_proc_sdk/factory.hpp"

#include <zuno_rpc/transport.hpp>
#include <zuno_rpc/utf8.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdlib>

namespace asio = boost::asio;

namespace zuno_proc_sdk {
namespace {

constexpr std::string_view supervisor_dir = "zuno_proc";
constexpr std::string_view socket_name = "rpc.sock";
// Used when HOME is unset or not UTF-8; an empty HOME does not fall back to it.
constexpr std::string_view homeless_base = "/tmp";

// A set variable whose bytes are UTF-8; anything else counts as unset.
std::optional<std::string> usable(const Environment& environment, const char* name) {
  // An empty value is valid UTF-8, so a variable set to nothing counts as set and still wins over
  // the next choice.
  auto value = environment(name);
  if (value && zuno_rpc::utf8::is_valid(*value)) return value;
  return std::nullopt;
}

asio::awaitable<void> pause() {
  asio::steady_timer timer{co_await asio::this_coro::executor, status_poll_interval};
  co_await timer.async_wait(asio::use_awaitable);
}

using Clock = std::chrono::steady_clock;

// A limit too large for the clock means no deadline at all, rather than one that wrapped
// into the past.
Clock::time_point deadline_after(std::uint64_t secs) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  // The room is cut down to whole seconds, so a smaller secs can be added without overflow and
  // fits the signed cast below. A limit of 15 gives now plus 15 s; the largest 64-bit value gives
  // max(), which wait_for_state never sees passed.
  if (secs >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::seconds{static_cast<std::int64_t>(secs)};
}

// An absent state matches nothing: wait_for_state then keeps polling, and stop_service goes on to
// send its stop request.
bool one_of(const std::optional<std::string>& state,
            std::initializer_list<std::string_view> words) {
  if (!state) return false;
  for (auto word : words)
    if (*state == word) return true;
  return false;
}

std::unexpected<std::string> failed(std::string text) {
  return std::unexpected(std::move(text));
}

using Settled = std::array<std::string_view, 2>;

// The wait of start_service and stop_service: the deadline is taken now, right after the
// reply that set the service moving; then the status is asked at once and every
// status_poll_interval until a state of `settled` (the status is returned), "error" or
// "failed" ("{name}: {what} failed — state '{state}'"), or the deadline has passed
// ("{name}: {what} timeout ({secs}s)").
asio::awaitable<std::expected<ServiceStatusOutput, std::string>> wait_for_state(
    const SupervisorClient& client, const std::string& name, Settled settled, std::string_view what,
    std::uint64_t secs) {
  const auto deadline = deadline_after(secs);
  for (;;) {
    // The deadline is checked between requests, not during one, so a slow reply can carry the wait
    // past secs, and a settled state that arrives late is still accepted.
    if (Clock::now() > deadline)
      co_return failed(name + ": " + std::string(what) + " timeout (" + std::to_string(secs) +
                       "s)");
    auto status = co_await service_status(client, {name});
    // One failed status call ends the wait; it is not tried again at the next poll.
    if (!status) co_return failed("service_status failed: " + status.error().display());
    if (one_of(status->state, {settled[0], settled[1]})) co_return std::move(*status);
    if (one_of(status->state, {"error", "failed"}))
      co_return failed(name + ": " + std::string(what) + " failed \u2014 state '" + *status->state +
                       "'");
    co_await pause();
  }
}

}  // namespace

// The value is copied because a later change to the environment may invalidate the pointer from
// getenv. A variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string{value};
}

// Adds a slash only where one is missing, so "/run/sockets/" and "/run/sockets" give the same
// result. An empty path gets none, which keeps the result relative instead of moving it to the
// root.
std::string join_path(std::string path, std::string_view piece) {
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += piece;
  return path;
}

// ZUNO_PROC_SOCKET is taken as the whole path, untouched. Otherwise ZUNO_SOCKET_DIR, or
// default_socket_dir under HOME, gets the two fixed pieces appended: "/run//s" becomes
// "/run//s/zuno_proc/rpc.sock". A later variable is read only if the earlier ones were not usable.
std::string resolve_socket_path(const Environment& environment) {
  if (auto socket = usable(environment, "ZUNO_PROC_SOCKET")) return *socket;
  std::string dir;
  if (auto configured = usable(environment, "ZUNO_SOCKET_DIR")) {
    dir = std::move(*configured);
  } else {
    auto home = usable(environment, "HOME");
    dir = join_path(home ? std::move(*home) : std::string{homeless_base}, default_socket_dir);
  }
  return join_path(join_path(std::move(dir), supervisor_dir), socket_name);
}

namespace {

// `which` names the socket in the failure: the default one, or one the caller chose.
asio::awaitable<std::expected<SupervisorClient, std::string>> probe_and_build(
    std::string path, std::string_view which) {
  auto probed = co_await zuno_rpc::probe_socket(path);
  if (!probed)
    co_return failed("failed to connect to " + std::string(which) + path + ": " +
                     probed.error().display());
  co_return SupervisorClient{std::move(path)};
}

}  // namespace

asio::awaitable<std::expected<SupervisorClient, std::string>> connect_supervisor_at(
    std::string path) {
  // The label ends in a space because the path is appended to it directly.
  co_return co_await probe_and_build(std::move(path), "socket ");
}

asio::awaitable<std::expected<SupervisorClient, std::string>> connect_supervisor() {
  // The path is resolved anew at each call, so a changed variable takes effect at the next
  // connect.
  co_return co_await probe_and_build(resolve_socket_path(), "default socket ");
}

ServiceDefinitionBuilder::ServiceDefinitionBuilder(std::string context_name,
                                                   std::string service_name)
    : context_name_(std::move(context_name)), name_(std::move(service_name)) {}

ServiceDefinitionBuilder& ServiceDefinitionBuilder::description(std::string text) {
  description_ = std::move(text);
  return *this;
}
ServiceDefinitionBuilder& ServiceDefinitionBuilder::status(std::string text) {
  status_ = std::move(text);
  return *this;
}
ServiceDefinitionBuilder& ServiceDefinitionBuilder::service_class(std::string text) {
  class_ = std::move(text);
  return *this;
}
ServiceDefinitionBuilder& ServiceDefinitionBuilder::critical(bool flag) {
  critical_ = flag;
  return *this;
}
ServiceDefinitionBuilder& ServiceDefinitionBuilder::add_action(ActionSpec action) {
  // The name is copied before the action is moved from; in the other order an emptied name could
  // be recorded.
  action_names_.push_back(action.name);
  actions_.push_back(std::move(action));
  return *this;
}

// Moves the collected members out, so a builder is good for one build. Empty texts become absent
// members, which makes description("") the same as not calling it.
ServiceDefinition ServiceDefinitionBuilder::build() {
  auto present = [](std::string& text) {
    return text.empty() ? std::nullopt : std::optional{std::move(text)};
  };
  ServiceSpec service;
  service.name = std::move(name_);
  service.description = present(description_);
  service.status = present(status_);
  service.class_ = present(class_);
  service.critical = critical_;
  // Without actions the list stays unset, as a present empty list would be written out as [].
  if (!action_names_.empty()) service.actions = std::move(action_names_);
  return {std::move(context_name_), std::move(service), std::move(actions_)};
}

// Actions go first, in the given order, and the service last, so the service is not sent if one of
// its actions fails. Only a failed call counts as failure: a reply with `ok` false is accepted.
// The name serves the error text alone; what is registered comes from params.
asio::awaitable<Outcome> register_service(const SupervisorClient& client, std::string name,
                                          ServiceSetParams params,
                                          std::vector<ActionSpec> actions) {
  for (const ActionSpec& action : actions) {
    auto set = co_await action_set(client, {action});
    if (!set)
      co_return failed("action_set failed for " + action.name + ": " + set.error().display());
  }
  auto set = co_await service_set(client, std::move(params));
  if (!set) co_return failed("service_set failed for " + name + ": " + set.error().display());
  co_return Outcome{};
}

// The name is used for the restart, the polling and the messages, while the definition carries its
// own; nothing here compares them, so the caller must pass the same one. The client and the sink
// are held by reference and must outlive the awaited routine.
asio::awaitable<Outcome> start_service(const SupervisorClient& client, ServiceDefinition definition,
                                       std::string name, std::uint64_t startup_timeout_secs,
                                       LineSink& out) {
  ServiceSetParams params{std::move(definition.context_name), std::move(definition.service)};
  if (auto registered =
          co_await register_service(client, name, std::move(params), std::move(definition.actions));
      !registered)
    co_return registered;

  // The restart reply's `ok` is not looked at: the status decides.
  auto restarted = co_await service_restart(client, {name});
  if (!restarted)
    co_return failed("service_restart failed for " + name + ": " + restarted.error().display());

  auto status =
      co_await wait_for_state(client, name, {"running", "ok"}, "startup", startup_timeout_secs);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // The pid is optional in the status: 1234 prints as "svc started (pid: Some(1234))", a missing
  // one as "(pid: None)".
  const std::string pid = status->pid ? "Some(" + std::to_string(*status->pid) + ")" : "None";
  out.line(name + " started (pid: " + pid + ")");
  co_return Outcome{};
}

asio::awaitable<Outcome> stop_service(const SupervisorClient& client, std::string name,
                                      std::uint64_t stop_timeout_secs, LineSink& out) {
  auto first = co_await service_status(client, {name});
  if (!first)
    co_return failed("service_status failed for " + name + ": " + first.error().display());
  // "created" counts as stopped only here, where no stop has been sent; the wait after the request
  // settles on "exited" or "halted" alone.
  if (one_of(first->state, {"created", "exited", "halted"})) {
    out.line(name + " is already stopped");
    co_return Outcome{};
  }

  // The stop reply's `ok` and `cancelled` are not looked at: the status decides.
  auto stopped = co_await service_stop(client, {name});
  if (!stopped)
    co_return failed("service_stop failed for " + name + ": " + stopped.error().display());

  auto status =
      co_await wait_for_state(client, name, {"exited", "halted"}, "stop", stop_timeout_secs);
  if (!status) co_return std::unexpected(std::move(status.error()));
  out.line(name + " stopped");
  co_return Outcome{};
}

}  // namespace zuno_proc_sdk
