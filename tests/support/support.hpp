#pragma once

// Helpers shared by the tests: a fresh temporary directory, running a coroutine to its
// end, and running an executable as a child with a controlled environment.

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zuno_test {

// Parameterised tables: every row has a `name`, which becomes the last part of the test's
// name (Table/Suite.Test/name), so that a failure says which row broke.
struct RowName {
  template <class Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

// A row's text fields, quoted, for the failure message.
std::string quoted(const std::string& text);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The descriptors open in this process, each by its number and what it refers to (the link
// /proc/self/fd/N: a path, or "socket:[inode]" with the socket's own inode), so that one
// closed and another opened under the same number are told apart. The listing's own
// descriptor is left out.
using Descriptors = std::set<std::pair<int, std::string>>;
Descriptors open_descriptors();

// Those open now that were not open in `before`, read again until there are none or `limit`
// has passed. What another thread of the process (a stand-in supervisor's, the sanitizer's)
// holds for an instant is counted only if it is still open when the wait ends, and a
// descriptor of `before` that was closed since is not counted at all: what is left is what
// stayed open.
Descriptors opened_since(const Descriptors& before, std::chrono::milliseconds limit);

// "3 -> socket:[1234], 7 -> /tmp/x", for a failure's message.
std::string listed(const Descriptors& descriptors);

// Leaves a socket file at the path that nobody listens on (a connect is refused).
void make_stale_socket(const std::string& path);

// Runs the task on an executor of its own until it completes.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

struct Exit {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  std::chrono::milliseconds took{0};
  long peak_kib = 0;  // the child's VmHWM as last seen while it ran
};

using Env = std::map<std::string, std::string>;

// The longest a child may take before a test calls it hung: it is then killed and the
// test fails saying so, well before the test runner's own timeout.
constexpr std::chrono::milliseconds child_time_limit{45000};

// Runs the program with exactly this environment; sends `signal` after `signal_after`. A
// program still writing after `time_limit` is killed, and the test fails saying so.
Exit run_process(const std::string& program, const std::vector<std::string>& args, const Env& env,
                 std::optional<std::chrono::milliseconds> signal_after = std::nullopt,
                 int signal = 0, std::chrono::milliseconds time_limit = child_time_limit);

// A program running beside the test, its standard output read line by line.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const Env& env);
  ~Child();  // kills it if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The next line of standard output without its line feed; nothing at its end or after
  // `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Sends the signal and waits: the exit status, or 128 + signal. A child that has not
  // ended within `limit` fails the test, and is killed.
  int stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds{10});
  int pid() const { return pid_; }
  // Closes our end of its standard output: its next write there meets a reader that is gone.
  void close_output();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace zuno_test
