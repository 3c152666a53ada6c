// The real executable against the fake supervisor on a socket in a fresh directory.
#include "support.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace {

using zuno_proc_fake::Behaviour;
using Methods = std::vector<std::string>;

// Part of both messages about a failed state; the escape keeps this source in ASCII.
const std::string dash = "\u2014";

// Gives each test its own directory and supervisor. The directory is declared first because the
// supervisor's socket path is built from it, and members are destroyed in reverse order, so the
// supervisor goes before its directory.
class EndToEnd : public testing::Test {
 protected:
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};

  // The supervisor is already listening when a test body begins; the bodies set its state or
  // script before they launch the command.
  void SetUp() override { fake.start(); }

  // HOME points into the fresh directory because the sockets' directory is derived from it when
  // ZUNO_SOCKET_DIR gives none.
  zuno_test::Exit run(const std::vector<std::string>& args) {
    return zuno_test::run_process(ZUNO_VOICE_EXE, args,
                                  {{"ZUNO_PROC_SOCKET", fake.socket_path()}, {"HOME", dir.path()}});
  }
  void expect(const zuno_test::Exit& exit, const std::string& out, const std::string& err,
              int status) {
    EXPECT_EQ(exit.out, out);
    EXPECT_EQ(exit.err, err);
    EXPECT_EQ(exit.status, status);
  }
};

TEST_F(EndToEnd, StopWhenAlreadyStopped) {
  fake.set_state("zuno_voice", "created");
  expect(run({"--stop"}), "zuno_voice is already stopped\nzuno_voice stopped successfully\n", "",
         0);
  EXPECT_EQ(fake.methods(), Methods{"service.status"});
}

TEST_F(EndToEnd, StopARunningService) {
  fake.set_state("zuno_voice", "running");
  expect(run({"--stop"}), "zuno_voice stopped\nzuno_voice stopped successfully\n", "", 0);
  // Four connections for three requests: the first is a probe, and each request then opens a
  // connection of its own.
  const auto connections = fake.connections();
  ASSERT_EQ(connections.size(), 4u);
  EXPECT_EQ(connections[0].raw, "") << "the probe sends nothing";
  EXPECT_EQ(fake.methods(), (Methods{"service.status", "service.stop", "service.status"}));
  const auto sent = fake.requests();
  // The ids run 1, 2, 3 although each request has a new connection, so the counter belongs to the
  // run, and the probe does not use up a number.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].id, i + 1);
    EXPECT_EQ(sent[i].params, R"({"name":"zuno_voice"})");
  }
}

// In the first case the error names the state "failed", not the false "ok" in the reply to the
// stop; "failed" is also not taken for already stopped. In the second, the supervisor's error code
// and message are passed on in the text.
TEST_F(EndToEnd, StopFailures) {
  const std::vector<
      std::tuple<std::string, std::map<std::string, std::vector<Behaviour>>, std::string>>
      cases = {
          {"failed state",
           {{"service.status", {Behaviour::result(R"({"state":"failed"})")}},
            {"service.stop", {Behaviour::result(R"({"cancelled":0,"ok":false})")}}},
           "Failed to stop zuno_voice: zuno_voice: stop failed " + dash + " state 'failed'\n"},
          {"stop refused",
           {{"service.status", {Behaviour::result(R"({"state":"running"})")}},
            {"service.stop", {Behaviour::error(-32000, "boom")}}},
           "Failed to stop zuno_voice: service_stop failed for zuno_voice: RPC error -32000: "
           "boom\n"},
      };
  for (const auto& [name, script, err] : cases) {
    // A supervisor per case keeps the scripted answers of one from reaching the next; the
    // fixture's own supervisor is not contacted here.
    zuno_test::TempDir other;
    zuno_proc_fake::FakeSupervisor fresh{other.file("rpc.sock")};
    for (const auto& [method, behaviours] : script) fresh.script(method, behaviours);
    fresh.start();
    const auto exit = zuno_test::run_process(ZUNO_VOICE_EXE, {"--stop"},
                                             {{"ZUNO_PROC_SOCKET", fresh.socket_path()}});
    SCOPED_TRACE(name);
    expect(exit, "", err, 1);
  }
}

// Losing the supervisor in mid-sequence is reported as a failed status query, unlike a supervisor
// missing from the beginning, whose message speaks of the default socket.
TEST_F(EndToEnd, SupervisorGoingAwayWhileWaiting) {
  fake.script("service.status", {Behaviour::result(R"({"state":"running"})"),
                                 Behaviour::result(R"({"state":"stopping"})")});
  fake.script("service.stop", {Behaviour::result(R"({"cancelled":0,"ok":true})")});
  // The command must run beside this thread, which waits for the third request (status, stop,
  // status) before it stops the supervisor. With a deferred launch the command would not begin
  // until get(), and the loop below would spin for good.
  auto child = std::async(std::launch::async, [this] { return run({"--stop"}); });
  while (fake.requests().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds{5});
  fake.stop();  // during the half-second pause
  const std::string path = fake.socket_path();
  expect(
      child.get(), "",
      "Failed to stop zuno_voice: service_status failed: Connection error: Failed to connect to " +
          path + ": No such file or directory (os error 2)\n",
      1);
}

TEST_F(EndToEnd, StopTimesOutAfterFifteenSeconds) {
  // The single answer serves every query, so the service seems to run on however often it is
  // asked.
  fake.script("service.status", {Behaviour::result(R"({"state":"running"})")});
  fake.script("service.stop", {Behaviour::result(R"({"cancelled":0,"ok":true})")});
  const auto exit = run({"--stop"});
  expect(exit, "", "Failed to stop zuno_voice: zuno_voice: stop timeout (15s)\n", 1);
  // The lower bound shows that the full stop_timeout_secs was waited out; the upper one leaves
  // three seconds for the last pause and for starting the process on a busy machine.
  EXPECT_GE(exit.took, std::chrono::milliseconds{15000});
  EXPECT_LT(exit.took, std::chrono::milliseconds{18000});
}

TEST_F(EndToEnd, StartRegistersRestartsAndWaits) {
  // The delay of 300 ms is shorter than the half-second pause between queries, so the second query
  // at the latest finds the service running.
  fake.enable_stateful({.start_delay = std::chrono::milliseconds{300}});
  expect(run({"--start"}),
         "zuno_voice started (pid: Some(4242))\nzuno_voice started successfully\n", "", 0);
  // "starting" at first, "running" half a second later (at once only if the first query
  // came later than the start delay).
  Methods expected{"action.set", "action.set", "service.set", "service.restart", "service.status"};
  const auto sent = fake.requests();
  // Only a count of six adds the second query; any other count than five or six fails the
  // comparison below.
  if (sent.size() == 6) expected.push_back("service.status");
  EXPECT_EQ(fake.methods(), expected);
  // The requests are examined by position: the two actions are registered before the service that
  // is then set and restarted, the server first.
  EXPECT_NE(sent[0].params.find(R"("name":"zuno_voice_server")"), std::string::npos);
  EXPECT_NE(sent[1].params.find(R"("name":"zuno_voice_ui")"), std::string::npos);
  // The socket lies below HOME, in a directory named after the service.
  EXPECT_NE(sent[0].params.find("\"openrpc_socket\":\"" + dir.path() +
                                "/zuno/var/sockets/zuno_voice/rpc.sock\""),
            std::string::npos);
  // The program is looked for beside the running executable, so the script path begins with the
  // build's own directory.
  EXPECT_NE(
      sent[0].params.find(std::string("\"script\":\"") + ZUNO_VOICE_DIR + "/zuno_voice_server\""),
      std::string::npos);
  EXPECT_EQ(sent[3].params, R"({"name":"zuno_voice"})");
  // The last id equals the number of requests, so none was skipped or repeated.
  EXPECT_EQ(sent.back().id, sent.size());
}

TEST_F(EndToEnd, StartWinsOverStop) {
  fake.enable_stateful();
  expect(run({"--stop", "--start"}),
         "zuno_voice started (pid: Some(4242))\nzuno_voice started successfully\n", "", 0);
  // The output alone would not reveal a stop sent before the start, so the methods are searched as
  // well.
  for (const auto& method : fake.methods()) EXPECT_NE(method, "service.stop");
}

// Registration and restart succeed here, so the failure comes from the status query alone. The
// state "failed" ends the wait with its own message instead of the startup timeout, and standard
// output stays empty.
TEST_F(EndToEnd, StartFailures) {
  fake.script("action.set", {Behaviour::result(R"({"ok":true})")});
  fake.script("service.set", {Behaviour::result(R"({"ok":true})")});
  fake.script("service.restart", {Behaviour::result(R"({"job_id":1,"ok":true})")});
  fake.script("service.status", {Behaviour::result(R"({"state":"failed"})")});
  expect(run({"--start"}), "",
         "Failed to start zuno_voice: zuno_voice: startup failed " + dash + " state 'failed'\n", 1);
}

TEST_F(EndToEnd, NoSupervisorListening) {
  // Stopping the supervisor also removes its socket file, hence "No such file or directory" and
  // not a refused connection.
  fake.stop();
  const std::string path = fake.socket_path();
  const std::string tail = "failed to connect to default socket " + path +
                           ": Connection error: Failed to connect to " + path +
                           ": No such file or directory (os error 2)\n";
  expect(run({"--start"}), "", "Failed to start zuno_voice: " + tail, 1);
  expect(run({"--stop"}), "", "Failed to stop zuno_voice: " + tail, 1);
}

}  // namespace

namespace {

// The runtime cannot be made: no room for its first worker's stack (glibc says EAGAIN), or
// no descriptor left for its event queue. Sanitizer builds need far more address space
// than such a limit leaves.
TEST(RuntimeFailure, IsReportedLikeASequenceFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers";
#endif
  // Each limit is an option of prlimit. With --nofile=4 the highest descriptor is 3, which leaves
  // one beyond the three standard streams.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--as=10000000", "Resource temporarily unavailable (os error 11)"},
      {"--nofile=4", "Too many open files (os error 24)"},
  };
  for (const auto& [limit, words] : cases) {
    // prlimit applies the limit and then becomes the command, so the output and status are the
    // command's. With a working runtime the unreachable socket would produce the longer connection
    // message instead.
    const auto exit = zuno_test::run_process("/usr/bin/prlimit", {limit, ZUNO_VOICE_EXE, "--stop"},
                                             {{"ZUNO_PROC_SOCKET", "/nonexistent.sock"}});
    EXPECT_EQ(exit.out, "") << limit;
    EXPECT_EQ(exit.err, "Failed to stop zuno_voice: " + words + "\n") << limit;
    EXPECT_EQ(exit.status, 1) << limit;
  }
}

}  // namespace

namespace {

// Standard output redirected to a file, appended to by a second run, holds every line once
// and in order.
TEST(ProgressLines, ReachAFileInOrder) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  // "exited" is another state that counts as stopped, so each run prints two lines without a stop
  // request.
  fake.script("service.status", {Behaviour::result(R"({"state":"exited"})")});
  fake.start();
  const std::string out = dir.file("out.txt");
  // The first run truncates the file and the second appends; && lets the second run only after a
  // success, so status 0 vouches for both.
  const auto exit =
      zuno_test::run_process("/bin/sh",
                             {"-c", std::string(ZUNO_VOICE_EXE) + " --stop > " + out + " && " +
                                        ZUNO_VOICE_EXE + " --stop >> " + out},
                             {{"ZUNO_PROC_SOCKET", fake.socket_path()}});
  EXPECT_EQ(exit.status, 0);
  std::ifstream file{out};
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(text,
            "zuno_voice is already stopped\nzuno_voice stopped successfully\n"
            "zuno_voice is already stopped\nzuno_voice stopped successfully\n");
}

// A progress line that cannot be written is lost and changes nothing: a sequence run with
// standard output closed succeeds as it would have (unlike help or version, whose text is the
// run's whole job).
TEST(ProgressLines, LostIntoAClosedStandardOutputLeaveTheOutcome) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.script("service.status", {Behaviour::result(R"({"state":"exited"})")});
  fake.start();
  const auto exit =
      zuno_test::run_process("/bin/sh", {"-c", "exec \"$0\" --stop >&-", ZUNO_VOICE_EXE},
                             {{"ZUNO_PROC_SOCKET", fake.socket_path()}});
  // The lost lines are not reported either: standard error stays empty, and exec makes the status
  // the command's own.
  EXPECT_EQ(exit.err, "");
  EXPECT_EQ(exit.status, 0);
}

}  // namespace
