/*
 * Checks what the command prints and returns, mostly by running the built executable as a child
 * process and comparing standard output, standard error and exit status exactly. A table of
 * command lines covers help, version, usage errors (status 2) and sequences that cannot reach a
 * supervisor (status 1), while parse_args is also called directly to see the flags behind the
 * switches. Shell scripts then give the executable an output that refuses writes, and bash runs
 * the completion function on half-typed lines. The tests share only constant texts, so they do not
 * depend on their order.
 */
#include "cli.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zuno_voice {
namespace {

// Follows the message of a usage error. The final newline counts, since the whole of standard
// error is compared.
const std::string usage_error_tail =
    "\n\nUsage: zuno_voice [OPTIONS]\n\nFor more information, try '--help'.\n";

// Expected for -h. It differs from the long text in its title, its layout and the hint beside the
// help switch, so a row shows which of the two screens was chosen.
const std::string short_help_text =
    "Zuno Voice \u2014 lifecycle manager for zuno_voice_server and zuno_voice_ui\n"
    "\n"
    "Usage: zuno_voice [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --start    Register and start all services via Zuno Proc\n"
    "      --stop     Stop all services via Zuno Proc\n"
    "  -h, --help     Print help (see more with '--help')\n"
    "  -V, --version  Print version\n";

// Expected for --help, and also when the line holds no option at all: no arguments, or a bare
// "--".
const std::string long_help_text =
    "Zuno Voice lifecycle manager \u2014 starts/stops zuno_voice_server and zuno_voice_ui\n"
    "\n"
    "Usage: zuno_voice [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --start\n"
    "          Register and start all services via Zuno Proc\n"
    "\n"
    "      --stop\n"
    "          Stop all services via Zuno Proc\n"
    "\n"
    "  -h, --help\n"
    "          Print help (see a summary with '-h')\n"
    "\n"
    "  -V, --version\n"
    "          Print version\n";

struct CommandLine {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  // googletest finds this by argument-dependent lookup and describes a failing row with it;
  // without it the struct would be shown as raw bytes.
  friend void PrintTo(const CommandLine& c, std::ostream* out) {
    *out << c.name << ": zuno_voice";
    for (const auto& a : c.args) *out << " " << zuno_test::quoted(a);
    *out << " exits with " << c.status;
  }
};

class Executable : public testing::TestWithParam<CommandLine> {};

TEST_P(Executable, PrintsAndExits) {
  const auto& c = GetParam();
  // No supervisor anywhere: a sequence that ran would fail with status 1.
  const auto exit =
      zuno_test::run_process(ZUNO_VOICE_EXE, c.args, {{"ZUNO_PROC_SOCKET", "/nonexistent.sock"}});
  // Non-fatal checks, so a wrong text does not hide the error output and status that explain it.
  EXPECT_EQ(exit.out, c.out);
  EXPECT_EQ(exit.err, c.err);
  EXPECT_EQ(exit.status, c.status);
}

std::string error(const std::string& message) {
  return "error: " + message + usage_error_tail;
}

// Arguments count from left to right: -hV prints help because h comes first, and --bogus fails
// before --help is reached. A run switch does not end the parsing, so --start followed by -h still
// prints help. The last two rows parse well and fail at the connection, hence status 1 instead of
// 2; with both switches the message speaks of starting although --stop came first.
INSTANTIATE_TEST_SUITE_P(
    Table, Executable,
    testing::Values(
        CommandLine{"no_option", {}, long_help_text, "", 0},
        CommandLine{"long_help", {"--help"}, long_help_text, "", 0},
        CommandLine{"short_help", {"-h"}, short_help_text, "", 0},
        CommandLine{"short_cluster", {"-hV"}, short_help_text, "", 0},
        CommandLine{"help_after_start", {"--start", "-h"}, short_help_text, "", 0},
        CommandLine{"short_version", {"-V"}, "zuno_voice 0.5.0\n", "", 0},
        CommandLine{"long_version", {"--version"}, "zuno_voice 0.5.0\n", "", 0},
        CommandLine{"double_dash_alone", {"--"}, long_help_text, "", 0},
        CommandLine{"positional", {"start"}, "", error("unexpected argument 'start' found"), 2},
        CommandLine{
            "stray_value", {"--stop", "now"}, "", error("unexpected argument 'now' found"), 2},
        CommandLine{"switch_after_double_dash",
                    {"--", "--start"},
                    "",
                    error("unexpected argument '--start' found"),
                    2},
        CommandLine{
            "unknown_long", {"--restart"}, "", error("unexpected argument '--restart' found"), 2},
        CommandLine{"unknown_short", {"-s"}, "", error("unexpected argument '-s' found"), 2},
        CommandLine{"lone_dash", {"-"}, "", error("unexpected argument '-' found"), 2},
        CommandLine{"value_on_start",
                    {"--start=1"},
                    "",
                    error("unexpected value '1' for '--start' found; no more were expected"),
                    2},
        CommandLine{"empty_value_on_stop",
                    {"--stop="},
                    "",
                    error("unexpected value '' for '--stop' found; no more were expected"),
                    2},
        CommandLine{"stop_twice",
                    {"--stop", "--stop"},
                    "",
                    error("the argument '--stop' cannot be used multiple times"),
                    2},
        CommandLine{"unknown_before_help",
                    {"--bogus", "--help"},
                    "",
                    error("unexpected argument '--bogus' found"),
                    2},
        CommandLine{"not_utf8",
                    {"\xFF"},
                    "",
                    error("invalid UTF-8 was detected in one or more arguments"),
                    2},
        CommandLine{"stop_unreachable",
                    {"--stop"},
                    "",
                    "Failed to stop zuno_voice: failed to connect to default socket "
                    "/nonexistent.sock: Connection "
                    "error: Failed to connect to /nonexistent.sock: No such file or directory (os "
                    "error 2)\n",
                    1},
        CommandLine{"both_switches_start_wins",
                    {"--stop", "--start"},
                    "",
                    "Failed to start zuno_voice: failed to connect to default socket "
                    "/nonexistent.sock: Connection "
                    "error: Failed to connect to /nonexistent.sock: No such file or directory (os "
                    "error 2)\n",
                    1}),
    zuno_test::RowName{});

TEST(ParseArgs, SwitchesBecomeFlags) {
  const std::vector<std::string_view> both = {"--stop", "--start"};
  // Both flags survive parsing, whatever their order, so the precedence of start over stop is
  // decided by the code that reads Args.
  auto parsed = parse_args(both);
  // Fatal, because std::get would throw if the result held another alternative.
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  EXPECT_TRUE(std::get<Args>(parsed).start);
  EXPECT_TRUE(std::get<Args>(parsed).stop);
  // An empty line is a successful parse with both flags false, not an error.
  const std::vector<std::string_view> none;
  auto empty = parse_args(none);
  ASSERT_TRUE(std::holds_alternative<Args>(empty));
  EXPECT_FALSE(std::get<Args>(empty).start || std::get<Args>(empty).stop);
}

}  // namespace
}  // namespace zuno_voice

namespace zuno_voice {
namespace {

// Help and version are the run's one job: a text that cannot be written is a failure, into a
// full device, into a standard output closed at start (which the command replaces with
// /dev/null, where the text would vanish) and into a pipe whose reader has gone (with
// SIGPIPE at its default, as the shell leaves it: the command must not die of it).
TEST(Screens, AHelpOrVersionThatCannotBeWrittenFails) {
  // A FIFO opened to read and write, then to write, then no longer to read: no reader.
  const std::string readerless_pipe =
      "d=$(mktemp -d) && mkfifo \"$d/p\" && exec 4<>\"$d/p\" 5>\"$d/p\" 4<&- && rm -r \"$d\" && ";
  // The setup runs in the same shell before the command. For the pipe, opening descriptor 4 for
  // reading and writing keeps the write-only open of 5 from blocking; closing 4 then leaves 5
  // without a reader, so the write fails with "Broken pipe".
  const struct {
    std::string setup, redirection, line;
  } outputs[] = {{"", "> /dev/full", "zuno_voice: write error: No space left on device\n"},
                 {"", ">&-", "zuno_voice: write error: Bad file descriptor\n"},
                 {readerless_pipe, ">&5", "zuno_voice: write error: Broken pipe\n"}};
  for (const auto& [setup, redirection, line] : outputs) {
    // The empty string adds no argument and so covers the help printed for a bare command.
    for (const std::string args : {"--help", "-V", "--version", ""}) {
      // The shell receives the executable as $0, and exec replaces the shell with it, so the
      // status and error text are the command's own.
      const std::string run = setup + "exec \"$0\" " + args + " " + redirection;
      const auto failed = zuno_test::run_process("/bin/sh", {"-c", run, ZUNO_VOICE_EXE}, {});
      EXPECT_EQ(failed.err, line) << run;
      EXPECT_EQ(failed.status, 1) << run;
    }
  }
  // The counterpart with a working output: the same switch succeeds, so the failures above come
  // from the redirections.
  const auto fine = zuno_test::run_process(ZUNO_VOICE_EXE, {"--version"}, {});
  EXPECT_EQ(fine.out, "zuno_voice 0.5.0\n");
  EXPECT_EQ(fine.status, 0);
}

// The completion, run by bash: every switch of the table, none that is on the line already,
// and neither run switch once one of them is (one decides the run).
TEST(Completion, OffersTheSwitchesNotYetGiven) {
  // Each pair is the text typed after the command name and the offers in their exact order. The
  // last word is the one being completed and the earlier ones count as given: in "-h --", -h
  // removes both spellings of help, and the prefix "--" leaves out -V.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "--start --stop --help -h --version -V"},
      {"--st", "--start --stop"},
      {"--start --st", ""},
      {"--stop -", "--help -h --version -V"},
      {"-h --", "--start --stop --version"},
      {"--version --start -", "--help -h"},
  };
  for (const auto& [line, offered] : cases) {
    // Imitates the variables bash sets for a completion function. An empty line, or one ending in
    // a space, needs an explicit '' as the word under the cursor: "" gives the words (zuno_voice
    // '') and index 1, whereas without it the index would be 0, the command itself.
    const std::string script = "source '" + std::string(ZUNO_COMPLETION) +
                               "'; COMP_WORDS=(zuno_voice " + line +
                               (line.empty() || line.ends_with(' ') ? "''" : "") +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zuno_voice; "
                               "echo \"${COMPREPLY[*]}\"";
    const auto exit = zuno_test::run_process("/bin/bash", {"-c", script}, {});
    // The offers are joined by spaces and echo adds the newline, so no offers at all reads as a
    // single newline.
    EXPECT_EQ(exit.out, offered + "\n") << "completing: " << line;
  }
}

}  // namespace
}  // namespace zuno_voice
