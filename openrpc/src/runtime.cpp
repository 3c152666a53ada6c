#include "zuno_rpc/runtime.hpp"

#include "os_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace zuno_rpc {
namespace {

// Each worker runs on a stack of ours below a guard page. With stacks that glibc did not
// allocate, a thread's exit does not give its stack back with madvise, which on a machine
// with many processors costs a round of TLB shootdowns per thread: the largest part of a
// short run's time.
constexpr std::size_t stack_size = 1024 * 1024;
const std::size_t guard_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

void* run_worker(void* context) {
  auto& io = *static_cast<asio::io_context*>(context);
  for (;;) {
    try {
      io.run();
      return nullptr;
    } catch (...) {
      // A handler's exception belongs to the task that threw it; the worker goes on.
    }
  }
}

}  // namespace

struct Runtime::State {
  explicit State(std::size_t threads) : workers(static_cast<int>(threads)) {}
  ~State() {
    guard.reset();
    workers.stop();
    for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
    if (stacks != MAP_FAILED) ::munmap(stacks, stacks_length);
  }

  asio::io_context workers;
  asio::executor_work_guard<asio::io_context::executor_type> guard{workers.get_executor()};
  std::vector<pthread_t> threads;
  void* stacks = MAP_FAILED;
  std::size_t stacks_length = 0;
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
  const std::size_t n = worker_count();
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>(n);
  } catch (...) {
    return std::unexpected(describe_current_exception());
  }
  const std::size_t slot = guard_size + stack_size;
  state->stacks_length = slot * n;
  state->stacks = ::mmap(nullptr, state->stacks_length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (state->stacks == MAP_FAILED) return std::unexpected(os_error(errno));
  for (std::size_t i = 0; i < n; ++i) {
    char* base = static_cast<char*>(state->stacks) + i * slot;
    if (::mprotect(base, guard_size, PROT_NONE) != 0) return std::unexpected(os_error(errno));
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstack(&attributes, base + guard_size, stack_size);
    pthread_t thread;
    const int failed = ::pthread_create(&thread, &attributes, run_worker, &state->workers);
    ::pthread_attr_destroy(&attributes);
    if (failed) return std::unexpected(os_error(failed));  // the workers made so far are joined
    state->threads.push_back(thread);
  }
  live_runtime.store(state.get());
  return std::unique_ptr<Runtime>(new Runtime(std::move(state)));
}

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}

Runtime::~Runtime() {
  live_runtime.store(nullptr);
  state_.reset();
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
