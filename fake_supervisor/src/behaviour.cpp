#include "internal.hpp"

#include "http_reply.hpp"

#include <boost/json/parse.hpp>

#include <sstream>
#include <stdexcept>

namespace zuno_proc_fake {

namespace {
Behaviour make(Behaviour::Kind kind, std::string text = {}) {
  Behaviour b;
  b.kind = kind;
  b.text = std::move(text);
  return b;
}
}  // namespace

Behaviour Behaviour::result(std::string json) {
  return make(Kind::result, std::move(json));
}

Behaviour Behaviour::error(std::int64_t code, std::string message,
                           std::optional<std::string> data) {
  Behaviour b = make(Kind::error, std::move(message));
  b.code = code;
  b.data = std::move(data);
  return b;
}

Behaviour Behaviour::raw(unsigned status, std::string body, bool chunked) {
  if (!chunked) return bytes(reply_head(status, length_header(body.size())) + body);
  std::ostringstream chunk;
  if (!body.empty()) chunk << std::hex << body.size() << "\r\n" << body << "\r\n";
  chunk << "0\r\n\r\n";
  return bytes(reply_head(status, "Transfer-Encoding: chunked\r\n") + chunk.str());
}

Behaviour Behaviour::short_body(unsigned status, std::string body, std::size_t announced) {
  return bytes(reply_head(status, length_header(announced)) + body);
}

Behaviour Behaviour::bytes(std::string reply, milliseconds per_byte) {
  Behaviour b = make(Kind::bytes, std::move(reply));
  b.per_byte = per_byte;
  return b;
}

Behaviour Behaviour::stream(std::string head, std::string repeated) {
  Behaviour b = make(Kind::stream, std::move(head));
  b.repeated = std::move(repeated);
  return b;
}

Behaviour Behaviour::close() {
  return make(Kind::close);
}
Behaviour Behaviour::hang() {
  return make(Kind::hang);
}
Behaviour Behaviour::close_at_accept() {
  return make(Kind::close_at_accept);
}
Behaviour Behaviour::stateful() {
  return make(Kind::stateful);
}

namespace {

// The status of a raw, chunked or short line: three digits.
unsigned status_code(std::istream& args, const char* behaviour) {
  unsigned status = 0;
  if (!(args >> status) || status < 100 || status > 999)
    throw std::invalid_argument(std::string(behaviour) + " needs a status from 100 to 999");
  return status;
}

std::string rest_of(std::istream& args) {
  std::string rest;
  std::getline(args >> std::ws, rest);
  return rest;
}

Behaviour behaviour_of(const std::string& kind, std::istringstream& args) {
  if (kind == "result") {
    const std::string json = rest_of(args);
    boost::system::error_code ec;
    boost::json::parse(json, ec);
    if (ec) throw std::invalid_argument("result is not JSON (" + ec.message() + "): " + json);
    return Behaviour::result(json);
  }
  if (kind == "error") {
    std::int64_t code = 0;
    if (!(args >> code)) throw std::invalid_argument("error needs an integer code");
    return Behaviour::error(code, rest_of(args));
  }
  if (kind == "raw" || kind == "chunked") {
    const unsigned status = status_code(args, kind.c_str());
    return Behaviour::raw(status, rest_of(args), kind == "chunked");
  }
  if (kind == "short") {
    const unsigned status = status_code(args, "short");
    std::size_t announced = 0;
    if (!(args >> announced)) throw std::invalid_argument("short needs the announced length");
    return Behaviour::short_body(status, rest_of(args), announced);
  }
  const bool bare = kind == "close" || kind == "hang" || kind == "stateful";
  if (bare && !rest_of(args).empty()) throw std::invalid_argument(kind + " takes no arguments");
  if (kind == "close") return Behaviour::close();
  if (kind == "hang") return Behaviour::hang();
  if (kind == "stateful") return Behaviour::stateful();
  if (kind.empty()) throw std::invalid_argument("no behaviour after the method");
  throw std::invalid_argument("unknown behaviour " + kind);
}

}  // namespace

std::map<std::string, std::vector<Behaviour>> parse_script(const std::string& text) {
  std::map<std::string, std::vector<Behaviour>> script;
  std::istringstream lines{text};
  std::string line;
  std::size_t number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream words{line};
    std::string method, kind;
    if (!(words >> method) || method.starts_with('#')) continue;
    words >> kind;
    try {
      script[method].push_back(behaviour_of(kind, words));
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("line " + std::to_string(number) + ": " + e.what());
    }
  }
  return script;
}

}  // namespace zuno_proc_fake
