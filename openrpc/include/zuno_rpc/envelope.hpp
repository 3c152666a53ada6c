#pragma once

#include "zuno_rpc/error.hpp"
#include "zuno_rpc/json_read.hpp"
#include "zuno_rpc/utf8.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zuno_rpc {

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;

  static constexpr std::string_view record_name = "JsonRpcError";
  static constexpr std::size_t min_elements = 2;  // data may be left off the array form
  static constexpr auto fields() {
    return std::tuple{json::field("code", &JsonRpcError::code),
                      json::field("message", &JsonRpcError::message),
                      json::field("data", &JsonRpcError::data)};
  }
};

// The reply as read from the body. The result is converted into the expected record in
// the same pass (so a key given twice inside it is still seen); its converter's message is
// kept and only reported when no error object and no parse fault come first.
template <class Result>
struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<json::detail::Converted<Result>> result;
  std::optional<JsonRpcError> error;
  std::uint64_t id = 0;

  static constexpr std::string_view record_name = "JsonRpcResponse";
  static constexpr auto fields() {
    return std::tuple{json::field("jsonrpc", &JsonRpcResponse::jsonrpc),
                      json::field("result", &JsonRpcResponse::result),
                      json::field("error", &JsonRpcResponse::error),
                      json::field("id", &JsonRpcResponse::id)};
  }
};

// One call: its members are written in this order, whatever the params are.
template <json::Record Params>
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::string method;
  std::reference_wrapper<const Params> params;
  std::uint64_t id = 0;

  static constexpr auto fields() {
    return std::tuple{json::field("jsonrpc", &JsonRpcRequest::jsonrpc),
                      json::field("method", &JsonRpcRequest::method),
                      json::field("params", &JsonRpcRequest::params),
                      json::field("id", &JsonRpcRequest::id)};
  }
};

// The request text, compact; a text in it that is not UTF-8 fails with the Serialization
// kind. The id is the counter's value before one atomic fetch-and-add, taken whether or
// not the call later succeeds.
template <json::Record Params>
std::expected<std::string, TransportError> encode_request(std::atomic<std::uint64_t>& next_id,
                                                          std::string_view method,
                                                          const Params& params) {
  const JsonRpcRequest<Params> request{"2.0", std::string(method), std::cref(params),
                                       next_id.fetch_add(1)};
  std::string text;
  text.reserve(256);
  json::Writer w{text};
  json::write_value(w, request);
  if (w.failure()) return std::unexpected(TransportError::serialization(*w.failure()));
  return text;
}

namespace detail {
std::optional<TransportError> utf8_fault(std::string_view body);
TransportError parse_fault(const json::ReadFailure& failure);
TransportError rpc_fault(JsonRpcError&& error);
TransportError neither_result_nor_error();
TransportError result_fault(const std::string& message);
}  // namespace detail

template <class Result>
std::expected<Result, TransportError> decode_response(std::string_view body) {
  if (auto fault = detail::utf8_fault(body)) return std::unexpected(std::move(*fault));
  JsonRpcResponse<Result> response;
  json::detail::TypedReader<JsonRpcResponse<Result>> reader{&response, json::detail::Mode::body};
  if (auto read = json::read_text(body, reader); !read)
    return std::unexpected(detail::parse_fault(read.error()));
  if (response.error) return std::unexpected(detail::rpc_fault(std::move(*response.error)));
  if (!response.result) return std::unexpected(detail::neither_result_nor_error());
  if (!*response.result) return std::unexpected(detail::result_fault(response.result->error()));
  return std::move(**response.result);
}

}  // namespace zuno_rpc
