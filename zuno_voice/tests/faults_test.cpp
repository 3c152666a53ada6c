// Faults of the supervisor, through the real executable: each row is the fault, the
// command, and the exact standard-error text and exit status.
#include "support.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using std::chrono::milliseconds;
using zuno_proc_fake::Behaviour;

// A complete reply for the rows that spell out their own bytes. Its id is 1 because the first
// status query is a run's first request.
const std::string running = R"({"jsonrpc":"2.0","result":{"state":"running"},"id":1})";
const std::string stopped_result = R"({"state":"exited"})";

// head_extra must be empty or end in CRLF, since the blank line that closes the head follows it
// directly. If it names neither a length nor chunking, the body lasts until the connection closes.
std::string reply_with(const std::string& head_extra, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + head_extra + "\r\n" + body;
}

struct Fault {
  std::string name;
  Behaviour first_status;              // the reply to the first "service.status"
  std::vector<std::string> err_lines;  // the exact lines on standard error
  std::string out;
  int status;
  // GoogleTest finds this function by argument-dependent lookup and prints a row with it instead
  // of dumping the object's bytes.
  friend void PrintTo(const Fault& f, std::ostream* out) {
    *out << f.name << ": the first status reply is " << zuno_test::quoted(f.first_status.text)
         << ", --stop exits with " << f.status;
  }
};

// The wording of a failure in the first status check. Alone it introduces a reply that arrived but
// could not be parsed; the transport's faults use stop_failed.
const std::string first_check_failed =
    "Failed to stop zuno_voice: service_status failed for zuno_voice: ";
// Must stay below first_check_failed, because strings at namespace scope in one source file are
// initialized in the order of their definitions.
const std::string stop_failed = first_check_failed + "Transport error: ";
// Begins a line of its own, ahead of the command's failure line, when the connection breaks or the
// HTTP syntax is bad. The 101 reply, which is well formed, produces no such line.
const std::string broken = "OpenRPC transport: connection error: ";
const std::string stopped = "zuno_voice stopped\nzuno_voice stopped successfully\n";
// Already ends in the blank line, so a row appends its chunks directly.
const std::string chunked_head =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string metadata_limit = "chunk header or trailer limit exceeded";

class Faults : public testing::TestWithParam<Fault> {};

TEST_P(Faults, EndWithTheRightLineAndStatus) {
  const auto& f = GetParam();
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  // Only the first reply is faulty. When the command copes with it and reads "running", it sends
  // the stop, gets "exited" from the next query and ends with the text in stopped.
  fake.script("service.status", {f.first_status, Behaviour::result(stopped_result)});
  fake.script("service.stop", {Behaviour::result(R"({"cancelled":0,"ok":true})")});
  fake.start();
  // A row that runs away (a limit gone) fails here, long before memory runs out.
  const auto exit =
      zuno_test::run_process(ZUNO_VOICE_EXE, {"--stop"}, {{"ZUNO_PROC_SOCKET", fake.socket_path()}},
                             std::nullopt, 0, std::chrono::seconds{10});
  // Each listed line gets its newline here, so a row without lines expects an empty standard
  // error.
  std::string err;
  for (const auto& line : f.err_lines) err += line + "\n";
  EXPECT_EQ(exit.err, err);
  EXPECT_EQ(exit.out, f.out);
  EXPECT_EQ(exit.status, f.status);
}

// Interim 100 and 103 replies are skipped, but 101 is final and fails as a status. A reply cut off
// in its head is worded "Request failed", one cut off later "Failed to read response body". In
// pid_beyond_a_double the column counts through the whole reply: 26 characters up to the result,
// 25 more up to the number, and the five of 1e400 end at 56.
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
        Fault{"status_below_100",
              Behaviour::bytes("HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\n{}"),
              {broken + "bad status", stop_failed + "Request failed: bad status"},
              "",
              1},
        Fault{"http_1_0",
              Behaviour::bytes("HTTP/1.0 200 OK\r\nContent-Length: " +
                               std::to_string(running.size()) + "\r\n\r\n" + running),
              {},
              stopped,
              0},
        Fault{"interim_100_continue",
              Behaviour::bytes("HTTP/1.1 100 Continue\r\n\r\n" + reply_with("", running)),
              {},
              stopped,
              0},
        Fault{"interim_103_then_100",
              Behaviour::bytes("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                               "HTTP/1.1 100 Continue\r\n\r\n" +
                               reply_with("", running)),
              {},
              stopped,
              0},
        Fault{"switching_protocols_is_final",
              Behaviour::bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"),
              {stop_failed + "HTTP 101 Switching Protocols from /rpc: "},
              "",
              1},
        Fault{"endless_trailers",
              Behaviour::stream(chunked_head + "2\r\n{}\r\n0\r\n", "X-Trailer: y\r\n"),
              {broken + metadata_limit,
               stop_failed + "Failed to read response body: " + metadata_limit},
              "",
              1},
        Fault{"endless_chunk_extension",
              Behaviour::stream(chunked_head + "5;x=", std::string(4096, 'a')),
              {broken + metadata_limit,
               stop_failed + "Failed to read response body: " + metadata_limit},
              "",
              1},
        Fault{"pid_beyond_a_double",
              Behaviour::result(R"({"state":"running","pid":1e400})"),
              {first_check_failed +
               "Deserialization error: Failed to parse response: number out of range at line 1 "
               "column 56"},
              "",
              1},
        Fault{"ended_by_close", Behaviour::bytes(reply_with("", running)), {}, stopped, 0},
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
    zuno_test::RowName{});

// The body is read whole, however large; the run is decided by its content.
TEST(FaultLarge, HundredMiBBodyIsReadWholeWithBoundedMemory) {
  constexpr std::size_t body_mib = 100;
  std::string result = R"({"state":"exited","log":")";
  // Shifting by 20 turns MiB into bytes, so 104857600 characters follow the state.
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
  // The peak is in KiB, and so is the body's size here, 100 * 1024 = 102400. ZUNO_MEMORY_FACTOR is
  // how many times that size the peak must stay below.
  EXPECT_LT(exit.peak_kib, static_cast<long>(body_mib * 1024 * ZUNO_MEMORY_FACTOR));
}

TEST(FaultWrites, ClosingWhileTheRequestIsWrittenIsAFailureNotASignal) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  // Connections count from 1 here. The first is the probe, which sends nothing, so the second is
  // the one that carries the status request.
  fake.script_connection(2, Behaviour::close_at_accept());
  fake.start();
  const auto exit = zuno_test::run_process(ZUNO_VOICE_EXE, {"--stop"},
                                           {{"ZUNO_PROC_SOCKET", fake.socket_path()}});
  // A plain exit status of 1 shows that SIGPIPE did not end the process.
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.out, "");
  // Whether the write or the read meets the closed peer is a race of the kernel's.
  const std::vector<std::string> descriptions = {"Broken pipe", "Connection reset by peer",
                                                 "end of stream"};
  bool matched = false;
  // Both lines must give the same description, so a mixture of two causes does not match.
  for (const auto& d : descriptions)
    matched |= exit.err == broken + d + "\n" + stop_failed + "Request failed: " + d + "\n";
  EXPECT_TRUE(matched) << exit.err;
}

TEST(FaultSilence, ASupervisorThatNeverAnswersIsCutOnlyByTheUser) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  // The request is taken and left unanswered, so the run lasts until SIGINT arrives after 1500 ms.
  fake.script("service.status", {Behaviour::hang()});
  fake.start();
  const auto exit =
      zuno_test::run_process(ZUNO_VOICE_EXE, {"--stop"}, {{"ZUNO_PROC_SOCKET", fake.socket_path()}},
                             milliseconds{1500}, SIGINT);
  EXPECT_GE(exit.took, milliseconds{1500}) << "still waiting when the user interrupted";
  EXPECT_LT(exit.took, milliseconds{2500}) << "the interrupt ends it at once";
  // This is 130, the number a shell also reports for a command ended by SIGINT.
  EXPECT_EQ(exit.status, 128 + SIGINT);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err, "");
}

}  // namespace

// The world outside the fixtures: a user without a passwd entry, a supervisor slow to take
// connections, memory running out.
namespace {

// Counts up from 54321 until getpwuid finds no entry, so a machine that has that user is no
// obstacle.
uid_t unlisted_uid() {
  uid_t uid = 54321;
  while (::getpwuid(uid)) ++uid;
  return uid;
}

TEST(FaultWorld, UserWithoutPasswdEntryOrHomeStartsWithTheEmptyHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user id needs root";
  // The child runs as another user and needs search permission on this directory, hence mode 0755,
  // to reach the executable and the socket inside it.
  zuno_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // A copy that the unlisted user may run, wherever the build tree lies.
  const std::string exe = dir.file("zuno_voice");
  std::filesystem::copy_file(ZUNO_VOICE_EXE, exe);
  const std::string sockets = dir.file("sockets");
  std::filesystem::create_directory(sockets);
  ::chmod(sockets.c_str(), 0777);
  zuno_proc_fake::FakeSupervisor fake{sockets + "/rpc.sock"};
  fake.enable_stateful();
  // The chmod of the socket has to follow the start, because the socket file exists only from then
  // on. On Linux, connecting requires write permission on it.
  fake.start();
  ::chmod(fake.socket_path().c_str(), 0777);

  const std::string uid = std::to_string(unlisted_uid());
  const auto exit = zuno_test::run_process(
      "/usr/bin/setpriv", {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", exe, "--start"},
      {{"ZUNO_PROC_SOCKET", fake.socket_path()}});
  EXPECT_EQ(exit.err, "");
  EXPECT_EQ(exit.out, "zuno_voice started (pid: Some(4242))\nzuno_voice started successfully\n");
  EXPECT_EQ(exit.status, 0);
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 2u);
  // An empty home in front of /zuno/var/sockets leaves a path that begins at the root.
  const std::string empty_home = "/zuno/var/sockets/zuno_voice/";
  // The first two requests register the server and the UI in that order, so each is matched with
  // its own socket.
  for (const auto& [request, socket] :
       {std::pair{requests[0], empty_home + "rpc.sock"}, {requests[1], empty_home + "ui.sock"}}) {
    EXPECT_NE(request.params.find(R"("socket":[")" + socket + R"("])"), std::string::npos)
        << request.params;
    EXPECT_NE(request.params.find(R"("openrpc_socket":")" + socket + '"'), std::string::npos)
        << request.params;
  }
}

TEST(FaultWorld, SupervisorWithAFullBacklogThatAcceptsSlowlyServesEveryRun) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("zuno_voice", "created");
  fake.pace_accepts(1, milliseconds{30});
  fake.start();
  // Declared after fake and so destroyed before it: the destructor of a future from std::async
  // waits for its run, which keeps the supervisor alive until all runs are over.
  std::vector<std::future<zuno_test::Exit>> runs;
  // Each run opens a connection for the probe and one for its query, so 24 connections compete for
  // a supervisor that takes them slowly. They have to wait their turn and not fail.
  for (int i = 0; i < 12; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      return zuno_test::run_process(ZUNO_VOICE_EXE, {"--stop"},
                                    {{"ZUNO_PROC_SOCKET", fake.socket_path()}});
    }));
  for (auto& run : runs) {
    const auto exit = run.get();
    EXPECT_EQ(exit.err, "");
    EXPECT_EQ(exit.out, "zuno_voice is already stopped\nzuno_voice stopped successfully\n");
    EXPECT_EQ(exit.status, 0);
  }
  // One query for each run: "created" counts as stopped, so no stop follows, and nothing was lost
  // or sent twice.
  EXPECT_EQ(fake.requests().size(), 12u);
}

// A caller may start the command with a standard descriptor closed (`zuno_voice --stop >&-`):
// that descriptor must be /dev/null while the command runs, not the runtime's eventfd, or
// the progress lines would be written into it.
TEST(FaultWorld, AClosedStandardDescriptorIsDevNullNotTheRuntimesOwn) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  // One hanging reply for each of the three cases. The unanswered request keeps the command alive
  // while its descriptors are inspected.
  fake.script("service.status", {Behaviour::hang(), Behaviour::hang(), Behaviour::hang()});
  fake.start();
  const std::vector<std::pair<std::string, int>> closings = {{"<&-", 0}, {">&-", 1}, {"2>&-", 2}};
  for (const auto& [closing, fd] : closings) {
    SCOPED_TRACE("zuno_voice --stop " + closing);
    // The supervisor is shared by the cases and its requests add up, so a new one is recognized by
    // comparing with this count.
    const std::size_t before = fake.requests().size();
    // exec replaces the shell, so child.pid() is the command's own process id. The executable's
    // path travels as $0 and needs no quoting inside the script.
    zuno_test::Child child{"/bin/sh",
                           {"-c", "exec \"$0\" --stop " + closing, ZUNO_VOICE_EXE},
                           {{"ZUNO_PROC_SOCKET", fake.socket_path()}}};
    // Once the status request has come, the runtime and its descriptors exist.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (fake.requests().size() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds{5});
    ASSERT_GT(fake.requests().size(), before) << "no status request within 10 s";
    const std::string link = "/proc/" + std::to_string(child.pid()) + "/fd/" + std::to_string(fd);
    std::error_code ec;
    // A newly opened descriptor takes the lowest free number, so a closed one would go to whatever
    // the process opens next. The error code keeps a missing link from throwing; the path is then
    // empty and the check fails.
    EXPECT_EQ(std::filesystem::read_symlink(link, ec).string(), "/dev/null") << ec.message();
    // The reply does not come, so the child has to be killed before the next case.
    child.stop(SIGKILL);
  }
}

// A reply that fits in the address space length-framed fits chunked and ended by the close as
// well, decoded and all: under the least limit the length-framed reply is read with (to a
// page), the same reply in the other framings is read too. A body whose storage passed
// through the heap on its way to a mapping once left the heap 84 KiB larger than a
// length-framed body had it, and a close-delimited reply needed that much more.
TEST(FaultWorld, AReplyThatFitsLengthFramedFitsEveryFraming) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers: their shadow grows with the storage";
#endif
  std::string body = R"({"jsonrpc":"2.0","result":{"state":"exited","log":")";
  body.append(std::size_t{64} << 20, 'x');
  body += R"("},"id":1})";
  std::string chunked;
  // Cuts the body into 64 pieces of 1 MiB, each announced as 100000 in hexadecimal, and a last one
  // of 61 bytes, announced as 3d.
  for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
    const std::string piece = body.substr(at, 1 << 20);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    chunked += size_line + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> framings = {
      {"length", reply_with("Content-Length: " + std::to_string(body.size()) + "\r\n", body)},
      {"chunked", reply_with("Transfer-Encoding: chunked\r\n", chunked)},
      {"close", reply_with("", body)},
  };
  chunked.clear();
  zuno_test::TempDir dir;
  std::vector<std::unique_ptr<zuno_proc_fake::FakeSupervisor>> fakes;
  for (const auto& [name, reply] : framings) {
    fakes.push_back(std::make_unique<zuno_proc_fake::FakeSupervisor>(dir.file(name + ".sock")));
    // A reply with neither length nor chunks ends only when the connection does. All three
    // supervisors close, so the framing is the only difference between them.
    fakes.back()->keep_connections(false);
    fakes.back()->script("service.status", {Behaviour::bytes(reply)});
    fakes.back()->start();
  }
  // The limit comes in KiB and prlimit takes bytes. Only a zero exit status with the full output
  // counts as read, so any other ending means the limit was too small.
  auto read_within = [&](std::size_t framing, long kib) {
    const auto exit = zuno_test::run_process(
        "/usr/bin/prlimit", {"--as=" + std::to_string(kib * 1024), ZUNO_VOICE_EXE, "--stop"},
        {{"ZUNO_PROC_SOCKET", fakes[framing]->socket_path()}});
    return exit.status == 0 &&
           exit.out == "zuno_voice is already stopped\nzuno_voice stopped successfully\n";
  };
  // The search relies on low failing and high succeeding; the two assertions establish this and
  // each step keeps it. Halving 196608 KiB until at most 4 are left takes 16 runs and ends with
  // high within a page of the least limit.
  long low = 64 * 1024, high = 256 * 1024;
  ASSERT_FALSE(read_within(0, low)) << "the limit does not bind";
  ASSERT_TRUE(read_within(0, high));
  while (high - low > 4) {
    const long mid = (low + high) / 2;
    (read_within(0, mid) ? high : low) = mid;
  }
  std::cout << "the length-framed reply is read within " << high << " KiB of address space\n";
  // Framing 0 set the limit, so only the other two are tried under it.
  for (std::size_t framing = 1; framing < framings.size(); ++framing)
    EXPECT_TRUE(read_within(framing, high))
        << framings[framing].first << " within " << high << " KiB";
}

// A body larger than the memory the process may use ends as the call's failure, whichever
// allocation it is that fails.
TEST(FaultWorld, MemoryRunningOutIsTheCallsFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers";
#endif
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  // The announced 4 GiB exceed every limit below, so the body cannot be held whole. It arrives in
  // pieces of 64 KiB.
  fake.script("service.status", {Behaviour::stream(reply_with("Content-Length: 4294967296\r\n", ""),
                                                   std::string(1 << 16, 'x'))});
  fake.start();
  const std::string failed = "Failed to stop zuno_voice: ";
  // The limit decides which allocation fails first, so in general only the last line's beginning
  // and its cause are checked.
  for (const long mib : {24, 32, 48, 64, 96, 128, 192, 256, 384}) {
    SCOPED_TRACE("address space of " + std::to_string(mib) + " MiB");
    const auto exit = zuno_test::run_process(
        "/usr/bin/prlimit", {"--as=" + std::to_string(mib << 20), ZUNO_VOICE_EXE, "--stop"},
        {{"ZUNO_PROC_SOCKET", fake.socket_path()}});
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.out, "");
    // The search starts before the final newline. In "a\nb\n" it starts at index 2 and finds the
    // newline at 1, which leaves "b\n"; a single line gives npos and is taken whole.
    const auto last = exit.err.rfind('\n', exit.err.size() - 2);
    const std::string line = exit.err.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_TRUE(line.starts_with(failed)) << exit.err;
    EXPECT_NE(line.find("Cannot allocate memory"), std::string::npos) << exit.err;
    // At the widest limit the failure is expected while the body is read, so here the complete
    // text is compared.
    if (mib == 384) {
      EXPECT_EQ(exit.err, broken + "Cannot allocate memory\n" + stop_failed +
                              "Failed to read response body: Cannot allocate memory\n");
    }
  }
}

}  // namespace
