// The stand-in as a library inside someone's test process: a child spawned while it serves
// inherits none of its descriptors, it serves again after a stop, a stop ends at once
// whatever is pending, a connection that cannot be taken leaves it accepting, and a
// connection that sends nothing is answered 408.
#include "fake_client.hpp"
#include "take_faults.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

extern char** environ;

namespace {

using namespace fake_test;
using Clock = std::chrono::steady_clock;

// Each open descriptor of a process and what it names ("socket:[1234]", a file's path).
std::map<int, std::string> descriptors_of(const std::string& process) {
  std::map<int, std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + process + "/fd", ec)) {
    std::error_code gone;
    const auto target = std::filesystem::read_symlink(entry.path(), gone);
    if (!gone) found.emplace(std::stoi(entry.path().filename()), target.string());
  }
  return found;
}

// Whether the peer ends the connection within `limit`: a read that returns 0 or fails.
bool ends_within(int fd, std::chrono::milliseconds limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10) > 0) {
      char byte;
      if (::read(fd, &byte, 1) <= 0) return true;
    }
  }
  return false;
}

template <class Predicate>
bool within(std::chrono::milliseconds limit, Predicate done) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;
       std::this_thread::sleep_for(1ms))
    if (done()) return true;
  return done();
}

// What arrives until the peer closes, within 5 s.
std::string reply_on(int fd) {
  std::string reply;
  for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

// Sends the bytes without ending its side, and reads what comes back.
std::string reply_to(const std::string& socket, const std::string& bytes) {
  const int fd = connect_to(socket);
  if (fd < 0) return "(refused)";
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    return "(not sent)";
  std::string reply = reply_on(fd);
  ::close(fd);
  return reply;
}

const std::string status_call = post(request("service.status", 1, R"({"name":"svc"})"));

// A program under test spawned while a connection is open holds none of the stand-in's
// descriptors (its socket, its connections, its log, its event queue), so that the stand-in
// alone decides when a connection ends.
TEST(FakeLibraryChild, ASpawnedChildHoldsNoneOfItsDescriptors) {
  zuno_test::TempDir dir;
  const std::map<int, std::string> before = descriptors_of("self");
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.log_to(dir.file("log"));
  fake.start();
  const int client = connect_to(fake.socket_path());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(within(5000ms, [&] { return fake.open_connections() == 1; })) << "not accepted";
  std::map<int, std::string> ours;
  for (const auto& [fd, target] : descriptors_of("self"))
    if (fd != client && !before.contains(fd)) ours.emplace(fd, target);
  ASSERT_GE(ours.size(), 3u) << "the socket, the connection and the log at least";

  pid_t child = 0;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const std::map<int, std::string> inherited = descriptors_of(std::to_string(child));
  for (const auto& [fd, target] : ours) {
    const auto found = inherited.find(fd);
    EXPECT_TRUE(found == inherited.end() || found->second != target)
        << "the child holds descriptor " << fd << ", " << target;
  }

  fake.stop();
  EXPECT_TRUE(ends_within(client, 1000ms)) << "the client did not see its connection end";
  ::close(client);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The same object started again after a stop serves again, each time.
TEST(FakeLibrary, ServesAgainWhenStartedAfterAStop) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  for (int round = 0; round < 3; ++round) {
    fake.start();
    EXPECT_NE(exchange_bytes(fake.socket_path(), status_call).find("\"created\""),
              std::string::npos)
        << "round " << round;
    fake.stop();
    EXPECT_FALSE(std::filesystem::exists(fake.socket_path())) << "round " << round;
  }
  EXPECT_EQ(fake.requests().size(), 3u);
}

// What a stop may find pending, set up on a started stand-in: it must not wait for it.
struct Pending {
  std::string name;
  void (*set_up)(zuno_proc_fake::FakeSupervisor&);  // before start()
  std::string sent;                                 // by the first client
  friend void PrintTo(const Pending& p, std::ostream* out) { *out << p.name; }
};

class FakeStopWithPending : public testing::TestWithParam<Pending> {};

TEST_P(FakeStopWithPending, EndsAtOnce) {
  const auto& p = GetParam();
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  p.set_up(fake);
  fake.start();
  const int first = connect_to(fake.socket_path());
  ASSERT_GE(first, 0);
  ASSERT_EQ(::send(first, p.sent.data(), p.sent.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(p.sent.size()));
  const int waiting = connect_to(fake.socket_path());  // behind it, or in the backlog
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(within(5000ms, [&] { return fake.open_connections() >= 1; })) << "not accepted";
  if (!p.sent.empty()) {
    ASSERT_TRUE(within(5000ms, [&] { return fake.finished_connections() == 1; }))
        << "the request was not read";
  }
  const auto asked = Clock::now();
  auto stopped = std::async(std::launch::async, [&] { fake.stop(); });
  if (stopped.wait_for(2s) != std::future_status::ready) {
    // A stop that waits out what is pending would hold this test for a day.
    ADD_FAILURE() << "stop() has not returned within 2 s";
    std::_Exit(1);
  }
  std::cout << "stopped in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
            << " ms\n";
  EXPECT_TRUE(ends_within(first, 1000ms));
  EXPECT_FALSE(std::filesystem::exists(fake.socket_path()));
  ::close(first);
  ::close(waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FakeStopWithPending,
    testing::Values(
        Pending{"accept_pace_of_a_day",
                [](zuno_proc_fake::FakeSupervisor& f) { f.pace_accepts(4, 86400000ms); }, ""},
        Pending{"reply_one_byte_a_minute",
                [](zuno_proc_fake::FakeSupervisor& f) {
                  f.script("*", {zuno_proc_fake::Behaviour::bytes(
                                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 60000ms)});
                },
                post(request("service.status", 1))}),
    zuno_test::RowName{});

// The program stops at once on SIGTERM with a pace of 20 s and a client waiting.
TEST(FakeStopSignal, EndsAtOnceWithAClientWaitingOutTheAcceptPace) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--accept-pace-ms", "20000"}, {}};
  EXPECT_EQ(fake.read_line(5s), "listening on " + socket);
  const int first = connect_to(socket), waiting = connect_to(socket);
  EXPECT_GE(first, 0);
  EXPECT_GE(waiting, 0);
  std::this_thread::sleep_for(50ms);  // the first one taken, the pace begun
  const auto asked = Clock::now();
  EXPECT_EQ(fake.stop(SIGTERM, 2000ms), 0);
  std::cout << "stopped in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
            << " ms\n";
  ::close(first);
  ::close(waiting);
}

// A connection that cannot be taken (memory ran out as it was handed on) is closed and
// said in failure(); the server accepts the next one.
TEST(FakeLibrary, AcceptsOnAfterAConnectionCouldNotBeTaken) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.start();
  zuno_proc_fake::fail_next_handovers(1);
  const auto asked = Clock::now();
  EXPECT_EQ(reply_to(fake.socket_path(), status_call), "") << "closed unanswered";
  EXPECT_LT(Clock::now() - asked, 2s) << "and at once";
  EXPECT_NE(reply_to(fake.socket_path(), status_call).find("\"created\""), std::string::npos)
      << "the next connection is served";
  EXPECT_EQ(fake.failure(), "cannot take a connection: std::bad_alloc");
  EXPECT_TRUE(fake.wait_for_connections(1, 2s)) << "the connection served is over";
  EXPECT_EQ(fake.open_connections(), 0u) << "the one not taken is not counted open";
  fake.stop();
  EXPECT_FALSE(std::filesystem::exists(fake.socket_path()));
}

// A stop gives back every socket the stand-in made, its listening one too, though the object
// lives on to be started again (its event loop's own descriptors, close-on-exec, with it).
TEST(FakeLibrary, AStopLeavesNoSocketOfItsOwn) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  const zuno_test::Descriptors before = zuno_test::open_descriptors();
  fake.start();
  EXPECT_NE(reply_to(fake.socket_path(), status_call), "");
  fake.stop();
  zuno_test::Descriptors left = zuno_test::opened_since(before, 5s);
  std::erase_if(left, [](const auto& fd) { return !fd.second.starts_with("socket:"); });
  EXPECT_TRUE(left.empty()) << "still open: " << zuno_test::listed(left);
}

// The bytes a client sends and then goes silent.
struct Silent {
  std::string name;
  std::string sent;
  friend void PrintTo(const Silent& s, std::ostream* out) { *out << s.name; }
};

class FakeIdleLimit : public testing::TestWithParam<Silent> {};

// Silent for the idle limit, whether it sent nothing or a part of a request: 408, closed,
// and recorded with the bytes it sent; not before the limit.
TEST_P(FakeIdleLimit, AnswersASilentConnection408) {
  const auto& s = GetParam();
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.limit_idle(300ms);
  fake.start();
  // The limit runs from the accept: the time is taken before the connection is made.
  const auto sent_at = Clock::now();
  const int fd = connect_to(fake.socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, s.sent.data(), s.sent.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(s.sent.size()));
  const std::string reply = reply_on(fd);
  const auto took = Clock::now() - sent_at;
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nRequest Timeout\n")) << reply;
  EXPECT_GE(took, 300ms);
  ASSERT_TRUE(fake.wait_for_connections(1));
  EXPECT_EQ(fake.connections().at(0).raw, s.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FakeIdleLimit,
    testing::Values(
        Silent{"nothing", ""}, Silent{"a_part_of_the_head", "POST /rpc HTTP/1.1\r\nHo"},
        Silent{"a_part_of_the_body",
               "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"a\""},
        Silent{"a_part_of_a_chunk",
               "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{"}),
    zuno_test::RowName{});

// The limit is on silence, not on the whole request: a client that sends a byte at a time,
// each well within the limit, gets its answer however long the whole takes.
TEST(FakeIdleLimit, ASlowClientThatKeepsSendingIsAnswered) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.limit_idle(600ms);
  fake.start();
  const int fd = connect_to(fake.socket_path());
  ASSERT_GE(fd, 0);
  const std::size_t split = status_call.size() / 12;
  const auto began = Clock::now();
  for (std::size_t at = 0; at < status_call.size(); at += split) {
    const std::string piece = status_call.substr(at, split);
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(piece.size()));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(Clock::now() - began, 600ms) << "the whole took longer than the limit";
  const std::string reply = reply_on(fd);
  ::close(fd);
  EXPECT_NE(reply.find("\"created\""), std::string::npos) << reply;
}

// The program's option, and its default: a silent connection is answered 408.
TEST(FakeIdleLimit, TheProgramTakesItsLimitFromTheCommandLine) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--idle-timeout-ms", "200"}, {}};
  EXPECT_EQ(fake.read_line(5s), "listening on " + socket);
  const std::string reply = reply_to(socket, "POST /rpc HTTP/1.1\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 ")) << reply;
  EXPECT_EQ(fake.stop(SIGTERM), 0);
}

// After its reply a connection gives its descriptor back within the idle limit, whether
// its client stays silent or sends on: 20 that each read their reply and keep their end
// open leave the process with no more than their own 20 descriptors, and one that sends
// junk on after its reply is cut off.
TEST(FakeIdleLimit, ClosesAConnectionThatStaysAfterItsReply) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.limit_idle(300ms);
  fake.start();
  const std::size_t before = descriptors_of("self").size();
  std::vector<int> stayed;
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_to(fake.socket_path());
    ASSERT_GE(fd, 0);
    stayed.push_back(fd);
    ASSERT_EQ(::send(fd, status_call.data(), status_call.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(status_call.size()));
    EXPECT_NE(reply_on(fd).find("\"created\""), std::string::npos) << "client " << i;
  }
  const int talker = connect_to(fake.socket_path());
  ASSERT_GE(talker, 0);
  ASSERT_EQ(::send(talker, status_call.data(), status_call.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(status_call.size()));
  EXPECT_NE(reply_on(talker).find("\"created\""), std::string::npos);
  bool cut = false;
  for (const auto until = Clock::now() + 5s; !cut && Clock::now() < until;
       std::this_thread::sleep_for(10ms))
    cut = ::send(talker, "junk", 4, MSG_NOSIGNAL) < 0;
  EXPECT_TRUE(cut) << "junk after the reply was taken for 5 s";
  EXPECT_TRUE(within(5s, [&] { return descriptors_of("self").size() <= before + 21; }))
      << descriptors_of("self").size() - before << " descriptors more than before";
  for (int fd : stayed) ::close(fd);
  ::close(talker);
}

// An idle limit past what the clock can add is taken as a day: the stand-in serves, and a
// silent connection is still waited for.
TEST(FakeIdleLimit, ALimitPastADayIsADay) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.limit_idle(std::chrono::hours(24 * 365 * 300));
  fake.start();
  const int silent = connect_to(fake.socket_path());
  ASSERT_GE(silent, 0);
  EXPECT_NE(reply_to(fake.socket_path(), status_call).find("\"created\""), std::string::npos);
  EXPECT_FALSE(ends_within(silent, 300ms)) << "a day is not over";
  ::close(silent);
}

// A tracer can keep an ended thread listed in /proc/self/task: stop() waits for the
// serving thread to go from there for at most 5 s, and returns, not for as long as the
// tracer holds it (here 20 s).
TEST(FakeLibrary, StopDoesNotWaitOutATracerThatHoldsItsThread) {
  zuno_test::TempDir dir;
  const auto threads = [] {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
      found.insert(entry.path().filename());
    return found;
  };
  const std::set<std::string> before = threads();
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.start();
  std::vector<std::string> started;
  for (const auto& id : threads())
    if (!before.contains(id)) started.push_back(id);
  ASSERT_EQ(started.size(), 1u) << "the serving thread is not found";
  const pid_t serving = std::stoi(started[0]);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    const char said = ::ptrace(PTRACE_SEIZE, serving, nullptr, nullptr) == 0 ? 'y' : 'n';
    (void)::write(ready[1], &said, 1);
    ::sleep(20);  // holds the thread, never waiting for it
    ::_exit(0);
  }
  ::prctl(PR_SET_PTRACER, tracer);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  if (said != 'y') {
    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, nullptr, 0);
    GTEST_SKIP() << "this machine lets no process trace another";
  }
  const auto asked = Clock::now();
  fake.stop();
  const auto took = Clock::now() - asked;
  ::kill(tracer, SIGKILL);
  ::waitpid(tracer, nullptr, 0);
  EXPECT_LT(took, 10s) << "stop() waited out the tracer";
  EXPECT_FALSE(std::filesystem::exists(fake.socket_path()));
}

}  // namespace
