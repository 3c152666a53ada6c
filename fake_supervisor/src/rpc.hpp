#pragma once

// JSON-RPC 2.0 as a server speaks it: what a request body asks for, and the replies, each
// carrying the request's id as it was sent (its very text). A notification (a request
// without an id) gets no JSON-RPC reply. A batch (an array) is not taken: the supervisor's
// calls come one to a request, so it is refused whole with one -32600 "Invalid Request".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuno_proc_fake {

constexpr std::int64_t parse_error = -32700;
constexpr std::int64_t invalid_request = -32600;
constexpr std::int64_t method_not_found = -32601;
constexpr std::int64_t invalid_params = -32602;

struct Call {
  std::string method;                      // empty when the body is not a request
  std::string params;                      // compact JSON as sent, empty when there were none
  std::string id = "null";                 // the id's text as sent, echoed in the reply
  bool notification = false;               // a request without an id: no reply
  std::optional<std::uint64_t> id_number;  // the id when it is a whole number from 0
  std::int64_t refusal = 0;                // parse_error or invalid_request; 0 for a request
};

Call read_call(std::string_view body);

std::string result_reply(const std::string& id, const std::string& result);
std::string error_reply(const std::string& id, std::int64_t code, const std::string& message,
                        const std::optional<std::string>& data = std::nullopt);
// The error reply for a body that is not a request: -32700 or -32600 with its own message.
std::string refusal_reply(const Call& call);

}  // namespace zuno_proc_fake
