/*
 * Holds one failure as a kind, a message and, where there are any, a numeric code and JSON data.
 * Callers build it through the named static functions, since the constructor is private, and the
 * request and reply code hands it back inside std::expected.
 */
#pragma once

#include "zuno_rpc/toolchain.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace zuno_rpc {

// The one error of everything between a typed operation and the supervisor.
class TransportError {
 public:
  enum class Kind { Connection, Serialization, Deserialization, Transport, RPC, InvalidResponse };

  static TransportError connection(std::string message);
  static TransportError serialization(std::string message);
  static TransportError deserialization(std::string message);
  static TransportError transport(std::string message);
  static TransportError rpc(std::int64_t code, std::string message,
                            std::optional<boost::json::value> data = std::nullopt);
  static TransportError invalid_response(std::string message);

  Kind kind() const { return kind_; }
  // Refers into this error, so copy the text if it must outlive it.
  const std::string& message() const { return message_; }
  std::int64_t code() const { return code_; }
  const std::optional<boost::json::value>& data() const { return data_; }

  // The display text: what callers put after their own words.
  std::string display() const;

 private:
  // Leaves code_ at 0 and data_ empty; a factory that has them must set them afterwards.
  TransportError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::int64_t code_ = 0;
  std::optional<boost::json::value> data_;
};

std::ostream& operator<<(std::ostream& out, const TransportError& error);

}  // namespace zuno_rpc
