// Many runs in a row against the stateful fake supervisor: every run exact, nothing left behind.
#include "support.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Each of the 200 rounds starts the service once and then stops it five times, which gives 1200
// runs in all.
TEST(Soak, ThousandStopsAndTwoHundredStarts) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.enable_stateful();
  fake.start();
  const zuno_test::Env env{{"ZUNO_PROC_SOCKET", fake.socket_path()}, {"HOME", dir.path()}};
  // Taken once the supervisor is listening, so that its own descriptors belong to the baseline and
  // do not look like leaks later.
  const zuno_test::Descriptors descriptors = zuno_test::open_descriptors();

  const std::string started =
      "zuno_voice started (pid: Some(4242))\nzuno_voice started successfully\n";
  const std::string stopped = "zuno_voice stopped\nzuno_voice stopped successfully\n";
  const std::string already = "zuno_voice is already stopped\nzuno_voice stopped successfully\n";
  std::size_t starts = 0, stops = 0, failures = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < 200; ++round) {
    for (int k = 0; k < 6; ++k) {
      const bool start = k == 0;
      const auto exit = zuno_test::run_process(ZUNO_VOICE_EXE, {start ? "--start" : "--stop"}, env);
      // Run 0 starts the service, run 1 really stops it, and runs 2 to 5 find it stopped already.
      const std::string& expected = start ? started : k == 1 ? stopped : already;
      if (exit.out != expected || !exit.err.empty() || exit.status != 0) {
        // Failures are counted and the loop goes on, so one bad run does not hide how many others
        // went wrong.
        ++failures;
        ADD_FAILURE() << "round " << round << " run " << k << " (" << (start ? "--start" : "--stop")
                      << "): status " << exit.status << " after " << exit.took.count()
                      << " ms\nstandard output:\n"
                      << exit.out << "standard error:\n"
                      << exit.err;
      }
      (start ? starts : stops) += 1;
    }
  }
  const auto took = std::chrono::steady_clock::now() - began;
  std::cout << starts << " starts and " << stops << " stops in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(starts, 200u);
  EXPECT_EQ(stops, 1000u);
  // A generous bound, 250 ms per run on average, which catches runs that wait much longer than
  // they need to.
  EXPECT_LT(took, std::chrono::minutes{5});

  // With WNOHANG, -1 means that this process has no children; a running child would give 0 and an
  // unreaped one its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
  // Each round: six probes, then 5 + 3 + 4 requests. The fake closes its end of the last
  // connection once it sees the client's end close, on its own thread: the descriptors are
  // counted only after that.
  EXPECT_TRUE(fake.wait_for_connections(200u * 18)) << "a connection was left open";
  EXPECT_EQ(fake.open_connections(), 0u);
  // Closing may lag behind on the supervisor's threads, so the comparison is given up to five
  // seconds.
  const zuno_test::Descriptors left = zuno_test::opened_since(descriptors, std::chrono::seconds{5});
  EXPECT_TRUE(left.empty()) << "a descriptor was left open: " << zuno_test::listed(left);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    files.push_back(entry.path().filename());
  // HOME is this same directory, so this also shows that a start creates no socket directories
  // itself.
  EXPECT_EQ(files, std::vector<std::string>{"rpc.sock"}) << "only the supervisor's socket remains";
  // A start sends five requests, as the service runs at the first query. The real stop sends three
  // and the other four send one each: 1000 + 1400 = 2400, which with 1200 probes makes the 3600
  // connections awaited above.
  EXPECT_EQ(fake.requests().size(), 200u * 5 + 200u * (3 + 4 * 1));
}

}  // namespace
