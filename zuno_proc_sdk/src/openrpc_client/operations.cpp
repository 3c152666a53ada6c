/*
 * Turns typed parameters into JSON-RPC calls on the supervisor's socket and the replies into typed
 * records. Each operation supplies a method name and a result type to one shared template, which
 * encodes, posts and decodes in turn and returns the error of the first step that fails.
 */
#include "zuno_proc_sdk/openrpc_client.hpp"

#include <zuno_rpc/envelope.hpp>
#include <zuno_rpc/transport.hpp>

namespace zuno_proc_sdk {
namespace {

// The references stay valid because each operation takes its params by value and keeps them in its
// own frame until this call has finished.
template <class Result, class Params>
Call<Result> call(const SupervisorClient& client, std::string_view method, const Params& params) {
  auto request = zuno_rpc::encode_request(client.next_id, method, params);
  // Parameters that cannot be encoded end the call here, before a connection is made.
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto body = co_await zuno_rpc::post_rpc(client.socket_path, client.rpc_path, std::move(*request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return zuno_rpc::decode_response<Result>(body->view());
}

}  // namespace

Call<ActionSetOutput> action_set(const SupervisorClient& client, ActionSetParams params) {
  co_return co_await call<ActionSetOutput>(client, "action.set", params);
}
Call<ServiceSetOutput> service_set(const SupervisorClient& client, ServiceSetParams params) {
  co_return co_await call<ServiceSetOutput>(client, "service.set", params);
}
Call<ServiceRestartOutput> service_restart(const SupervisorClient& client,
                                           ServiceRestartParams params) {
  co_return co_await call<ServiceRestartOutput>(client, "service.restart", params);
}
Call<ServiceStatusOutput> service_status(const SupervisorClient& client,
                                         ServiceStatusParams params) {
  co_return co_await call<ServiceStatusOutput>(client, "service.status", params);
}
Call<ServiceStopOutput> service_stop(const SupervisorClient& client, ServiceStopParams params) {
  co_return co_await call<ServiceStopOutput>(client, "service.stop", params);
}

}  // namespace zuno_proc_sdk
