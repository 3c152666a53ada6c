#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zuno_voice {

inline constexpr std::string_view program_name = "zuno_voice";
inline constexpr std::string_view program_version = "0.5.0";
inline constexpr std::string_view about =
    "Zuno Voice \u2014 lifecycle manager for zuno_voice_server and zuno_voice_ui";
inline constexpr std::string_view long_about =
    "Zuno Voice lifecycle manager \u2014 starts/stops zuno_voice_server and zuno_voice_ui";

// One switch of the command line. This table drives the parser, the help screens, the
// manual page and the bash completion.
struct Switch {
  enum class Kind { start, stop, help, version };
  Kind kind;
  std::string_view short_name;  // empty when there is none
  std::string_view long_name;
  std::string_view help;       // in the short help
  std::string_view long_help;  // in the long help
  // What the manual page says beyond the help text, in roff. {name} stands for the service,
  // {poll} for the pause between two status questions, {start_limit} and {stop_limit} for
  // the time limits of the two sequences.
  std::string_view manual = {};
};

inline constexpr Switch switches[] = {
    {Switch::Kind::start, "", "start", "Register and start all services via Zuno Proc",
     "Register and start all services via Zuno Proc",
     "Registers the actions zuno_voice_server and zuno_voice_ui and the service {name}, restarts "
     "the service, and asks its status every {poll} for up to {start_limit}. Prints \\fB{name} "
     "started (pid: Some(\\fIpid\\fB))\\fR, then \\fB{name} started successfully\\fR. The two "
     "programs are registered as the executables of those names in the directory of the "
     "running zuno_voice (that of /proc/self/exe): installed from the package, "
     "/usr/bin/zuno_voice_server and /usr/bin/zuno_voice_ui, which no package of this project "
     "ships; they must be put there."},
    {Switch::Kind::stop, "", "stop", "Stop all services via Zuno Proc",
     "Stop all services via Zuno Proc",
     "Asks the service's status; unless it is already stopped, asks the supervisor to stop it "
     "and asks its status every {poll} for up to {stop_limit}. Prints \\fB{name} is already "
     "stopped\\fR or \\fB{name} stopped\\fR, then \\fB{name} stopped successfully\\fR."},
    {Switch::Kind::help, "h", "help", "Print help (see more with '--help')",
     "Print help (see a summary with '-h')"},
    {Switch::Kind::version, "V", "version", "Print version", "Print version"},
};

// The parsed command line.
struct Args {
  bool start = false;
  bool stop = false;
};

// What the command line asks to be shown instead of running: text, stream and status.
struct Screen {
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

std::string short_help();
std::string long_help();

// Parses the arguments after the program name; help, version and errors become a Screen.
std::variant<Args, Screen> parse_args(std::span<const std::string_view> args);

}  // namespace zuno_voice
