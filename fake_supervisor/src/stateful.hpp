#pragma once

// The stateful supervisor: actions and services stored as the supervisor contract says,
// a restart leading to running and a stop to exited after the configured delays. A state
// set from outside is kept as it is until a call moves the service.

#include "zuno_proc_fake/fake_supervisor.hpp"

#include <boost/json/fwd.hpp>

#include <map>
#include <optional>
#include <set>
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
  void set_options(StatefulOptions options) { options_ = options; }

 private:
  struct Service {
    std::vector<std::string> actions;
    std::string state = "created";
    // When a restart's "starting" becomes "running", or a stop's "stopping" "exited".
    std::optional<std::chrono::steady_clock::time_point> settles_at;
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
  void settle(Service& service);
  void move(Service& service, std::string state, milliseconds delay);

  StatefulOptions options_;
  std::set<std::string> actions_;  // the names of the actions set
  std::map<std::string, Service> services_;
  std::int64_t next_job_ = 1;
};

}  // namespace zuno_proc_fake
