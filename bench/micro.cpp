// Library costs side by side with their floors, in one binary.
#include "zuno_proc_fake/fake_supervisor.hpp"
#include "zuno_proc_sdk/openrpc_client.hpp"

#include <zuno_rpc/envelope.hpp>
#include <zuno_rpc/runtime.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

// Every heap byte of this program is counted, so that the decoding's peak can be read.
namespace {
std::atomic<std::size_t> heap_live{0}, heap_peak{0};
void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t live = heap_live += malloc_usable_size(p);
  for (std::size_t peak = heap_peak; live > peak && !heap_peak.compare_exchange_weak(peak, live);) {
  }
  return p;
}
void uncounted(void* p) {
  if (!p) return;
  heap_live -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace
void* operator new(std::size_t n) {
  return counted(n);
}
void* operator new[](std::size_t n) {
  return counted(n);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}

namespace {

using namespace zuno_proc_sdk;

struct Supervisor {
  std::string dir = [] {
    std::string pattern = "/tmp/zuno-bench-XXXXXX";
    return std::string(mkdtemp(pattern.data()));
  }();
  zuno_proc_fake::FakeSupervisor fake{dir + "/rpc.sock"};
  Supervisor() {
    fake.script("service.status", {zuno_proc_fake::Behaviour::result(
                                      R"({"name":"zuno_voice","state":"running","pid":4242})")});
    fake.start();
  }
  ~Supervisor() {
    fake.stop();
    std::filesystem::remove_all(dir);
  }
};

Supervisor& supervisor() {
  static Supervisor instance;
  return instance;
}

void ServiceStatusCall(benchmark::State& state) {
  SupervisorClient client{supervisor().fake.socket_path()};
  boost::asio::io_context io;
  for (auto _ : state) {
    ServiceStatusParams params{"zuno_voice", std::nullopt};
    auto result = boost::asio::co_spawn(io, service_status(client, std::move(params)),
                                        boost::asio::use_future);
    io.restart();
    io.run();
    if (!result.get()) state.SkipWithError("call failed");
  }
}
BENCHMARK(ServiceStatusCall)->Iterations(10000)->UseRealTime();

// The path a real run takes: the call starts on the entry thread inside block_on, its
// exchange is handed to a worker, and the result comes back.
boost::asio::awaitable<zuno_rpc::Runtime::Outcome> calls_through_runtime(
    benchmark::State* state, const SupervisorClient* client) {
  for (auto _ : *state) {
    ServiceStatusParams params{"zuno_voice", std::nullopt};
    auto status = co_await service_status(*client, std::move(params));
    if (!status) co_return std::unexpected(status.error().display());
  }
  co_return zuno_rpc::Runtime::Outcome{};
}

// Argument 1: the entry thread paired with the first worker, as the command asks.
void ServiceStatusCallThroughRuntime(benchmark::State& state) {
  SupervisorClient client{supervisor().fake.socket_path()};
  using Pairing = zuno_rpc::Runtime::Pairing;
  auto runtime =
      zuno_rpc::Runtime::create(zuno_rpc::Runtime::worker_count(),
                                state.range(0) ? Pairing::entry_with_first_worker : Pairing::none);
  if (!runtime) return state.SkipWithError(runtime.error().c_str());
  if (!(*runtime)->block_on(calls_through_runtime(&state, &client)))
    state.SkipWithError("call failed");
}
BENCHMARK(ServiceStatusCallThroughRuntime)->Arg(0)->Arg(1)->Iterations(10000)->UseRealTime();

// The same bytes on a blocking socket: connect, write, read to the end, close. Or, as the
// runtime's worker makes them: a non-blocking socket added to an epoll set, the reply read
// when epoll says it is there.
class RawCall {
 public:
  RawCall() {
    std::atomic<std::uint64_t> ids{1};
    const std::string body = zuno_rpc::encode_request(
                                 ids, "service.status", ServiceStatusParams{"zuno_voice", std::nullopt})
                                 .value();
    request_ = "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nHost: "
               "localhost\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    address_.sun_family = AF_UNIX;
    std::strcpy(address_.sun_path, supervisor().fake.socket_path().c_str());
  }
  // False when the call could not be made.
  bool blocking() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    bool made = connect_and_send(fd);
    char reply[4096];
    while (made && ::read(fd, reply, sizeof reply) > 0) {
    }
    ::close(fd);
    return made;
  }
  bool through(int epoll) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    epoll_event ready{EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLET, {.fd = fd}};
    bool made = ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ready) == 0 && connect_and_send(fd);
    char reply[4096];
    while (made && ::recv(fd, reply, sizeof reply, 0) < 0)
      made = errno == EAGAIN && ::epoll_wait(epoll, &ready, 1, -1) >= 0;
    ::close(fd);
    return made;
  }

 private:
  bool connect_and_send(int fd) const {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
           ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request_.size());
  }
  std::string request_;
  sockaddr_un address_{};
};

void RawBlockingCall(benchmark::State& state) {
  const RawCall call;
  for (auto _ : state)
    if (!call.blocking()) state.SkipWithError("call failed");
}
BENCHMARK(RawBlockingCall)->Iterations(10000)->UseRealTime();

// A futex word that one thread sleeps on until another sets it.
void wait_while(std::atomic<int>& word, int value) {
  while (word.load() == value) ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, nullptr);
}
void set_and_wake(std::atomic<int>& word, int value) {
  word.store(value);
  ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1);
}

// The floor of this design: the raw call made by a second thread, which the benchmark's
// thread hands each call to and waits for. Argument 0: the cheapest hand-over (futex words
// both ways, the blocking call). Argument 1: the runtime's system calls (the worker sleeps in
// epoll_wait and is woken by an epoll_ctl of an eventfd, its call goes through that epoll set,
// and it wakes the caller through a condition variable). Second argument 1: both threads on
// the caller's processor, as a paired runtime runs them.
void RawCallOnAWorker(benchmark::State& state) {
  enum : int { idle, call, stop };
  const bool as_the_runtime = state.range(0) != 0;
  const RawCall raw;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event woken{EPOLLIN | EPOLLERR | EPOLLET, {.fd = wake}};
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &woken);
  std::atomic<int> to_worker{idle}, done{0};
  std::mutex mutex;
  std::condition_variable answered;
  bool failed = false;
  std::thread worker{[&] {
    for (;;) {
      if (as_the_runtime) {
        epoll_event got;
        while (to_worker.load() == idle) ::epoll_wait(epoll, &got, 1, -1);
      } else {
        wait_while(to_worker, idle);
      }
      if (to_worker.exchange(idle) == stop) return;
      failed |= !(as_the_runtime ? raw.through(epoll) : raw.blocking());
      if (as_the_runtime) {
        { const std::lock_guard lock{mutex}; done.store(1); }
        answered.notify_one();
      } else {
        set_and_wake(done, 1);
      }
    }
  }};
  auto hand_over = [&](int what) {
    if (!as_the_runtime) return set_and_wake(to_worker, what);
    to_worker.store(what);
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, wake, &woken);
  };
  cpu_set_t before;
  ::pthread_getaffinity_np(::pthread_self(), sizeof before, &before);
  if (state.range(1)) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    ::pthread_setaffinity_np(worker.native_handle(), sizeof one, &one);
  }
  for (auto _ : state) {
    done.store(0);
    hand_over(call);
    if (as_the_runtime) {
      std::unique_lock lock{mutex};
      answered.wait(lock, [&] { return done.load() != 0; });
    } else {
      wait_while(done, 0);
    }
  }
  hand_over(stop);
  worker.join();
  ::pthread_setaffinity_np(::pthread_self(), sizeof before, &before);
  ::close(wake);
  ::close(epoll);
  if (failed) state.SkipWithError("call failed");
}
BENCHMARK(RawCallOnAWorker)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(10000)->UseRealTime();

ActionSpec server_action() {
  ActionSpec action = ActionSpec::create("zuno_voice_server", "/opt/zuno/bin/zuno_voice_server");
  action.interpreter = "exec";
  action.stop_signal = "SIGTERM";
  action.stop_timeout_ms = 10000;
  action.add_env("ZUNO_LOG", "info");
  action.retry_policy = RetryPolicy{true, 2000, 5, 60000, std::nullopt, 30000};
  action.is_process = true;
  action.kill_other = KillOther{std::nullopt, std::nullopt, std::nullopt,
                                Texts{"/home/ann/zuno/var/sockets/zuno_voice/rpc.sock"}};
  HealthCheck check;
  check.action = "zuno_voice_server";
  check.openrpc_socket = "/home/ann/zuno/var/sockets/zuno_voice/rpc.sock";
  check.health_check_policy = HealthCheckPolicy{2000, 3, 3000, 5000};
  action.health_checks = std::vector<HealthCheck>{check};
  return action;
}

void EncodeActionSet(benchmark::State& state) {
  std::atomic<std::uint64_t> ids{1};
  const ActionSetParams params{server_action(), std::nullopt};
  for (auto _ : state)
    benchmark::DoNotOptimize(zuno_rpc::encode_request(ids, "action.set", params));
}
BENCHMARK(EncodeActionSet);

const std::string small_status =
    R"({"jsonrpc":"2.0","result":{"current_run_id":3,"name":"zuno_voice","pid":4242,"restarts":0,"state":"running"},"id":5})";

void DecodeSmallStatus(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(zuno_rpc::decode_response<ServiceStatusOutput>(small_status));
}
BENCHMARK(DecodeSmallStatus);

void BoostJsonParseSmallStatus(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(small_status));
}
BENCHMARK(BoostJsonParseSmallStatus);

// A status reply whose result carries one large member that the record does not know.
std::string large_reply(std::size_t bytes) {
  std::string reply;
  reply.reserve(bytes + 256);  // made in place, as the transport's body would be
  reply = R"({"jsonrpc":"2.0","result":{"state":"running","pid":4242,"history":[)";
  std::size_t n = 0;
  while (reply.size() < bytes) {
    if (n++) reply += ',';
    reply += R"({"at":1700000000,"event":"health check passed","ok":true,"latency_ms":1.25})";
  }
  reply += R"(]},"id":1})";
  return reply;
}

void DecodeLargeStatus(benchmark::State& state) {
  const std::string reply = large_reply(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto decoded = zuno_rpc::decode_response<ServiceStatusOutput>(reply);
    if (!decoded || decoded->pid != 4242) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(DecodeLargeStatus)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BoostJsonParseLarge(benchmark::State& state) {
  const std::string reply = large_reply(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(reply));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BoostJsonParseLarge)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

long resident_kib(const char* field) {
  std::ifstream status{"/proc/self/status"};
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

// `micro --decode-once N` decodes one N MiB reply and prints the peak memory of holding and
// decoding it, as a multiple of the body: on the heap (the body plus whatever the decoding
// allocates beside it) and as resident memory grown since just before the body was made.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--decode-once") {
    const long resident_before = resident_kib("VmRSS:");
    const std::string reply = large_reply(static_cast<std::size_t>(std::stoul(argv[2])) << 20);
    const std::size_t heap_with_body = heap_live;
    heap_peak = heap_with_body;
    if (!zuno_rpc::decode_response<ServiceStatusOutput>(reply)) return 1;
    const double size = static_cast<double>(reply.size());
    std::printf("heap peak %.2f x the body, resident growth %.2f x the body\n",
                (size + static_cast<double>(heap_peak - heap_with_body)) / size,
                static_cast<double>(resident_kib("VmHWM:") - resident_before) * 1024 / size);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
