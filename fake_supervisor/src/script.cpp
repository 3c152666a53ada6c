/*
 * Turns a script's text into lists of behaviours by method. parse_script takes the method and the
 * kind of behaviour as the first two words of a line, then hands the stream, standing just behind
 * them, to behaviour_of, which reads the arguments that kind needs. What behaviour_of throws does
 * not say where; parse_script adds the line number.
 */
#include "script.hpp"

#include <boost/json/parse.hpp>

#include <locale>
#include <sstream>
#include <stdexcept>

namespace zuno_proc_fake {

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
  // With only blanks left the read fails and `rest` stays empty; blanks after the text are kept.
  std::getline(args >> std::ws, rest);
  return rest;
}

Behaviour behaviour_of(const std::string& kind, std::istringstream& args) {
  if (kind == "result") {
    const std::string json = rest_of(args);
    boost::system::error_code ec;
    // Parsed only as a check: the behaviour gets the text as written, and an empty one is refused
    // here.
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
    // Read in a statement of its own: the arguments of a call have no fixed order of evaluation,
    // and rest_of could swallow the status first.
    const unsigned status = status_code(args, kind.c_str());
    return Behaviour::raw(status, rest_of(args), kind == "chunked");
  }
  if (kind == "short") {
    const unsigned status = status_code(args, "short");
    std::size_t announced = 0;
    // `short 200 10 abc` gives status 200, announced length 10 and body abc.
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
    words.imbue(std::locale::classic());  // "1.000" is no number, whatever the program's locale
    std::string method, kind;
    if (!(words >> method) || method.starts_with('#')) continue;
    // A missing word leaves `kind` empty, which behaviour_of reports.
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
