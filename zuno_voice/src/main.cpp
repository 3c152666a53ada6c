// zuno_voice: has the process supervisor register, start and stop the voice service.
//
// Exit status: 0 on success, help or version; 1 when the sequence (or the runtime) fails,
// or the help or version text cannot be written; 2 for a command-line error.
#include "cli.hpp"
#include "start.hpp"
#include "stop.hpp"

#include <zuno_rpc/runtime.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// How long the runtime's worker polls before it sleeps (see Runtime::create); a benchmark's
// build may set another.
#ifdef ZUNO_VOICE_IDLE_POLL_US
constexpr std::chrono::microseconds idle_poll{ZUNO_VOICE_IDLE_POLL_US};
#else
constexpr std::chrono::microseconds idle_poll = zuno_rpc::Runtime::default_idle_poll;
#endif

// Help and version are the run's whole job: a text that cannot be written is a failure, said
// in one line as the GNU tools say it. A standard output that was closed at start is now
// /dev/null, where the text would vanish: it fails as the closed descriptor would have.
int show(std::string_view text, int status, bool stdout_was_closed) {
  const int error = stdout_was_closed ? EBADF : zuno_proc_sdk::write_all(STDOUT_FILENO, text);
  if (error != 0) {
    zuno_proc_sdk::write_all(STDERR_FILENO, std::string(zuno_voice::program_name) +
                                                ": write error: " + std::strerror(error) + "\n");
    return 1;
  }
  return status;
}

// Each of descriptors 0 to 2 that the caller left closed gets /dev/null, as careful Unix
// programs do: otherwise the first descriptor the runtime opens (its eventfd) would become
// standard output or error, and the lines meant for them would be written into it.
// Says whether standard output was one of them.
bool open_closed_standard_descriptors() {
  bool stdout_was_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);  // the lowest free: fd
      stdout_was_closed |= fd == STDOUT_FILENO;
    }
  return stdout_was_closed;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zuno_voice;
  using zuno_proc_sdk::write_all;
  const bool stdout_was_closed = open_closed_standard_descriptors();
  // A supervisor that goes away mid-request must end in a failure line, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // One malloc arena: a worker thread then needs no arena of its own, which a short run
  // pays for in system calls and page faults (measured: about 4% of a run on one processor).
  ::mallopt(M_ARENA_MAX, 1);

  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  auto parsed = parse_args(args);
  if (auto* screen = std::get_if<Screen>(&parsed)) {
    if (!screen->to_stderr) return show(screen->text, screen->status, stdout_was_closed);
    write_all(STDERR_FILENO, screen->text);
    return screen->status;
  }
  const Args chosen = std::get<Args>(parsed);
  if (!chosen.start && !chosen.stop) return show(long_help(), 0, stdout_was_closed);

  // Start wins when both switches are given.
  const std::string failure_prefix =
      std::string(chosen.start ? "Failed to start " : "Failed to stop ") +
      std::string(program_name) + ": ";
  zuno_proc_sdk::Outcome outcome;
  try {
    // The sequence makes its calls one after another from this thread: each hand-over to
    // the worker and back then stays on one processor.
    auto runtime =
        zuno_rpc::Runtime::create(zuno_rpc::Runtime::worker_count(),
                                  zuno_rpc::Runtime::Pairing::entry_with_first_worker, idle_poll);
    if (!runtime) {
      outcome = std::unexpected(std::move(runtime.error()));
    } else {
      zuno_proc_sdk::StdoutLines out;
      outcome = (*runtime)->block_on(chosen.start ? start_sequence(out) : stop_sequence(out));
      runtime->reset();  // the runtime is gone before anything is reported
    }
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  if (!outcome) {
    write_all(STDERR_FILENO, failure_prefix + outcome.error() + "\n");
    return 1;
  }
  return 0;
}
