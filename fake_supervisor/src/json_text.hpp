#pragma once

// JSON text as a client wrote it: read for its structure whatever its numbers, and the text
// of a member kept as it was sent.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace zuno_proc_fake {

// Parses JSON text as our client's reader takes it: containers nested at most as deep as
// that reader's limit, UTF-8 only, and any number the grammar allows. Boost.JSON refuses an
// exponent beyond an int and turns a number outside a double's range into a non-finite
// double; here each number with a fraction or an exponent is read as 0.0 instead, so that
// such a number never decides an answer. For the structure and the strings: a number's
// value is read from its text (member_text), never from here.
boost::json::value parse_structure(std::string_view text, boost::system::error_code& ec);

// The text of the last member named `key` (the one a parser keeps) of the object that the
// valid JSON `text` holds, as it was written; empty when there is none.
std::string_view member_text(std::string_view text, std::string_view key);

// Valid JSON text without the blanks between its tokens: compact, and otherwise as written
// (its numbers, escapes and member order kept).
std::string compact(std::string_view text);

}  // namespace zuno_proc_fake
