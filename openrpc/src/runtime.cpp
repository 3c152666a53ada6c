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

std::optional<cpu_set_t> mask_of(pthread_t thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::pthread_getaffinity_np(thread, sizeof set, &set) != 0) return std::nullopt;
  return set;
}

void run_on(pthread_t thread, const cpu_set_t& set) {
  ::pthread_setaffinity_np(thread, sizeof set, &set);
}

// The processor that both masks allow, preferring the one the calling thread is on.
std::optional<int> shared_processor(const cpu_set_t& caller, const cpu_set_t& worker) {
  cpu_set_t both;
  CPU_AND(&both, &caller, &worker);
  if (CPU_COUNT(&both) == 0) return std::nullopt;
  if (const int now = ::sched_getcpu(); now >= 0 && now < CPU_SETSIZE && CPU_ISSET(now, &both))
    return now;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &both)) return cpu;
  return std::nullopt;
}

}  // namespace

struct Runtime::Pool {
  // The reactor and the timer service are set up here, with the pool: a runtime that cannot
  // get their descriptors fails to be made, rather than its first call.
  Pool(std::size_t room, Pairing pairing) : capacity(room), pairing(pairing), timers(io) {}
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
  // The first is started by the creator and inherits its mask; a later one may be started
  // by a thread that block_on narrowed, so it takes the creator's mask itself.
  void start_worker() {
    std::lock_guard lock{mutex};
    if (workers.size() >= capacity) return;
    if (workers.empty()) {
      workers.emplace_back([this] { run(); });
      first_worker = workers.front().native_handle();
    } else {
      workers.emplace_back([this] {
        if (creators_mask) run_on(::pthread_self(), *creators_mask);
        run();
      });
    }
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
  const Pairing pairing;
  // The mask every worker runs within.
  const std::optional<cpu_set_t> creators_mask = mask_of(::pthread_self());
  asio::io_context io;
  asio::steady_timer timers;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> busy{0};
  std::atomic<std::size_t> assigned{0};
  std::atomic<bool> paired{false};  // a block_on holds the first worker's processor
  pthread_t first_worker{};         // set once, by create()

  std::mutex mutex;  // guards workers and escaped
  std::vector<std::thread> workers;
  std::optional<std::string> escaped;
};

namespace {

// For the life of a block_on, with Pairing::entry_with_first_worker: the calling thread and
// the first worker on one processor that both their masks allow; each mask given back at
// the end.
class PairedProcessor {
 public:
  explicit PairedProcessor(Runtime::Pool& pool) : pool_(pool) {
    if (pool.pairing != Runtime::Pairing::entry_with_first_worker || !pool.creators_mask) return;
    if (pool.paired.exchange(true)) return;  // another block_on holds the pair
    holds_ = true;
    callers_mask_ = mask_of(::pthread_self());
    if (!callers_mask_) return;
    const auto cpu = shared_processor(*callers_mask_, *pool.creators_mask);
    if (!cpu) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*cpu, &one);
    narrowed_caller_ = !CPU_EQUAL(&one, &*callers_mask_);
    narrowed_worker_ = !CPU_EQUAL(&one, &*pool.creators_mask);
    if (narrowed_caller_) run_on(::pthread_self(), one);
    if (narrowed_worker_) run_on(pool.first_worker, one);
  }
  ~PairedProcessor() {
    if (narrowed_worker_) run_on(pool_.first_worker, *pool_.creators_mask);
    if (narrowed_caller_) run_on(::pthread_self(), *callers_mask_);
    if (holds_) pool_.paired.store(false);
  }
  PairedProcessor(const PairedProcessor&) = delete;
  PairedProcessor& operator=(const PairedProcessor&) = delete;

 private:
  Runtime::Pool& pool_;
  bool holds_ = false, narrowed_caller_ = false, narrowed_worker_ = false;
  std::optional<cpu_set_t> callers_mask_;
};

thread_local Runtime* current_runtime = nullptr;

}  // namespace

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

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(std::size_t capacity,
                                                                     Pairing pairing) {
  try {
    auto pool = std::make_unique<Pool>(std::max<std::size_t>(capacity, 1), pairing);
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
  const struct Current {
    Runtime* outer;
    ~Current() { current_runtime = outer; }
  } current{std::exchange(current_runtime, this)};
  const PairedProcessor paired{*pool_};
  try {
    asio::io_context entry{1};
    auto result = asio::co_spawn(entry, std::move(task), asio::use_future);
    entry.run();
    result.get();
    return {};
  } catch (...) {
    return std::unexpected(pool_->escaped_failure().value_or(describe_current_exception()));
  }
}

}  // namespace zuno_rpc
