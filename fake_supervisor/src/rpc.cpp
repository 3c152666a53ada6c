/*
 * Turns a request body into a Call and puts reply texts together. read_call lets Boost.JSON check
 * and parse the body, then member_text walks the same text again to cut out the id as written,
 * because a parsed value no longer knows its spelling (1.0 or 1e0, say). The scanning helpers
 * check nothing themselves, so they may run only after a successful parse. The reply functions
 * paste the id, result and data in unchanged; these must already be JSON text.
 */
#include "rpc.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace json = boost::json;

namespace zuno_proc_fake {
namespace {

bool valid_id(const json::value& id) {
  return id.is_string() || id.is_number() || id.is_null();
}

// In JSON text already known to be valid: where the token or string that starts at `at`
// ends.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

// A scalar runs to the next delimiter. For containers one counter serves both kinds of bracket,
// which is enough because valid JSON nests them properly. Strings are skipped, so the brace inside
// {"a":"}"} does not count and the result is 9, its full length.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[')
    return std::min(text.find_first_of(",}] \t\r\n", at), text.size());
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    // string_end gives the index after the closing quote; one less lets the loop's own ++i land
    // there.
    if (text[i] == '"')
      i = string_end(text, i) - 1;
    else if (text[i] == '{' || text[i] == '[')
      ++depth;
    else if ((text[i] == '}' || text[i] == ']') && --depth == 0)
      return i + 1;
  }
  return text.size();
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  return std::min(text.find_first_not_of(" \t\r\n", at), text.size());
}

bool names(std::string_view key_text, std::string_view key) {
  if (key_text.size() == key.size() + 2 && key_text.substr(1, key.size()) == key) return true;
  if (key_text.find('\\') == std::string_view::npos) return false;
  boost::system::error_code ec;
  const json::value decoded = json::parse(key_text, ec);
  return !ec && decoded.is_string() && decoded.as_string() == key;
}

// The text of a member of the object that valid JSON `text` holds, as it was written; of
// the last one of that name, which is the one the parser keeps.
std::string_view member_text(std::string_view text, std::string_view key) {
  std::string_view found;
  std::size_t at = skip_space(text, 0) + 1;  // past '{'
  for (;;) {
    // Each pass takes one member. In {"id": 7} the key spans 1 to 5, the value starts at 7 and
    // ends at 8, and the '}' there ends the search.
    at = skip_space(text, at);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
    if (at >= text.size() || text[at] != '"') return found;
    const std::size_t key_end = string_end(text, at);
    const std::string_view key_text = text.substr(at, key_end - at);
    at = skip_space(text, skip_space(text, key_end) + 1);  // past ':'
    const std::size_t end = value_end(text, at);
    if (names(key_text, key)) found = text.substr(at, end - at);
    at = end;
  }
}

}  // namespace

Call read_call(std::string_view body) {
  Call call;
  boost::system::error_code ec;
  const json::value value = json::parse(body, ec);
  if (ec) {
    call.refusal = parse_error;
    return call;
  }
  const auto* object = value.if_object();
  if (!object) {
    call.refusal = invalid_request;
    return call;
  }
  const auto* id = object->if_contains("id");
  // Read before the request is judged, so that a refusal can carry it: {"id":5} is refused with id
  // 5. An id of another type leaves "null".
  if (id && valid_id(*id)) {
    call.id = member_text(body, "id");
    // The parser yields int64 for whole numbers that fit it and uint64 only above that, hence both
    // cases.
    if (id->is_uint64()) call.id_number = id->as_uint64();
    if (id->is_int64() && id->as_int64() >= 0)
      call.id_number = static_cast<std::uint64_t>(id->as_int64());
  }
  const auto* version = object->if_contains("jsonrpc");
  const auto* method = object->if_contains("method");
  const auto* params = object->if_contains("params");
  const bool request = version && *version == "2.0" && method && method->is_string() &&
                       (!params || params->is_object() || params->is_array()) &&
                       (!id || valid_id(*id));
  if (!request) {
    call.refusal = invalid_request;
    return call;
  }
  // Only a missing id makes a notification; "id":null is a request and is answered.
  call.notification = !id;
  call.method = method->as_string();
  if (params) call.params = json::serialize(*params);
  return call;
}

std::string result_reply(const std::string& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":)" + id + "}";
}

std::string error_reply(const std::string& id, std::int64_t code, const std::string& message,
                        const std::optional<std::string>& data) {
  std::string error = R"({"code":)" + std::to_string(code) + R"(,"message":)" +
                      json::serialize(json::value(message));
  if (data) error += R"(,"data":)" + *data;
  return R"({"jsonrpc":"2.0","error":)" + error + R"(},"id":)" + id + "}";
}

std::string refusal_reply(const Call& call) {
  return error_reply(call.id, call.refusal,
                     call.refusal == parse_error ? "Parse error" : "Invalid Request");
}

}  // namespace zuno_proc_fake
