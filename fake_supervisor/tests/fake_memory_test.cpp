// The stand-in's memory, read from /proc while clients work on it: flat under a long
// stream of calls, bounded under hostile heads and bodies, each byte of a large body held
// once. Memory figures mean nothing under the sanitizers, so these run without them.
#include "fake_client.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using namespace fake_test;

constexpr long mib = 1024;  // in KiB, as /proc says

long kib_of(int pid, const std::string& field) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

void calls(const std::string& socket, int count) {
  const std::string bytes =
      post(R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":1})");
  for (int i = 0; i < count; ++i)
    ASSERT_NE(exchange_bytes(socket, bytes).find("\"created\""), std::string::npos) << "call " << i;
}

TEST(FaultWorld, FakeSupervisorMemoryStaysBoundedWhateverClientsSend) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers";
#endif
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE,
                        {"--socket", socket, "--state", "svc=created", "--body-limit", "83886080"},
                        {}};
  expect_listening(fake, socket);

  // A sustained stream: nothing is kept per connection.
  calls(socket, 1000);
  const long settled = kib_of(fake.pid(), "VmRSS");
  calls(socket, 20000);
  const long after_stream = kib_of(fake.pid(), "VmRSS");
  EXPECT_LT(after_stream - settled, 1 * mib) << "resident " << settled << " KiB after 1,000 calls, "
                                             << after_stream << " after 20,000 more";

  // 40 clients at once, each with 15 MiB of header: each is cut at the head's limit.
  std::vector<std::thread> clients;
  std::vector<std::string> replies(40);
  const std::string big_head = "POST /rpc HTTP/1.1\r\nX-Big: " + std::string(15 * 1024 * 1024, 'a');
  for (auto& reply : replies)
    clients.emplace_back([&] { reply = exchange_bytes(socket, big_head); });
  for (auto& client : clients) client.join();
  for (const auto& reply : replies)
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply.substr(0, 100);
  const long after_heads = kib_of(fake.pid(), "VmHWM");
  EXPECT_LT(after_heads - settled, 32 * mib) << "peak " << after_heads << " KiB";

  // A body past the limit is refused when it is announced, and what follows is dropped.
  const std::string too_large =
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 419430400\r\n\r\n" +
      std::string(64 * 1024 * 1024, ' ');
  EXPECT_TRUE(exchange_bytes(socket, too_large).starts_with("HTTP/1.1 413 "));
  EXPECT_LT(kib_of(fake.pid(), "VmHWM") - settled, 32 * mib);

  // A 64 MiB body within the limit is held once: the call, then whitespace.
  const std::string call_text =
      R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":2})";
  const std::string large = post(call_text + std::string(64 * 1024 * 1024, ' '));
  const std::string answer = exchange_bytes(socket, large);
  EXPECT_NE(answer.find("\"created\""), std::string::npos) << answer.substr(0, 200);
  const long after_large = kib_of(fake.pid(), "VmHWM");
  EXPECT_LT(after_large - settled, 80 * mib) << "peak " << after_large << " KiB for a 64 MiB body";
  std::cout << "resident KiB: " << settled << " after 1,000 calls, " << after_stream
            << " after 20,000 more; peak " << after_heads << " after 40 heads of 15 MiB, "
            << after_large << " after a 64 MiB body\n";
  EXPECT_EQ(fake.stop(SIGTERM), 0);
}

// Connections that send nothing hold no buffer: a thousand of them cost a few MiB, and
// most of that is free again once they have gone.
TEST(FaultWorld, FakeSupervisorIdleConnectionsCostLittle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers";
#endif
  constexpr int idle = 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 2 * idle + 64) GTEST_SKIP() << "no room for " << idle << " connections";
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 2 * idle + 64);
  ::setrlimit(RLIMIT_NOFILE, &files);  // the child inherits it too

  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--state", "svc=created"}, {}};
  expect_listening(fake, socket);
  calls(socket, 100);
  const long settled = kib_of(fake.pid(), "VmRSS");
  std::vector<int> silent;
  for (int i = 0; i < idle; ++i) {
    const int fd = connect_to(socket);
    ASSERT_GE(fd, 0) << "connection " << i;
    silent.push_back(fd);
  }
  calls(socket, 1);  // answered after every one of them was accepted
  const long held = kib_of(fake.pid(), "VmRSS");
  for (int fd : silent) ::close(fd);
  calls(socket, 100);
  const long after = kib_of(fake.pid(), "VmRSS");
  std::cout << "resident KiB: " << settled << " settled, " << held << " with " << idle
            << " idle connections, " << after << " after they closed\n";
  EXPECT_LT(held - settled, 12 * mib) << idle << " idle connections";
  EXPECT_LT(after - settled, 8 * mib) << "after they closed";
  EXPECT_EQ(fake.stop(SIGTERM), 0);
}

// A request read whole whose call memory cannot hold (its parse needs far more than its
// bytes) is still answered, 500, and the stand-in serves on; its log line is written, or
// the run ends saying why it could not be.
TEST(FaultWorld, FakeSupervisorAnswersACallThatMemoryCannotHold) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers";
#endif
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  const std::string log = dir.file("log");
  zuno_test::Child fake{
      ZUNO_PROC_FAKE_EXE,
      {"--socket", socket, "--state", "svc=created", "--log", log, "--body-limit", "83886080"},
      {}};
  expect_listening(fake, socket);
  calls(socket, 10);
  // Room for the 32 MiB body and some, not for the 16 million values it parses into.
  const rlimit room{static_cast<rlim_t>(kib_of(fake.pid(), "VmSize") + 96 * mib) * 1024,
                    RLIM_INFINITY};
  ASSERT_EQ(::prlimit(fake.pid(), RLIMIT_AS, &room, nullptr), 0) << std::strerror(errno);

  std::string numbers = "[";
  for (int i = 0; i < 16 * 1024 * 1024; ++i) numbers += "0,";
  numbers.back() = ']';
  const std::string answer = exchange_bytes(socket, post(numbers));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << answer.substr(0, 100);
  calls(socket, 1);

  const int status = fake.stop(SIGTERM);
  std::ifstream lines{log};
  bool logged = false;
  for (std::string line; std::getline(lines, line);)
    logged = logged || line.find("\"status\":500") != std::string::npos;
  EXPECT_TRUE(logged || status == 1) << "neither logged nor said: status " << status;
}

// The call, then whitespace to make up 64 MiB of body.
const std::string large_call = [] {
  const std::string call =
      R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":2})";
  return call + std::string(64 * 1024 * 1024, ' ');
}();

// The large call's request: framed by its length, or in this many chunks.
std::string large_request(int chunks) {
  if (chunks == 0) return post(large_call);
  std::string request = "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t each = large_call.size() / chunks + 1;
  for (std::size_t at = 0; at < large_call.size(); at += each) {
    const std::size_t size = std::min(each, large_call.size() - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    request += line;
    request.append(large_call, at, size);
    request += "\r\n";
  }
  return request + "0\r\n\r\n";
}

// A 64 MiB body is held once however it is framed: in one chunk, two or 64, the peak is
// within 1.1 times the peak for the same body framed by its length.
TEST(FaultWorld, FakeSupervisorHoldsAChunkedBodyOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers";
#endif
  std::vector<long> peaks;
  for (const int chunks : {0, 1, 2, 64}) {
    zuno_test::TempDir dir;
    const std::string socket = dir.file("rpc.sock");
    zuno_test::Child fake{
        ZUNO_PROC_FAKE_EXE,
        {"--socket", socket, "--state", "svc=created", "--body-limit", "83886080"},
        {}};
    expect_listening(fake, socket);
    calls(socket, 100);
    const long settled = kib_of(fake.pid(), "VmHWM");
    const std::string answer = exchange_bytes(socket, large_request(chunks));
    EXPECT_NE(answer.find("\"created\""), std::string::npos)
        << chunks << ": " << answer.substr(0, 200);
    peaks.push_back(kib_of(fake.pid(), "VmHWM"));
    std::cout << (chunks == 0 ? std::string("length-framed") : std::to_string(chunks) + " chunks")
              << ": peak " << peaks.back() << " KiB (from " << settled << ")\n";
    EXPECT_EQ(fake.stop(SIGTERM), 0);
  }
  for (std::size_t i = 1; i < peaks.size(); ++i)
    EXPECT_LE(peaks[i], peaks[0] * 11 / 10) << "framing " << i << " against the length's";
}

// Chunks of one byte, as many as a request may hold with the default limits (its 1 MiB
// body limit, 64 KiB of head and 64 KiB more): the chunk bookkeeping included, the request
// peaks within twice its 1,152 KiB, the bound the documents give per connection.
TEST(FaultWorld, FakeSupervisorHoldsOneByteChunksWithinTheRequestBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers";
#endif
  constexpr std::size_t request_bound = (64 + 1024 + 64) * 1024;
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string call_text =
      R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":2})";
  std::string request = head;
  const std::size_t chunks = (request_bound - head.size() - 5) / 6;
  for (std::size_t i = 0; i < chunks; ++i) {
    request += "1\r\n";
    request += i < call_text.size() ? call_text[i] : ' ';
    request += "\r\n";
  }
  request += "0\r\n\r\n";
  ASSERT_LE(request.size(), request_bound);
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--state", "svc=created"}, {}};
  expect_listening(fake, socket);
  calls(socket, 100);
  const long settled = kib_of(fake.pid(), "VmHWM");
  const std::string answer = exchange_bytes(socket, request);
  EXPECT_NE(answer.find("\"created\""), std::string::npos) << answer.substr(0, 200);
  const long peak = kib_of(fake.pid(), "VmHWM");
  std::cout << request.size() << " bytes in " << chunks << " chunks of one byte: peak " << peak
            << " KiB (from " << settled << ")\n";
  EXPECT_LT(peak - settled, static_cast<long>(2 * request_bound / 1024))
      << "beyond twice the request's bound";
  EXPECT_EQ(fake.stop(SIGTERM), 0);
}

// An announced length takes room for at most 256 MiB of it: a head announcing 2 GiB under
// a 4 GiB limit, then 1 MiB of body, leaves the address space's peak far below 2 GiB.
TEST(FaultWorld, FakeSupervisorReservesRoomForNoMoreThan256MiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers";
#endif
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  zuno_test::Child fake{
      ZUNO_PROC_FAKE_EXE,
      {"--socket", socket, "--state", "svc=created", "--body-limit", "4294967296"},
      {}};
  expect_listening(fake, socket);
  calls(socket, 10);
  const long before = kib_of(fake.pid(), "VmPeak");
  // The reply is none: the body ends before its length.
  EXPECT_EQ(
      exchange_bytes(socket, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\n" +
                                 std::string(1024 * 1024, ' ')),
      "");
  const long after = kib_of(fake.pid(), "VmPeak");
  std::cout << "address space KiB: " << before << " before, a peak of " << after << "\n";
  EXPECT_LT(after - before, 384 * mib) << "room made for the announced 2 GiB";
  EXPECT_EQ(fake.stop(SIGTERM), 0);
}

// Memory that fails while a body is read still gets the request its answer, 500, and the
// stand-in serves on.
TEST(FaultWorld, FakeSupervisorAnswersWhenMemoryFailsWhileABodyIsRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers";
#endif
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  zuno_test::Child fake{
      ZUNO_PROC_FAKE_EXE,
      {"--socket", socket, "--state", "svc=created", "--body-limit", "1073741824"},
      {}};
  expect_listening(fake, socket);
  calls(socket, 10);
  // Room for 48 MiB more, a body of 96: its room cannot be made at once, and it cannot
  // grow to hold it all.
  const rlimit room{static_cast<rlim_t>(kib_of(fake.pid(), "VmSize") + 48 * mib) * 1024,
                    RLIM_INFINITY};
  ASSERT_EQ(::prlimit(fake.pid(), RLIMIT_AS, &room, nullptr), 0) << std::strerror(errno);
  for (const int chunks : {0, 2}) {
    const std::string body = std::string(96 * 1024 * 1024, ' ');
    std::string request = post(body);
    if (chunks) {
      request = "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < chunks; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", body.size() / chunks);
        request += line + body.substr(0, body.size() / chunks) + "\r\n";
      }
      request += "0\r\n\r\n";
    }
    const std::string answer = exchange_bytes(socket, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << chunks << ": " << answer.substr(0, 100);
    calls(socket, 1);
  }
  EXPECT_EQ(fake.stop(SIGTERM), 0);
}

}  // namespace
