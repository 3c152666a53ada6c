#pragma once

#include "zuno_proc_sdk/records.hpp"

#include <zuno_rpc/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace zuno_proc_sdk {

using zuno_rpc::TransportError;

// A client of the supervisor: where it listens and the request counter. It holds no open
// connection; every call opens its own.
struct SupervisorClient {
  SupervisorClient() = default;  // asio needs one to carry a result; it is never used
  explicit SupervisorClient(std::string path) : socket_path(std::move(path)) {}
  SupervisorClient(SupervisorClient&& other) noexcept
      : socket_path(std::move(other.socket_path)),
        rpc_path(std::move(other.rpc_path)),
        next_id(other.next_id.load()) {}

  std::string socket_path;
  std::string rpc_path = "/rpc";
  mutable std::atomic<std::uint64_t> next_id{1};
};

template <class T>
using Call = boost::asio::awaitable<std::expected<T, TransportError>>;

// Each operation sends one JSON-RPC call with its params on a new connection to the
// client's socket (the request id is the client's next) and returns the method's result
// record. It fails with the TransportError of the step that failed: Connection or Transport
// from the exchange, RPC when the supervisor answers with an error object, Deserialization
// or InvalidResponse when the reply or its result does not fit. An `ok` of false is
// returned as it is, never as a failure.

// Sends "action.set" {"spec":…}; returns {ok}.
Call<ActionSetOutput> action_set(const SupervisorClient& client, ActionSetParams params);
// Sends "service.set" {"config":{"context_name":…,"service":…}}; returns {ok}.
Call<ServiceSetOutput> service_set(const SupervisorClient& client, ServiceSetParams params);
// Sends "service.restart" {"name":…}; returns {job_id, ok}.
Call<ServiceRestartOutput> service_restart(const SupervisorClient& client,
                                           ServiceRestartParams params);
// Sends "service.status" {"name":…}; returns the state, pid, name, restarts and run id, each
// when the supervisor gives it.
Call<ServiceStatusOutput> service_status(const SupervisorClient& client,
                                         ServiceStatusParams params);
// Sends "service.stop" {"name":…}; returns {cancelled, ok}.
Call<ServiceStopOutput> service_stop(const SupervisorClient& client, ServiceStopParams params);

}  // namespace zuno_proc_sdk
