// The stand-in's socket is its own: it appears once it listens, it goes when the server
// ends (by any of its stop signals), and nothing else is ever removed.
#include "fake_client.hpp"
#include "socket_file.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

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

// Two starts in one process bind two names that nobody could have guessed: random, not
// made from the process.
TEST(FakeSocket, EachStartBindsANewRandomName) {
  zuno_test::TempDir dir;
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  for (int i = 0; i < 2; ++i) {
    zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
    fake.start();
    fake.stop();
  }
  std::vector<std::string> created;
  alignas(inotify_event) char events[16 * 1024];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0) created.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  ::close(watch);
  ASSERT_EQ(created.size(), 2u) << testing::PrintToString(created);
  const std::regex random_name{R"(\.zpf-[0-9a-f]{16})"};
  for (const auto& name : created) EXPECT_TRUE(std::regex_match(name, random_name)) << name;
  EXPECT_NE(created[0], created[1]);
}

// A path whose directory leaves no room for the temporary name beside it (a directory
// part of 90 bytes, a name of one): the socket still appears only once it listens, under
// a temporary name reached through a descriptor of the directory.
TEST(FakeSocket, AppearsOnlyOnceItListensWhereTheDirectoryIsLong) {
  zuno_test::TempDir dir;
  const std::string long_dir = dir.file(std::string(89 - dir.path().size() - 1, 'd'));
  ASSERT_TRUE(std::filesystem::create_directory(long_dir));
  const std::string path = long_dir + "/s";
  ASSERT_EQ(path.size(), 91u);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, long_dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  {
    zuno_proc_fake::FakeSupervisor fake{path};
    fake.set_state("svc", "created");
    fake.start();
    EXPECT_NE(call(path, request("service.status", 1, R"({"name":"svc"})")).find("created"),
              std::string::npos);
  }
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[16 * 1024];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0)
        events.push_back(std::string(event->mask & IN_CREATE ? "made " : "moved to ") +
                         event->name);
      at += sizeof(inotify_event) + event->len;
    }
  ::close(watch);
  ASSERT_EQ(events.size(), 2u) << testing::PrintToString(events);
  EXPECT_TRUE(std::regex_match(events[0], std::regex{R"(made \.zpf-[0-9a-f]{16})"})) << events[0];
  EXPECT_EQ(events[1], "moved to s");
  EXPECT_EQ(names_in(long_dir), std::vector<std::string>{}) << "nothing left behind";
}

// Something that appears at the path between the bind and the rename is not replaced: the
// server does not start, and its temporary name goes.
TEST(FakeSocket, AFileThatAppearsBeforeTheRenameStays) {
  zuno_test::TempDir dir;
  const std::string path = dir.file("rpc.sock");
  auto pending = zuno_proc_fake::listen_beside(path, 4);
  std::ofstream{path} << "appeared";
  try {
    zuno_proc_fake::move_into_place(std::move(pending), path);
    ADD_FAILURE() << "moved over the file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on " + path + ": something else appeared there");
  }
  EXPECT_EQ(lines_of(path), std::vector<std::string>{"appeared"});
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"rpc.sock"});
}

// In a forked child: makes every later call of the system call fail with `error`, as a
// seccomp filter of a sandbox or an older kernel would.
bool fail_system_call(long number, int error) {
#if defined(__x86_64__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
  (void)number;
  (void)error;
  return false;
#endif
}

// Runs `body` in a child whose system call `number` fails with `error`; its exit status,
// or -1 when it took longer than 10 s (it is killed then).
template <class Body>
int in_child_without(long number, int error, Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!fail_system_call(number, error)) ::_exit(99);
    ::_exit(body());
  }
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

class FakeSocketWithoutRenameat2 : public testing::TestWithParam<int> {};

// Where renameat2 is refused (EINVAL on some file systems, ENOSYS on old kernels and under
// seccomp filters), the socket is put in place by a hard link all the same, and still
// never over a file that is there.
TEST_P(FakeSocketWithoutRenameat2, ListensAllTheSame) {
  zuno_test::TempDir dir;
  const std::string path = dir.file("rpc.sock"), taken = dir.file("taken");
  std::ofstream{taken} << "mine";
  const int status = in_child_without(SYS_renameat2, GetParam(), [&] {
    try {
      zuno_proc_fake::FakeSupervisor fake{path};
      fake.set_state("svc", "created");
      fake.start();
      const bool served =
          call(path, request("service.status", 1, R"({"name":"svc"})")).find("created") !=
          std::string::npos;
      fake.stop();
      auto pending = zuno_proc_fake::listen_beside(taken, 4);
      try {
        zuno_proc_fake::move_into_place(std::move(pending), taken);
        return 3;  // it replaced the file
      } catch (const std::runtime_error&) {
      }
      return served ? 0 : 2;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  });
  if (status == 99) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(status, 0) << "1: it could not listen, 2: it did not serve, 3: it replaced a file";
  EXPECT_EQ(lines_of(taken), std::vector<std::string>{"mine"});
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"}) << "and nothing else left";
}

INSTANTIATE_TEST_SUITE_P(Errors, FakeSocketWithoutRenameat2, testing::Values(EINVAL, ENOSYS),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(strerrorname_np(info.param));
                         });

// Without random bytes there is no temporary name: start() says so and leaves no
// descriptor open.
TEST(FakeSocket, WithoutRandomBytesItSaysSoAndHoldsNothing) {
  zuno_test::TempDir dir;
  const std::string path = dir.file("rpc.sock");
  const int status = in_child_without(SYS_getrandom, EPERM, [&] {
    const zuno_test::Descriptors before = zuno_test::open_descriptors();
    try {
      zuno_proc_fake::FakeSupervisor fake{path};
      fake.start();
      return 2;
    } catch (const std::runtime_error& e) {
      const bool said = std::string(e.what()) ==
                        "cannot listen on " + path + ": no random bytes: Operation not permitted";
      if (!said) std::fprintf(stderr, "%s\n", e.what());
      const zuno_test::Descriptors left = zuno_test::opened_since(before, std::chrono::seconds{5});
      if (!left.empty()) {
        std::fprintf(stderr, "still open: %s\n", zuno_test::listed(left).c_str());
        return 3;
      }
      return said ? 0 : 1;
    }
  });
  if (status == 99) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(status, 0) << "1: another message, 2: it started, 3: a descriptor stayed open";
}

// Where its thread cannot be started, start() says so and leaves nothing behind: no socket
// file that nobody would serve, no temporary name, no descriptor; stop() then has nothing
// to do.
TEST(FakeSocket, WithoutAThreadItSaysSoAndLeavesNoSocket) {
  zuno_test::TempDir dir;
  const std::string path = dir.file("rpc.sock");
  const int status = in_child_without(SYS_clone3, EAGAIN, [&] {
    const zuno_test::Descriptors before = zuno_test::open_descriptors();
    int found = 0;
    {
      zuno_proc_fake::FakeSupervisor fake{path};
      try {
        fake.start();
        return 2;
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) !=
            "cannot serve on " + path + ": Resource temporarily unavailable") {
          std::fprintf(stderr, "%s\n", e.what());
          found = 1;
        }
      }
      fake.stop();
      if (std::filesystem::exists(path)) return 3;
    }
    if (const auto left = zuno_test::opened_since(before, std::chrono::seconds{5}); !left.empty()) {
      std::fprintf(stderr, "still open: %s\n", zuno_test::listed(left).c_str());
      return 4;
    }
    return found;
  });
  if (status == 99) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(status, 0) << "1: another message, 2: it started, 3: its socket stayed, 4: a "
                          "descriptor stayed open";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{}) << "nothing left beside it";
}

}  // namespace
