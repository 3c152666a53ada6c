// Writes the manual page zuno_voice(1); the switches and their texts are the ones --help shows.
#include "cli.hpp"
#include "start.hpp"
#include "stop.hpp"

#include <iostream>
#include <string>

namespace {

// Roff needs backslashes doubled and a leading dot or quote escaped; dashes in options are \-.
std::string roff(std::string_view text) {
  // A dash gains a backslash in the copy, not in the text being read, so no escape is escaped
  // again: the text a-b\c comes out as a\-b\\c.
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // The test comes after the loop, because the backslash of the inserted \& must not be doubled.
  // It looks at the first character alone, and an empty text stays empty.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

// The page goes to standard output as roff source, section by section. Literals here carry their
// roff escapes already and must not pass through roff(), which would double them; the help texts
// shared with the program do pass through it.
int main() {
  using namespace zuno_voice;
  // The NAME line keeps only the part of the about text from "lifecycle" on, since the program
  // name already stands before it. The word must stay in that text: without it find gives npos and
  // substr throws.
  std::cout << ".TH ZUNO_VOICE 1 \"\" \"zuno_voice " << program_version << "\" \"User Commands\"\n"
            << ".SH NAME\nzuno_voice \\- " << roff(about.substr(about.find("lifecycle"))) << "\n"
            << ".SH SYNOPSIS\n.B zuno_voice\n[\\fB\\-\\-start\\fR | \\fB\\-\\-stop\\fR | "
               "\\fB\\-h\\fR | \\fB\\-V\\fR]\n"
            << ".SH DESCRIPTION\n"
            << roff(long_about) << ".\n.PP\n"
            << "It never starts a process itself: it describes the two programs to the process "
               "supervisor "
               "\\fBzuno_proc\\fR and asks it to start or stop them. Every exchange is one "
               "JSON\\-RPC 2.0 call in "
               "one HTTP/1.1 POST to /rpc on a new connection to the supervisor's Unix socket.\n"
            << ".SH OPTIONS\n";
  // The extra paragraphs below are chosen by comparing the long name, so a switch renamed in the
  // table would lose its paragraph without any error.
  for (const auto& s : switches) {
    std::cout << ".TP\n";
    if (!s.short_name.empty()) std::cout << "\\fB\\-" << s.short_name << "\\fR, ";
    std::cout << "\\fB\\-\\-" << roff(s.long_name) << "\\fR\n" << roff(s.long_help) << "\n";
    // The seconds come from the constant in service.hpp and print as 60, but the 500 ms is plain
    // text and has to be kept in step by hand. The .br keeps the paragraph under the same switch.
    if (s.long_name == "start")
      std::cout << ".br\nRegisters the actions zuno_voice_server and zuno_voice_ui and the service "
                << service_name
                << ", restarts the service, and asks its status every 500 ms for up to "
                << startup_timeout_secs << " s. Prints \\fB" << service_name
                << " started (pid: Some(\\fIpid\\fB))\\fR, then \\fB" << service_name
                << " started successfully\\fR.\n";
    if (s.long_name == "stop")
      std::cout << ".br\nAsks the service's status; unless it is already stopped, asks the "
                   "supervisor to stop it and "
                   "asks its status every 500 ms for up to "
                << stop_timeout_secs << " s. Prints \\fB" << service_name
                << " is already stopped\\fR or \\fB" << service_name << " stopped\\fR, then \\fB"
                << service_name << " stopped successfully\\fR.\n";
  }
  // Between .nf and .fi lines are not filled, so the example's command and its two output lines
  // stay apart. The log setting prints as ZUNO_LOG=info.
  std::cout
      << ".PP\nWith no option the long help is shown. \\fB\\-\\-start\\fR wins when both are "
         "given.\n"
      << ".SH ENVIRONMENT\n"
      << ".TP\n.B ZUNO_PROC_SOCKET\nThe supervisor's socket, used as it is.\n"
      << ".TP\n.B ZUNO_SOCKET_DIR\nThe directory of all services' sockets: the supervisor's is "
         "\\fI$ZUNO_SOCKET_DIR\\fR/zuno_proc/rpc.sock, the two programs' are "
         "\\fI$ZUNO_SOCKET_DIR\\fR/zuno_voice/rpc.sock and .../ui.sock.\n"
      << ".TP\n.B HOME\nWithout the two above, the sockets lie below "
         "\\fI$HOME\\fR/zuno/var/sockets; the "
         "supervisor's falls back to /tmp/zuno/var/sockets without a usable HOME.\n"
      << ".PP\nA value that is not UTF\\-8 counts as unset. Both programs are registered with "
      << log_filter_variable << "=" << log_filter << ".\n"
      << ".SH EXIT STATUS\n.TP\n0\nThe sequence succeeded, or help or version was shown.\n"
      << ".TP\n1\nThe sequence failed; one line on standard error says why, beginning "
         "\\fBFailed to start zuno_voice:\\fR or \\fBFailed to stop zuno_voice:\\fR.\n"
      << ".TP\n2\nThe command line was not accepted.\n"
      << ".SH EXAMPLE\n.nf\n$ ZUNO_PROC_SOCKET=/run/zuno/rpc.sock zuno_voice \\-\\-stop\n"
      << service_name << " stopped\n"
      << service_name << " stopped successfully\n.fi\n";
  return 0;
}
