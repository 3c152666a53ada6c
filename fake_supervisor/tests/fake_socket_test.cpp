// The stand-in's socket is its own: it appears once it listens, it goes when the server
// ends (by any of its stop signals), and nothing else is ever removed.
#include "fake_client.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

using namespace fake_test;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

class FakeStopSignal : public testing::TestWithParam<int> {};

TEST_P(FakeStopSignal, EndsWithStatusZeroAndRemovesItsSocket) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--stateful"}, {}};
  expect_listening(fake, socket);
  EXPECT_EQ(fake.stop(GetParam()), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{}) << "its socket, and only it, is gone";
}

INSTANTIATE_TEST_SUITE_P(Signals, FakeStopSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// Its socket moved away and something else put at its path: what stands there now stays,
// a plain file as well as another server's live socket.
TEST(FakeSocket, RemovesOnlyTheSocketItBound) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  {
    zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket}, {}};
    expect_listening(fake, socket);
    std::filesystem::rename(socket, socket + ".moved");
    std::ofstream{socket} << "precious";
    EXPECT_EQ(fake.stop(SIGTERM), 0);
    EXPECT_EQ(lines_of(socket), std::vector<std::string>{"precious"});
    EXPECT_TRUE(std::filesystem::exists(socket + ".moved"))
        << "a socket moved away is not followed";
  }
  std::filesystem::remove(socket);
  std::filesystem::remove(socket + ".moved");

  zuno_test::Child first{ZUNO_PROC_FAKE_EXE, {"--socket", socket}, {}};
  expect_listening(first, socket);
  std::filesystem::rename(socket, socket + ".first");
  zuno_proc_fake::FakeSupervisor second{socket};
  second.set_state("svc", "running");
  second.start();
  EXPECT_EQ(first.stop(SIGTERM), 0);
  EXPECT_NE(call(socket, request("service.status", 1, R"({"name":"svc"})")).find("running"),
            std::string::npos)
      << "the other server's socket is still there and still serves";
}

// Anyone who may write the directory may put files there, also under the names the old
// temporary names took: none is touched, and no temporary name is left behind.
TEST(FakeSocket, TouchesNoOtherFileBesideIt) {
  zuno_test::TempDir dir;
  std::vector<std::string> planted;
  for (int i = 0; i < 4; ++i) {
    planted.push_back(".zpf-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    zuno_test::make_stale_socket(dir.file(planted.back()));
  }
  std::ofstream{dir.file(".zpf-guess")} << "mine";
  planted.push_back(".zpf-guess");
  for (int i = 0; i < 4; ++i) {
    zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
    fake.start();
    fake.stop();
  }
  std::ranges::sort(planted);
  EXPECT_EQ(names_in(dir.path()), planted);
}

// A reader of its standard output that has gone does not stop it serving.
TEST(FakeSocket, ServesOnWhenItsOutputHasNoReader) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--state", "svc=created"}, {}};
  fake.close_output();
  ASSERT_TRUE(wait_until_served(socket)) << "nothing accepts at " << socket;
  std::this_thread::sleep_for(50ms);  // past the line it could not write
  EXPECT_NE(call(socket, request("service.status", 1, R"({"name":"svc"})")).find("created"),
            std::string::npos);
  EXPECT_EQ(fake.stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
