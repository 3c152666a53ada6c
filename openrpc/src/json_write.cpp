/*
 * Builds JSON text by appending to one string, and walks a Boost.JSON tree so that each object's
 * members come out sorted by key. Strings and keys are checked as UTF-8 on the way; a fault is
 * recorded in failure_ while writing goes on, so finished output proves nothing until failure_ is
 * looked at. A key must be written before its value, because last_key_ names that value in a
 * failure.
 */
#include "zuno_rpc/json_write.hpp"

#include "zuno_rpc/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace zuno_rpc::json {

void escape_into(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and fall under the
    // control-character test; they are copied unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

void Writer::check(std::string_view text, bool is_key) {
  // The first fault is kept; later ones don't replace it.
  if (failure_) return;
  const auto fault = utf8::first_fault(text);
  if (!fault) return;
  // A key is named by its own text, its invalid bytes shown as U+FFFD; a value by its key.
  std::string where = is_key ? "the key " : "the value of ";
  // last_key_ needs no lossy decoding: a faulty key would have set failure_ already and ended this
  // check above.
  escape_into(where, is_key ? utf8::decode_lossy(text) : last_key_);
  failure_ = "invalid UTF-8 in " + where + ": " + fault->describe();
}

void Writer::string(std::string_view text) {
  check(text, false);
  escape_into(out_, text);
}

void Writer::key(std::string_view name) {
  check(name, true);
  escape_into(out_, name);
  out_ += ':';
  last_key_ = name;
}

void Writer::integer(std::int64_t number) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars can't run out of
  // room and its error code is not looked at.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out_.append(buffer, end);
}

void Writer::unsigned_integer(std::uint64_t number) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out_.append(buffer, end);
}

void Writer::value_sorted(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(value.get_bool());
      break;
    case boost::json::kind::int64:
      integer(value.get_int64());
      break;
    case boost::json::kind::uint64:
      unsigned_integer(value.get_uint64());
      break;
    case boost::json::kind::double_:
      raw(format_double(value.get_double()));
      break;
    case boost::json::kind::string:
      string(value.get_string());
      break;
    case boost::json::kind::array: {
      raw('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) raw(',');
        first = false;
        value_sorted(element);
      }
      raw(']');
      break;
    }
    case boost::json::kind::object: {
      // Pointers are sorted, so no member is copied and the caller's object keeps its order.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : value.get_object()) members.push_back(&member);
      // Byte order, as std::string_view compares.
      std::ranges::sort(members, {}, [](auto* m) { return std::string_view(m->key()); });
      raw('{');
      bool first = true;
      for (const auto* member : members) {
        if (!first) raw(',');
        first = false;
        key(member->key());
        value_sorted(member->value());
      }
      raw('}');
      break;
    }
  }
}

}  // namespace zuno_rpc::json
