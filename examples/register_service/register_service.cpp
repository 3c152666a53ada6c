// register_service NAME SCRIPT: registers with the supervisor (found through
// ZUNO_PROC_SOCKET, ZUNO_SOCKET_DIR or HOME) a service NAME of one action that runs SCRIPT,
// filed under the context "core", then prints the service's status. It starts nothing.
#include <zuno_proc_sdk/factory.hpp>
#include <zuno_rpc/runtime.hpp>

#include <iostream>
#include <string>

namespace {

using zuno_proc_sdk::ActionSpec;
using zuno_proc_sdk::Outcome;
using zuno_proc_sdk::ServiceDefinition;

// The service and its one action, "NAME_main"; the action's environment gets LOG=info.
ServiceDefinition definition_of(const std::string& name, const std::string& script) {
  ActionSpec action = ActionSpec::create(name + "_main", script);
  action.add_env("LOG", "info");
  return zuno_proc_sdk::ServiceDefinitionBuilder("core", name)
      .description("an example service")
      .status("start")
      .service_class("user")
      .add_action(std::move(action))
      .build();
}

boost::asio::awaitable<Outcome> register_and_show(std::string name, std::string script) {
  auto client = co_await zuno_proc_sdk::connect_supervisor();
  if (!client) co_return std::unexpected(std::move(client.error()));

  ServiceDefinition definition = definition_of(name, script);
  // "service.set" takes the context and the service record; the actions go separately.
  zuno_proc_sdk::ServiceSetParams params(definition.context_name, definition.service);
  Outcome registered = co_await zuno_proc_sdk::register_service(
      *client, name, std::move(params), std::move(definition.actions));
  if (!registered) co_return registered;

  auto status = co_await zuno_proc_sdk::service_status(*client, {name, std::nullopt});
  if (!status)
    co_return std::unexpected("service_status failed for " + name + ": " +
                              status.error().display());
  std::cout << name << ": " << status->state.value_or("(no state)") << ", "
            << status->restarts.value_or(0) << " restarts\n";
  co_return Outcome{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: register_service NAME SCRIPT\n";
    return 2;
  }
  auto runtime = zuno_rpc::Runtime::create();
  if (!runtime) {
    std::cerr << runtime.error() << "\n";
    return 1;
  }
  const Outcome outcome = (*runtime)->block_on(register_and_show(argv[1], argv[2]));
  if (!outcome) {
    std::cerr << outcome.error() << "\n";
    return 1;
  }
  return 0;
}
