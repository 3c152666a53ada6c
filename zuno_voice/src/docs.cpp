// zuno_voice_docs man|completion: writes the manual page zuno_voice(1) or the bash completion,
// both from the switch table that --help shows.
#include "cli.hpp"
#include "service.hpp"

#include <zuno_proc_sdk/factory.hpp>

#include <iostream>
#include <string>

#ifndef ZUNO_RELEASE_DATE
#error "ZUNO_RELEASE_DATE names the date of this version"
#endif

namespace {

using namespace zuno_voice;

// Plain text in roff: backslashes doubled, dashes as \-, the em dash as \(em, and a leading
// dot or quote escaped.
std::string roff(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\')
      out += "\\\\";
    else if (text[i] == '-')
      out += "\\-";
    else if (text.substr(i).starts_with("\u2014")) {
      out += "\\(em";
      i += std::string_view("\u2014").size() - 1;
    } else
      out += text[i];
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string replaced(std::string text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

std::string manual_text(const Switch& s) {
  std::string text{s.manual};
  text = replaced(std::move(text), "{name}", std::string(service_name));
  text = replaced(std::move(text), "{poll}",
                  std::to_string(zuno_proc_sdk::status_poll_interval.count()) + " ms");
  text = replaced(std::move(text), "{start_limit}", std::to_string(startup_timeout_secs) + " s");
  return replaced(std::move(text), "{stop_limit}", std::to_string(stop_timeout_secs) + " s");
}

std::string bold_switch(const Switch& s, bool with_short) {
  std::string text;
  if (with_short && !s.short_name.empty()) text += "\\fB\\-" + std::string(s.short_name) + "\\fR, ";
  return text + "\\fB\\-\\-" + roff(s.long_name) + "\\fR";
}

void manual_page() {
  std::cout << ".TH ZUNO_VOICE 1 \"" << ZUNO_RELEASE_DATE << "\" \"zuno_voice " << program_version
            << "\" \"User Commands\"\n"
            << ".SH NAME\nzuno_voice \\- " << roff(about.substr(about.find("lifecycle"))) << "\n"
            << ".SH SYNOPSIS\n";
  // The run switches may be given together; help and version end the command line.
  std::string runs, screens;
  for (const auto& s : switches) {
    const bool runs_a_sequence = s.kind == Switch::Kind::start || s.kind == Switch::Kind::stop;
    if (runs_a_sequence) {
      runs += " [" + bold_switch(s, false) + "]";
    } else {
      if (!screens.empty()) screens += " | ";
      if (!s.short_name.empty()) screens += "\\fB\\-" + std::string(s.short_name) + "\\fR | ";
      screens += bold_switch(s, false);
    }
  }
  std::cout << "\\fBzuno_voice\\fR" << runs << "\n.br\n\\fBzuno_voice\\fR " << screens << "\n"
            << ".SH DESCRIPTION\n"
            << roff(long_about) << ".\n.PP\n"
            << "It never starts a process itself: it describes the two programs to the process "
               "supervisor \\fBzuno_proc\\fR and asks it to start or stop them. Every exchange is "
               "one JSON\\-RPC 2.0 call in one HTTP/1.1 POST to /rpc on a new connection to the "
               "supervisor's Unix socket.\n"
            << ".PP\nProgress lines go to standard output as each step happens. A line that "
               "cannot be written (standard output closed, or a pipe whose reader has gone) is "
               "lost and leaves the outcome of the sequence and the exit status as they are.\n"
            << ".SH OPTIONS\n";
  for (const auto& s : switches) {
    std::cout << ".TP\n" << bold_switch(s, true) << "\n" << roff(s.long_help) << "\n";
    if (!s.manual.empty()) std::cout << ".br\n" << manual_text(s) << "\n";
  }
  std::cout
      << ".PP\nWith no option the long help is shown. \\fB\\-\\-start\\fR wins when both are "
         "given.\n"
      << ".SH EXIT STATUS\n.TP\n0\nThe sequence succeeded, or help or version was shown.\n"
      << ".TP\n1\nThe sequence failed; one line on standard error says why, beginning "
         "\\fBFailed to start "
      << service_name << ":\\fR or \\fBFailed to stop " << service_name
      << ":\\fR. Or the help or version text could not be written (\\fBzuno_voice: write "
         "error:\\fR and the reason).\n"
      << ".TP\n2\nThe command line was not accepted.\n"
      << ".SH ENVIRONMENT\n"
      << ".TP\n.B ZUNO_PROC_SOCKET\nThe supervisor's socket, used as it is.\n"
      << ".TP\n.B ZUNO_SOCKET_DIR\nThe directory of all services' sockets: the supervisor's is "
         "\\fI$ZUNO_SOCKET_DIR\\fR/zuno_proc/rpc.sock, the two programs' are "
         "\\fI$ZUNO_SOCKET_DIR\\fR/"
      << service_name << "/rpc.sock and .../ui.sock.\n"
      << ".TP\n.B HOME\nWithout the two above, the sockets lie below "
         "\\fI$HOME\\fR/zuno/var/sockets; the supervisor's falls back to /tmp/zuno/var/sockets "
         "without a usable HOME.\n"
      << ".PP\nA value that is not UTF\\-8 counts as unset. Both programs are registered with "
      << roff(log_filter_variable) << "=" << roff(log_filter) << ".\n"
      << ".SH FILES\n"
      << ".TP\n\\fI$HOME\\fR/zuno/var/sockets/zuno_proc/rpc.sock\nThe supervisor's socket, "
         "unless the environment names another.\n"
      << ".TP\n\\fI$HOME\\fR/zuno/var/sockets/" << service_name
      << "/rpc.sock, \\fI$HOME\\fR/zuno/var/sockets/" << service_name
      << "/ui.sock\nThe sockets of \\fB" << roff(server_action) << "\\fR and \\fB"
      << roff(ui_action)
      << "\\fR, handed to the supervisor (below \\fI$ZUNO_SOCKET_DIR\\fR when it is set).\n"
      << ".PP\nThe command itself writes no file.\n"
      << ".SH EXAMPLES\nAgainst the stand-in supervisor \\fBzuno_proc_fake\\fR(1), with a stopped "
         "service:\n.PP\n.nf\n"
      << "$ dir=$(mktemp \\-d)\n"
      << "$ zuno_proc_fake \\-\\-socket \"$dir/rpc.sock\" \\-\\-state " << service_name
      << "=exited &\n"
      << "listening on /tmp/tmp.XXXXXXXXXX/rpc.sock\n"
      << "$ ZUNO_PROC_SOCKET=\"$dir/rpc.sock\" zuno_voice \\-\\-stop\n"
      << service_name << " is already stopped\n"
      << service_name << " stopped successfully\n"
      << "$ kill %1\n.fi\n"
      << ".SH SEE ALSO\n\\fBzuno_proc_fake\\fR(1)\n";
}

// Offers every switch that is not on the line yet; a switch with two names counts as given
// when either is.
void completion() {
  std::cout << "# bash completion for zuno_voice, written from its switch table\n"
            << "_zuno_voice() {\n"
            << "  local current=${COMP_WORDS[COMP_CWORD]} others offered=() names name given\n"
            << "  others=\" ${COMP_WORDS[*]:0:COMP_CWORD} ${COMP_WORDS[*]:COMP_CWORD+1} \"\n"
            << "  for names in";
  for (const auto& s : switches) {
    std::cout << " \"--" << s.long_name;
    if (!s.short_name.empty()) std::cout << " -" << s.short_name;
    std::cout << "\"";
  }
  std::cout << "; do\n"
            << "    given=no\n"
            << "    for name in $names; do [[ $others == *\" $name \"* ]] && given=yes; done\n"
            << "    [ $given = no ] && offered+=($names)\n"
            << "  done\n"
            << "  COMPREPLY=($(compgen -W \"${offered[*]}\" -- \"$current\"))\n"
            << "}\n"
            << "complete -F _zuno_voice zuno_voice\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc == 2 ? argv[1] : "";
  if (what == "man") {
    manual_page();
  } else if (what == "completion") {
    completion();
  } else {
    std::cerr << "usage: zuno_voice_docs man|completion\n";
    return 2;
  }
  return 0;
}
