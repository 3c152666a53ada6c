#pragma once

// The stateful supervisor: actions and services stored as the supervisor contract says,
// a restart leading to running and a stop to exited after the configured delays.

#include "zuno_proc_fake/fake_supervisor.hpp"

#include <boost/json/fwd.hpp>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zuno_proc_fake {

// The reply of a stateful supervisor to one call: (result JSON) or (error code, message).
struct StatefulReply {
  std::optional<std::string> result;
  std::int64_t code = 0;
  std::string message;
};

class SupervisorState {
 public:
  explicit SupervisorState(StatefulOptions options) : options_(options) {}
  StatefulReply call(const std::string& method, const std::string& params_json);
  void set_state(const std::string& service, const std::string& state);

 private:
  struct Service {
    std::vector<std::string> actions;
    std::string state = "created";
    std::chrono::steady_clock::time_point since;
    std::int64_t restarts = 0;
    std::int64_t run_id = 0;
  };
  using Method = StatefulReply (SupervisorState::*)(const boost::json::object& params);
  static const std::map<std::string, Method, std::less<>> methods;

  StatefulReply set_action(const boost::json::object& params);
  StatefulReply set_service(const boost::json::object& params);
  StatefulReply restart(const boost::json::object& params);
  StatefulReply stop(const boost::json::object& params);
  StatefulReply status(const boost::json::object& params);
  // The service that params {"name":…} name, settled to now; or why there is none.
  std::variant<Service*, StatefulReply> named_service(const boost::json::object& params);
  std::string settle(Service& service);

  StatefulOptions options_;
  std::map<std::string, std::string> actions_;  // name -> spec JSON
  std::map<std::string, Service> services_;
  std::int64_t next_job_ = 1;
};

}  // namespace zuno_proc_fake
