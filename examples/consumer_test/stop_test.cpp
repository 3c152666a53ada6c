// A consumer's code and its test: `stop_at` stops a service through the SDK, and the test
// aims it at the stand-in supervisor, started in the test's own process on a socket of its
// own.
#include <zuno_proc_fake/fake_supervisor.hpp>
#include <zuno_proc_sdk/factory.hpp>
#include <zuno_rpc/runtime.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

using zuno_proc_fake::Behaviour;
using zuno_proc_fake::FakeSupervisor;
using zuno_proc_sdk::CollectedLines;
using zuno_proc_sdk::LineSink;
using zuno_proc_sdk::Outcome;

// The code under test: connects to the supervisor at `socket` and stops the service
// `name`, waiting up to 15 s; its progress lines go to `out`.
boost::asio::awaitable<Outcome> stop_at(std::string socket, std::string name, LineSink& out) {
  auto client = co_await zuno_proc_sdk::connect_supervisor_at(std::move(socket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await zuno_proc_sdk::stop_service(*client, std::move(name), 15, out);
}

// A fresh directory for the socket, removed with what is in it.
struct TempDir {
  TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "stop_test.XXXXXX").string();
    path = ::mkdtemp(name.data()) ? name : "";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Runs stop_at on a runtime of its own, as a program's main would.
Outcome run_stop(const std::string& socket, const std::string& name, LineSink& out) {
  auto runtime = zuno_rpc::Runtime::create();
  if (!runtime) return std::unexpected(runtime.error());
  return (*runtime)->block_on(stop_at(socket, name, out));
}

TEST(StopAt, StopsARunningService) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  FakeSupervisor supervisor(dir.path + "/rpc.sock");
  supervisor.enable_stateful();  // a stopped service has exited at the next look
  supervisor.set_state("voice", "running");
  supervisor.start();

  CollectedLines lines;
  const Outcome outcome = run_stop(supervisor.socket_path(), "voice", lines);

  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(lines.lines, std::vector<std::string>{"voice stopped"});
  EXPECT_EQ(supervisor.methods(),
            (std::vector<std::string>{"service.status", "service.stop", "service.status"}));
}

TEST(StopAt, SaysWhatTheSupervisorAnswered) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  FakeSupervisor supervisor(dir.path + "/rpc.sock");
  supervisor.script("service.status", {Behaviour::error(-32000, "service not found: voice")});
  supervisor.start();

  CollectedLines lines;
  const Outcome outcome = run_stop(supervisor.socket_path(), "voice", lines);

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "service_status failed for voice: RPC error -32000: service not found: voice");
  EXPECT_TRUE(lines.lines.empty());
}

TEST(StopAt, SaysWhenNoSupervisorListens) {
  TempDir dir;
  CollectedLines lines;
  const Outcome outcome = run_stop(dir.path + "/rpc.sock", "voice", lines);

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "failed to connect to socket " + dir.path +
                                 "/rpc.sock: Connection error: Failed to connect to " + dir.path +
                                 "/rpc.sock: No such file or directory (os error 2)");
}
