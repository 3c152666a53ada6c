#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace zuno_rpc::json {

// Compact JSON text appended to a growing buffer; strings escaped the one way the
// supervisor expects (see escape_into).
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
  void key(std::string_view name) {
    string(name);
    out_ += ':';
  }

  // A generic value with the members of every object in ascending byte order of keys.
  void value_sorted(const boost::json::value& value);

 private:
  std::string& out_;
};

// Quotation mark and backslash escaped, \b \t \n \f \r, other characters below U+0020
// as \u00xx in lowercase hex; everything else (solidus, U+007F, non-ASCII) unchanged.
void escape_into(std::string& out, std::string_view text);

// Shortest text that reads back as the same double, always with a decimal point or
// exponent; non-finite values as null so that the text stays JSON.
std::string format_double(double number);

}  // namespace zuno_rpc::json
