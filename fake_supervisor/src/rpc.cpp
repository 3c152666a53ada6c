/*
 * Turns a request body into a Call and builds the text of replies. The parsed tree settles only
 * structure and strings; id and params are cut from the body's own text, so their digits stay as
 * sent. The reply builders paste id, result and data in as they are, so these must already be
 * valid JSON, while the message is escaped here.
 */
#include "rpc.hpp"

#include "json_text.hpp"

#include <boost/json.hpp>

namespace json = boost::json;

namespace zuno_proc_fake {
namespace {

bool valid_id(const json::value& id) {
  return id.is_string() || id.is_number() || id.is_null();
}

}  // namespace

Call read_call(std::string_view body) {
  Call call;
  boost::system::error_code ec;
  const json::value value = parse_structure(body, ec);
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
  if (id && valid_id(*id)) {
    // Taken before the request is judged, so the refusal of {"id":7} still carries 7 rather than
    // null.
    call.id = member_text(body, "id");
    // Boost.JSON uses uint64 only for values beyond int64, so both kinds are checked; -1, 7.0 and
    // "7" leave id_number empty.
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
  // An id of null is present, so that request still gets a reply.
  call.notification = !id;
  call.method = method->as_string();
  if (params) call.params = compact(member_text(body, "params"));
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
