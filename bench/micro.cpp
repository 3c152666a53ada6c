// Library costs side by side with their floors, in one binary.
#include "zuno_proc_fake/fake_supervisor.hpp"
#include "zuno_proc_sdk/openrpc_client.hpp"

#include <zuno_rpc/envelope.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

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
BENCHMARK(ServiceStatusCall)->UseRealTime();

// The same bytes on a blocking socket: connect, write, read to the end, close.
void RawBlockingCall(benchmark::State& state) {
  std::atomic<std::uint64_t> ids{1};
  const std::string body = zuno_rpc::encode_request(
      ids, "service.status", ServiceStatusParams{"zuno_voice", std::nullopt});
  const std::string request =
      "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nHost: "
      "localhost\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, supervisor().fake.socket_path().c_str());
  char reply[4096];
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      state.SkipWithError("connect");
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      state.SkipWithError("write");
    while (::read(fd, reply, sizeof reply) > 0) {
    }
    ::close(fd);
  }
}
BENCHMARK(RawBlockingCall)->UseRealTime();

ActionSpec server_action() {
  ActionSpec action = ActionSpec::create("zuno_voice_server", "/opt/zuno/bin/zuno_voice_server");
  action.interpreter = "exec";
  action.stop_signal = "SIGTERM";
  action.stop_timeout_ms = 10000;
  action.add_env("RUST_LOG", "info");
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
  std::string reply = R"({"jsonrpc":"2.0","result":{"state":"running","pid":4242,"history":[)";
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

// `micro --decode-once N` decodes one N MiB reply and exits, for a peak-memory reading.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--decode-once") {
    const std::string reply = large_reply(static_cast<std::size_t>(std::stoul(argv[2])) << 20);
    return zuno_rpc::decode_response<ServiceStatusOutput>(reply) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
