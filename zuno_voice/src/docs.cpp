// zuno_voice_docs man|completion: writes the manual page zuno_voice(1) or the bash completion,
// both from the switch table that --help shows.
#include "cli.hpp"
#include "service.hpp"

#include <zuno_proc_sdk/factory.hpp>

#include <iostream>
#include <string>
#include <utility>

#ifndef ZUNO_RELEASE_DATE
#error "ZUNO_RELEASE_DATE names the date of this version"
#endif

namespace {

using namespace zuno_voice;

// Plain text in roff: backslashes doubled, dashes as \-, the em dash as \(em, and a leading
// dot or quote escaped.
std::string roff(std::string_view text) {
  // The result is meant for the page as it stands and must not come back here: a second pass would
  // double the backslashes of the first, turning \- into \\\-.
  std::string out;
  // The scan goes byte by byte. Anything that matches none of the tests, other multi-byte
  // characters included, is copied unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\')
      out += "\\\\";
    else if (text[i] == '-')
      out += "\\-";
    else if (text.substr(i).starts_with("\u2014")) {
      out += "\\(em";
      // The dash is three bytes in UTF-8, so i moves on by two here and by one more in the loop
      // header. Without this its last two bytes would be copied after \(em as broken text.
      i += std::string_view("\u2014").size() - 1;
    } else
      out += text[i];
  }
  // A roff line that begins with a dot or a quote is read as a request and not printed; the
  // zero-width \& in front prevents that. Only the first character of the whole text is looked at,
  // so a text with line breaks inside gets no such guard on its later lines.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Replaces every occurrence and hands the text back; a text without the placeholder returns
// unchanged. The placeholder must not be empty, since an empty one is found at every position and
// the loop would not end.
std::string replaced(std::string text, std::string_view placeholder, const std::string& value) {
  // The search resumes behind the inserted value, not at its start. A value that contains the
  // placeholder itself is therefore not expanded again, which would otherwise go on for ever.
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

// {name} is the service, {poll} the pause between two status questions, {start_limit} and
// {stop_limit} the time limits of the two sequences, {start_secs} and {stop_secs} the same
// limits as the failure line writes them.
std::string with_constants(std::string_view manual) {
  // The table texts are views of constants, so the work is done on a copy. Each step below moves
  // the text into replaced() and takes the result back. A placeholder that has no step here stays
  // in the page with its braces.
  std::string text{manual};
  text = replaced(std::move(text), "{name}", std::string(service_name));
  // The bare count is printed with a fixed unit, so the sentence holds only while the interval
  // counts milliseconds.
  text = replaced(std::move(text), "{poll}",
                  std::to_string(zuno_proc_sdk::status_poll_interval.count()) + " ms");
  text = replaced(std::move(text), "{start_limit}", std::to_string(startup_timeout_secs) + " s");
  text = replaced(std::move(text), "{stop_limit}", std::to_string(stop_timeout_secs) + " s");
  // These two forms have no blank before the unit: a limit of 30 would read "30s" here and "30 s"
  // above. They have to match the failure line letter for letter, because a reader compares the
  // page with what the terminal shows.
  text = replaced(std::move(text), "{start_secs}", std::to_string(startup_timeout_secs) + "s");
  return replaced(std::move(text), "{stop_secs}", std::to_string(stop_timeout_secs) + "s");
}

// The failures an operator meets: how the failure line ends, the cause, what to do.
struct Diagnosis {
  // All three are plain text that manual_page() passes through roff(), unlike Switch::manual,
  // which is roff already. Placeholders are filled in for ending and cause only; in a remedy they
  // would be printed as written.
  std::string_view ending, cause, remedy;
};
// The page lists the entries in this order. Words in capitals such as PATH, CODE and MESSAGE are
// printed as they stand and mark the parts that vary.
constexpr Diagnosis diagnoses[] = {
    {"Failed to connect to PATH: No such file or directory (os error 2)",
     "No supervisor listens at PATH: it is not running, it runs with another socket, or it is "
     "another user's (without the environment, the command looks below its own HOME).",
     "Start zuno_proc, or set ZUNO_PROC_SOCKET (or ZUNO_SOCKET_DIR) to where it listens."},
    {"Failed to connect to PATH: Connection refused (os error 111)",
     "What is at PATH is not a listening socket: a regular file, a directory, or the socket of "
     "a supervisor that has ended.",
     "Look at PATH (ls -l): a file that is not a socket means the variable names the wrong "
     "one; a stale socket goes when the supervisor starts again."},
    {"Failed to connect to : Invalid argument (os error 22)",
     "ZUNO_PROC_SOCKET is set and empty: the empty path.",
     "Unset it, or give it the socket's path."},
    {"Failed to connect to PATH: path must be shorter than SUN_LEN",
     "PATH is 108 bytes or more, more than a Unix socket's address holds.",
     "A shorter path; a symbolic link with a short name to the socket's directory will do."},
    {"Failed to connect to PATH: Permission denied (os error 13)",
     "The socket, or a directory on the way to it, does not let this user in.",
     "Run as the supervisor's user, or have the socket's group or mode widened."},
    {"RPC error CODE: MESSAGE", "The supervisor answered the call named before it with an error.",
     "The supervisor's own words; its log says more."},
    {"{name}: startup timeout ({start_secs}), {name}: stop timeout ({stop_secs})",
     "The service did not reach \"running\" (or \"ok\") within {start_limit}, or \"exited\" "
     "(or \"halted\") within {stop_limit}.",
     "The supervisor's status and log of the service; the two programs must lie where "
     "--start says."},
    {"{name}: startup failed \u2014 state 'failed'",
     "The supervisor reports the service failed (also 'error', or stop failed).",
     "The supervisor's log of the two programs."},
    {"Transport error: Request failed: end of stream",
     "The supervisor closed the connection without a reply; the transport's own line "
     "OpenRPC transport: connection error: end of stream comes first.",
     "The supervisor's log; it may have ended or restarted."},
};

// Builds a switch's name in bold with its dashes escaped. With the short form, help gives
// \fB\-h\fR, \fB\-\-help\fR; start has no short name and gives \fB\-\-start\fR either way.
std::string bold_switch(const Switch& s, bool with_short) {
  std::string text;
  if (with_short && !s.short_name.empty()) text += "\\fB\\-" + std::string(s.short_name) + "\\fR, ";
  return text + "\\fB\\-\\-" + roff(s.long_name) + "\\fR";
}

void manual_page() {
  // The NAME line reuses the tail of the about text from "lifecycle" on. That word has to stay in
  // the text: without it find() returns npos and substr() throws.
  std::cout << ".TH ZUNO_VOICE 1 \"" << ZUNO_RELEASE_DATE << "\" \"zuno_voice " << program_version
            << "\" \"User Commands\"\n"
            << ".SH NAME\nzuno_voice \\- " << roff(about.substr(about.find("lifecycle"))) << "\n"
            << ".SH SYNOPSIS\n";
  // The run switches may be given together; help and version end the command line.
  std::string runs, screens;
  for (const auto& s : switches) {
    const bool runs_a_sequence = s.kind == Switch::Kind::start || s.kind == Switch::Kind::stop;
    if (runs_a_sequence) {
      // Each run switch brings its own leading blank and brackets, so the string can follow the
      // program name directly, and nothing is left over when there are none.
      runs += " [" + bold_switch(s, false) + "]";
    } else {
      // Short and long names are all alternatives of one another here, in contrast to the
      // bracketed run switches. The table gives -h | --help | -V | --version, with each name in
      // bold.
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
  // .TP takes the next line as the item's tag and what follows as its body, so the switch must fit
  // on one line of its own.
  for (const auto& s : switches) {
    std::cout << ".TP\n" << bold_switch(s, true) << "\n" << roff(s.long_help) << "\n";
    // This text carries its own font changes and is written without roff(), which would double
    // their backslashes and show them to the reader. The .br starts it on a new line within the
    // same item.
    if (!s.manual.empty()) std::cout << ".br\n" << with_constants(s.manual) << "\n";
  }
  // The literals below are roff already; only inserted plain text goes through roff(). The two
  // limits follow their constants, but the 90 in the timeout example and the 8 ms are written out
  // and need a look by hand when the timing changes.
  std::cout
      << ".PP\nWith no option the long help is shown. \\fB\\-\\-start\\fR wins when both are "
         "given.\n"
      << ".PP\nThe " << startup_timeout_secs << " s and " << stop_timeout_secs
      << " s limits count only the waits for a state: a single call has no time limit, so a "
         "supervisor that accepts the connection and never answers makes the command wait for "
         "ever, and so does one whose listen backlog is full: the command then tries its "
         "connect again every 8 ms. \\fBtimeout\\fR(1) bounds a run: \\fBtimeout 90 zuno_voice "
         "\\-\\-start\\fR ends with status 124 when the time ran out.\n"
      << ".SH EXIT STATUS\n.TP\n0\nThe sequence succeeded, or help or version was shown.\n"
      << ".TP\n1\nThe sequence failed; one line on standard error says why, beginning "
         "\\fBFailed to start "
      << service_name << ":\\fR or \\fBFailed to stop " << service_name
      << ":\\fR. When the connection breaks while a reply is awaited, the transport "
         "writes a line of its own before it, \\fBOpenRPC transport: connection error:\\fR and "
         "the reason. Or the help or version text could not be written: standard output was "
         "full, or closed when the command started (\\fBzuno_voice: write error:\\fR and the "
         "reason, such as \\fBBad file descriptor\\fR).\n"
      << ".TP\n2\nThe command line was not accepted.\n"
      << ".SH ENVIRONMENT\n"
      << ".TP\n.B ZUNO_PROC_SOCKET\nThe supervisor's socket, used as it is.\n"
      << ".TP\n.B ZUNO_SOCKET_DIR\nThe directory of all services' sockets: the supervisor's is "
         "\\fI$ZUNO_SOCKET_DIR\\fR/zuno_proc/rpc.sock, the two programs' are "
         "\\fI$ZUNO_SOCKET_DIR\\fR/"
      << service_name << "/rpc.sock and .../ui.sock.\n"
      << ".TP\n.B HOME\nWithout the two above, the sockets lie below "
         "\\fI$HOME\\fR/zuno/var/sockets.\n"
      << ".PP\nThe supervisor's socket is \\fI$ZUNO_PROC_SOCKET\\fR, else "
         "\\fI$ZUNO_SOCKET_DIR\\fR/zuno_proc/rpc.sock, else "
         "\\fI$HOME\\fR/zuno/var/sockets/zuno_proc/rpc.sock, else "
         "/tmp/zuno/var/sockets/zuno_proc/rpc.sock. A value that is not UTF\\-8 counts as unset; "
         "an empty one counts as set: an empty ZUNO_PROC_SOCKET is the empty path, and an empty "
         "ZUNO_SOCKET_DIR or HOME gives a path relative to the current directory.\n"
      << ".PP\nThe two programs' sockets lie below \\fI$ZUNO_SOCKET_DIR\\fR when it is UTF\\-8 "
         "(also when it is empty), else below a HOME that is not empty, else below the home "
         "directory of the user database's entry, else below the empty path; a HOME that is "
         "not UTF\\-8 is used with U+FFFD in place of each run of bytes that is not.\n"
      << ".PP\nBoth programs are registered with " << roff(log_filter_variable) << "="
      << roff(log_filter) << ".\n"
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
      << roff("$ dir=$(mktemp -d)") << "\n"
      << roff("$ zuno_proc_fake --socket \"$dir/rpc.sock\" --state ") << service_name
      << "=exited > /dev/null &\n"
      << roff("$ until test -S \"$dir/rpc.sock\"; do sleep 0.1; done") << "\n"
      << roff("$ ZUNO_PROC_SOCKET=\"$dir/rpc.sock\" zuno_voice --stop") << "\n"
      << service_name << " is already stopped\n"
      << service_name << " stopped successfully\n"
      << roff("$ kill $! && wait $!; rm -r \"$dir\"") << "\n.fi\n"
      << ".PP\nThe stand\\-in's socket appears once it listens: the example waits for it, and "
         "stops it at the end.\n"
      << ".SH DIAGNOSTICS\nThe failures an operator meets, by how the failure line ends:\n";
  // Placeholders are filled in before the escaping, so dashes in the inserted values are escaped
  // too.
  for (const auto& d : diagnoses)
    std::cout << ".TP\n\\fB" << roff(with_constants(d.ending)) << "\\fR\n"
              << roff(with_constants(d.cause)) << " " << roff(d.remedy) << "\n";
  // This case leaves no failure line to look up, so it cannot be an entry of the table. The .PP
  // ends the indented list before it.
  std::cout << ".PP\nNo line at all, and no end: the supervisor accepted a call and never "
               "answers, or it takes no connection and its listen backlog is full (the "
               "command tries its connect again every 8 ms, for ever); \\fBtimeout\\fR(1) "
               "bounds the run (see OPTIONS).\n"
            << ".SH SEE ALSO\n\\fBzuno_proc_fake\\fR(1), \\fBtimeout\\fR(1)\n";
}

// Offers every switch that is not on the line yet; a group of names counts as given when
// any of them is. The run switches are one group: one of them decides the run.
void completion() {
  // The script leaves the word under the cursor out of others, so a switch being typed does not
  // count as given. The blanks around others and around each name make the match one of whole
  // words. For "zuno_voice --start --h", the group "--start --stop" is given and drops out, the
  // help and version names are offered, and compgen keeps --help.
  std::cout << "# bash completion for zuno_voice, written from its switch table\n"
            << "_zuno_voice() {\n"
            << "  local current=${COMP_WORDS[COMP_CWORD]} others offered=() names name given\n"
            << "  others=\" ${COMP_WORDS[*]:0:COMP_CWORD} ${COMP_WORDS[*]:COMP_CWORD+1} \"\n"
            << "  for names in";
  // Collects the names of the run switches until the group is written as one quoted word.
  std::string runs;
  for (const auto& s : switches) {
    std::string names = "--" + std::string(s.long_name);
    if (!s.short_name.empty()) names += " -" + std::string(s.short_name);
    if (s.kind == Switch::Kind::start || s.kind == Switch::Kind::stop) {
      runs += (runs.empty() ? "" : " ") + names;
      continue;
    }
    // The group is written before the first other switch, and exchange() empties it so that it
    // appears once. The run switches must stand next to each other in the table, or they would
    // split into two groups. The present table gives "--start --stop" "--help -h" "--version -V".
    if (!runs.empty()) std::cout << " \"" << std::exchange(runs, {}) << "\"";
    std::cout << " \"" << names << "\"";
  }
  // Needed when the table ends with a run switch: no later switch would then write the group.
  if (!runs.empty()) std::cout << " \"" << runs << "\"";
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
  // Any other number of arguments leaves the string empty, which matches neither word and ends in
  // the usage line; argv[1] is read only when it exists.
  const std::string what = argc == 2 ? argv[1] : "";
  if (what == "man") {
    manual_page();
  } else if (what == "completion") {
    completion();
  } else {
    // The usage line goes to standard error, so a redirected page or completion never contains it.
    std::cerr << "usage: zuno_voice_docs man|completion\n";
    return 2;
  }
  return 0;
}
