// A failure thrown inside a call's exchange, on a worker, is that call's Transport error
// with every layer around it: not an empty reply taken as the supervisor's answer, not an
// exception lost on the worker. This executable's operator new fails large allocations, or
// the next one of a given thread, on demand, so it stands apart from the other SDK tests.
#include "fixture.hpp"

#include <zuno_rpc/runtime.hpp>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

namespace {

// Allocations of at least this many bytes fail, while armed, on every thread but the one
// that armed them.
constexpr std::size_t large = std::size_t{2} << 20;
std::atomic<bool> armed{false};
std::thread::id arming_thread;
// The thread whose next allocation fails, once; none when it is the default id.
std::atomic<std::thread::id> failing_once{};

bool fails_once_here() {
  std::thread::id self = std::this_thread::get_id();
  return failing_once.load() == self && failing_once.compare_exchange_strong(self, {});
}

}  // namespace

void* operator new(std::size_t size) {
  if (armed.load() && size >= large && std::this_thread::get_id() != arming_thread)
    throw std::bad_alloc();
  if (fails_once_here()) throw std::bad_alloc();
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
// This operator new takes its memory from malloc, so free gives it back.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace zuno_proc_sdk {
namespace {

constexpr std::string_view no_memory =
    "service_status failed for svc: Transport error: Request failed: Cannot allocate memory (os "
    "error 12)";

// The request's target is the one large thing the exchange allocates on the worker: its
// HTTP head. The entry thread copies it freely before the exchange is handed over.
TEST(ExchangeFailure, AnAllocationThatFailsInTheExchangeIsTheCallsTransportError) {
  Supervisor s{{{"service.status", {Behaviour::result(R"({"state":"running"})")}}}};
  s.client.rpc_path = "/" + std::string(large, 'a');
  auto runtime = zuno_rpc::Runtime::create(1);
  ASSERT_TRUE(runtime) << runtime.error();
  arming_thread = std::this_thread::get_id();
  armed = true;
  const Outcome outcome = (*runtime)->block_on(stop_service(s.client, "svc", 15, s.lines));
  armed = false;
  EXPECT_EQ(text(outcome), no_memory);
  EXPECT_TRUE(s.lines.lines.empty());
  EXPECT_TRUE(s.fake.requests().empty()) << "nothing was sent";
}

std::thread::id worker_of(zuno_rpc::Runtime& runtime) {
  std::promise<std::thread::id> id;
  boost::asio::post(runtime.assign().executor(), [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// The first allocation of a call on a fresh worker is made before the exchange proper (for
// the connection's socket, say): it too is the call's error, and never a lost task.
TEST(ExchangeFailure, AnAllocationThatFailsOnTheWorkerBeforeTheExchangeIsTheCallsTransportError) {
  Supervisor s{{{"service.status", {Behaviour::result(R"({"state":"running"})")}}}};
  auto runtime = zuno_rpc::Runtime::create(1);
  ASSERT_TRUE(runtime) << runtime.error();
  failing_once = worker_of(**runtime);
  const Outcome outcome = (*runtime)->block_on(stop_service(s.client, "svc", 15, s.lines));
  EXPECT_EQ(failing_once.load(), std::thread::id{}) << "no allocation failed";
  EXPECT_EQ(text(outcome), no_memory);
  EXPECT_TRUE(s.lines.lines.empty());
}

}  // namespace
}  // namespace zuno_proc_sdk
