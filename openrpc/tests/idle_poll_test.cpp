#include "zuno_rpc/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zuno_rpc {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The processor time this process has used so far, its threads together.
milliseconds processor_time() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto ms = [](const timeval& t) { return milliseconds{t.tv_sec * 1000 + t.tv_usec / 1000}; };
  return ms(used.ru_utime) + ms(used.ru_stime);
}

cpu_set_t mask_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::pthread_getaffinity_np(::pthread_self(), sizeof set, &set);
  return set;
}

// A runtime created here never polls: its workers would have one processor.
bool one_processor() {
  const cpu_set_t mask = mask_of_this_thread();
  return CPU_COUNT(&mask) < 2;
}

// The thread of the worker that a task is handed to.
asio::awaitable<Runtime::Outcome> note_workers_thread(Runtime* runtime, pid_t* tid) {
  const auto worker = runtime->assign();
  *tid = co_await asio::co_spawn(
      worker.executor(), []() -> asio::awaitable<pid_t> { co_return ::gettid(); },
      asio::use_awaitable);
  co_return Runtime::Outcome{};
}

// The time a thread of this process has spent on a processor, in nanoseconds, as the
// scheduler counts it; -1 when it cannot be read.
long long time_on_processor(pid_t tid) {
  std::ifstream stat{"/proc/self/task/" + std::to_string(tid) + "/schedstat"};
  long long ns = -1;
  stat >> ns;
  return ns;
}

// Whether the thread of this process is runnable (running or waiting for a processor), as
// the state letter in its stat says; a thread that yields stays runnable however long a busy
// processor keeps it waiting.
bool runnable(pid_t tid) {
  std::ifstream stat{"/proc/self/task/" + std::to_string(tid) + "/stat"};
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  return name_end == std::string::npos || line.size() < name_end + 3 || line[name_end + 2] == 'R';
}

// How long the thread takes to fall asleep (to spend 30 ms without running at all, and not
// be runnable before or after), watched for `watch` at most. A thread that polls keeps
// running or runnable, however often it yields or waits a moment for a lock, and however
// long a loaded processor makes it wait for its turn.
std::optional<milliseconds> time_until_asleep(pid_t tid, milliseconds watch) {
  const auto start = steady_clock::now();
  for (;;) {
    const bool runnable_before = runnable(tid);
    const long long before = time_on_processor(tid);
    std::this_thread::sleep_for(milliseconds{30});
    const auto gone = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    if (before >= 0 && time_on_processor(tid) == before && !runnable_before && !runnable(tid))
      return gone;
    if (gone >= watch) return std::nullopt;
  }
}

struct IdleCase {
  const char* name;
  std::chrono::microseconds idle_poll;
  milliseconds awake_at_least;            // after block_on has returned
  std::optional<milliseconds> asleep_by;  // none: still awake when awake_at_least is over
};

void PrintTo(const IdleCase& c, std::ostream* os) {
  *os << c.name;
}

class IdleWorker : public ::testing::TestWithParam<IdleCase> {};

// A worker that has run out of work polls for idle_poll and then sleeps. Whether it sleeps
// is read from whether it runs at all, not from how much processor time it takes: on a
// loaded processor a polling worker gives nearly all of it away.
TEST_P(IdleWorker, PollsForItsTimeAndThenSleeps) {
  const IdleCase& c = GetParam();
  if (c.idle_poll.count() > 0 && one_processor()) GTEST_SKIP() << "one processor: never polls";
  auto runtime = Runtime::create(1, Runtime::Pairing::none, c.idle_poll);
  ASSERT_TRUE(runtime) << runtime.error();
  pid_t worker = 0;
  ASSERT_TRUE((*runtime)->block_on(note_workers_thread(runtime->get(), &worker)));
  const std::optional<milliseconds> asleep =
      time_until_asleep(worker, c.asleep_by.value_or(c.awake_at_least));
  if (c.asleep_by) {
    ASSERT_TRUE(asleep) << "still awake after " << c.asleep_by->count() << " ms";
    EXPECT_GE(*asleep, c.awake_at_least);
  } else {
    EXPECT_FALSE(asleep) << "asleep after " << asleep->count() << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, IdleWorker,
    ::testing::Values(IdleCase{"OffItSleepsAtOnce", std::chrono::microseconds{0}, milliseconds{0},
                               milliseconds{250}},
                      IdleCase{"OnItPollsAWhileAndStops", milliseconds{500}, milliseconds{250},
                               milliseconds{5000}},
                      IdleCase{"AtItsLongestItPollsOn", std::chrono::microseconds::max(),
                               milliseconds{500}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A worker that polls ends with its runtime, however long it would have gone on.
TEST(Runtime, EndsAtOnceWhileItsWorkerPolls) {
  auto runtime = Runtime::create(1, Runtime::Pairing::none, std::chrono::seconds{20});
  ASSERT_TRUE(runtime) << runtime.error();
  pid_t worker = 0;
  ASSERT_TRUE((*runtime)->block_on(note_workers_thread(runtime->get(), &worker)));
  const auto start = steady_clock::now();
  runtime->reset();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds{2});
}

// Holds its worker until released (or two seconds pass), and says which thread that was.
asio::awaitable<pid_t> hold_worker(std::atomic<bool>* holding, std::atomic<bool>* released) {
  holding->store(true);
  const auto until = steady_clock::now() + std::chrono::seconds{2};
  while (!released->load() && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds{1});
  co_return ::gettid();
}

// Makes the pool start its second worker, with the threads of both.
asio::awaitable<Runtime::Outcome> start_second_worker(Runtime* runtime, pid_t* first,
                                                      pid_t* second) {
  std::atomic<bool> holding{false}, released{false};
  const auto one = runtime->assign();
  auto held = asio::co_spawn(one.executor(), hold_worker(&holding, &released), asio::use_future);
  for (int i = 0; i < 2000 && !holding.load(); ++i) std::this_thread::sleep_for(milliseconds{1});
  if (!holding.load()) {
    released.store(true);
    held.wait_for(std::chrono::seconds{2});
    co_return std::unexpected(std::string{"the first worker never took its task"});
  }
  co_await note_workers_thread(runtime, second);  // the first is busy: a second starts
  released.store(true);
  *first = held.get();
  co_return Runtime::Outcome{};
}

// Once a pool has two workers, none polls: a poller would never see a socket while the
// other sleeps in the reactor, and would keep waking it.
TEST(Runtime, APoolOfTwoWorkersSleepsWhenItRunsOutOfWork) {
  if (one_processor()) GTEST_SKIP() << "one processor: never polls";
  auto runtime = Runtime::create(2, Runtime::Pairing::none, std::chrono::seconds{20});
  ASSERT_TRUE(runtime) << runtime.error();
  pid_t first = 0, second = 0;
  const Runtime::Outcome started =
      (*runtime)->block_on(start_second_worker(runtime->get(), &first, &second));
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ((*runtime)->started_workers(), 2u);
  ASSERT_NE(first, second);
  EXPECT_TRUE(time_until_asleep(first, milliseconds{500})) << "the first worker";
  EXPECT_TRUE(time_until_asleep(second, milliseconds{500})) << "the second worker";
}

// While the first worker polls, a second task is handed over as the first is still counted
// busy, so that the pool starts its second worker. Says whether the first was polling then.
asio::awaitable<Runtime::Outcome> second_worker_beside_a_polling_one(Runtime* runtime, pid_t* first,
                                                                     bool* first_polled) {
  const auto one = runtime->assign();
  *first = co_await asio::co_spawn(
      one.executor(), []() -> asio::awaitable<pid_t> { co_return ::gettid(); },
      asio::use_awaitable);
  *first_polled = !time_until_asleep(*first, milliseconds{300});
  const auto two = runtime->assign();
  co_return Runtime::Outcome{};
}

// A worker that is polling when a second one starts stops polling and sleeps: the second
// would take the reactor in its turn and the poller's polls would find only the queue.
TEST(Runtime, APollingWorkerSleepsOnceASecondWorkerStarts) {
  if (one_processor()) GTEST_SKIP() << "one processor: never polls";
  auto runtime = Runtime::create(2, Runtime::Pairing::none, std::chrono::seconds{20});
  ASSERT_TRUE(runtime) << runtime.error();
  pid_t first = 0;
  bool first_polled = false;
  const Runtime::Outcome started = (*runtime)->block_on(
      second_worker_beside_a_polling_one(runtime->get(), &first, &first_polled));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(first_polled) << "the first worker slept before the second started";
  ASSERT_EQ((*runtime)->started_workers(), 2u);
  EXPECT_TRUE(time_until_asleep(first, milliseconds{1000}))
      << "the first worker still polls a second after the second worker started";
}

int a_processor_of_this_thread() {
  const cpu_set_t set = mask_of_this_thread();
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return -1;
}

// The thread `tid` (0: the calling one) on the first `count` processors of its mask.
void confine(pid_t tid, int count) {
  cpu_set_t set, narrowed;
  CPU_ZERO(&narrowed);
  ::sched_getaffinity(tid, sizeof set, &set);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&narrowed) < count; ++cpu)
    if (CPU_ISSET(cpu, &set)) CPU_SET(cpu, &narrowed);
  ::sched_setaffinity(tid, sizeof narrowed, &narrowed);
}

// The calling thread with the mask it had when this was made, given back at the end.
struct KeptMask {
  cpu_set_t kept = mask_of_this_thread();
  ~KeptMask() { ::pthread_setaffinity_np(::pthread_self(), sizeof kept, &kept); }
};

struct ConfinedCase {
  const char* name;
  int processors;  // of the creating thread's mask
  bool polls;
};

void PrintTo(const ConfinedCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfinedCreator : public ::testing::TestWithParam<ConfinedCase> {};

// A runtime polls only where its workers have more than one processor: created by a thread
// confined to one processor of several (as in a container given one), it never polls; on
// two, it does.
TEST_P(ConfinedCreator, PollsOnlyWithMoreThanOneProcessor) {
  const ConfinedCase& c = GetParam();
  const cpu_set_t mask = mask_of_this_thread();
  if (CPU_COUNT(&mask) < c.processors)
    GTEST_SKIP() << "fewer than " << c.processors << " processors";
  pid_t worker = 0;
  std::unique_ptr<Runtime> runtime;
  {
    const KeptMask kept;
    confine(0, c.processors);
    auto made = Runtime::create(1, Runtime::Pairing::none, std::chrono::seconds{20});
    ASSERT_TRUE(made) << made.error();
    runtime = std::move(*made);
    ASSERT_TRUE(runtime->block_on(note_workers_thread(runtime.get(), &worker)));
  }
  const std::optional<milliseconds> asleep = time_until_asleep(worker, milliseconds{500});
  if (c.polls)
    EXPECT_FALSE(asleep) << "asleep after " << asleep->count() << " ms";
  else
    EXPECT_TRUE(asleep) << "still polling after 500 ms";
}

INSTANTIATE_TEST_SUITE_P(Runtime, ConfinedCreator,
                         ::testing::Values(ConfinedCase{"OnOneProcessorItNeverPolls", 1, false},
                                           ConfinedCase{"OnTwoItPolls", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The processor time a thread on `cpu` gets in 200 ms of wanting it all the while.
milliseconds busy_thread_time_on(int cpu) {
  milliseconds got{};
  std::thread busy{[&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    const auto until = steady_clock::now() + milliseconds{200};
    while (steady_clock::now() < until) {
    }
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    got = milliseconds{t.tv_sec * 1000 + t.tv_nsec / 1000000};
  }};
  busy.join();
  return got;
}

// A polling worker gives its processor to any thread that is ready to run there: beside a
// busy thread it takes next to nothing, where sharing the processor evenly would take half.
// The runtime is made with this thread's whole mask (on one processor it would not poll),
// and its worker is then moved to one processor.
TEST(Runtime, APollingWorkerGivesWayToAThreadOnItsProcessor) {
  if (one_processor()) GTEST_SKIP() << "one processor: never polls";
  const int cpu = a_processor_of_this_thread();
  auto runtime = Runtime::create(1, Runtime::Pairing::none, std::chrono::seconds{5});
  ASSERT_TRUE(runtime) << runtime.error();
  pid_t workers_thread = 0;
  ASSERT_TRUE((*runtime)->block_on(note_workers_thread(runtime->get(), &workers_thread)));
  confine(workers_thread, 1);
  ASSERT_FALSE(time_until_asleep(workers_thread, milliseconds{100})) << "the worker does not poll";
  const milliseconds before = processor_time();
  const milliseconds busy = busy_thread_time_on(cpu);  // while the worker polls
  const milliseconds worker = processor_time() - before - busy;
  EXPECT_FALSE(time_until_asleep(workers_thread, milliseconds{100}))
      << "the worker stopped polling while the busy thread ran";
  EXPECT_LE(worker, milliseconds{40}) << "the busy thread got " << busy.count() << " ms";
}

}  // namespace
}  // namespace zuno_rpc
