// A failure thrown inside a call's exchange, on a worker, is that call's Transport error
// with every layer around it: not an empty reply taken as the supervisor's answer, not an
// exception lost on the worker. This executable's operator new fails large allocations on
// demand, so it stands apart from the other SDK tests.
#include "fixture.hpp"

#include <zuno_rpc/runtime.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// Allocations of at least this many bytes fail, while armed, on every thread but the one
// that armed them.
constexpr std::size_t large = std::size_t{2} << 20;
std::atomic<bool> armed{false};
std::thread::id arming_thread;

}  // namespace

void* operator new(std::size_t size) {
  if (armed.load() && size >= large && std::this_thread::get_id() != arming_thread)
    throw std::bad_alloc();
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
  EXPECT_EQ(text(outcome),
            "service_status failed for svc: Transport error: Request failed: Cannot allocate "
            "memory (os error 12)");
  EXPECT_TRUE(s.lines.lines.empty());
  EXPECT_TRUE(s.fake.requests().empty()) << "nothing was sent";
}

}  // namespace
}  // namespace zuno_proc_sdk
