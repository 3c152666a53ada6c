// The stand-in supervisor as a test tool of its own: its command line, its socket, its
// script, its log, and what it does when the world is unkind.
#include "comma_locale.hpp"
#include "fake_client.hpp"
#include "script.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace {

using namespace fake_test;

// One row of the table: the arguments to run with and what must come back. Arguments and expected
// message are written with the placeholders DIR and LONG, since the temporary directory differs
// from run to run; the test expands them on the way in and folds them back on the way out.
struct CommandLine {
  std::string name;
  std::vector<std::string> args;
  std::string err_first_line;  // empty: nothing on standard error
  int status;
  // GoogleTest finds this through argument-dependent lookup, so a failing row prints as the
  // command line it ran and not as a dump of bytes.
  friend void PrintTo(const CommandLine& c, std::ostream* out) {
    *out << c.name << ": zuno_proc_fake";
    for (const auto& a : c.args) *out << " " << zuno_test::quoted(a);
    *out << " exits with " << c.status;
  }
};

class FakeCommandLine : public testing::TestWithParam<CommandLine> {};

// Each row runs the program to its end in a fresh directory that already holds the three broken
// scripts, so a row can name them without setting anything up.
TEST_P(FakeCommandLine, SaysWhatAndWhy) {
  const auto& c = GetParam();
  zuno_test::TempDir dir;
  std::ofstream{dir.file("bad.script")} << "# fine\nservice.status result {\"ok\":true}\n"
                                        << "service.stop result {not json\n";
  // 99 and 1000 are the nearest values outside the accepted 100 to 999; one uses raw and the other
  // chunked, so both kinds are checked.
  std::ofstream{dir.file("low.script")} << "* raw 99 {}\n";
  std::ofstream{dir.file("high.script")} << "* chunked 1000 {}\n";
  // DIR/LONG: a socket path of exactly 108 bytes, one too many.
  const std::string long_name(107 - dir.path().size(), 'x');
  std::vector<std::string> args;
  // A bare DIR is the directory itself, used by the row that gives a directory as its script. It
  // has no slash, so the prefix rule in the next loop would not catch it.
  for (const auto& a : c.args) args.push_back(a == "DIR" ? dir.path() : a);
  for (auto& a : args) {
    // The order matters: LONG is first turned into the long name with DIR/ still in front, and the
    // next test then expands that prefix. With a directory of 20 bytes the name has 87, and 20 + 1
    // + 87 gives the 108 wanted.
    if (a == "DIR/LONG") a = "DIR/" + long_name;
    // Cutting only three characters keeps the slash, so DIR/s becomes the directory followed by
    // /s.
    if (a.starts_with("DIR/")) a = dir.path() + a.substr(3);
  }
  // Every row ends by itself within moments; one that serves instead of failing is stopped
  // (and so fails its row) at once, not at the child time limit.
  const auto exit = zuno_test::run_process(ZUNO_PROC_FAKE_EXE, args, {}, 2000ms, SIGTERM);
  // Without a newline, find gives npos and substr takes the whole text; empty output gives an
  // empty line, which is what the help and version rows expect.
  std::string first_line = exit.err.substr(0, exit.err.find('\n'));
  // The messages name the temporary directory; the table writes it as DIR.
  for (auto at = first_line.find(dir.path()); at != std::string::npos;
       at = first_line.find(dir.path()))
    first_line.replace(at, dir.path().size(), "DIR");
  // This ends because the replacement holds no x, so every round removes one match for good.
  for (auto at = first_line.find(long_name); at != std::string::npos;
       at = first_line.find(long_name))
    first_line.replace(at, long_name.size(), "LONG");
  EXPECT_EQ(first_line, c.err_first_line);
  EXPECT_EQ(exit.status, c.status);
  // The checks of standard output hang on the row's name: rename the row in the table and its
  // check is silently skipped.
  if (c.name == "help") {
    EXPECT_TRUE(exit.out.starts_with("usage: zuno_proc_fake --socket PATH"));
  }
  if (c.name == "version") {
    EXPECT_EQ(exit.out, "zuno_proc_fake 0.5.0\n");
  }
  // Only names with a leading dot count, so the scripts and log files a row may leave are no
  // failure. The iterator itself skips the . and .. entries.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with('.')) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{}) << "a temporary name was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FakeCommandLine,
    testing::Values(
        CommandLine{"help", {"--help"}, "", 0}, CommandLine{"version", {"-V"}, "", 0},
        CommandLine{"unknown_option", {"--bogus"}, "zuno_proc_fake: --bogus: unknown option", 2},
        CommandLine{"missing_value", {"--socket"}, "zuno_proc_fake: --socket: needs a value", 2},
        CommandLine{"no_socket", {"--stateful"}, "zuno_proc_fake: --socket: required", 2},
        CommandLine{"delay_not_a_number",
                    {"--socket", "DIR/s", "--start-delay-ms", "abc"},
                    "zuno_proc_fake: --start-delay-ms: abc: not a whole number",
                    2},
        CommandLine{"delay_that_overflows",
                    {"--socket", "DIR/s", "--stop-delay-ms", "99999999999999999999"},
                    "zuno_proc_fake: --stop-delay-ms: 99999999999999999999: out of range (0 to "
                    "86400000)",
                    2},
        CommandLine{"state_without_equals",
                    {"--socket", "DIR/s", "--state", "zuno_voice"},
                    "zuno_proc_fake: --state: zuno_voice: not NAME=STATE",
                    2},
        CommandLine{"socket_folder_missing",
                    {"--socket", "DIR/none/s"},
                    "zuno_proc_fake: cannot listen on DIR/none/s: No such file or directory",
                    1},
        CommandLine{"script_line_not_json",
                    {"--socket", "DIR/s", "--script", "DIR/bad.script"},
                    "zuno_proc_fake: DIR/bad.script: line 3: result is not JSON (syntax error): "
                    "{not json",
                    1},
        CommandLine{"script_missing",
                    {"--socket", "DIR/s", "--script", "DIR/none.script"},
                    "zuno_proc_fake: DIR/none.script: No such file or directory",
                    1},
        CommandLine{"script_a_directory",
                    {"--socket", "DIR/s", "--script", "DIR"},
                    "zuno_proc_fake: DIR: Is a directory",
                    1},
        CommandLine{"script_status_below_100",
                    {"--socket", "DIR/s", "--script", "DIR/low.script"},
                    "zuno_proc_fake: DIR/low.script: line 1: raw needs a status from 100 to 999",
                    1},
        CommandLine{"script_status_above_999",
                    {"--socket", "DIR/s", "--script", "DIR/high.script"},
                    "zuno_proc_fake: DIR/high.script: line 1: chunked needs a status from 100 to "
                    "999",
                    1},
        CommandLine{"log_folder_missing",
                    {"--socket", "DIR/s", "--log", "DIR/none/log"},
                    "zuno_proc_fake: cannot open log DIR/none/log: No such file or directory",
                    1},
        CommandLine{"socket_path_of_108_bytes",
                    {"--socket", "DIR/LONG"},
                    "zuno_proc_fake: cannot listen on DIR/LONG: path must be shorter than SUN_LEN",
                    1},
        CommandLine{"idle_timeout_beyond_a_day",
                    {"--socket", "DIR/s", "--idle-timeout-ms", "86400001"},
                    "zuno_proc_fake: --idle-timeout-ms: 86400001: out of range (0 to 86400000)",
                    2},
        CommandLine{"body_limit_not_a_number",
                    {"--socket", "DIR/s", "--body-limit", "-1"},
                    "zuno_proc_fake: --body-limit: -1: not a whole number",
                    2}),
    zuno_test::RowName{});

// Three things may stand at the path: a plain file, which is refused and kept; a socket nobody
// listens on, which is replaced; and a live socket, which is refused.
TEST(FakeSocket, OnlyAStaleSocketIsReplaced) {
  zuno_test::TempDir dir;
  const std::string file = dir.file("plain");
  std::ofstream{file} << "keep me";
  auto refused = zuno_test::run_process(ZUNO_PROC_FAKE_EXE, {"--socket", file}, {});
  EXPECT_EQ(refused.err, "zuno_proc_fake: cannot listen on " + file +
                             ": something that is not a socket is there\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << "the file is still there";

  const std::string socket = dir.file("rpc.sock");
  zuno_test::make_stale_socket(socket);
  zuno_test::Child first{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--state", "svc=created"}, {}};
  expect_listening(first, socket);

  auto second = zuno_test::run_process(ZUNO_PROC_FAKE_EXE, {"--socket", socket}, {});
  EXPECT_EQ(second.err,
            "zuno_proc_fake: cannot listen on " + socket + ": a server is listening there\n");
  EXPECT_EQ(second.status, 1);
  // Only the first server was given svc=created, so finding that state in the answer shows that it
  // was the one that answered, and that the failed start did not take its path.
  EXPECT_NE(call(socket, request("service.status", 1, R"({"name":"svc"})")).find("created"),
            std::string::npos)
      << "the first one still serves";
  EXPECT_EQ(first.stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(socket)) << "removed when it stops";
}

// Script lines of a method are used in turn and the last repeats; "*" takes the rest.
TEST(FakeScript, AnswersInTurnFromTheFile) {
  zuno_test::TempDir dir;
  const std::string script = dir.file("script");
  // The two status lines form a sequence of their own: calls 1, 3 and 4 get running, exited,
  // exited, and the stop call in between uses up none of them. action.set has no line, so it falls
  // to the star. The extra spaces show that columns may be padded.
  std::ofstream{script} << "# a stop that takes one more look\n"
                        << "service.status result {\"state\":\"running\"}\n"
                        << "service.status result {\"state\":\"exited\"}\n"
                        << "service.stop   error -32000 not now\n"
                        << "*              raw 503 busy\n";
  const std::string socket = dir.file("rpc.sock");
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--script", script}, {}};
  expect_listening(fake, socket);
  EXPECT_EQ(call(socket, request("service.status", 1)),
            R"({"jsonrpc":"2.0","result":{"state":"running"},"id":1})");
  EXPECT_EQ(call(socket, request("service.stop", 2)),
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"not now"},"id":2})");
  for (std::uint64_t id : {3, 4})
    EXPECT_EQ(call(socket, request("service.status", id)),
              R"({"jsonrpc":"2.0","result":{"state":"exited"},"id":)" + std::to_string(id) + "}");
  // A raw answer is no JSON-RPC reply, so the client reports it as a transport error carrying the
  // status and the body.
  EXPECT_EQ(call(socket, request("action.set", 5)),
            "Transport error: HTTP 503 Service Unavailable from /rpc: busy");
  EXPECT_EQ(fake.stop(SIGINT), 0);
}

// Every log line is JSON, whatever bytes arrived; a number beyond a double still gets its
// answer.
TEST(FakeLog, EveryLineIsJsonAndEveryCallIsAnswered) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock"), log = dir.file("log");
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--stateful", "--log", log}, {}};
  expect_listening(fake, socket);
  // 1e400 is past the largest double, about 1.8e308. The reply must be an error, and it must still
  // carry the id of the request.
  const std::string answer =
      call(socket, request("service.status", 1, R"({"name":"x","n":1e400})"));
  EXPECT_TRUE(answer.starts_with(R"({"jsonrpc":"2.0","error":)") && answer.ends_with(R"("id":1})"))
      << answer;
  // The bytes FF and FE never occur in valid UTF-8. Either a result or an error will do here, as
  // long as an HTTP answer comes back.
  EXPECT_EQ(call(socket, request("service.status", 2, "{\"name\":\"\xFF\xFE\"}")).find("Transport"),
            std::string::npos);
  // The server is stopped before the log is read, so nothing is still being written to it.
  EXPECT_EQ(fake.stop(SIGTERM), 0);
  std::ifstream lines{log};
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    boost::system::error_code ec;
    // The overload with an error code reports a bad line instead of throwing, so the loop goes on
    // and shows each bad line.
    boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << line;
  }
  // The probe in expect_listening is a connection too and gets its own line: 1 + 2 = 3. Another
  // probe or call in this test changes the number.
  EXPECT_EQ(count, 3) << "the connection that saw it listen, and the two calls";
}

// Told not to keep them, the library counts connections and holds nothing of them.
TEST(FakeLibrary, KeepsNothingOfAConnectionWhenToldNotTo) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.keep_connections(false);
  fake.set_state("svc", "created");
  fake.start();
  EXPECT_NE(
      call(fake.socket_path(), request("service.status", 1, R"({"name":"svc"})")).find("created"),
      std::string::npos);
  // The client having its answer does not mean the server has finished with the connection, so the
  // count is waited for before it is compared.
  ASSERT_TRUE(fake.wait_for_connections(1));
  EXPECT_EQ(fake.finished_connections(), 1u);
  EXPECT_EQ(fake.connections().size(), 0u);
}

// The stand-in writes and reads its numbers alike in every locale: a test that uses the
// library may have set a global locale, and German groups digits with a full stop. A chunk's
// size is plain hex, and a script's numbers read as in the C locale.
TEST(FakeLibrary, WritesAndReadsNumbersAlikeWhateverTheGlobalLocale) {
  const std::string script = "m short 200 1.000 body\nm error -32.000 boom\n";
  const auto in_c = zuno_proc_fake::parse_script(script);
  const zuno_test::InCommaDecimalLocale locale;
  if (!locale.failure().empty()) {
    if (zuno_test::comma_decimal_locale_sources_missing()) GTEST_SKIP() << locale.failure();
    FAIL() << locale.failure();
  }
  const auto chunked = zuno_proc_fake::Behaviour::raw(200, std::string(65536, 'x'), true);
  EXPECT_NE(chunked.text.find("\r\n\r\n10000\r\nxxx"), std::string::npos)
      << chunked.text.substr(0, 80);
  const auto in_german = zuno_proc_fake::parse_script(script);
  ASSERT_EQ(in_german.at("m").size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(in_german.at("m")[i].text, in_c.at("m")[i].text) << "line " << i + 1;
    EXPECT_EQ(in_german.at("m")[i].code, in_c.at("m")[i].code) << "line " << i + 1;
  }
}

std::set<pid_t> threads() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stoi(entry.path().filename()));
  return ids;
}

// Linux keeps one directory per live thread under /proc/self/task, so counting the entries counts
// the threads, the caller included.
std::size_t threads_of_this_process() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator{}));
}

// stop() returns when the server's thread has ended, not only when it has said so.
TEST(FakeLibrary, StopReturnsWhenItsThreadHasEnded) {
  zuno_test::TempDir dir;
  // ThreadSanitizer starts a thread of its own with the process's first other thread: one
  // made and joined first is counted in `alone`, as that thread then is.
  std::thread([] {}).join();
  const std::size_t alone = threads_of_this_process();
  // A thread that is signalled as done but not yet gone shows up only now and then, so one cycle
  // would prove little. Each cycle also binds the same path again.
  for (int cycle = 0; cycle < 300; ++cycle) {
    zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
    fake.set_state("svc", "created");
    fake.start();
    ASSERT_NE(
        call(fake.socket_path(), request("service.status", 1, R"({"name":"svc"})")).find("created"),
        std::string::npos);
    // Stopped by hand and not by the destructor, so that the count is taken right after stop()
    // returns.
    fake.stop();
    ASSERT_EQ(threads_of_this_process(), alone) << "cycle " << cycle;
  }
}

// The moment that stop() waits out, between the kernel waking the joiner and the thread
// leaving the process, made long: a tracer attached to the server's thread (a child
// process) leaves it, once it has ended, listed for 200 ms before it lets it go. A stop()
// that returned after join() alone is caught in every cycle.
TEST(FakeLibrary, StopWaitsUntilItsThreadHasGoneHoweverLongThatTakes) {
  zuno_test::TempDir dir;
  std::thread([] {}).join();  // as above
  const std::set<pid_t> alone = threads();
  for (int cycle = 0; cycle < 3; ++cycle) {
    zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
    fake.start();
    std::set<pid_t> added;
    std::ranges::set_difference(threads(), alone, std::inserter(added, added.end()));
    ASSERT_EQ(added.size(), 1u) << "the server's thread";
    const pid_t server = *added.begin();
    int attached[2];
    ASSERT_EQ(::pipe2(attached, O_CLOEXEC), 0);
    const pid_t tracer = ::fork();
    if (tracer == 0) {
      char ok = ::ptrace(PTRACE_SEIZE, server, nullptr, nullptr) == 0 ? 'y' : 'n';
      [[maybe_unused]] auto said = ::write(attached[1], &ok, 1);
      // Once the thread has ended it stays, a zombie, until its tracer waits or goes: it
      // looks without waiting, holds it 200 ms, and goes. Within 10 s whatever happens.
      const timespec moment{0, 1'000'000}, hold{0, 200'000'000};
      for (int tries = 0; tries < 10000; ++tries) {
        siginfo_t ended{};
        if (::waitid(P_PID, static_cast<id_t>(server), &ended,
                     WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 ||
            ended.si_pid == server)
          break;
        ::nanosleep(&moment, nullptr);
      }
      ::nanosleep(&hold, nullptr);
      ::_exit(0);
    }
    ::close(attached[1]);
    char ok = 'n';
    ASSERT_EQ(::read(attached[0], &ok, 1), 1);
    ::close(attached[0]);
    if (ok != 'y') {
      ::waitpid(tracer, nullptr, 0);
      GTEST_SKIP() << "this process cannot be traced here";
    }
    fake.stop();
    EXPECT_EQ(threads(), alone) << "cycle " << cycle
                                << ": stop() returned while its thread was listed";
    ::waitpid(tracer, nullptr, 0);
  }
}

// A request that announces more than its limit is refused at once, and its connection closed.
TEST(FakeLibrary, ClosesConnectionsThatAnnouncedHugeBodies) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.start();
  for (int i = 0; i < 5; ++i) {
    const int fd = connect_to(fake.socket_path());
    ASSERT_GE(fd, 0);
    // The header promises 100,000,000,000 bytes and a single one follows, so a server that waited
    // for the body would not get it.
    const std::string head =
        "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n{";
    // The result does not matter, as the server may already have refused and closed; the variable
    // is there because the compiler may warn about an ignored write.
    [[maybe_unused]] auto sent = ::write(fd, head.data(), head.size());
    ::close(fd);
  }
  EXPECT_TRUE(fake.wait_for_connections(5, 2000ms)) << fake.open_connections() << " still open";
}

// Out of descriptors, it waits and takes connections again once some are free; every
// connection it is done with is closed, also one that announced a body it never sent.
TEST(FakeWorld, ServesAgainAfterDescriptorsRanOutAndClosesWhatItIsDoneWith) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  // prlimit sets the limit of 24 descriptors and then executes the server in its own place, so the
  // signal sent by stop() reaches the server itself.
  zuno_test::Child fake{
      "/usr/bin/prlimit",
      {"--nofile=24", ZUNO_PROC_FAKE_EXE, "--socket", socket, "--state", "svc=created"},
      {}};
  expect_listening(fake, socket);
  std::vector<int> held;
  // Forty attempts are well above the limit of 24. The kernel can complete a connect before the
  // server accepts it, so the client may hold more connections than the server has taken.
  for (int i = 0; i < 40; ++i)
    if (const int fd = connect_to(socket); fd >= 0) {
      const std::string head =
          "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n{";
      [[maybe_unused]] auto sent = ::write(fd, head.data(), head.size());
      held.push_back(fd);
    }
  std::this_thread::sleep_for(200ms);  // it has run out by now
  for (int fd : held) ::close(fd);
  // Thirty calls are more than the 24 descriptors allowed, so a server that kept even one open per
  // call would run out before the last.
  for (std::uint64_t id = 1; id <= 30; ++id) {
    const std::string answer = call(socket, request("service.status", id, R"({"name":"svc"})"));
    ASSERT_NE(answer.find("created"), std::string::npos)
        << "call " << id << " after the descriptors came back: " << answer;
  }
  EXPECT_EQ(fake.stop(SIGTERM), 0);
}

}  // namespace
