#pragma once

// Typed reading of JSON text, on Boost.JSON's event parser, with the messages callers
// show: "missing field `k`", "duplicate field `k`", "invalid type: {found}, expected
// {what}", "invalid value: …", "invalid length {n}, expected {what}". A record's reading
// follows from its `fields()` (json_record.hpp).
//
// A number with a fraction or an exponent is read from its own text as the nearest double
// (correctly rounded in the thread's rounding mode, which is to nearest unless the program
// changed it); one beyond the largest finite double is "number out of range", wherever it
// stands, while one too small for a double is read as 0 or the nearest subnormal. An
// exponent that Boost.JSON's parser cannot hold in an int (from about ±2147483647 on) is
// refused as "exponent overflow", whatever the number's value, zero included.

#include "zuno_rpc/detail/json_reader.hpp"
#include "zuno_rpc/utf8.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace zuno_rpc::json {

// Objects and arrays nest at most this deep, the outermost counted: one more is refused as
// "too deep". The stand-in supervisor takes requests to the same depth.
inline constexpr std::size_t max_depth = 128;

// Where the reader of a body stopped: line from 1, column counting bytes from 1 on that
// line, at the last byte read (column 0 when nothing was read on the line).
struct ReadFailure {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  std::string with_position() const;
};

// Reads one JSON value from the whole text into `root`; spaces, tabs, line feeds and
// carriage returns may surround it, nothing else may follow it. The text must be UTF-8:
// this reader does not check it (its callers check the whole text once, first).
std::expected<void, ReadFailure> read_text(std::string_view text, detail::ValueReader& root);

// Converts a JSON value given as text into a record (no position in the message). Text
// that is not UTF-8 is refused: "invalid UTF-8: invalid utf-8 sequence of 1 bytes from
// index 0".
template <Record T>
std::expected<T, std::string> convert(std::string_view text) {
  if (auto fault = utf8::first_fault(text))
    return std::unexpected("invalid UTF-8: " + fault->describe());
  detail::Converted<T> converted = std::unexpected(std::string{});
  detail::TypedReader<detail::Converted<T>> reader{&converted, detail::Mode::converter};
  if (auto read = read_text(text, reader); !read) return std::unexpected(read.error().message);
  return converted;
}

}  // namespace zuno_rpc::json
