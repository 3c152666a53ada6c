/*
 * Runs programs as children of a test and watches what they leave behind, on Linux's /proc, pipes
 * and POSIX spawn. A launch goes through one helper that hands back a pid and the read ends of two
 * pipes; the caller then owns all three, reads the pipes and must wait for the pid. Waiting is
 * shared too: it polls up to a limit, and past it records a test failure and kills the child.
 * Descriptor snapshots are ordered sets, so a leak check is a set difference, repeated until
 * nothing is left or time runs out.
 */
#include "support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace zuno_test {
namespace {

// A line such as "VmHWM:   5120 kB" gives 5120: stol skips the leading blanks and stops at the
// unit. A process that has ended has no such line, which gives 0.
long high_water_kib(pid_t pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

std::string quoted(const std::string& text) {
  return testing::PrintToString(text);
}

Descriptors open_descriptors() {
  Descriptors open;
  DIR* const listing = ::opendir("/proc/self/fd");
  if (!listing) throw std::runtime_error("cannot list /proc/self/fd");
  // Reading the directory needs a descriptor of its own, which would otherwise show up in every
  // snapshot.
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n < 0) continue;  // closed since it was listed
    // readlink adds no terminating zero, so the length it returned bounds the text.
    open.emplace(fd, std::string(target, static_cast<std::size_t>(n)));
  }
  ::closedir(listing);
  return open;
}

// Lists at least once, even with a zero limit. Pairs are compared whole: with (3, a) before and
// (3, b) now, (3, b) counts as opened although the number is the same.
Descriptors opened_since(const Descriptors& before, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const Descriptors now = open_descriptors();
    Descriptors opened;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::inserter(opened, opened.end()));
    if (opened.empty() || std::chrono::steady_clock::now() >= until) return opened;
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

std::string listed(const Descriptors& descriptors) {
  std::string text;
  for (const auto& [fd, target] : descriptors)
    text += (text.empty() ? "" : ", ") + std::to_string(fd) + " -> " + target;
  return text;
}

// Closing a bound socket leaves its file in place, and listen is never called, so the path exists
// with nobody behind it.
void make_stale_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the array is refused too, which keeps the final zero from the initialisation
  // above.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::copy(path.begin(), path.end(), address.sun_path);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("cannot bind " + path);
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the string itself becomes the directory's name.
  std::string pattern = (std::filesystem::temp_directory_path() / "zuno-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

struct Spawned {
  pid_t pid;
  int out, err;
};

// Starts the program with exactly this environment, standard output and error on pipes.
Spawned spawn(const std::string& program, const std::vector<std::string>& args, const Env& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on 1 and 2 lose the close-on-exec flag and survive into the program. They must be
  // made before the closing from 3 up, which takes the original pipe ends away.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Nothing else of the test runner's reaches the child: its descriptors start at 3.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since growing the vector could move its
  // strings; the same holds for env_text below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, not -1. The parent's write ends are closed by
  // now: held open, they would keep the readers from ever seeing the end of the output.
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  return {pid, out[0], err[0]};
}

int status_of(int status) {
  // Exit code 3 stays 3; death by SIGKILL (9) becomes 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the child to end; one still running after `limit` fails the test and is killed.
int exit_status(pid_t pid, std::chrono::milliseconds limit, const std::string& what) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, 0 means still running. After a kill the wait blocks instead, so that the child
  // is reaped and its status is the one returned.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << what << ": still running after " << limit.count() << " ms; killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status_of(status);
    }
    ::usleep(1000);
  }
  return status_of(status);
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const Env& env) {
  const Spawned child = spawn(program, args, env);
  pid_ = child.pid;
  out_ = child.out;
  ::close(child.err);
}

Child::~Child() {
  // stop sets pid_ to -1, so a child already stopped is not signalled again; kill would take -1 as
  // every process it may signal.
  if (pid_ > 0) stop(SIGKILL);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is served before the clock is looked at, so a complete line is returned even
    // with a zero timeout. After reading "ab\ncd" the call returns "ab" and keeps "cd"; a last
    // piece without a line feed is never returned.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Each round waits only for what is left of the one deadline, so output trickling in without a
    // line feed cannot extend it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd fd{out_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

int Child::stop(int signal, std::chrono::milliseconds limit) {
  ::kill(pid_, signal);
  const int status =
      exit_status(pid_, limit, "a child told to stop by signal " + std::to_string(signal));
  pid_ = -1;
  return status;
}

void Child::close_output() {
  ::close(out_);
  // The destructor then skips the descriptor, and poll ignores a negative one, so read_line can
  // still give buffered lines but no new ones.
  out_ = -1;
}

Exit run_process(const std::string& program, const std::vector<std::string>& args, const Env& env,
                 std::optional<std::chrono::milliseconds> signal_after, int signal,
                 std::chrono::milliseconds time_limit) {
  const auto started = std::chrono::steady_clock::now();
  const Spawned child = spawn(program, args, env);
  const pid_t pid = child.pid;

  Exit exit;
  // Both pipes are read in one loop: draining one to its end first could leave the child blocked
  // on the other once that was full.
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&exit.out, &exit.err};
  bool signalled = false;
  int open = 2;
  const auto hung = started + time_limit;
  bool killed = false;
  while (open > 0) {
    // After the kill the loop goes on until both pipes end, so output already written is still
    // collected.
    if (!killed && std::chrono::steady_clock::now() >= hung) {
      killed = true;
      ADD_FAILURE() << program << ": no end of its output after " << time_limit.count()
                    << " ms; killed";
      ::kill(pid, SIGKILL);
    }
    int wait_ms = 5;  // also the pace of the memory readings
    if (signal_after && !signalled) {
      const auto due = started + *signal_after - std::chrono::steady_clock::now();
      // Shortens the wait so the signal is not late: due in 3 ms waits 3, due in 80 waits 5,
      // overdue waits 0.
      wait_ms = std::clamp<int>(
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due).count()), 0,
          wait_ms);
    }
    const int ready = ::poll(fds, 2, wait_ms);
    // The maximum keeps the last real reading, as a child that has ended reads as 0.
    exit.peak_kib = std::max(exit.peak_kib, high_water_kib(pid));
    // The signal goes out only in a round where poll found nothing to read, so waiting output is
    // taken in first.
    if (ready == 0 && signal_after && !signalled &&
        std::chrono::steady_clock::now() >= started + *signal_after) {
      ::kill(pid, signal);
      signalled = true;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers are gone and which is empty may report POLLHUP alone; the read then
      // returns 0 and closes it here.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop while the
        // other is open.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // The end of both pipes does not prove that the child has ended, since it can close them and run
  // on, hence a separate limit here.
  exit.status = exit_status(pid, std::chrono::seconds{10}, program + " after its output ended");
  exit.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return exit;
}

}  // namespace zuno_test
