// Faults of the supervisor, through the real executable: each row is the fault, the
// command, and the exact standard-error text and exit status.
#include "support.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using std::chrono::milliseconds;
using zuno_proc_fake::Behaviour;

const std::string running = R"({"jsonrpc":"2.0","result":{"state":"running"},"id":1})";
const std::string stopped_result = R"({"state":"exited"})";

std::string reply_with(const std::string& head_extra, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + head_extra + "\r\n" + body;
}

struct Fault {
  std::string name;
  Behaviour first_status;              // the reply to the first "service.status"
  std::vector<std::string> err_lines;  // the exact lines on standard error
  std::string out;
  int status;
};

const std::string stop_failed =
    "Failed to stop zuno_voice: service_status failed for zuno_voice: Transport error: ";
const std::string broken = "OpenRPC transport: connection error: ";

class Faults : public testing::TestWithParam<Fault> {};

TEST_P(Faults, EndWithTheRightLineAndStatus) {
  const auto& f = GetParam();
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.script("service.status", {f.first_status, Behaviour::result(stopped_result)});
  fake.script("service.stop", {Behaviour::result(R"({"cancelled":0,"ok":true})")});
  fake.start();
  const auto exit = zuno_test::run_process(ZUNO_VOICE_EXE, {"--stop"},
                                           {{"ZUNO_PROC_SOCKET", fake.socket_path()}});
  std::string err;
  for (const auto& line : f.err_lines) err += line + "\n";
  EXPECT_EQ(exit.err, err);
  EXPECT_EQ(exit.out, f.out);
  EXPECT_EQ(exit.status, f.status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    testing::Values(
        Fault{"close_in_head",
              Behaviour::bytes("HTTP/1.1 200 OK\r\nContent-Le"),
              {broken + "partial message", stop_failed + "Request failed: partial message"},
              "",
              1},
        Fault{"close_in_body",
              Behaviour::short_body(200, R"({"jsonrpc":"2.0","res)", 60),
              {broken + "partial message",
               stop_failed + "Failed to read response body: partial message"},
              "",
              1},
        Fault{"garbage",
              Behaviour::bytes("\x01\x02garbage\r\n\r\n"),
              {broken + "bad version", stop_failed + "Request failed: bad version"},
              "",
              1},
        Fault{"http_1_0",
              Behaviour::bytes("HTTP/1.0 200 OK\r\nContent-Length: " +
                               std::to_string(running.size()) + "\r\n\r\n" + running),
              {},
              "zuno_voice stopped\nzuno_voice stopped successfully\n",
              0},
        Fault{"ended_by_close",
              Behaviour::bytes(reply_with("", running)),
              {},
              "zuno_voice stopped\nzuno_voice stopped successfully\n",
              0},
        Fault{"bad_chunk",
              Behaviour::bytes(reply_with("Transfer-Encoding: chunked\r\n", "5\r\nab")),
              {broken + "partial message",
               stop_failed + "Failed to read response body: partial message"},
              "",
              1},
        Fault{"malformed_chunk",
              Behaviour::bytes(reply_with("Transfer-Encoding: chunked\r\n",
                                          "zz\r\nabc\r\n0\r\n\r\n")),
              {broken + "bad chunk", stop_failed + "Failed to read response body: bad chunk"},
              "",
              1},
        Fault{"header_block_of_1_MiB",
              Behaviour::bytes(reply_with("X-Big: " + std::string(1 << 20, 'x') + "\r\n", running)),
              {broken + "header limit exceeded",
               stop_failed + "Request failed: header limit exceeded"},
              "",
              1},
        Fault{"one_byte_every_10_ms",
              Behaviour::bytes("HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(running.size()) + "\r\n\r\n" + running,
                               milliseconds{10}),
              {},
              "zuno_voice stopped\nzuno_voice stopped successfully\n",
              0}),
    [](const auto& info) { return info.param.name; });

// The body is read whole, however large; the run is decided by its content.
TEST(FaultLarge, HundredMiBBodyIsReadWholeWithBoundedMemory) {
  constexpr std::size_t body_mib = 100;
  std::string result = R"({"state":"exited","log":")";
  result.append(body_mib << 20, 'x');
  result += R"("})";
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.script("service.status", {Behaviour::result(result)});
  fake.start();
  const auto exit = zuno_test::run_process(ZUNO_VOICE_EXE, {"--stop"},
                                           {{"ZUNO_PROC_SOCKET", fake.socket_path()}});
  EXPECT_EQ(exit.out, "zuno_voice is already stopped\nzuno_voice stopped successfully\n");
  EXPECT_EQ(exit.err, "");
  EXPECT_EQ(exit.status, 0);
  std::cout << "peak resident memory for a " << body_mib << " MiB body: " << exit.peak_kib / 1024
            << " MiB\n";
  EXPECT_LT(exit.peak_kib, static_cast<long>(body_mib * 1024 * ZUNO_MEMORY_FACTOR));
}

TEST(FaultWrites, ClosingWhileTheRequestIsWrittenIsAFailureNotASignal) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.script_connection(2, Behaviour::close_at_accept());
  fake.start();
  const auto exit = zuno_test::run_process(ZUNO_VOICE_EXE, {"--stop"},
                                           {{"ZUNO_PROC_SOCKET", fake.socket_path()}});
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.out, "");
  // Whether the write or the read meets the closed peer is a race of the kernel's.
  const std::vector<std::string> descriptions = {"Broken pipe", "Connection reset by peer",
                                                 "end of stream"};
  bool matched = false;
  for (const auto& d : descriptions)
    matched |= exit.err == broken + d + "\n" + stop_failed + "Request failed: " + d + "\n";
  EXPECT_TRUE(matched) << exit.err;
}

TEST(FaultSilence, ASupervisorThatNeverAnswersIsCutOnlyByTheUser) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.script("service.status", {Behaviour::hang()});
  fake.start();
  const auto exit =
      zuno_test::run_process(ZUNO_VOICE_EXE, {"--stop"}, {{"ZUNO_PROC_SOCKET", fake.socket_path()}},
                             milliseconds{1500}, SIGINT);
  EXPECT_GE(exit.took, milliseconds{1500}) << "still waiting when the user interrupted";
  EXPECT_LT(exit.took, milliseconds{2500}) << "the interrupt ends it at once";
  EXPECT_EQ(exit.status, 128 + SIGINT);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err, "");
}

}  // namespace
