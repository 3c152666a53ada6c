// service_status NAME: prints the state and process id of a service of the supervisor
// found through ZUNO_PROC_SOCKET, ZUNO_SOCKET_DIR or HOME.
#include <zuno_proc_sdk/factory.hpp>
#include <zuno_rpc/runtime.hpp>

#include <iostream>

namespace {

boost::asio::awaitable<zuno_proc_sdk::Outcome> show(std::string name) {
  auto client = co_await zuno_proc_sdk::connect_supervisor();
  if (!client) co_return std::unexpected(std::move(client.error()));
  zuno_proc_sdk::ServiceStatusParams params{name, std::nullopt};
  auto status = co_await zuno_proc_sdk::service_status(*client, std::move(params));
  if (!status)
    co_return std::unexpected("service_status failed for " + name + ": " +
                              status.error().display());
  std::cout << name << ": " << status->state.value_or("(no state)");
  if (status->pid) std::cout << " (pid " << *status->pid << ")";
  std::cout << "\n";
  co_return zuno_proc_sdk::Outcome{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: service_status NAME\n";
    return 2;
  }
  auto runtime = zuno_rpc::Runtime::create();
  if (!runtime) {
    std::cerr << runtime.error() << "\n";
    return 1;
  }
  const auto outcome = (*runtime)->block_on(show(argv[1]));
  if (!outcome) {
    std::cerr << outcome.error() << "\n";
    return 1;
  }
  return 0;
}
