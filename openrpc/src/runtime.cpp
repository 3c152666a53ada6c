#include "zuno_rpc/runtime.hpp"

#include "os_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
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

cpu_set_t just(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return one;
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

// Tells the processor that this thread is waiting in a loop (not pause(2), which sleeps
// until a signal).
inline void spin_wait_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct Runtime::Pool {
  // The reactor and the timer service are set up here, with the pool: a runtime that cannot
  // get their descriptors fails to be made, rather than its first call.
  Pool(std::size_t room, Pairing pairing, std::chrono::microseconds poll)
      : capacity(room),
        pairing(pairing),
        idle_poll(more_than_one_processor() ? poll : std::chrono::microseconds{0}),
        first_on(first_workers_processor()),
        timers(io) {}
  ~Pool() {
    guard.reset();
    io.stop();
    std::vector<pthread_t> joined;
    {
      std::lock_guard lock{mutex};
      joined.swap(workers);
    }
    for (pthread_t worker : joined) ::pthread_join(worker, nullptr);
  }

  // Paired, the first worker starts on the processor its creator runs on, where a block_on
  // from the same thread will look for it: no thread has to move when block_on begins.
  std::optional<int> first_workers_processor() const {
    if (pairing != Pairing::entry_with_first_worker || !creators_mask) return std::nullopt;
    if (CPU_COUNT(&*creators_mask) < 2) return std::nullopt;
    return shared_processor(*creators_mask, *creators_mask);
  }

  // Starts a worker while there is room; throws what the system says when it refuses one.
  // Each starts with its mask already set: the first, started by the creator, on its paired
  // processor when there is one (or else with the creator's mask, inherited); every other,
  // which a thread that block_on narrowed may start, on the creator's mask.
  void start_worker() {
    std::lock_guard lock{mutex};
    if (workers.size() >= capacity) return;
    std::optional<cpu_set_t> mask;
    if (!workers.empty())
      mask = creators_mask;
    else if (first_on)
      mask = just(*first_on);
    workers.reserve(workers.size() + 1);  // a thread once made is always kept to be joined
    workers.push_back(start_thread(mask ? &*mask : nullptr));
    started.store(workers.size());
  }

  pthread_t start_thread(const cpu_set_t* mask) {
    pthread_attr_t attributes;
    if (const int code = ::pthread_attr_init(&attributes); code != 0)
      throw std::system_error(code, std::system_category());
    int code = mask ? ::pthread_attr_setaffinity_np(&attributes, sizeof *mask, mask) : 0;
    pthread_t thread{};
    if (code == 0)
      code = ::pthread_create(
          &thread, &attributes,
          [](void* pool) -> void* {
            static_cast<Pool*>(pool)->run();
            return nullptr;
          },
          this);
    ::pthread_attr_destroy(&attributes);
    if (code != 0) throw std::system_error(code, std::system_category());
    return thread;
  }

  void run() {
    for (;;) {
      try {
        run_polling();
        return;
      } catch (...) {
        // A task that threw outside its own frame is lost; block_on reports why.
        std::lock_guard lock{mutex};
        if (!escaped) escaped = describe_current_exception();
      }
    }
  }

  // io.run(), except that a worker that runs out of work polls the reactor for more, for up
  // to idle_poll, before it sleeps in it.
  void run_polling() {
    if (idle_poll.count() == 0) {
      io.run();
      return;
    }
    for (;;) {
      if (io.poll() > 0) continue;
      if (io.stopped()) return;
      if (alone() && poll_for_work()) continue;
      if (io.run_one() == 0) return;
    }
  }

  // Only a pool's one worker polls. Of several, one sleeps in the reactor while another
  // polls, and the poller would then never see a socket (its polls find only the queue),
  // while it wakes the sleeper each time it takes the reactor in its turn.
  bool alone() const { return started.load() == 1; }

  // Whether the workers may run on more than one processor: the creator's mask says (a
  // machine of one processor gives a mask of one), or the machine's count when the mask
  // cannot be read. On one processor a poller shares it with the entry thread and with
  // whatever else runs there, and every time it yields to a busy program it waits out that
  // program's time slice.
  bool more_than_one_processor() const {
    return creators_mask ? CPU_COUNT(&*creators_mask) > 1 : ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
  }

  // True when a handler ran within idle_poll. Between two polls the worker first gives its
  // processor to any thread that is ready to run there (the entry thread of a pair, a peer
  // on the same processor), then waits a moment.
  bool poll_for_work() {
    using clock = std::chrono::steady_clock;
    constexpr std::chrono::microseconds between_polls{2};
    // Time gone is compared in idle_poll's own unit: a deadline of now + idle_poll, or
    // idle_poll in the clock's nanoseconds, would overflow for a huge idle_poll.
    const auto start = clock::now();
    while (std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start) <
           idle_poll) {
      ::sched_yield();
      for (const auto next = clock::now() + between_polls; clock::now() < next;) spin_wait_hint();
      if (io.poll() > 0) return true;
      if (io.stopped() || !alone()) return false;
    }
    return false;
  }

  std::optional<std::string> escaped_failure() {
    std::lock_guard lock{mutex};
    return escaped;
  }

  pthread_t first_worker() {
    std::lock_guard lock{mutex};
    return workers.front();
  }

  const std::size_t capacity;
  const Pairing pairing;
  // The mask every worker runs within.
  const std::optional<cpu_set_t> creators_mask = mask_of(::pthread_self());
  const std::chrono::microseconds idle_poll;
  // The one processor the first worker is confined to, if it is; changed only by the
  // block_on that holds the pair.
  std::optional<int> first_on;
  asio::io_context io;
  asio::steady_timer timers;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> busy{0};
  std::atomic<std::size_t> assigned{0};
  std::atomic<bool> paired{false};  // a block_on holds the first worker's processor

  std::mutex mutex;  // guards workers and escaped
  std::vector<pthread_t> workers;
  std::optional<std::string> escaped;
};

namespace {

// For the life of a block_on, with Pairing::entry_with_first_worker: the calling thread and
// the first worker on one processor that both their masks allow. The caller's mask is given
// back at the end unless someone else set one meanwhile; the worker stays there (within its
// creator's mask) until the next block_on or the runtime's end, which then wakes it on that
// processor.
class PairedProcessor {
 public:
  explicit PairedProcessor(Runtime::Pool& pool) : pool_(pool) {
    if (pool.pairing != Runtime::Pairing::entry_with_first_worker || !pool.creators_mask) return;
    if (pool.paired.exchange(true)) return;  // another block_on holds the pair
    holds_ = true;
    callers_mask_ = mask_of(::pthread_self());
    const auto cpu =
        callers_mask_ ? shared_processor(*callers_mask_, *pool.creators_mask) : std::nullopt;
    confine_first_worker(cpu);
    if (!cpu) return;
    narrowed_to_ = just(*cpu);
    narrowed_caller_ = !CPU_EQUAL(&narrowed_to_, &*callers_mask_);
    if (narrowed_caller_) run_on(::pthread_self(), narrowed_to_);
  }
  ~PairedProcessor() {
    if (!holds_) return;
    // Only the narrowing is undone: a mask that the task, another thread or `taskset -p` set
    // on this thread meanwhile is its owner's choice and stands.
    if (narrowed_caller_) {
      const auto now = mask_of(::pthread_self());
      if (now && CPU_EQUAL(&*now, &narrowed_to_)) run_on(::pthread_self(), *callers_mask_);
    }
    pool_.paired.store(false);
  }
  PairedProcessor(const PairedProcessor&) = delete;
  PairedProcessor& operator=(const PairedProcessor&) = delete;

 private:
  // The first worker on one processor, or on the creator's whole mask (which may be that
  // one processor already).
  void confine_first_worker(std::optional<int> cpu) {
    if (CPU_COUNT(&*pool_.creators_mask) < 2) cpu.reset();
    if (pool_.first_on == cpu) return;
    run_on(pool_.first_worker(), cpu ? just(*cpu) : *pool_.creators_mask);
    pool_.first_on = cpu;
  }

  Runtime::Pool& pool_;
  bool holds_ = false, narrowed_caller_ = false;
  std::optional<cpu_set_t> callers_mask_;
  cpu_set_t narrowed_to_{};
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

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(
    std::size_t capacity, Pairing pairing, std::chrono::microseconds idle_poll) {
  try {
    auto pool = std::make_unique<Pool>(std::max<std::size_t>(capacity, 1), pairing,
                                       std::max(idle_poll, std::chrono::microseconds{0}));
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
