#include "zuno_rpc/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <sched.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace asio = boost::asio;

namespace zuno_rpc {

struct Runtime::State {
  explicit State(std::size_t threads) : workers(threads) {}
  asio::thread_pool workers;
};

namespace {
std::atomic<Runtime::State*> live_runtime{nullptr};
}

std::size_t Runtime::worker_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create() {
  try {
    auto state = std::make_unique<State>(worker_count());
    live_runtime.store(state.get());
    return std::unique_ptr<Runtime>(new Runtime(std::move(state)));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message() + " (os error " + std::to_string(e.code().value()) +
                           ")");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}

Runtime::~Runtime() {
  live_runtime.store(nullptr);
  state_->workers.stop();
  state_->workers.join();
}

Runtime::Outcome Runtime::block_on(asio::awaitable<Outcome> task) {
  asio::io_context entry{1};
  auto outcome = asio::co_spawn(entry, std::move(task), asio::use_future);
  entry.run();
  return outcome.get();
}

asio::any_io_executor io_executor(const asio::any_io_executor& fallback) {
  if (auto* state = live_runtime.load()) return state->workers.get_executor();
  return fallback;
}

}  // namespace zuno_rpc
