#include "zuno_rpc/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>

namespace zuno_rpc {
namespace {

namespace asio = boost::asio;

// Holds its worker's thread until `together` tasks hold theirs at once (or two seconds
// pass): it says whether they ran side by side.
asio::awaitable<bool> hold_thread(std::latch* together) {
  together->count_down();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{2};
  while (!together->try_wait() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  co_return together->try_wait();
}

struct Seen {
  std::vector<std::size_t> started;  // workers started after each hand-over
  bool side_by_side = false;
};

asio::awaitable<Runtime::Outcome> hand_over_three_at_once(Runtime* runtime, Seen* seen) {
  std::latch together{3};
  std::vector<Runtime::Assignment> held;
  std::vector<std::future<bool>> ran;
  for (int i = 0; i < 3; ++i) {
    held.push_back(runtime->assign());
    seen->started.push_back(runtime->started_workers());
    ran.push_back(asio::co_spawn(held.back().executor(), hold_thread(&together), asio::use_future));
  }
  seen->side_by_side = true;
  for (auto& r : ran) seen->side_by_side &= r.get();
  // Every worker busy and no room left: the task waits for one of them.
  held.push_back(runtime->assign());
  seen->started.push_back(runtime->started_workers());
  held.clear();
  held.push_back(runtime->assign());
  seen->started.push_back(runtime->started_workers());
  co_return Runtime::Outcome{};
}

TEST(Runtime, StartsAWorkerWhenEveryStartedOneIsBusyUpToItsCapacity) {
  auto runtime = Runtime::create(3);
  ASSERT_TRUE(runtime) << runtime.error();
  Runtime& r = **runtime;
  EXPECT_EQ(r.capacity(), 3u);
  EXPECT_EQ(r.started_workers(), 1u) << "one worker from the start";
  Seen seen;
  EXPECT_TRUE(r.block_on(hand_over_three_at_once(&r, &seen)));
  EXPECT_EQ(seen.started, (std::vector<std::size_t>{1, 2, 3, 3, 3}));
  EXPECT_TRUE(seen.side_by_side) << "three tasks that hold their threads ran at once";
}

asio::awaitable<Runtime::Outcome> report_current(Runtime** seen) {
  *seen = Runtime::current();
  co_return std::unexpected(std::string{"reported"});
}

TEST(Runtime, IsCurrentOnlyInsideBlockOnAndPassesTheOutcomeOn) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(Runtime::current(), nullptr);
  Runtime* inside = nullptr;
  EXPECT_EQ((*runtime)->block_on(report_current(&inside)),
            std::unexpected(std::string{"reported"}));
  EXPECT_EQ(inside, runtime->get());
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ((*runtime)->capacity(), Runtime::worker_count());
}

asio::awaitable<int> answer_of(int n) {
  co_return n;
}
asio::awaitable<std::expected<std::string, std::string>> named(std::string name) {
  co_return "status of " + name;
}
asio::awaitable<int> lost() {
  throw std::runtime_error("lost on the way");
  co_return 0;
}

// What the task returns comes back; a task that already fails in words keeps its type, and
// a task that is lost says why in the same words.
TEST(Runtime, BlockOnHandsBackWhatTheTaskReturns) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  const std::expected<int, std::string> number = (*runtime)->block_on(answer_of(42));
  EXPECT_EQ(number, 42);
  const std::expected<std::string, std::string> status = (*runtime)->block_on(named("svc"));
  EXPECT_EQ(status, "status of svc");
  EXPECT_EQ((*runtime)->block_on(lost()), std::unexpected(std::string{"lost on the way"}));
}

std::vector<int> processors_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::pthread_getaffinity_np(::pthread_self(), sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Says where it runs.
asio::awaitable<std::vector<int>> report() {
  co_return processors_of_this_thread();
}

// Says where it runs, then holds its worker until released (or two seconds pass).
asio::awaitable<std::vector<int>> report_and_hold(std::atomic<bool>* reported,
                                                  std::atomic<bool>* released) {
  auto cpus = processors_of_this_thread();
  reported->store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{2};
  while (!released->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  co_return cpus;
}

cpu_set_t set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// This thread on the given processors until the end of the scope.
struct OnProcessors {
  explicit OnProcessors(const std::vector<int>& cpus) {
    const cpu_set_t set = set_of(cpus);
    EXPECT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof set, &set), 0);
  }
  ~OnProcessors() {
    const cpu_set_t set = set_of(before);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  }
  const std::vector<int> before = processors_of_this_thread();
};

// What the first worker runs on now; only one worker is started in these tests.
std::vector<int> first_workers_processors(Runtime& runtime) {
  const auto assignment = runtime.assign();
  return asio::co_spawn(assignment.executor(), report(), asio::use_future).get();
}

struct Inside {
  std::vector<int> caller, worker;
};

asio::awaitable<Runtime::Outcome> look_inside(Runtime* runtime, Inside* seen, bool fail) {
  seen->caller = processors_of_this_thread();
  const auto assignment = runtime->assign();
  seen->worker = co_await asio::co_spawn(assignment.executor(), report(), asio::use_awaitable);
  if (fail) throw std::runtime_error("lost on the way");
  co_return Runtime::Outcome{};
}

// Processors are named by their place in this process's own mask.
struct MaskCase {
  const char* name;
  Runtime::Pairing pairing;
  std::vector<int> creator, caller;
  std::vector<int> caller_inside, worker_inside, worker_after;
  bool fail = false;  // the task is lost with an exception
};

void PrintTo(const MaskCase& c, std::ostream* os) {
  *os << c.name;
}

class MasksAcrossBlockOn : public ::testing::TestWithParam<MaskCase> {};

// A thread runs only where its own mask allows: the caller of block_on within the mask it
// has when it calls, and given that mask back afterwards; the worker within its creator's.
TEST_P(MasksAcrossBlockOn, StayWithinTheirOwnersMasks) {
  const MaskCase& c = GetParam();
  const std::vector<int> own = processors_of_this_thread();
  if (own.size() < 5) GTEST_SKIP() << "fewer than five processors to choose masks from";
  const auto cpus = [&own](const std::vector<int>& places) {
    std::vector<int> chosen;
    for (int place : places) chosen.push_back(own[static_cast<std::size_t>(place)]);
    return chosen;
  };
  std::unique_ptr<Runtime> runtime;
  {
    const OnProcessors creator{cpus(c.creator)};
    auto made = Runtime::create(1, c.pairing);
    ASSERT_TRUE(made) << made.error();
    runtime = std::move(*made);
  }
  Inside inside;
  std::vector<int> caller_after;
  std::thread caller{[&] {
    const OnProcessors mask{cpus(c.caller)};
    const Runtime::Outcome outcome = runtime->block_on(look_inside(runtime.get(), &inside, c.fail));
    EXPECT_EQ(outcome.has_value(), !c.fail);
    caller_after = processors_of_this_thread();
  }};
  caller.join();
  EXPECT_EQ(inside.caller, cpus(c.caller_inside)) << "the caller inside block_on";
  EXPECT_EQ(inside.worker, cpus(c.worker_inside)) << "the worker inside block_on";
  EXPECT_EQ(caller_after, cpus(c.caller)) << "the caller's mask is given back";
  EXPECT_EQ(first_workers_processors(*runtime), cpus(c.worker_after))
      << "the worker after block_on, within its creator's mask";
}

constexpr auto paired = Runtime::Pairing::entry_with_first_worker;
INSTANTIATE_TEST_SUITE_P(
    Runtime, MasksAcrossBlockOn,
    ::testing::Values(
        MaskCase{"UnpairedLeavesBothAlone",
                 Runtime::Pairing::none,
                 {0, 1, 2},
                 {2, 3},
                 {2, 3},
                 {0, 1, 2},
                 {0, 1, 2}},
        MaskCase{"PairedOnTheProcessorBothAllow", paired, {0, 1, 2}, {2, 3, 4}, {2}, {2}, {2}},
        MaskCase{"PairedOnTheCallersOnlyProcessor", paired, {0, 1, 2}, {1}, {1}, {1}, {1}},
        MaskCase{"NothingSharedNothingNarrowed",
                 paired,
                 {0, 1, 2},
                 {3, 4},
                 {3, 4},
                 {0, 1, 2},
                 {0, 1, 2}},
        MaskCase{"GivenBackWhenTheTaskIsLost", paired, {0, 1, 2}, {2, 3, 4}, {2}, {2}, {2}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each block_on pairs from the mask its caller has at that moment: one runtime, three
// callers in turn.
TEST(Runtime, EachBlockOnPairsFromItsCallersMaskOfTheMoment) {
  const std::vector<int> own = processors_of_this_thread();
  if (own.size() < 5) GTEST_SKIP() << "fewer than five processors to choose masks from";
  std::unique_ptr<Runtime> runtime;
  {
    const OnProcessors creator{{own[0], own[1], own[2]}};
    auto made = Runtime::create(1, Runtime::Pairing::entry_with_first_worker);
    ASSERT_TRUE(made) << made.error();
    runtime = std::move(*made);
  }
  const std::vector<std::vector<int>> callers = {{own[2], own[3]}, {own[1]}, {own[3], own[4]}};
  const std::vector<std::vector<int>> workers = {{own[2]}, {own[1]}, {own[0], own[1], own[2]}};
  for (std::size_t i = 0; i < callers.size(); ++i) {
    Inside inside;
    std::thread caller{[&] {
      const OnProcessors mask{callers[i]};
      EXPECT_TRUE(runtime->block_on(look_inside(runtime.get(), &inside, false)));
    }};
    caller.join();
    EXPECT_EQ(inside.worker, workers[i]) << "block_on " << i;
    EXPECT_EQ(inside.caller, i == 2 ? callers[i] : workers[i]) << "block_on " << i;
  }
}

struct Placement {
  std::vector<int> entry, first_worker, second_worker;
};

asio::awaitable<Runtime::Outcome> place_two_workers(Runtime* runtime, Placement* seen) {
  seen->entry = processors_of_this_thread();
  std::atomic<bool> reported{false}, released{false};
  auto first = runtime->assign();
  auto held =
      asio::co_spawn(first.executor(), report_and_hold(&reported, &released), asio::use_future);
  for (int i = 0; i < 2000 && !reported.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  // The first worker is busy: this one starts a second, and runs there.
  auto second = runtime->assign();
  seen->second_worker = asio::co_spawn(second.executor(), report(), asio::use_future).get();
  released.store(true);
  seen->first_worker = held.get();
  co_return Runtime::Outcome{};
}

// Paired, the entry thread and the first worker share one processor of their masks while
// block_on runs; a worker that the narrowed entry thread starts has the creator's whole mask.
TEST(Runtime, ALaterWorkerHasTheCreatorsMask) {
  const std::vector<int> own = processors_of_this_thread();
  if (own.size() < 2) GTEST_SKIP() << "one processor: nothing to choose";
  auto runtime = Runtime::create(2, Runtime::Pairing::entry_with_first_worker);
  ASSERT_TRUE(runtime);
  Placement seen;
  ASSERT_TRUE((*runtime)->block_on(place_two_workers(runtime->get(), &seen)));
  ASSERT_EQ(seen.entry.size(), 1u);
  EXPECT_EQ(seen.first_worker, seen.entry);
  EXPECT_EQ(seen.second_worker, own);
  EXPECT_EQ(processors_of_this_thread(), own) << "the entry thread's mask is given back";
}

// Who sets the calling thread's mask while its block_on runs.
enum class Setter { the_task, another_thread };

// Sets the calling thread's mask to `mask` from where `setter` says, then reports where the
// calling thread is allowed to run now.
asio::awaitable<Runtime::Outcome> set_callers_mask(Setter setter, std::vector<int> mask,
                                                   std::vector<int>* narrowed) {
  *narrowed = processors_of_this_thread();
  const cpu_set_t set = set_of(mask);
  if (setter == Setter::the_task) {
    EXPECT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof set, &set), 0);
  } else {
    // By thread id from elsewhere, as `taskset -p` does.
    const pid_t caller = ::gettid();
    std::thread{[caller, set] {
      EXPECT_EQ(::sched_setaffinity(caller, sizeof set, &set), 0);
    }}.join();
  }
  co_return Runtime::Outcome{};
}

// block_on undoes only its own narrowing: a mask that the task or another thread set on the
// caller during block_on stands afterwards, not the one the caller had at entry.
TEST(Runtime, AMaskSetOnTheCallerDuringBlockOnStands) {
  const std::vector<int> own = processors_of_this_thread();
  if (own.size() < 5) GTEST_SKIP() << "fewer than five processors to choose masks from";
  auto runtime = Runtime::create(1, Runtime::Pairing::entry_with_first_worker);
  ASSERT_TRUE(runtime) << runtime.error();
  const std::vector<int> set_meanwhile = {own[3], own[4]};
  for (const Setter setter : {Setter::the_task, Setter::another_thread}) {
    SCOPED_TRACE(setter == Setter::the_task ? "set by the task" : "set by another thread");
    std::vector<int> narrowed, after;
    std::thread caller{[&] {
      const OnProcessors mask{{own[0], own[1], own[2]}};
      EXPECT_TRUE(
          (*runtime)->block_on(set_callers_mask(setter, set_meanwhile, &narrowed)).has_value());
      after = processors_of_this_thread();
    }};
    caller.join();
    EXPECT_EQ(narrowed.size(), 1u) << "the caller was paired on one processor";
    EXPECT_EQ(after, set_meanwhile);
  }
}

// Of several processors that the caller and the first worker share, the pair takes the one
// the caller is on, so that the caller need not move: here the highest of the two shared,
// which the caller was moved onto before its mask was widened. The caller may be moved by
// the system in the moment between widening and pairing; it is tried ten times.
TEST(Runtime, PairsOnTheSharedProcessorTheCallerIsOn) {
  const std::vector<int> own = processors_of_this_thread();
  if (own.size() < 5) GTEST_SKIP() << "fewer than five processors to choose masks from";
  auto runtime = Runtime::create(1, Runtime::Pairing::entry_with_first_worker);
  ASSERT_TRUE(runtime) << runtime.error();
  std::vector<std::vector<int>> pairs;
  for (int attempt = 0; attempt < 10; ++attempt) {
    Inside inside;
    std::thread caller{[&] {
      const OnProcessors on{{own[3]}};
      const OnProcessors widened{{own[0], own[3]}};
      EXPECT_TRUE((*runtime)->block_on(look_inside(runtime->get(), &inside, false)));
    }};
    caller.join();
    EXPECT_EQ(inside.caller, inside.worker) << "attempt " << attempt;
    pairs.push_back(inside.caller);
    if (inside.caller == std::vector<int>{own[3]}) return;
  }
  ADD_FAILURE() << "in ten attempts the pair never took processor " << own[3]
                << ", the one the caller was on; it took " << testing::PrintToString(pairs);
}

}  // namespace
}  // namespace zuno_rpc
