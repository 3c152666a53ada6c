#include "internal.hpp"
#include "rpc.hpp"

#include <boost/json.hpp>

namespace json = boost::json;

namespace zuno_proc_fake {
namespace {

constexpr std::int64_t unknown_service = -32000;

const json::string* string_at(const json::value& value, std::initializer_list<const char*> path) {
  const json::value* at = &value;
  for (const char* key : path) {
    const auto* object = at->if_object();
    if (!object || !object->contains(key)) return nullptr;
    at = &object->at(key);
  }
  return at->if_string();
}

StatefulReply failure(std::int64_t code, std::string message) {
  return {std::nullopt, code, std::move(message)};
}
StatefulReply success(std::string result) {
  return {std::move(result), 0, {}};
}

}  // namespace

void SupervisorState::set_state(const std::string& service, const std::string& state) {
  auto& entry = services_[service];
  entry.state = state;
  entry.since = std::chrono::steady_clock::now();
}

std::string SupervisorState::settle(Service& service) {
  const auto now = std::chrono::steady_clock::now();
  if (service.state == "starting" && now >= service.since + options_.start_delay)
    service.state = "running";
  if (service.state == "stopping" && now >= service.since + options_.stop_delay)
    service.state = "exited";
  return service.state;
}

StatefulReply SupervisorState::call(const std::string& method, const std::string& params_json) {
  const bool known = method == "action.set" || method == "service.set" ||
                     method == "service.restart" || method == "service.status" ||
                     method == "service.stop";
  if (!known) return failure(method_not_found, "Method not found");
  boost::system::error_code ec;
  const json::value params = json::parse(params_json, ec);
  if (ec || !params.is_object()) return failure(invalid_params, "Invalid params");

  if (method == "action.set") {
    const auto* name = string_at(params, {"spec", "name"});
    if (!name || !string_at(params, {"spec", "script"}))
      return failure(invalid_params, "Invalid params");
    actions_[std::string(*name)] = json::serialize(params.at("spec"));
    return success(R"({"ok":true})");
  }
  if (method == "service.set") {
    const auto* name = string_at(params, {"config", "service", "name"});
    if (!name || !string_at(params, {"config", "context_name"}))
      return failure(invalid_params, "Invalid params");
    auto& service = services_[std::string(*name)];
    service.actions.clear();
    if (const auto* list = params.at("config").at("service").as_object().if_contains("actions"))
      if (list->is_array())
        for (const auto& action : list->as_array())
          if (action.is_string()) service.actions.emplace_back(action.as_string());
    return success(R"({"ok":true})");
  }

  const auto* name = string_at(params, {"name"});
  if (!name) return failure(invalid_params, "Invalid params");
  const auto found = services_.find(std::string(*name));
  if (found == services_.end())
    return failure(unknown_service, "service not found: " + std::string(*name));
  Service& service = found->second;
  const std::string state = settle(service);

  if (method == "service.restart") {
    if (state == "running" || state == "starting") ++service.restarts;
    service.state = "starting";
    service.since = std::chrono::steady_clock::now();
    ++service.run_id;
    settle(service);
    return success(R"({"job_id":)" + std::to_string(next_job_++) + R"(,"ok":true})");
  }
  if (method == "service.stop") {
    const bool active = state == "running" || state == "starting";
    if (active) {
      service.state = "stopping";
      service.since = std::chrono::steady_clock::now();
      settle(service);
    }
    return success(R"({"cancelled":0,"ok":)" + std::string(active ? "true" : "false") + "}");
  }
  json::object status;
  status["current_run_id"] = service.run_id;
  status["name"] = *name;
  if (state == "running") status["pid"] = options_.pid;
  status["restarts"] = service.restarts;
  status["state"] = state;
  return success(json::serialize(status));
}

}  // namespace zuno_proc_fake
