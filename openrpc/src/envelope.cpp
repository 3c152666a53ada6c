/*
 * Words the faults of a reply body as TransportErrors: bad UTF-8, malformed JSON and an unreadable
 * result become deserialization errors, a reply with neither result nor error an invalid response,
 * and the server's own error an rpc one.
 */
#include "zuno_rpc/envelope.hpp"

namespace zuno_rpc::detail {

std::optional<TransportError> utf8_fault(std::string_view body) {
  auto fault = utf8::first_fault(body);
  if (!fault) return std::nullopt;
  return TransportError::deserialization("Response is not valid UTF-8: " + fault->describe());
}

TransportError parse_fault(const json::ReadFailure& failure) {
  return TransportError::deserialization("Failed to parse response: " + failure.with_position());
}

// Moves the message and data out of the error it is given.
TransportError rpc_fault(JsonRpcError&& error) {
  return TransportError::rpc(error.code, std::move(error.message), std::move(error.data));
}

TransportError neither_result_nor_error() {
  return TransportError::invalid_response("Response contains neither result nor error");
}

TransportError result_fault(const std::string& message) {
  return TransportError::deserialization("Failed to deserialize result: " + message);
}

}  // namespace zuno_rpc::detail
