#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace zuno_rpc {

// The program's asynchronous runtime: one worker thread per available processor for the
// connections, and the calling thread blocked on one task.
class Runtime {
 public:
  using Outcome = std::expected<void, std::string>;

  static std::expected<std::unique_ptr<Runtime>, std::string> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the task on the calling thread until it completes.
  Outcome block_on(boost::asio::awaitable<Outcome> task);

  static std::size_t worker_count();

  struct State;

 private:
  explicit Runtime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Where connection work runs: the workers of the live runtime, or `fallback` when there is
// none (as in tests that drive an executor of their own).
boost::asio::any_io_executor io_executor(const boost::asio::any_io_executor& fallback);

}  // namespace zuno_rpc
