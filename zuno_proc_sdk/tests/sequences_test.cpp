#include "fixture.hpp"

#include <zuno_rpc/runtime.hpp>

#include <chrono>
#include <limits>

namespace zuno_proc_sdk {
namespace {

using Methods = std::vector<std::string>;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

// The text goes into the JSON unescaped, so it must hold no quote or backslash.
Behaviour state(const std::string& s) {
  return Behaviour::result(R"({"state":")" + s + R"("})");
}
const Behaviour no_state = Behaviour::result(R"({"name":"svc"})");
const Behaviour stop_ok = Behaviour::result(R"({"cancelled":0,"ok":true})");
const Behaviour stop_not_ok = Behaviour::result(R"({"cancelled":0,"ok":false})");
// Defined above stop_cases, which reads it while the program starts: namespace-scope objects of
// one file that need code to run are initialised from top to bottom.
const std::string dash = "\u2014";

// One row: the replies for each method, then what the sequence must return, print and send. When a
// method is called more often than it has replies, the last reply serves again: one scripted
// "failed" answers both status queries of "failed stays failed". Tests that build their own
// Supervisor can leave script empty, as check does not read it.
struct Case {
  std::string name;
  Script script;
  std::string outcome;
  Lines lines;
  Methods methods;
};

// The outcome, the printed lines and the methods the supervisor received, as the row says.
void check(const Case& c, const Outcome& outcome, const Supervisor& s) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(text(outcome), c.outcome);
  EXPECT_EQ(s.lines.lines, c.lines);
  EXPECT_EQ(s.fake.methods(), c.methods);
}

// The gaps between the status queries that follow the first request of `after`.
std::vector<milliseconds> status_gaps(const Supervisor& s, const std::string& after) {
  std::vector<milliseconds> gaps;
  std::optional<std::chrono::steady_clock::time_point> last;
  bool counting = false;
  for (const auto& r : s.fake.requests()) {
    // The first request of after is itself the starting point, so the first gap runs from it to
    // the next request. A stop followed by four status queries gives four gaps, not three.
    if (r.method == after) counting = true;
    if (!counting) continue;
    if (last) gaps.push_back(std::chrono::duration_cast<milliseconds>(r.at - *last));
    last = r.at;
  }
  return gaps;
}

// A reply of the supervisor that takes `over` to arrive, a byte at a time.
Behaviour slow_result(const std::string& result, milliseconds over) {
  const std::string body = R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The division drops the fraction of a millisecond. The stop reply is 98 bytes long, so 1500 ms
  // gives 15 ms a byte and about 1470 ms in all, still well past the one-second limit it is used
  // with.
  return Behaviour::bytes(reply, over / reply.size());
}

Outcome stop(Supervisor& s, std::uint64_t secs = 15) {
  // What the sequence writes to standard error is dropped. GoogleTest allows one capture at a
  // time, so this one must be ended below before another starts.
  testing::internal::CaptureStderr();
  auto outcome = zuno_test::run(stop_service(s.client, "svc", secs, s.lines));
  testing::internal::GetCapturedStderr();
  return outcome;
}

TEST(StopService, AlreadyStoppedStatesSendNothingMore) {
  for (std::string s : {"created", "exited", "halted"}) {
    Supervisor fresh{{{"service.status", {state(s)}}}};
    check({s, {}, "ok", {"svc is already stopped"}, {"service.status"}}, stop(fresh), fresh);
  }
}

// The rows also fix which replies matter: a stop reply with ok false still leads to "svc stopped",
// and a service that has failed is still asked to stop. A failed first status names svc in its
// message, while one during the wait does not.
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

TEST(StopService, Table) {
  for (const auto& c : stop_cases) {
    Supervisor fresh{c.script};
    check(c, stop(fresh), fresh);
  }
}

TEST(StopService, WaitsThroughUnsettledStatesHalfASecondApart) {
  // "created" counts as stopped before the stop request but not after it, and states are compared
  // exactly: "Exited" and "exited " keep the wait going. The final "exited" ends it, after four
  // queries.
  const Case c{
      "unsettled",
      {{"service.status",
        {state("running"), state("created"), state("Exited"), state("exited "), state("exited")}},
       {"service.stop", {stop_ok}}},
      "ok",
      {"svc stopped"},
      {"service.status", "service.stop", "service.status", "service.status", "service.status",
       "service.status"}};
  Supervisor s{c.script};
  check(c, stop(s), s);
  const auto gaps = status_gaps(s, "service.stop");
  // One gap from the stop to the first check and three between the checks. An ASSERT, as gaps[0]
  // below needs an element.
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_LT(gaps[0], milliseconds{450}) << "no pause before the first check";
  for (std::size_t i = 1; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], milliseconds{500});
    EXPECT_LT(gaps[i], milliseconds{1000});
  }
}

TEST(StopService, TimesOutAfterTheLimit) {
  Supervisor s{{{"service.status", {state("running")}}, {"service.stop", {stop_ok}}}};
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = stop(s, 1);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(text(outcome), "svc: stop timeout (1s)");
  EXPECT_GE(took, milliseconds{1000});
  EXPECT_LT(took, milliseconds{3000});
  const auto checks = s.fake.methods().size() - 2;  // after the first status and the stop
  // With checks at about 0, 0.5 and 1 second three are expected; one either way is allowed for
  // timing.
  EXPECT_GE(checks, 2u);
  EXPECT_LE(checks, 4u);
}

// The limit counts from the stop reply: a stop that takes longer than the limit to be
// answered still leaves the whole limit for the wait.
TEST(StopService, TheLimitCountsFromTheStopReply) {
  Supervisor s{
      {{"service.status", {state("running"), state("exited")}},
       {"service.stop", {slow_result(R"({"cancelled":0,"ok":true})", milliseconds{1500})}}}};
  check({"slow stop reply",
         {},
         "ok",
         {"svc stopped"},
         {"service.status", "service.stop", "service.status"}},
        stop(s, 1), s);
}

// Registers and starts svc with the given actions. The definition is built anew for each call
// because it is moved into start_service. It carries the name core, while the service and the name
// handed to start_service are svc, and the expected messages show svc.
Outcome start(Supervisor& s, std::vector<ActionSpec> actions, std::uint64_t secs = 60) {
  ServiceDefinition definition{"core", {}, std::move(actions)};
  definition.service.name = "svc";
  testing::internal::CaptureStderr();
  auto outcome =
      zuno_test::run(start_service(s.client, std::move(definition), "svc", secs, s.lines));
  testing::internal::GetCapturedStderr();
  return outcome;
}

const Behaviour ok = Behaviour::result(R"({"ok":true})");
const Behaviour restart_ok = Behaviour::result(R"({"job_id":1,"ok":true})");
// What a start with two_actions sends before it first asks for the status: an action.set for a and
// for b, then the service, then the restart. Tests with a single action write out their own list.
const Methods registered = {"action.set", "action.set", "service.set", "service.restart"};

std::vector<ActionSpec> two_actions() {
  return {ActionSpec::create("a", "/a"), ActionSpec::create("b", "/b")};
}

Methods with_status(std::size_t n) {
  Methods m = registered;
  m.insert(m.end(), n, "service.status");
  return m;
}

TEST(StartService, RunningAtOnceShowsThePid) {
  Supervisor s{{{"action.set", {ok}},
                {"service.set", {ok}},
                {"service.restart", {restart_ok}},
                {"service.status", {Behaviour::result(R"({"state":"running","pid":4242})")}}}};
  check({"running", {}, "ok", {"svc started (pid: Some(4242))"}, with_status(1)},
        start(s, two_actions()), s);
  const auto sent = s.fake.requests();
  // Requests 0 to 2 are the two actions and the service, so 3 is the restart and 4 the status
  // query; both carry the name alone.
  EXPECT_EQ(sent[3].params, R"({"name":"svc"})");
  EXPECT_EQ(sent[4].params, R"({"name":"svc"})");
}

TEST(StartService, OkWithoutPidAfterUnsettledStates) {
  // The restart answers ok false and the start still succeeds: the state decides. "Running" and
  // "running " do not count, "ok" does, and without a pid the line says None.
  Supervisor s{{{"action.set", {ok}},
                {"service.set", {ok}},
                {"service.restart", {Behaviour::result(R"({"job_id":1,"ok":false})")}},
                {"service.status", {no_state, state("Running"), state("running "), state("ok")}}}};
  check({"ok after unsettled", {}, "ok", {"svc started (pid: None)"}, with_status(4)},
        start(s, two_actions()), s);
  const auto gaps = status_gaps(s, "service.restart");
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_LT(gaps[0], milliseconds{450});
  for (std::size_t i = 1; i < gaps.size(); ++i) EXPECT_GE(gaps[i], milliseconds{500});
}

TEST(StartService, FailuresOfEachStep) {
  // Each row breaks one step, and the expected methods show that nothing is sent after it. A
  // refused first action leaves the second unregistered, and its message names a, the action, not
  // svc.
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
    Supervisor fresh{c.script};
    check(c, start(fresh, two_actions()), fresh);
  }
}

// The limit counts from the restart reply: registering that takes longer than the limit
// still leaves the whole limit for the wait.
TEST(StartService, TheLimitCountsFromTheRestartReply) {
  // An 84-byte reply at 17 ms a byte takes about 1.4 s, longer than the limit of 1 s. One action
  // keeps it to one slow reply, since the last reply would repeat for a second.
  Supervisor s{{{"action.set", {slow_result(R"({"ok":true})", milliseconds{1500})}},
                {"service.set", {ok}},
                {"service.restart", {restart_ok}},
                {"service.status", {state("running")}}}};
  check({"slow registration",
         {},
         "ok",
         {"svc started (pid: None)"},
         {"action.set", "service.set", "service.restart", "service.status"}},
        start(s, {ActionSpec::create("a", "/a")}, 1), s);
}

// The deadline is taken once the restart has answered: a restart slower than the whole
// limit, then "running" at the first look, is a start.
TEST(StartService, ASlowRestartReplyDoesNotEatTheLimit) {
  Supervisor s{{{"action.set", {ok}},
                {"service.set", {ok}},
                {"service.restart", {slow_result(R"({"job_id":1,"ok":true})", milliseconds{1500})}},
                {"service.status", {state("running")}}}};
  check({"slow restart",
         {},
         "ok",
         {"svc started (pid: None)"},
         {"action.set", "service.set", "service.restart", "service.status"}},
        start(s, {ActionSpec::create("a", "/a")}, 1), s);
}

TEST(StartService, TimesOutWhenTheStateNeverSettles) {
  Supervisor s{{{"action.set", {ok}},
                {"service.set", {ok}},
                {"service.restart", {restart_ok}},
                {"service.status", {no_state}}}};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text(start(s, two_actions(), 1)), "svc: startup timeout (1s)");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, milliseconds{1000});
  EXPECT_LT(took, milliseconds{3000});
  EXPECT_TRUE(s.lines.lines.empty());
}

using WithSupervisor = SupervisorTest;

TEST_F(WithSupervisor, StartAndStopAgainstTheStatefulSupervisor) {
  // 700 ms falls between the second query at about 500 ms and the third at about 1000 ms, so a
  // start normally needs three queries.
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
  // An ASSERT, because the subtraction below is unsigned and would wrap to a huge count with fewer
  // than four methods.
  ASSERT_GE(methods.size(), with_status(2).size());
  EXPECT_LE(methods.size(), with_status(3).size());
  EXPECT_EQ(methods, with_status(methods.size() - registered.size()));
  lines.lines.clear();
  EXPECT_EQ(text(zuno_test::run(stop_service(client, "svc", 15, lines))), "ok");
  EXPECT_EQ(text(zuno_test::run(stop_service(client, "svc", 15, lines))), "ok");
  EXPECT_EQ(lines.lines, (Lines{"svc stopped", "svc is already stopped"}));
}

TEST_F(WithSupervisor, TheLargestStopLimitIsNoOverflow) {
  fake.script("service.status", {state("running"), state("exited")});
  fake.script("service.stop", {stop_ok});
  // 2^64 - 1 seconds cannot be added to a clock that counts nanoseconds in 64 bits, which spans
  // about 292 years; the wait must still reach "exited" instead of ending at once.
  const auto forever = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(text(zuno_test::run(stop_service(client, "svc", forever, lines))), "ok");
  EXPECT_EQ(lines.lines, Lines{"svc stopped"});
}

TEST_F(WithSupervisor, StopOfAnUnknownServiceIsAnRpcErrorNamingIt) {
  fake.enable_stateful();
  EXPECT_EQ(text(zuno_test::run(stop_service(client, "ghost", 15, lines))),
            "service_status failed for ghost: RPC error -32000: service not found: ghost");
}

// Through a real runtime, as the command runs: each call's exchange is handed to a worker,
// one at a time, so one worker serves them all.
TEST(ThroughTheRuntime, EachCallIsHandedToTheWorkers) {
  Supervisor s{
      {{"service.status", {state("running"), state("exited")}}, {"service.stop", {stop_ok}}}};
  auto runtime = zuno_rpc::Runtime::create(4);
  ASSERT_TRUE(runtime) << runtime.error();
  const Outcome outcome = (*runtime)->block_on(stop_service(s.client, "svc", 15, s.lines));
  check({"stop", {}, "ok", {"svc stopped"}, {"service.status", "service.stop", "service.status"}},
        outcome, s);
  // Three calls, status, stop and status, are handed over, and one worker takes them in turn
  // although create was given 4.
  EXPECT_EQ((*runtime)->handed_over(), 3u);
  EXPECT_EQ((*runtime)->started_workers(), 1u);
}

// Asks for the status calls times and stops at the first error. The client comes as a pointer,
// which is copied into the coroutine's frame; the client itself must live until the coroutine has
// finished.
boost::asio::awaitable<Outcome> statuses(const SupervisorClient* client, int calls) {
  for (int i = 0; i < calls; ++i)
    if (auto status = co_await service_status(*client, ServiceStatusParams{"svc", std::nullopt});
        !status)
      co_return std::unexpected(status.error().display());
  co_return Outcome{};
}

// A call has its reply before its worker closes the connection; every connection is closed
// all the same once the runtime has ended, and the supervisor, which closes its own side when
// it has read the end of ours, holds none open either. The runtime is paired: on one
// processor the woken caller runs, as a rule, before its worker closes, so a worker still
// counted busy through its close would have the next call start a second one. Descriptors
// are told apart by number and by what they refer to, each socket by its own inode: one that
// the process held for an instant when the first list was taken, closed since, hides no
// connection that took its number.
TEST(ThroughTheRuntime, EveryConnectionIsClosedWhenTheRuntimeEnds) {
  Supervisor s{{{"service.status", {state("running")}}}};
  const zuno_test::Descriptors before = zuno_test::open_descriptors();
  {
    auto runtime =
        zuno_rpc::Runtime::create(4, zuno_rpc::Runtime::Pairing::entry_with_first_worker);
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(text((*runtime)->block_on(statuses(&s.client, 20))), "ok");
    EXPECT_EQ((*runtime)->started_workers(), 1u) << "a call is over once it has its reply";
  }
  EXPECT_TRUE(s.fake.wait_for_connections(20)) << "the supervisor saw a connection stay open";
  const zuno_test::Descriptors left = zuno_test::opened_since(before, std::chrono::seconds{5});
  EXPECT_TRUE(left.empty()) << "still open 5 s after the runtime ended: "
                            << zuno_test::listed(left);
}

}  // namespace
}  // namespace zuno_proc_sdk
