#pragma once

// Typed reading of JSON text, on Boost.JSON's event parser, with the messages callers
// show: "missing field `k`", "duplicate field `k`", "invalid type: {found}, expected
// {what}", "invalid value: …", "invalid length {n}, expected {what}". A record's reading
// follows from its `fields()` (json_record.hpp).

#include "zuno_rpc/detail/json_reader.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace zuno_rpc::json {

// Where the reader of a body stopped: line from 1, column counting bytes from 1 on that
// line, at the last byte read (column 0 when nothing was read on the line).
struct ReadFailure {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  std::string with_position() const;
};

// Reads one JSON value from the whole text into `root`; spaces, tabs, line feeds and
// carriage returns may surround it, nothing else may follow it.
std::expected<void, ReadFailure> read_text(std::string_view text, detail::ValueReader& root);

// Converts a JSON value given as text into a record (no position in the message).
template <Record T>
std::expected<T, std::string> convert(std::string_view text) {
  detail::Converted<T> converted = std::unexpected(std::string{});
  detail::TypedReader<detail::Converted<T>> reader{&converted, detail::Mode::converter};
  if (auto read = read_text(text, reader); !read) return std::unexpected(read.error().message);
  return converted;
}

}  // namespace zuno_rpc::json
