#include "zuno_rpc/transport.hpp"

#include "chunk_metadata.hpp"
#include "support.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace zuno_rpc {
namespace {

using zuno_proc_fake::Behaviour;
using zuno_proc_fake::FakeSupervisor;

const std::string request_body = R"({"jsonrpc":"2.0","method":"m","params":{},"id":1})";

// The "body:" prefix keeps an empty successful body ("body:") apart from an error text, so one
// string comparison covers both outcomes.
std::string post(const std::string& socket, const std::string& path = "/rpc") {
  auto reply = zuno_test::run(post_rpc(socket, path, request_body));
  return reply ? "body:" + std::string(reply->view()) : reply.error().display();
}

class Transport : public testing::Test {
 protected:
  // Declared before the fake because the fake's initialiser takes a path from it; members are
  // destroyed in reverse order, so the fake goes while the directory object still exists.
  zuno_test::TempDir dir;
  FakeSupervisor fake{dir.file("rpc.sock")};
  void SetUp() override { fake.start(); }
};

TEST_F(Transport, SendsOnePostWithExactlyTheseHeaders) {
  fake.script("*", {Behaviour::raw(200, "{}")});
  EXPECT_EQ(post(fake.socket_path()), "body:{}");
  ASSERT_EQ(fake.connections().size(), 1u);
  // The whole request is compared, so an extra, missing or reordered header fails here, as does a
  // Content-Length that differs from the body's byte count.
  EXPECT_EQ(fake.connections()[0].raw,
            "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nHost: "
            "localhost\r\nContent-Length: " +
                std::to_string(request_body.size()) + "\r\n\r\n" + request_body);
}

// A request larger than the socket's send buffer goes out in parts, the rest when the
// supervisor has read the first.
// A call's connection is close-on-exec from the start: a program that the caller spawns
// while a call is under way must not hold the connection open after the call. Every socket
// of the process then (the stand-in's too) is looked at while the supervisor says nothing.
TEST_F(Transport, AConnectionIsCloseOnExecWhileItsCallIsUnderWay) {
  fake.script("*", {Behaviour::hang()});
  const zuno_test::Descriptors before = zuno_test::open_descriptors();
  std::string outcome;
  std::thread call{[&] { outcome = post(fake.socket_path()); }};
  std::vector<int> sockets;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  // The client's end and the stand-in's: two sockets more than before the call.
  while (sockets.size() < 2 && std::chrono::steady_clock::now() < until) {
    sockets.clear();
    for (const auto& [fd, target] : zuno_test::open_descriptors())
      if (target.starts_with("socket:") && !before.contains({fd, target})) sockets.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  EXPECT_EQ(sockets.size(), 2u) << "the call's connection did not appear within 10 s";
  for (const int fd : sockets)
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  fake.stop();
  call.join();
  EXPECT_TRUE(outcome.starts_with("Transport error: ")) << outcome;
}

// A request larger than the socket's send buffer goes out in parts, the rest when the
// supervisor has read the first.
TEST_F(Transport, ARequestLargerThanTheSocketBufferArrivesWhole) {
  fake.script("*", {Behaviour::raw(200, "{}")});
  // 900 * 1024 letters plus 8 bytes of JSON around them: 921608 bytes.
  const std::string body = R"({"x":")" + std::string(900 * 1024, 'a') + R"("})";
  // Run by hand rather than through the helper so that run_for bounds the wait: a request that
  // stalls halfway fails the test instead of hanging it.
  boost::asio::io_context io;
  auto posted = boost::asio::co_spawn(io, post_rpc(fake.socket_path(), "/rpc", body),
                                      boost::asio::use_future);
  io.run_for(std::chrono::seconds{10});
  // A zero wait just polls. It must be an ASSERT, since get() on an unfinished future would block
  // for good once nothing runs the io_context.
  ASSERT_EQ(posted.wait_for(std::chrono::seconds{0}), std::future_status::ready)
      << "no reply within ten seconds: the request did not arrive whole";
  const auto reply = posted.get();
  ASSERT_TRUE(reply) << reply.error().display();
  ASSERT_EQ(fake.connections().size(), 1u);
  const std::string raw = fake.connections()[0].raw;
  // find gives the offset of the blank line and 4 is its own length, so header and body must add
  // up to the total: no byte lost, doubled or appended.
  EXPECT_EQ(raw.size(), body.size() + raw.find("\r\n\r\n") + 4);
  EXPECT_TRUE(raw.ends_with(body));
}

TEST_F(Transport, EachCallHasAConnectionOfItsOwn) {
  fake.script("*", {Behaviour::raw(200, "a"), Behaviour::raw(200, "bb")});
  EXPECT_EQ(post(fake.socket_path()), "body:a");
  EXPECT_EQ(post(fake.socket_path()), "body:bb");
  const auto connections = fake.connections();
  // Two calls must leave two records; a connection kept open and reused would leave one.
  ASSERT_EQ(connections.size(), 2u);
  for (const auto& c : connections)
    EXPECT_NE(c.raw.find("Content-Length: " + std::to_string(request_body.size())),
              std::string::npos);
}

struct StatusCase {
  unsigned status;
  std::string body;
  bool chunked;
  std::string outcome;
};

TEST_F(Transport, StatusIsTestedAfterTheWholeBody) {
  const std::string R = "\xEF\xBF\xBD";
  // 299 and 300 sit on either side of the success boundary. A successful body comes back byte for
  // byte, even when it is not UTF-8, while the same bad bytes quoted in an error message each
  // become one U+FFFD. The failing rows also carry the body in the message, both plain and
  // chunked, so it must have been read before the status was judged.
  const std::vector<StatusCase> cases = {
      {200, R"({"jsonrpc":"2.0"})", false, R"(body:{"jsonrpc":"2.0"})"},
      {200, "", false, "body:"},
      {204, "", false, "body:"},
      {299, "fine", false, "body:fine"},
      {200, std::string(100000, 'x'), true, "body:" + std::string(100000, 'x')},
      {200, "\xFF\xFEok", false, "body:\xFF\xFEok"},
      {300, "", false, "Transport error: HTTP 300 Multiple Choices from /rpc: "},
      {404, "", false, "Transport error: HTTP 404 Not Found from /rpc: "},
      {500, "boom", false, "Transport error: HTTP 500 Internal Server Error from /rpc: boom"},
      {500, "boom", true, "Transport error: HTTP 500 Internal Server Error from /rpc: boom"},
      {599, "x", false, "Transport error: HTTP 599 <unknown status code> from /rpc: x"},
      {500, "a\xFF\xFE\nb", false,
       "Transport error: HTTP 500 Internal Server Error from /rpc: a" + R + R + "\nb"},
  };
  for (const auto& c : cases) {
    fake.script("*", {Behaviour::raw(c.status, c.body, c.chunked)});
    EXPECT_EQ(post(fake.socket_path()), c.outcome) << c.status;
  }
}

TEST_F(Transport, BrokenConnectionsFailAndSayItOnStandardError) {
  // The prefix tells the stage: a connection closed at once or an unreadable status line fails the
  // request, while a short body or a bad chunk size comes after a good header and fails the body
  // read.
  const std::vector<std::pair<Behaviour, std::string>> cases = {
      {Behaviour::close(), "Transport error: Request failed: "},
      {Behaviour::short_body(200, "abc", 10), "Transport error: Failed to read response body: "},
      {Behaviour::bytes("garbage\r\n\r\n"), "Transport error: Request failed: "},
      {Behaviour::bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
       "Transport error: Failed to read response body: "},
  };
  for (const auto& [behaviour, prefix] : cases) {
    fake.script("*", {behaviour});
    testing::internal::CaptureStderr();
    const std::string outcome = post(fake.socket_path());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outcome.starts_with(prefix)) << outcome;
    // Takes what follows the prefix. For "Transport error: Request failed: ", 33 characters, the
    // search starts at 31, finds the closing ": " there, and the description begins at 33. The
    // line on standard error must carry that same description.
    const std::string described = outcome.substr(outcome.find(": ", prefix.size() - 2) + 2);
    EXPECT_EQ(err, "OpenRPC transport: connection error: " + described + "\n");
  }
}

// A program of the SDK's user keeps SIGPIPE's default, and its standard error may be a pipe
// whose reader is gone: the line about a broken connection must not end it. The child of
// the death test re-runs this test up to here, so it has a supervisor of its own.
TEST_F(Transport, TheBrokenConnectionLineRaisesNoSigpipeOnAStderrWithoutReader) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake.script("*", {Behaviour::close()});
  const auto survives = [&] {
    // An ignored SIGPIPE is inherited across exec, so the default is set explicitly; otherwise the
    // test could pass without proving anything.
    std::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    // Once both original descriptors are closed, standard error is the write end of a pipe with no
    // reader, where a plain write raises SIGPIPE. Exit code 2 means this setup failed, 3 that the
    // call gave another outcome, and death by the signal is no exit code at all.
    if (::pipe(ends) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) std::_Exit(2);
    ::close(ends[0]);
    ::close(ends[1]);
    const std::string outcome = post(fake.socket_path());
    std::_Exit(outcome.starts_with("Transport error: Request failed: ") ? 0 : 3);
  };
  EXPECT_EXIT(survives(), testing::ExitedWithCode(0), "");
}

// The line about a broken connection blocks SIGPIPE only while it is written: the calling
// thread's signal mask is as it was afterwards, with SIGPIPE blocked or not, and the rest of
// the mask alike.
TEST_F(Transport, TheBrokenConnectionLineLeavesTheCallersSignalMask) {
  fake.script("*", {Behaviour::close()});
  sigset_t original;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &original), 0);
  for (const bool pipe_blocked : {true, false}) {
    SCOPED_TRACE(pipe_blocked ? "SIGPIPE blocked" : "SIGPIPE not blocked");
    sigset_t given;
    sigemptyset(&given);
    sigaddset(&given, SIGUSR1);
    if (pipe_blocked) sigaddset(&given, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &given, nullptr), 0);
    testing::internal::CaptureStderr();
    const std::string outcome = post(fake.socket_path());
    const std::string err = testing::internal::GetCapturedStderr();
    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, &original, &after);
    EXPECT_TRUE(err.starts_with("OpenRPC transport: connection error: ")) << err;
    EXPECT_EQ(sigismember(&after, SIGPIPE), pipe_blocked ? 1 : 0);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  }
}

// A supervisor that closes every connection as soon as it has taken it, on a thread that is
// never stopped: for a child that ends with _Exit. False when its socket cannot be made.
bool serve_closing_at_once(const std::string& path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0)
    return false;
  std::thread{[listener] {
    for (;;)
      if (const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); taken >= 0)
        ::close(taken);
  }}.detach();
  return true;
}

// A program of the SDK's user keeps SIGPIPE's default: a request written to a connection
// that the supervisor has closed already must fail the call, not end the program (the
// command ignores SIGPIPE, so only a program of the SDK's own can see it). Whether the close
// comes before the write is a race: the child calls until ten requests have met the close,
// for at most ten seconds, and says so when too few did, as then too little was tried.
TEST(TransportWorld, ARequestWrittenToAClosedConnectionRaisesNoSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zuno_test::TempDir dir;
  const auto survives = [&] {
    const auto end = [&](int status) {
      std::error_code ignored;
      std::filesystem::remove_all(dir.path(), ignored);  // _Exit runs no destructor
      std::_Exit(status);
    };
    std::signal(SIGPIPE, SIG_DFL);
    const int null = ::open("/dev/null", O_WRONLY);  // the calls' lines about the close
    if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) end(2);
    const std::string socket = dir.file("closing.sock");
    if (!serve_closing_at_once(socket)) end(2);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    int written_to_closed = 0;
    while (written_to_closed < 10 && std::chrono::steady_clock::now() < until) {
      const std::string outcome = post(socket);
      if (!outcome.starts_with("Transport error: Request failed: ")) end(3);
      written_to_closed += outcome.ends_with("Broken pipe");
    }
    end(written_to_closed == 10 ? 0 : 4);
  };
  EXPECT_EXIT(survives(), testing::ExitedWithCode(0), "")
      << "status 2: no supervisor could be set up; 3: a call did not fail as a request to a closed "
         "connection does; 4: fewer "
         "than ten requests met the close within 10 s";
}

// A chunk-size line with its extensions, or the last chunk with its trailers, is held until
// whole, up to 64 KiB with its line ends: one of exactly that many bytes is read, one byte
// more is refused, wherever it stands. The line end that closes a chunk's data is not
// counted against the line after it.
TEST_F(Transport, ChunkMetadataIsReadUpToItsLimitAndNotAByteMore) {
  constexpr std::size_t limit = 64 * 1024;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& piece : zuno_test::chunk_metadata_cases()) {
    fake.script("*", {Behaviour::bytes(head + piece.body("{}", limit)),
                      Behaviour::bytes(head + piece.body("{}", limit + 1))});
    EXPECT_EQ(post(fake.socket_path()), piece.carries_data ? "body:{}" : "body:")
        << piece.name << " of " << limit << " bytes";
    testing::internal::CaptureStderr();
    EXPECT_EQ(post(fake.socket_path()),
              "Transport error: Failed to read response body: chunk header or trailer limit "
              "exceeded")
        << piece.name << " of " << limit + 1 << " bytes";
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(Transport, AnnouncedLengthIsNotTakenOnTrust) {
  // Terabytes announced, four bytes sent: the call fails on the short body, not on memory.
  fake.script("*", {Behaviour::short_body(200, "boom", 4444444444444)});
  testing::internal::CaptureStderr();
  const std::string outcome = post(fake.socket_path());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, "Transport error: Failed to read response body: partial message");
}

TEST_F(Transport, ReadsBodiesEndedByCloseAndOldReplies) {
  // The first reply has neither a length nor chunked encoding, so the end of the connection marks
  // the end of its body.
  fake.script("*", {Behaviour::bytes("HTTP/1.1 200 OK\r\n\r\nuntil close"),
                    Behaviour::bytes("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold")});
  EXPECT_EQ(post(fake.socket_path()), "body:until close");
  EXPECT_EQ(post(fake.socket_path()), "body:old");
}

TEST_F(Transport, RefusesARequestTargetThatWouldChangeTheRequestLine) {
  // Spaces, line breaks, an empty target, DEL and non-ASCII bytes are each refused while the
  // request is being built, before a byte is written.
  for (const std::string target : {"/rpc HTTP/1.1\r\nX: y", " ", "", "/a b", "/\x7F", "/\xC3\xA9"})
    EXPECT_EQ(post(fake.socket_path(), target),
              "Transport error: Failed to build request: invalid uri character")
        << testing::PrintToString(target);
  for (const auto& c : fake.connections()) EXPECT_EQ(c.raw, "") << "nothing was sent";
}

TEST(TransportConnect, FailuresNameThePathAndTheSystemError) {
  zuno_test::TempDir dir;
  const std::string refused = dir.file("refused.sock");
  zuno_test::make_stale_socket(refused);
  const std::string missing = dir.file("missing.sock");
  // 5 + 103 = 108 bytes, the full size of sun_path on Linux, which leaves no room for the
  // terminating null.
  const std::string long_path = "/tmp/" + std::string(103, 'a');
  // The explicit length of 8 keeps the null and the "b" after it; without it the string would stop
  // at "/tmp/a". The case below adds 200 more bytes, making the path too long as well, and expects
  // the null to be the fault reported.
  const std::string null_path = std::string("/tmp/a\0b", 8);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "No such file or directory (os error 2)"},
      {refused, "Connection refused (os error 111)"},
      {long_path, "path must be shorter than SUN_LEN"},
      {null_path + std::string(200, 'x'), "paths must not contain interior null bytes"},
  };
  for (const auto& [path, os_error] : cases) {
    EXPECT_EQ(post(path), "Connection error: Failed to connect to " + path + ": " + os_error);
    // The probe must word a connect failure exactly as a full call does.
    auto probed = zuno_test::run(probe_socket(path));
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().display(),
              "Connection error: Failed to connect to " + path + ": " + os_error);
  }
  EXPECT_EQ(long_path.size(), 108u);
  EXPECT_EQ(post(long_path.substr(1)).find("SUN_LEN"), std::string::npos);  // 107 bytes are allowed
}

TEST(TransportConnect, ProbeSendsNothing) {
  zuno_test::TempDir dir;
  FakeSupervisor fake{dir.file("rpc.sock")};
  fake.start();
  EXPECT_TRUE(zuno_test::run(probe_socket(fake.socket_path())));
  // The probe may be closed before the fake accepts it; it is recorded all the same.
  ASSERT_TRUE(fake.wait_for_connections(1));
  fake.stop();
  ASSERT_EQ(fake.connections().size(), 1u);
  EXPECT_EQ(fake.connections()[0].raw, "");
}

// A listener whose backlog is full: the probe waits for the supervisor to accept and never
// calls a connection made that the kernel has not queued.
TEST(TransportConnect, ProbeWaitsWhileTheBacklogIsFull) {
  zuno_test::TempDir dir;
  const std::string path = dir.file("full.sock");
  auto unix_socket = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, because the copy below adds no terminating null to the path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    return std::pair{fd, address};
  };
  auto [listener, address] = unix_socket();
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // With a backlog of 0 the kernel queues one connection; these fill the queue.
  std::vector<int> fillers;
  // Non-blocking, so that a connect against the full queue fails at once instead of hanging the
  // test. The vector holds just the connections that were made, and its size later says how many
  // to accept.
  for (int i = 0; i < 2; ++i) {
    auto [fd, to] = unix_socket();
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());

  boost::asio::io_context io;
  auto probed = boost::asio::co_spawn(io, probe_socket(path), boost::asio::use_future);
  // The probe should still be pending when this returns. With work left the io_context is not
  // stopped, so the later run_for carries on without a restart.
  io.run_for(std::chrono::milliseconds{300});
  EXPECT_EQ(probed.wait_for(std::chrono::seconds{0}), std::future_status::timeout)
      << "the probe called a connection made while the backlog was full";

  // Accepting the fillers empties the queue and makes room for the probe's connection.
  for (std::size_t i = 0; i < fillers.size(); ++i) ::close(::accept(listener, nullptr, nullptr));
  io.run_for(std::chrono::milliseconds{2000});
  ASSERT_EQ(probed.wait_for(std::chrono::seconds{0}), std::future_status::ready);
  EXPECT_TRUE(probed.get());
  // A listener polls readable when a connection waits to be accepted. The fillers have all been
  // taken by now, so what is queued is the probe's.
  pollfd queued{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 2000), 1) << "the probe's connection is not queued at the listener";
  ::close(::accept(listener, nullptr, nullptr));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace zuno_rpc
