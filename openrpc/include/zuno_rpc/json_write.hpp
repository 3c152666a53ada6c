#pragma once

#include "zuno_rpc/toolchain.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuno_rpc::json {

// Compact JSON text appended to a growing buffer; strings escaped the one way the
// supervisor expects (see escape_into). JSON text is UTF-8: a string that is not is the
// writer's failure, and the first one is kept as its message (the text is then not to be
// sent).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void string(std::string_view text);
  void integer(std::int64_t number);
  void unsigned_integer(std::uint64_t number);
  void boolean(bool flag) { out_ += flag ? "true" : "false"; }
  void null() { out_ += "null"; }
  void raw(char c) { out_ += c; }
  void raw(std::string_view text) { out_ += text; }
  void key(std::string_view name);

  // A generic value with the members of every object in ascending byte order of keys.
  void value_sorted(const boost::json::value& value);

  // "invalid UTF-8 in the value of \"name\": invalid utf-8 sequence of 1 bytes from index 3"
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void check(std::string_view text, bool is_key);

  std::string& out_;
  std::string_view last_key_;
  std::optional<std::string> failure_;
};

// Quotation mark and backslash escaped, \b \t \n \f \r, other characters below U+0020
// as \u00xx in lowercase hex; everything else (solidus, U+007F, non-ASCII) unchanged.
void escape_into(std::string& out, std::string_view text);

// Shortest text that reads back as the same double, always with a decimal point or
// exponent; non-finite values as null so that the text stays JSON.
std::string format_double(double number);

}  // namespace zuno_rpc::json
