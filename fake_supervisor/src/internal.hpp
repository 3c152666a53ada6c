#pragma once

// The fake supervisor's own parts, shared by its sources and its executable.

#include "zuno_proc_fake/fake_supervisor.hpp"

#include <map>
#include <string>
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
  std::string settle(Service& service);

  StatefulOptions options_;
  std::map<std::string, std::string> actions_;  // name -> spec JSON
  std::map<std::string, Service> services_;
  std::int64_t next_job_ = 1;
};

// Script lines: `<method or *> <behaviour> [arguments]` (see the README).
std::map<std::string, std::vector<Behaviour>> parse_script(const std::string& text);

}  // namespace zuno_proc_fake
