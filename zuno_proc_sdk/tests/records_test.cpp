/*
 * Pins the JSON written for the records and call parameters. The rule behind the cases is that an
 * unset optional member is left out, while one that is set is written even when it is empty, false
 * or negative. Members come out in the order the record declares them, whatever order they were
 * assigned in.
 */
#include "zuno_proc_sdk/records.hpp"

#include <gtest/gtest.h>

namespace zuno_proc_sdk {
namespace {

using zuno_rpc::json::to_json;

TEST(Records, FreshActionHasOnlyNameAndScript) {
  EXPECT_EQ(to_json(ActionSpec::create("n", "s")), R"({"name":"n","script":"s"})");
}

TEST(Records, MembersAreWrittenInDeclaredOrder) {
  ActionSpec action = ActionSpec::create("n", "s");
  // A set false must still appear, since leaving it out would mean unset.
  action.tty = false;
  action.add_env("B", "2");
  action.dir = "/w";
  // Added after "B" but written before it: env entries come out sorted by key.
  action.add_env("A", "1");
  EXPECT_EQ(to_json(action),
            R"({"dir":"/w","env":{"A":"1","B":"2"},"name":"n","script":"s","tty":false})");
}

TEST(Records, EnvironmentKeyGivenTwiceKeepsTheSecondValue) {
  ActionSpec action = ActionSpec::create("n", "s");
  action.add_env("LOG", "debug");
  action.add_env("LOG", "info");
  EXPECT_EQ(to_json(action), R"({"env":{"LOG":"info"},"name":"n","script":"s"})");
}

TEST(Records, PresentEmptyRecordsAndListsAreWritten) {
  ActionSpec action = ActionSpec::create("n", "s");
  action.retry_policy = RetryPolicy{};
  // An env created without entries is written as {}, unlike one that was never created.
  action.env.emplace();
  // Only one of the six members is set, and it alone shows up in the output.
  action.health_checks = std::vector<HealthCheck>{HealthCheck{.action = std::nullopt,
                                                              .health_check_policy = std::nullopt,
                                                              .http_url = std::nullopt,
                                                              .openrpc_http_url = std::nullopt,
                                                              .openrpc_socket = "/s.sock",
                                                              .tcp_port = std::nullopt}};
  action.schedule_policy = SchedulePolicy{.cron = std::nullopt,
                                          .end_time = std::nullopt,
                                          .interval_ms = std::nullopt,
                                          .nr_of_instances = std::nullopt,
                                          .start_time = -1};
  // The first dependency leaves out its type, the second gives one, so both forms appear in a
  // single list.
  action.depends_on = std::vector<ActionDependency>{{"db", std::nullopt}, {"net", "requires"}};
  // Negative numbers pass through as they are: no range check is made on writing. The empty filter
  // list stays as [], while the two unset members vanish.
  action.kill_other = KillOther{.action = std::nullopt,
                                .port = std::vector<Int>{80, -1},
                                .process_filters = Texts{},
                                .socket = std::nullopt};
  EXPECT_EQ(
      to_json(action),
      R"({"depends_on":[{"action":"db"},{"action":"net","dep_type":"requires"}],"env":{},)"
      R"("health_checks":[{"openrpc_socket":"/s.sock"}],"kill_other":{"port":[80,-1],"process_filters":[]},)"
      R"("name":"n","retry_policy":{},"schedule_policy":{"start_time":-1},"script":"s"})");
}

TEST(Records, ServiceRecordsAndParams) {
  ServiceSpec service;
  service.name = "svc";
  // Present but with nothing set inside, so it is written as {}.
  service.dependencies = ServiceDependencies{};
  EXPECT_EQ(to_json(ServiceSetParams{{"core", service}}),
            R"({"config":{"context_name":"core","service":{"dependencies":{},"name":"svc"}}})");
  service.dependencies->after = Texts{};
  // The trailing underscore keeps the member clear of the C++ keyword; the JSON name is
  // "requires", just as class_ is written as "class".
  service.dependencies->requires_ = Texts{"a", "b"};
  service.critical = true;
  service.class_ = "user";
  EXPECT_EQ(
      to_json(service),
      R"({"class":"user","critical":true,"dependencies":{"after":[],"requires":["a","b"]},"name":"svc"})");

  EXPECT_EQ(to_json(ActionSetParams{ActionSpec::create("n", "s"), std::nullopt}),
            R"({"spec":{"name":"n","script":"s"}})");
  // The context follows the spec, so params keep their declared order and are not sorted by name.
  EXPECT_EQ(to_json(ActionSetParams{ActionSpec::create("n", "s"), "ctx"}),
            R"({"spec":{"name":"n","script":"s"},"context":"ctx"})");
  EXPECT_EQ(to_json(ServiceStatusParams{"zuno_voice", std::nullopt}), R"({"name":"zuno_voice"})");
  EXPECT_EQ(to_json(ServiceStopParams{"zuno_voice", std::nullopt, std::nullopt}),
            R"({"name":"zuno_voice"})");
  // All three members are set, which fixes their order; the case above shows the same record with
  // only its name.
  EXPECT_EQ(to_json(ServiceStopParams{"x", "c", true}),
            R"({"name":"x","context":"c","remove_jobs":true})");
}

}  // namespace
}  // namespace zuno_proc_sdk
