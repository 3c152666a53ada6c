// The SDK inside a shared library of the consumer's own.
#include "status.hpp"

#include <zuno_proc_sdk/factory.hpp>
#include <zuno_rpc/runtime.hpp>

#include <iostream>

namespace {

boost::asio::awaitable<std::expected<zuno_proc_sdk::ServiceStatusOutput, std::string>> status_of(
    std::string name) {
  auto client = co_await zuno_proc_sdk::connect_supervisor();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The params braced right in the call: the records' constructors make this safe.
  auto status = co_await zuno_proc_sdk::service_status(*client, {name, std::nullopt});
  if (!status)
    co_return std::unexpected("service_status failed for " + name + ": " +
                              status.error().display());
  co_return std::move(*status);
}

}  // namespace

bool print_service_status(const std::string& name) {
  auto runtime = zuno_rpc::Runtime::create();
  if (!runtime) {
    std::cerr << runtime.error() << "\n";
    return false;
  }
  const auto status = (*runtime)->block_on(status_of(name));
  if (!status) {
    std::cerr << status.error() << "\n";
    return false;
  }
  std::cout << name << ": " << status->state.value_or("(no state)");
  if (status->pid) std::cout << " (pid " << *status->pid << ")";
  std::cout << "\n";
  return true;
}
