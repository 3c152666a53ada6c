#include "zuno_rpc/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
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

asio::awaitable<std::vector<int>> report() {
  co_return processors_of_this_thread();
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

// While block_on runs, the entry thread and the first worker share one processor of the
// process's mask, so that a call handed over and back wakes a thread on its own processor; a
// worker started later, and the entry thread afterwards, have the whole mask again.
TEST(Runtime, TheEntryThreadAndTheFirstWorkerShareAProcessor) {
  const std::vector<int> own = processors_of_this_thread();
  if (own.size() < 2) GTEST_SKIP() << "one processor: nothing to choose";
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  Placement seen;
  ASSERT_TRUE((*runtime)->block_on(place_two_workers(runtime->get(), &seen)));
  ASSERT_EQ(seen.entry.size(), 1u);
  EXPECT_NE(std::find(own.begin(), own.end(), seen.entry[0]), own.end()) << "one of its own";
  EXPECT_EQ(seen.first_worker, seen.entry);
  EXPECT_EQ(seen.second_worker, own);
  EXPECT_EQ(processors_of_this_thread(), own) << "the entry thread's mask is given back";
}

}  // namespace
}  // namespace zuno_rpc
