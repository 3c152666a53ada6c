#include "zuno_proc_fake/fake_supervisor.hpp"

#include <boost/beast/http/status.hpp>

#include <sstream>

namespace zuno_proc_fake {
namespace {

std::string head(unsigned status, const std::string& framing) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\n" + framing + "Connection: close\r\n\r\n";
}

std::string length_header(std::size_t n) {
  return "Content-Length: " + std::to_string(n) + "\r\n";
}

}  // namespace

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
  if (!chunked) return bytes(head(status, length_header(body.size())) + body);
  std::ostringstream chunk;
  if (!body.empty()) chunk << std::hex << body.size() << "\r\n" << body << "\r\n";
  chunk << "0\r\n\r\n";
  return bytes(head(status, "Transfer-Encoding: chunked\r\n") + chunk.str());
}

Behaviour Behaviour::short_body(unsigned status, std::string body, std::size_t announced) {
  return bytes(head(status, length_header(announced)) + body);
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
    std::string rest;
    std::getline(words >> std::ws, rest);
    auto bad = [&] {
      return std::invalid_argument("script line " + std::to_string(number) + ": " + line);
    };
    Behaviour b;
    if (kind == "result") {
      b = Behaviour::result(rest);
    } else if (kind == "error") {
      std::istringstream args{rest};
      std::int64_t code = 0;
      std::string message;
      if (!(args >> code)) throw bad();
      std::getline(args >> std::ws, message);
      b = Behaviour::error(code, message);
    } else if (kind == "raw" || kind == "chunked") {
      std::istringstream args{rest};
      unsigned status = 0;
      std::string body;
      if (!(args >> status)) throw bad();
      std::getline(args >> std::ws, body);
      b = Behaviour::raw(status, body, kind == "chunked");
    } else if (kind == "short") {
      std::istringstream args{rest};
      unsigned status = 0;
      std::size_t announced = 0;
      std::string body;
      if (!(args >> status >> announced)) throw bad();
      std::getline(args >> std::ws, body);
      b = Behaviour::short_body(status, body, announced);
    } else if (kind == "close") {
      b = Behaviour::close();
    } else if (kind == "hang") {
      b = Behaviour::hang();
    } else if (kind == "stateful") {
      b = Behaviour::stateful();
    } else {
      throw bad();
    }
    script[method].push_back(std::move(b));
  }
  return script;
}

}  // namespace zuno_proc_fake
