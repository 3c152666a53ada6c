#include "cli.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace zuno_voice {
namespace {

const std::string usage_error_tail =
    "\n\nUsage: zuno_voice [OPTIONS]\n\nFor more information, try '--help'.\n";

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
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

class Executable : public testing::TestWithParam<CommandLine> {};

TEST_P(Executable, PrintsAndExits) {
  const auto& c = GetParam();
  // No supervisor anywhere: a sequence that ran would fail with status 1.
  const auto exit =
      zuno_test::run_process(ZUNO_VOICE_EXE, c.args, {{"ZUNO_PROC_SOCKET", "/nonexistent.sock"}});
  EXPECT_EQ(exit.out, c.out);
  EXPECT_EQ(exit.err, c.err);
  EXPECT_EQ(exit.status, c.status);
}

std::string error(const std::string& message) {
  return "error: " + message + usage_error_tail;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Executable,
    testing::Values(
        CommandLine{{}, long_help_text, "", 0}, CommandLine{{"--help"}, long_help_text, "", 0},
        CommandLine{{"-h"}, short_help_text, "", 0}, CommandLine{{"-hV"}, short_help_text, "", 0},
        CommandLine{{"--start", "-h"}, short_help_text, "", 0},
        CommandLine{{"-V"}, "zuno_voice 0.5.0\n", "", 0},
        CommandLine{{"--version"}, "zuno_voice 0.5.0\n", "", 0},
        CommandLine{{"--"}, long_help_text, "", 0},
        CommandLine{{"start"}, "", error("unexpected argument 'start' found"), 2},
        CommandLine{{"--stop", "now"}, "", error("unexpected argument 'now' found"), 2},
        CommandLine{{"--", "--start"}, "", error("unexpected argument '--start' found"), 2},
        CommandLine{{"--restart"}, "", error("unexpected argument '--restart' found"), 2},
        CommandLine{{"-s"}, "", error("unexpected argument '-s' found"), 2},
        CommandLine{{"-"}, "", error("unexpected argument '-' found"), 2},
        CommandLine{{"--start=1"},
                    "",
                    error("unexpected value '1' for '--start' found; no more were expected"),
                    2},
        CommandLine{{"--stop="},
                    "",
                    error("unexpected value '' for '--stop' found; no more were expected"),
                    2},
        CommandLine{{"--stop", "--stop"},
                    "",
                    error("the argument '--stop' cannot be used multiple times"),
                    2},
        CommandLine{{"--bogus", "--help"}, "", error("unexpected argument '--bogus' found"), 2},
        CommandLine{{"\xFF"}, "", error("invalid UTF-8 was detected in one or more arguments"), 2},
        CommandLine{{"--stop"},
                    "",
                    "Failed to stop zuno_voice: failed to connect to default socket "
                    "/nonexistent.sock: Connection "
                    "error: Failed to connect to /nonexistent.sock: No such file or directory (os "
                    "error 2)\n",
                    1},
        CommandLine{{"--stop", "--start"},
                    "",
                    "Failed to start zuno_voice: failed to connect to default socket "
                    "/nonexistent.sock: Connection "
                    "error: Failed to connect to /nonexistent.sock: No such file or directory (os "
                    "error 2)\n",
                    1}));

TEST(ParseArgs, SwitchesBecomeFlags) {
  const std::vector<std::string_view> both = {"--stop", "--start"};
  auto parsed = parse_args(both);
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  EXPECT_TRUE(std::get<Args>(parsed).start);
  EXPECT_TRUE(std::get<Args>(parsed).stop);
  const std::vector<std::string_view> none;
  auto empty = parse_args(none);
  ASSERT_TRUE(std::holds_alternative<Args>(empty));
  EXPECT_FALSE(std::get<Args>(empty).start || std::get<Args>(empty).stop);
}

}  // namespace
}  // namespace zuno_voice

namespace zuno_voice {
namespace {

// The completion, run by bash: every switch of the table, none that is on the line already.
TEST(Completion, OffersTheSwitchesNotYetGiven) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "--start --stop --help -h --version -V"},
      {"--st", "--start --stop"},
      {"--start --st", "--stop"},
      {"--stop -", "--start --help -h --version -V"},
      {"-h --", "--start --stop --version"},
      {"--version --start -", "--stop --help -h"},
  };
  for (const auto& [line, offered] : cases) {
    const std::string script = "source '" + std::string(ZUNO_COMPLETION) +
                               "'; COMP_WORDS=(zuno_voice " + line +
                               (line.empty() || line.ends_with(' ') ? "''" : "") +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zuno_voice; "
                               "echo \"${COMPREPLY[*]}\"";
    const auto exit = zuno_test::run_process("/bin/bash", {"-c", script}, {});
    EXPECT_EQ(exit.out, offered + "\n") << "completing: " << line;
  }
}

}  // namespace
}  // namespace zuno_voice
