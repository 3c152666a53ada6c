#include "zuno_rpc/runtime.hpp"

#include "os_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace zuno_rpc {

struct Runtime::Pool {
  explicit Pool(std::size_t room) : capacity(room) {}
  ~Pool() {
    guard.reset();
    io.stop();
    std::vector<std::thread> joined;
    {
      std::lock_guard lock{mutex};
      joined.swap(workers);
    }
    for (auto& worker : joined) worker.join();
  }

  // Starts a worker while there is room; throws what the system says when it refuses one.
  void start_worker() {
    std::lock_guard lock{mutex};
    if (workers.size() >= capacity) return;
    workers.emplace_back([this] { run(); });
    started.store(workers.size());
  }

  void run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // A task that threw outside its own frame is lost; block_on reports why.
        std::lock_guard lock{mutex};
        if (!escaped) escaped = describe_current_exception();
      }
    }
  }

  std::optional<std::string> escaped_failure() {
    std::lock_guard lock{mutex};
    return escaped;
  }

  const std::size_t capacity;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> busy{0};
  std::atomic<std::size_t> assigned{0};

  std::mutex mutex;  // guards workers and escaped
  std::vector<std::thread> workers;
  std::optional<std::string> escaped;
};

namespace {
thread_local Runtime* current_runtime = nullptr;
}

Runtime::Assignment::Assignment(asio::any_io_executor executor, std::shared_ptr<void> busy)
    : executor_(std::move(executor)), busy_(std::move(busy)) {}
Runtime::Assignment::Assignment(Assignment&&) noexcept = default;
Runtime::Assignment::~Assignment() = default;

std::size_t Runtime::worker_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(std::size_t capacity) {
  try {
    auto pool = std::make_unique<Pool>(std::max<std::size_t>(capacity, 1));
    pool->start_worker();
    return std::unique_ptr<Runtime>(new Runtime(std::move(pool)));
  } catch (...) {
    return std::unexpected(describe_current_exception());
  }
}

Runtime::Runtime(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

Runtime::~Runtime() = default;

Runtime* Runtime::current() {
  return current_runtime;
}

Runtime::Assignment Runtime::assign() {
  Pool& pool = *pool_;
  pool.assigned.fetch_add(1);
  // Every started worker is busy: start one more while there is room. A thread that the
  // system refuses leaves the task to the workers there are.
  if (pool.busy.fetch_add(1) + 1 > pool.started.load()) {
    try {
      pool.start_worker();
    } catch (...) {
    }
  }
  std::shared_ptr<void> busy{nullptr, [&pool](void*) { pool.busy.fetch_sub(1); }};
  return Assignment{pool.io.get_executor(), std::move(busy)};
}

std::size_t Runtime::capacity() const {
  return pool_->capacity;
}

std::size_t Runtime::handed_over() const {
  return pool_->assigned.load();
}

std::size_t Runtime::started_workers() const {
  return pool_->started.load();
}

Runtime::Outcome Runtime::run_blocking(asio::awaitable<void> task) {
  Runtime* outer = std::exchange(current_runtime, this);
  Outcome outcome;
  try {
    asio::io_context entry{1};
    auto result = asio::co_spawn(entry, std::move(task), asio::use_future);
    entry.run();
    result.get();
  } catch (...) {
    outcome = std::unexpected(pool_->escaped_failure().value_or(describe_current_exception()));
  }
  current_runtime = outer;
  return outcome;
}

}  // namespace zuno_rpc
