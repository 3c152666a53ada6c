#include "json_text.hpp"

#include <zuno_rpc/json_read.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>

namespace json = boost::json;

namespace zuno_proc_fake {
namespace {

constexpr std::string_view blanks = " \t\r\n";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Where the string that starts at `at` (its opening quote) ends, past its closing quote;
// the end of the text when it does not close.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

std::size_t digits_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// Whether `token` is a number as the JSON grammar writes it:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number(std::string_view token) {
  std::size_t at = token.starts_with('-') ? 1 : 0;
  if (at >= token.size() || !is_digit(token[at])) return false;
  at = token[at] == '0' ? at + 1 : digits_end(token, at);
  if (at < token.size() && token[at] == '.') {
    const std::size_t from = at + 1;
    if ((at = digits_end(token, from)) == from) return false;
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    if (++at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    const std::size_t from = at;
    if ((at = digits_end(token, from)) == from) return false;
  }
  return at == token.size();
}

// Where the value that starts at `at` in valid JSON text ends.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[')
    return std::min(text.find_first_of(",}] \t\r\n", at), text.size());
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] == '"')
      i = string_end(text, i) - 1;
    else if (text[i] == '{' || text[i] == '[')
      ++depth;
    else if ((text[i] == '}' || text[i] == ']') && --depth == 0)
      return i + 1;
  }
  return text.size();
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  return std::min(text.find_first_not_of(blanks, at), text.size());
}

bool names(std::string_view key_text, std::string_view key) {
  if (key_text.size() == key.size() + 2 && key_text.substr(1, key.size()) == key) return true;
  if (key_text.find('\\') == std::string_view::npos) return false;
  boost::system::error_code ec;
  const json::value decoded = json::parse(key_text, ec);
  return !ec && decoded.is_string() && decoded.as_string() == key;
}

}  // namespace

json::value parse_structure(std::string_view text, boost::system::error_code& ec) {
  json::parse_options options;
  options.max_depth = zuno_rpc::json::max_depth;
  json::stream_parser parser{{}, options};
  // Outside strings, a run of number characters that starts a value is one token in valid
  // JSON. One that is a number with a fraction or an exponent is handed on as 0.0, still a
  // number; any other run is left for the parser to judge, so text that is not JSON stays
  // so. The text is handed on in pieces, not copied: a body may be large.
  std::size_t handed = 0;
  for (std::size_t at = 0; at < text.size() && !ec;) {
    const char c = text[at];
    if (c == '"') {
      at = string_end(text, at);
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++at;
      continue;
    }
    const std::size_t end = std::min(text.find_first_not_of("0123456789+-.eE", at), text.size());
    const std::string_view token = text.substr(at, end - at);
    if (is_number(token) && token.find_first_of(".eE") != std::string_view::npos) {
      parser.write(text.data() + handed, at - handed, ec);
      if (!ec) parser.write("0.0", 3, ec);
      handed = end;
    }
    at = end;
  }
  if (!ec) parser.write(text.data() + handed, text.size() - handed, ec);
  if (!ec) parser.finish(ec);
  if (ec) return nullptr;
  return parser.release();
}

std::string_view member_text(std::string_view text, std::string_view key) {
  std::string_view found;
  std::size_t at = skip_blanks(text, 0) + 1;  // past '{'
  for (;;) {
    at = skip_blanks(text, at);
    if (at < text.size() && text[at] == ',') at = skip_blanks(text, at + 1);
    if (at >= text.size() || text[at] != '"') return found;
    const std::size_t key_end = string_end(text, at);
    const std::string_view key_text = text.substr(at, key_end - at);
    at = skip_blanks(text, skip_blanks(text, key_end) + 1);  // past ':'
    const std::size_t end = value_end(text, at);
    if (names(key_text, key)) found = text.substr(at, end - at);
    at = end;
  }
}

std::string compact(std::string_view text) {
  std::string compacted;
  compacted.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '"') {
      const std::size_t end = string_end(text, at);
      compacted.append(text.substr(at, end - at));
      at = end;
    } else {
      if (blanks.find(text[at]) == std::string_view::npos) compacted += text[at];
      ++at;
    }
  }
  return compacted;
}

}  // namespace zuno_proc_fake
