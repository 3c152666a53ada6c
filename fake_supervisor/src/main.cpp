// zuno_proc_fake: a stand-in for the zuno_proc supervisor, for tests of programs that talk
// to it. See zuno_proc_fake(1).
//
// Exit status: 0 when stopped by SIGTERM, SIGINT or SIGHUP (or after --help, --version), 1
// when it cannot serve (the socket cannot be made, a file cannot be read or written), 2 for a
// command-line error.
#include "script.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <variant>

#ifndef ZUNO_VERSION
#error "ZUNO_VERSION names this version"
#endif

namespace {

using namespace zuno_proc_fake;

// Printed to standard output ahead of help_text for --help, and on its own to standard error after
// a command-line error.
constexpr const char* usage_text =
    "usage: zuno_proc_fake --socket PATH [--stateful] [--start-delay-ms N] [--stop-delay-ms N]\n"
    "                      [--state NAME=STATE]... [--script FILE] [--log FILE]\n"
    "                      [--backlog N] [--accept-pace-ms N] [--body-limit N]\n"
    "                      [--idle-timeout-ms N]\n";

constexpr const char* help_text =
    "\n"
    "A stand-in for the zuno_proc supervisor: an HTTP/1.1 JSON-RPC server on a Unix socket.\n"
    "When it listens it prints \"listening on PATH\" on standard output.\n"
    "\n"
    "  --socket PATH         where to listen; a stale socket there is replaced, anything else\n"
    "                        is refused\n"
    "  --stateful            answer calls that no script line takes as the supervisor would\n"
    "  --start-delay-ms N    a restarted service reads \"starting\" for N ms (default 0)\n"
    "  --stop-delay-ms N     a stopped service reads \"stopping\" for N ms (default 0)\n"
    "  --state NAME=STATE    a service that exists from the start (implies --stateful)\n"
    "  --script FILE         scripted answers, one line each (see zuno_proc_fake(1))\n"
    "  --log FILE            append one JSON line per connection\n"
    "  --backlog N           the listen backlog (default the system's largest)\n"
    "  --accept-pace-ms N    accept one connection every N ms (default 0)\n"
    "  --body-limit N        answer 413 to a request body of more than N bytes\n"
    "                        (default 1048576)\n"
    "  --idle-timeout-ms N   answer 408 to a connection that sends nothing for N ms while\n"
    "                        its request is not whole, and close one N ms after its\n"
    "                        reply (default 10000; 0: never)\n"
    "  -h, --help            print this help\n"
    "  -V, --version         print the version\n";

// The longest delay or pace taken: a day.
constexpr long long max_milliseconds = 24LL * 60 * 60 * 1000;

// Thrown by whole_number and parse and caught in main, which adds the usage text and returns 2. It
// does not derive from std::exception, so a handler for that type would let it pass.
struct UsageError {
  std::string what;
};

// The number must fill the whole text: "12x" stops short of the end and is "not a whole number",
// as are "" and "-5". A value above `most`, or one too large for long long, is "out of range"
// instead. What it returns lies in 0 to `most`.
long long whole_number(const char* option, const char* text, long long most) {
  long long value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [at, error] = std::from_chars(text, end, value);
  const bool parsed = error == std::errc{} && at == end && at != text;
  if (error == std::errc::result_out_of_range || (parsed && value > most))
    throw UsageError{std::string(option) + ": " + text + ": out of range (0 to " +
                     std::to_string(most) + ")"};
  if (!parsed || value < 0)
    throw UsageError{std::string(option) + ": " + text + ": not a whole number"};
  return value;
}

// The two optionals stay empty unless their option was given, so main can leave the library's own
// limit alone and still pass on an explicit 0, which for the idle limit means never.
struct Options {
  std::string socket, script_file, log_file;
  bool stateful = false;
  StatefulOptions timing;
  std::vector<std::pair<std::string, std::string>> states;
  int backlog = 0;  // 0: the library's default
  milliseconds accept_pace{0};
  std::optional<std::size_t> body_limit;
  std::optional<milliseconds> idle_limit;
};

// Numbering starts at 256, above any character, so a long option's value cannot be mistaken for
// 'h', 'V', or the ':' and '?' that getopt_long returns for errors.
enum LongOnly {
  socket_option = 256,
  stateful_option,
  start_delay,
  stop_delay,
  state_option,
  script_option,
  log_option,
  backlog_option,
  pace_option,
  body_limit_option,
  idle_option
};

// Returns the options, or the status to end with (help, version).
std::variant<Options, int> parse(int argc, char** argv) {
  static const option long_options[] = {
      {"socket", required_argument, nullptr, socket_option},
      {"stateful", no_argument, nullptr, stateful_option},
      {"start-delay-ms", required_argument, nullptr, start_delay},
      {"stop-delay-ms", required_argument, nullptr, stop_delay},
      {"state", required_argument, nullptr, state_option},
      {"script", required_argument, nullptr, script_option},
      {"log", required_argument, nullptr, log_option},
      {"backlog", required_argument, nullptr, backlog_option},
      {"accept-pace-ms", required_argument, nullptr, pace_option},
      {"body-limit", required_argument, nullptr, body_limit_option},
      {"idle-timeout-ms", required_argument, nullptr, idle_option},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;  // the messages are ours
  // The ':' that opens the short-option string makes a missing value come back as ':' rather than
  // '?', which lets the switch tell it from an unknown option.
  for (int c; (c = getopt_long(argc, argv, ":hV", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'h':
        std::cout << usage_text << help_text;
        // Help and version end the parsing at once: a bad option before them is still an error,
        // one after them is never looked at, and --socket is not asked for.
        return 0;
      case 'V':
        std::cout << "zuno_proc_fake " << ZUNO_VERSION << "\n";
        return 0;
      case socket_option:
        // Given twice, the later path replaces the earlier one; of the options that take a value,
        // only --state adds up.
        options.socket = optarg;
        break;
      case stateful_option:
        options.stateful = true;
        break;
      case start_delay:
        options.timing.start_delay =
            milliseconds{whole_number("--start-delay-ms", optarg, max_milliseconds)};
        break;
      case stop_delay:
        options.timing.stop_delay =
            milliseconds{whole_number("--stop-delay-ms", optarg, max_milliseconds)};
        break;
      case state_option: {
        const std::string pair = optarg;
        // The split is at the first '=': "web=a=b" gives the name "web" and the state "a=b".
        // "=running" has no name and is refused, while "web=" passes here with an empty state.
        const auto eq = pair.find('=');
        if (eq == std::string::npos || eq == 0)
          throw UsageError{"--state: " + pair + ": not NAME=STATE"};
        options.states.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        break;
      }
      case script_option:
        options.script_file = optarg;
        break;
      case log_option:
        options.log_file = optarg;
        break;
      case backlog_option:
        // The bound of 65535 keeps the cast to int lossless. A 0 is accepted and means the same as
        // leaving the option out.
        options.backlog = static_cast<int>(whole_number("--backlog", optarg, 65535));
        break;
      case pace_option:
        options.accept_pace =
            milliseconds{whole_number("--accept-pace-ms", optarg, max_milliseconds)};
        break;
      case body_limit_option:
        options.body_limit = static_cast<std::size_t>(
            whole_number("--body-limit", optarg, std::numeric_limits<std::int64_t>::max()));
        break;
      case idle_option:
        options.idle_limit =
            milliseconds{whole_number("--idle-timeout-ms", optarg, max_milliseconds)};
        break;
      case ':':
        // A value can be missing only when the option is the last argument; optind has then moved
        // past it, so the option as typed is one place back.
        throw UsageError{std::string(argv[optind - 1]) + ": needs a value"};
      default:
        throw UsageError{std::string(argv[optind - 1]) + ": unknown option"};
    }
  }
  if (optind < argc) throw UsageError{std::string(argv[optind]) + ": unexpected argument"};
  // An empty path, as in --socket "", is refused just like a missing option.
  if (options.socket.empty()) throw UsageError{"--socket: required"};
  return options;
}

// The script, a readable regular file, checked whole before the server starts.
std::map<std::string, std::vector<Behaviour>> load_script(const std::string& file) {
  std::ifstream in{file};
  if (!in) throw std::runtime_error(file + ": " + std::strerror(errno));
  struct stat found {};
  if (::stat(file.c_str(), &found) != 0)
    throw std::runtime_error(file + ": " + std::strerror(errno));
  // Opening a directory for reading can succeed on Linux, so the check on the stream above does
  // not catch one; without this it would pass for an empty script.
  if (S_ISDIR(found.st_mode)) throw std::runtime_error(file + ": " + std::strerror(EISDIR));
  if (!S_ISREG(found.st_mode)) throw std::runtime_error(file + ": not a regular file");
  std::stringstream text;
  // An empty file sets failbit on `text`, since nothing was inserted, but str() still returns the
  // empty string, so it reaches parse_script like any other script.
  text << in.rdbuf();
  try {
    return parse_script(text.str());
  } catch (const std::invalid_argument& e) {
    // Adds the file's name to the parser's message and changes the type to a runtime error, which
    // main reports with status 1, without the usage text.
    throw std::runtime_error(file + ": " + e.what());
  }
}

}  // namespace

// Runs in a fixed order: parse, block the stop signals, configure, start, announce, wait, stop.
// Configuration is finished before start(), and a failure on the way becomes status 1 or 2 with a
// message on standard error.
int main(int argc, char** argv) {
  Options options;
  try {
    auto parsed = parse(argc, argv);
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    options = std::get<Options>(std::move(parsed));
  } catch (const UsageError& e) {
    std::cerr << "zuno_proc_fake: " << e.what << "\n" << usage_text;
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for one here. A reader of
  // standard output that has gone is no reason to stop serving.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int stop : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, stop);
  // Threads inherit this mask, so a stop signal cannot end the process through one of them before
  // stop() runs. A signal that comes during start-up stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    FakeSupervisor fake{options.socket};
    fake.keep_connections(false);  // nothing here reads them; --log writes them out
    auto script = options.script_file.empty() ? std::map<std::string, std::vector<Behaviour>>{}
                                              : load_script(options.script_file);
    // A script line "stateful" answers as the stateful mode does, with the delays given;
    // only --stateful (or --state) gives the model the calls that no line takes.
    if (options.stateful || !options.states.empty())
      fake.enable_stateful(options.timing);
    else
      fake.configure_stateful(options.timing);
    // Applied in command-line order, after the model has been given its delays above.
    for (const auto& [name, state] : options.states) fake.set_state(name, state);
    for (auto& [method, behaviours] : script) fake.script(method, std::move(behaviours));
    if (!options.log_file.empty()) fake.log_to(options.log_file);
    if (options.body_limit) fake.limit_body(*options.body_limit);
    if (options.idle_limit) fake.limit_idle(*options.idle_limit);
    if (options.backlog > 0 || options.accept_pace.count() > 0)
      fake.pace_accepts(options.backlog > 0 ? options.backlog : SOMAXCONN, options.accept_pace);
    fake.start();
    // std::endl flushes: into a pipe the line would otherwise sit in the buffer while main waits
    // below, and a program waiting for it would hang. It comes after start() so that a failed
    // start never announces itself.
    std::cout << "listening on " << options.socket << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
    fake.stop();
    // Asked after stop(), so a failure during the run turns even an orderly stop by signal into
    // status 1.
    if (const std::string failure = fake.failure(); !failure.empty()) {
      std::cerr << "zuno_proc_fake: " << failure << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "zuno_proc_fake: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
