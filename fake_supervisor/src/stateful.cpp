/*
 * Answers action and service calls from a model in memory. call() finds the handler and parses the
 * params; handlers that need an existing service go through named_service, which first brings its
 * state up to date. No timer drives a change of state: move sets a deadline, and the next look at
 * the service after it applies the change. Nothing here locks, so ServerState calls it with its
 * mutex held.
 */
#include "stateful.hpp"

#include "json_text.hpp"
#include "rpc.hpp"

#include <boost/json.hpp>

namespace json = boost::json;

namespace zuno_proc_fake {
namespace {

constexpr std::int64_t unknown_service = -32000;

const json::string* string_at(const json::object& params, std::initializer_list<const char*> path) {
  const json::object* object = &params;
  const json::value* at = nullptr;
  // Ends in null when a key is missing, a value on the way is no object or the last one is no
  // string. The result points into `params` and lives no longer than it.
  for (const char* key : path) {
    if (!object || !(at = object->if_contains(key))) return nullptr;
    object = at->if_object();
  }
  return at ? at->if_string() : nullptr;
}

StatefulReply failure(std::int64_t code, std::string message) {
  return {std::nullopt, code, std::move(message)};
}
StatefulReply success(std::string result) {
  return {std::move(result), 0, {}};
}
StatefulReply wrong_params() {
  return failure(invalid_params, "Invalid params");
}

}  // namespace

// The methods it knows, each with its handler: a method not here is -32601.
const std::map<std::string, SupervisorState::Method, std::less<>> SupervisorState::methods = {
    {"action.set", &SupervisorState::set_action},   {"service.set", &SupervisorState::set_service},
    {"service.restart", &SupervisorState::restart}, {"service.status", &SupervisorState::status},
    {"service.stop", &SupervisorState::stop},
};

void SupervisorState::set_state(const std::string& service, const std::string& state) {
  auto& entry = services_[service];
  entry.state = state;
  // Without a deadline the state stays as set: "starting" given here does not become "running" by
  // itself.
  entry.settles_at.reset();
}

void SupervisorState::move(Service& service, std::string state, milliseconds delay) {
  service.state = std::move(state);
  service.settles_at = std::chrono::steady_clock::now() + delay;
  // A delay of 0 has passed already, so the service is "running" or "exited" before the reply is
  // made.
  settle(service);
}

void SupervisorState::settle(Service& service) {
  // With a delay of 200 ms, a look after 150 ms changes nothing and one after 200 ms does.
  if (!service.settles_at || std::chrono::steady_clock::now() < *service.settles_at) return;
  service.settles_at.reset();
  if (service.state == "starting") service.state = "running";
  if (service.state == "stopping") service.state = "exited";
}

StatefulReply SupervisorState::call(const std::string& method, const std::string& params_json) {
  const auto handler = methods.find(method);
  // Looked up before the params are parsed, so an unknown method gets its own error whatever they
  // hold.
  if (handler == methods.end()) return failure(method_not_found, "Method not found");
  boost::system::error_code ec;
  const json::value params = parse_structure(params_json, ec);
  if (ec || !params.is_object()) return wrong_params();
  return (this->*handler->second)(params.as_object());
}

StatefulReply SupervisorState::set_action(const json::object& params) {
  const auto* name = string_at(params, {"spec", "name"});
  if (!name || !string_at(params, {"spec", "script"})) return wrong_params();
  // Only the name is kept: the script has to be a string, but its text is not stored.
  actions_.emplace(*name);
  return success(R"({"ok":true})");
}

StatefulReply SupervisorState::set_service(const json::object& params) {
  const auto* name = string_at(params, {"config", "service", "name"});
  if (!name || !string_at(params, {"config", "context_name"})) return wrong_params();
  // A known service keeps its state, run id and restart count; its actions are replaced, by none
  // if the list is missing.
  auto& service = services_[std::string(*name)];
  service.actions.clear();
  // at() and as_object() cannot throw here: string_at has just walked the same path.
  if (const auto* list = params.at("config").at("service").as_object().if_contains("actions"))
    if (list->is_array())
      for (const auto& action : list->as_array())
        if (action.is_string()) service.actions.emplace_back(action.as_string());
  return success(R"({"ok":true})");
}

std::variant<SupervisorState::Service*, StatefulReply> SupervisorState::named_service(
    const json::object& params) {
  const auto* name = string_at(params, {"name"});
  if (!name) return wrong_params();
  const auto found = services_.find(std::string(*name));
  if (found == services_.end())
    return failure(unknown_service, "service not found: " + std::string(*name));
  settle(found->second);
  return &found->second;
}

StatefulReply SupervisorState::restart(const json::object& params) {
  auto named = named_service(params);
  if (auto* refused = std::get_if<StatefulReply>(&named)) return std::move(*refused);
  Service& service = *std::get<Service*>(named);
  // Checked before move() overwrites the state: restarting an exited service raises the run id but
  // not the restart count.
  if (service.state == "running" || service.state == "starting") ++service.restarts;
  ++service.run_id;
  move(service, "starting", options_.start_delay);
  return success(R"({"job_id":)" + std::to_string(next_job_++) + R"(,"ok":true})");
}

StatefulReply SupervisorState::stop(const json::object& params) {
  auto named = named_service(params);
  if (auto* refused = std::get_if<StatefulReply>(&named)) return std::move(*refused);
  Service& service = *std::get<Service*>(named);
  const bool active = service.state == "running" || service.state == "starting";
  // A service already stopping keeps its deadline, and the answer says "ok":false.
  if (active) move(service, "stopping", options_.stop_delay);
  return success(R"({"cancelled":0,"ok":)" + std::string(active ? "true" : "false") + "}");
}

StatefulReply SupervisorState::status(const json::object& params) {
  auto named = named_service(params);
  if (auto* refused = std::get_if<StatefulReply>(&named)) return std::move(*refused);
  const Service& service = *std::get<Service*>(named);
  json::object status;
  status["current_run_id"] = service.run_id;
  status["name"] = params.at("name");
  // Until the start delay has passed the service is still "starting", and the reply has no pid.
  if (service.state == "running") status["pid"] = options_.pid;
  status["restarts"] = service.restarts;
  status["state"] = service.state;
  return success(json::serialize(status));
}

}  // namespace zuno_proc_fake
