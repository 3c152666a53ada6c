/*
 * Builds the error value that a failed call reports and puts it into words. The named constructors
 * each fix the kind and take the message; rpc alone also fills code_ and data_, and display reads
 * those two for that kind only.
 */
#include "zuno_rpc/error.hpp"

#include "zuno_rpc/json_write.hpp"

namespace zuno_rpc {

TransportError TransportError::connection(std::string message) {
  return {Kind::Connection, std::move(message)};
}
TransportError TransportError::serialization(std::string message) {
  return {Kind::Serialization, std::move(message)};
}
TransportError TransportError::deserialization(std::string message) {
  return {Kind::Deserialization, std::move(message)};
}
TransportError TransportError::transport(std::string message) {
  return {Kind::Transport, std::move(message)};
}
TransportError TransportError::invalid_response(std::string message) {
  return {Kind::InvalidResponse, std::move(message)};
}
TransportError TransportError::rpc(std::int64_t code, std::string message,
                                   std::optional<boost::json::value> data) {
  TransportError error{Kind::RPC, std::move(message)};
  error.code_ = code;
  error.data_ = std::move(data);
  return error;
}

std::string TransportError::display() const {
  switch (kind_) {
    case Kind::Connection:
      return "Connection error: " + message_;
    case Kind::Serialization:
      return "Serialization error: " + message_;
    case Kind::Deserialization:
      return "Deserialization error: " + message_;
    case Kind::Transport:
      return "Transport error: " + message_;
    case Kind::InvalidResponse:
      return "Invalid response: " + message_;
    case Kind::RPC:
      break;
  }
  // Every other kind has returned by now. Code -32601 with the message "Method not found" starts
  // the text as "RPC error -32601: Method not found".
  std::string text = "RPC error " + std::to_string(code_) + ": " + message_;
  if (data_) {
    text += " (data: ";
    json::Writer writer{text};
    // Sorted members make the text the same for equal data, in whatever order the members of its
    // objects came.
    writer.value_sorted(*data_);
    text += ')';
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const TransportError& error) {
  return out << error.display();
}

}  // namespace zuno_rpc
