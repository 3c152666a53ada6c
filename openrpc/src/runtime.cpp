#include "zuno_rpc/runtime.hpp"

#include "os_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace zuno_rpc {

namespace {

// The processors this thread may run on, and one of them alone.
struct Processors {
  cpu_set_t allowed;
  std::optional<cpu_set_t> one;  // the one it runs on now, when it may run on others too
};

Processors processors_now() {
  Processors p{};
  CPU_ZERO(&p.allowed);
  if (::pthread_getaffinity_np(::pthread_self(), sizeof p.allowed, &p.allowed) != 0) return p;
  const int cpu = ::sched_getcpu();
  if (CPU_COUNT(&p.allowed) > 1 && cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &p.allowed)) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    p.one = one;
  }
  return p;
}

void run_on(const cpu_set_t& set) {
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

}  // namespace

struct Runtime::Pool {
  // The reactor and the timer service are set up here, with the pool: a runtime that cannot
  // get their descriptors fails to be made, rather than its first call.
  explicit Pool(std::size_t room) : capacity(room), timers(io) {}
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
  // The first shares the processor of the thread that made the pool, which block_on keeps
  // there too: a call handed over and back then wakes a thread on its own processor. Later
  // workers may run wherever the process may.
  void start_worker() {
    std::lock_guard lock{mutex};
    if (workers.size() >= capacity) return;
    const bool first = workers.empty();
    // A thread starts with its starter's mask, which block_on narrowed: later ones widen it.
    workers.emplace_back([this, first] {
      if (processors.one) run_on(first ? *processors.one : processors.allowed);
      run();
    });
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
  const Processors processors = processors_now();
  asio::io_context io;
  asio::steady_timer timers;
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
  // On the first worker's processor while the task runs; the caller's own mask afterwards.
  cpu_set_t own;
  const bool pinned =
      pool_->processors.one && ::pthread_getaffinity_np(::pthread_self(), sizeof own, &own) == 0;
  if (pinned) run_on(*pool_->processors.one);
  Outcome outcome;
  try {
    asio::io_context entry{1};
    auto result = asio::co_spawn(entry, std::move(task), asio::use_future);
    entry.run();
    result.get();
  } catch (...) {
    outcome = std::unexpected(pool_->escaped_failure().value_or(describe_current_exception()));
  }
  if (pinned) run_on(own);
  current_runtime = outer;
  return outcome;
}

}  // namespace zuno_rpc
