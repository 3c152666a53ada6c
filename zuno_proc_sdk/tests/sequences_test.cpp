#include "fixture.hpp"

#include <limits>

namespace zuno_proc_sdk {
namespace {

using Methods = std::vector<std::string>;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

Behaviour state(const std::string& s) {
  return Behaviour::result(R"({"state":")" + s + R"("})");
}
const Behaviour no_state = Behaviour::result(R"({"name":"svc"})");
const Behaviour stop_ok = Behaviour::result(R"({"cancelled":0,"ok":true})");
const Behaviour stop_not_ok = Behaviour::result(R"({"cancelled":0,"ok":false})");
const std::string dash = "\u2014";

struct Case {
  std::string name;
  Script script;
  std::string outcome;
  Lines lines;
  Methods methods;
};

class Sequences : public SupervisorTest {
 protected:
  void check(const Case& c, Outcome outcome) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(outcome), c.outcome);
    EXPECT_EQ(lines.lines, c.lines);
    EXPECT_EQ(fake.methods(), c.methods);
  }
  void script(const Script& s) {
    for (const auto& [method, behaviours] : s) fake.script(method, behaviours);
  }
  // The gaps between the status queries that follow the first request of `after`.
  std::vector<milliseconds> status_gaps(const std::string& after) {
    std::vector<milliseconds> gaps;
    std::optional<std::chrono::steady_clock::time_point> last;
    bool counting = false;
    for (const auto& r : fake.requests()) {
      if (r.method == after) counting = true;
      if (!counting) continue;
      if (last) gaps.push_back(std::chrono::duration_cast<milliseconds>(r.at - *last));
      last = r.at;
    }
    return gaps;
  }
};

class StopService : public Sequences {
 protected:
  Outcome stop(const Case& c, std::uint64_t secs = 15) {
    script(c.script);
    testing::internal::CaptureStderr();
    auto outcome = zuno_test::run(stop_service(client, "svc", secs, lines));
    testing::internal::GetCapturedStderr();
    return outcome;
  }
};

TEST_F(StopService, AlreadyStoppedStatesSendNothingMore) {
  for (std::string s : {"created", "exited", "halted"}) {
    FreshSupervisor fresh{{{"service.status", {state(s)}}}};
    EXPECT_EQ(text(zuno_test::run(stop_service(fresh.client, "svc", 15, fresh.lines))), "ok");
    EXPECT_EQ(fresh.lines.lines, Lines{"svc is already stopped"});
    EXPECT_EQ(fresh.fake.methods(), Methods{"service.status"});
  }
}

const std::vector<Case> stop_cases = {
    {"running then exited",
     {{"service.status", {state("running"), state("exited")}}, {"service.stop", {stop_ok}}},
     "ok",
     {"svc stopped"},
     {"service.status", "service.stop", "service.status"}},
    {"no state at first",
     {{"service.status", {no_state, state("halted")}}, {"service.stop", {stop_not_ok}}},
     "ok",
     {"svc stopped"},
     {"service.status", "service.stop", "service.status"}},
    {"failed stays failed",
     {{"service.status", {state("failed")}}, {"service.stop", {stop_ok}}},
     "svc: stop failed " + dash + " state 'failed'",
     {},
     {"service.status", "service.stop", "service.status"}},
    {"error while waiting",
     {{"service.status", {state("running"), state("error")}}, {"service.stop", {stop_ok}}},
     "svc: stop failed " + dash + " state 'error'",
     {},
     {"service.status", "service.stop", "service.status"}},
    {"stop refused",
     {{"service.status", {state("running")}},
      {"service.stop", {Behaviour::error(-32000, "no such service")}}},
     "service_stop failed for svc: RPC error -32000: no such service",
     {},
     {"service.status", "service.stop"}},
    {"stop result without cancelled",
     {{"service.status", {state("running")}},
      {"service.stop", {Behaviour::result(R"({"ok":true})")}}},
     "service_stop failed for svc: Deserialization error: Failed to deserialize result: missing "
     "field `cancelled`",
     {},
     {"service.status", "service.stop"}},
    {"first status fails",
     {{"service.status", {Behaviour::raw(500, "boom")}}},
     "service_status failed for svc: Transport error: HTTP 500 Internal Server Error from /rpc: "
     "boom",
     {},
     {"service.status"}},
    {"status fails while waiting",
     {{"service.status", {state("running"), Behaviour::close()}}, {"service.stop", {stop_ok}}},
     "service_status failed: Transport error: Request failed: end of stream",
     {},
     {"service.status", "service.stop", "service.status"}},
};

TEST_F(StopService, Table) {
  for (const auto& c : stop_cases) {
    FreshSupervisor fresh{c.script};
    testing::internal::CaptureStderr();
    auto outcome = zuno_test::run(stop_service(fresh.client, "svc", 15, fresh.lines));
    testing::internal::GetCapturedStderr();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(outcome), c.outcome);
    EXPECT_EQ(fresh.lines.lines, c.lines);
    EXPECT_EQ(fresh.fake.methods(), c.methods);
  }
}

TEST_F(StopService, WaitsThroughUnsettledStatesHalfASecondApart) {
  const Case c{
      "unsettled",
      {{"service.status",
        {state("running"), state("created"), state("Exited"), state("exited "), state("exited")}},
       {"service.stop", {stop_ok}}},
      "ok",
      {"svc stopped"},
      {"service.status", "service.stop", "service.status", "service.status", "service.status",
       "service.status"}};
  check(c, stop(c));
  const auto gaps = status_gaps("service.stop");
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_LT(gaps[0], milliseconds{450}) << "no pause before the first check";
  for (std::size_t i = 1; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], milliseconds{500});
    EXPECT_LT(gaps[i], milliseconds{1000});
  }
}

TEST_F(StopService, TimesOutAfterTheLimit) {
  const Case c{"timeout",
               {{"service.status", {state("running")}}, {"service.stop", {stop_ok}}},
               "svc: stop timeout (1s)",
               {},
               {}};
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = stop(c, 1);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(text(outcome), c.outcome);
  EXPECT_GE(took, milliseconds{1000});
  EXPECT_LT(took, milliseconds{3000});
  const auto checks = fake.methods().size() - 2;  // after the first status and the stop
  EXPECT_GE(checks, 2u);
  EXPECT_LE(checks, 4u);
}

class StartService : public Sequences {
 protected:
  Outcome start(const Script& s, std::vector<ActionSpec> actions, std::uint64_t secs = 60) {
    script(s);
    ServiceDefinition definition{"core", {}, std::move(actions)};
    definition.service.name = "svc";
    testing::internal::CaptureStderr();
    auto outcome = zuno_test::run(start_service(client, std::move(definition), "svc", secs, lines));
    testing::internal::GetCapturedStderr();
    return outcome;
  }
};

const Behaviour ok = Behaviour::result(R"({"ok":true})");
const Behaviour restart_ok = Behaviour::result(R"({"job_id":1,"ok":true})");
const Methods registered = {"action.set", "action.set", "service.set", "service.restart"};

std::vector<ActionSpec> two_actions() {
  return {ActionSpec::create("a", "/a"), ActionSpec::create("b", "/b")};
}

Methods with_status(std::size_t n) {
  Methods m = registered;
  m.insert(m.end(), n, "service.status");
  return m;
}

TEST_F(StartService, RunningAtOnceShowsThePid) {
  EXPECT_EQ(
      text(start({{"action.set", {ok}},
                  {"service.set", {ok}},
                  {"service.restart", {restart_ok}},
                  {"service.status", {Behaviour::result(R"({"state":"running","pid":4242})")}}},
                 two_actions())),
      "ok");
  EXPECT_EQ(lines.lines, Lines{"svc started (pid: Some(4242))"});
  EXPECT_EQ(fake.methods(), with_status(1));
  const auto sent = fake.requests();
  EXPECT_EQ(sent[3].params, R"({"name":"svc"})");
  EXPECT_EQ(sent[4].params, R"({"name":"svc"})");
}

TEST_F(StartService, OkWithoutPidAfterUnsettledStates) {
  EXPECT_EQ(
      text(start({{"action.set", {ok}},
                  {"service.set", {ok}},
                  {"service.restart", {Behaviour::result(R"({"job_id":1,"ok":false})")}},
                  {"service.status", {no_state, state("Running"), state("running "), state("ok")}}},
                 two_actions())),
      "ok");
  EXPECT_EQ(lines.lines, Lines{"svc started (pid: None)"});
  EXPECT_EQ(fake.methods(), with_status(4));
  const auto gaps = status_gaps("service.restart");
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_LT(gaps[0], milliseconds{450});
  for (std::size_t i = 1; i < gaps.size(); ++i) EXPECT_GE(gaps[i], milliseconds{500});
}

TEST_F(StartService, FailuresOfEachStep) {
  const std::vector<Case> cases = {
      {"failed state",
       {{"action.set", {ok}},
        {"service.set", {ok}},
        {"service.restart", {restart_ok}},
        {"service.status", {state("failed")}}},
       "svc: startup failed " + dash + " state 'failed'",
       {},
       with_status(1)},
      {"error state",
       {{"action.set", {ok}},
        {"service.set", {ok}},
        {"service.restart", {restart_ok}},
        {"service.status", {state("error")}}},
       "svc: startup failed " + dash + " state 'error'",
       {},
       with_status(1)},
      {"restart refused",
       {{"action.set", {ok}},
        {"service.set", {ok}},
        {"service.restart", {Behaviour::error(-32601, "Method not found")}}},
       "service_restart failed for svc: RPC error -32601: Method not found",
       {},
       registered},
      {"status fails",
       {{"action.set", {ok}},
        {"service.set", {ok}},
        {"service.restart", {restart_ok}},
        {"service.status", {Behaviour::raw(404, "")}}},
       "service_status failed: Transport error: HTTP 404 Not Found from /rpc: ",
       {},
       with_status(1)},
      {"first action refused",
       {{"action.set", {Behaviour::error(-32000, "bad spec", R"({"field":"script"})")}}},
       R"(action_set failed for a: RPC error -32000: bad spec (data: {"field":"script"}))",
       {},
       {"action.set"}},
  };
  for (const auto& c : cases) {
    FreshSupervisor fresh{c.script};
    ServiceDefinition definition{"core", {}, two_actions()};
    definition.service.name = "svc";
    auto outcome =
        zuno_test::run(start_service(fresh.client, std::move(definition), "svc", 60, fresh.lines));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(outcome), c.outcome);
    EXPECT_EQ(fresh.lines.lines, c.lines);
    EXPECT_EQ(fresh.fake.methods(), c.methods);
  }
}

TEST_F(StartService, TimesOutWhenTheStateNeverSettles) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text(start({{"action.set", {ok}},
                        {"service.set", {ok}},
                        {"service.restart", {restart_ok}},
                        {"service.status", {no_state}}},
                       two_actions(), 1)),
            "svc: startup timeout (1s)");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, milliseconds{1000});
  EXPECT_LT(took, milliseconds{3000});
  EXPECT_TRUE(lines.lines.empty());
}

TEST_F(StartService, AgainstTheStatefulSupervisor) {
  fake.enable_stateful(
      {.start_delay = milliseconds{700}, .stop_delay = milliseconds{0}, .pid = 99});
  ServiceDefinition definition{"core", {}, two_actions()};
  definition.service.name = "svc";
  definition.service.actions = Texts{"a", "b"};
  EXPECT_EQ(text(zuno_test::run(start_service(client, std::move(definition), "svc", 60, lines))),
            "ok");
  EXPECT_EQ(lines.lines, Lines{"svc started (pid: Some(99))"});
  // "starting" at once and half a second later, then "running"; one "starting" fewer when
  // the first query came late.
  const auto methods = fake.methods();
  ASSERT_GE(methods.size(), with_status(2).size());
  EXPECT_LE(methods.size(), with_status(3).size());
  EXPECT_EQ(methods, with_status(methods.size() - registered.size()));
  lines.lines.clear();
  EXPECT_EQ(text(zuno_test::run(stop_service(client, "svc", 15, lines))), "ok");
  EXPECT_EQ(text(zuno_test::run(stop_service(client, "svc", 15, lines))), "ok");
  EXPECT_EQ(lines.lines, (Lines{"svc stopped", "svc is already stopped"}));
}

TEST_F(StopService, TheLargestTimeLimitIsNoOverflow) {
  fake.script("service.status", {state("running"), state("exited")});
  fake.script("service.stop", {stop_ok});
  const auto forever = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(text(zuno_test::run(stop_service(client, "svc", forever, lines))), "ok");
  EXPECT_EQ(lines.lines, Lines{"svc stopped"});
}

TEST_F(StartService, UnknownServiceIsAnRpcErrorNamingIt) {
  fake.enable_stateful();
  EXPECT_EQ(text(zuno_test::run(stop_service(client, "ghost", 15, lines))),
            "service_status failed for ghost: RPC error -32000: service not found: ghost");
}

}  // namespace
}  // namespace zuno_proc_sdk
