#include "log.hpp"

#include <zuno_rpc/utf8.hpp>

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

namespace json = boost::json;

namespace zuno_proc_fake {
namespace {

// The wall-clock time in UTC, to the microsecond: 2026-12-21T05:58:01.123456Z.
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(micros % 1000000));
  return text;
}

}  // namespace

ConnectionLog::~ConnectionLog() {
  if (fd_ >= 0) ::close(fd_);
}

void ConnectionLog::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open log " + path + ": " + std::strerror(errno));
  path_ = path;
}

std::optional<std::string> ConnectionLog::write(const LogEntry& entry) {
  try {
    return write_line(entry);
  } catch (const std::bad_alloc&) {
    // A line that memory cannot hold is a log that cannot be written, not a lost answer.
    return "cannot write log " + path_ + ": " + std::strerror(ENOMEM);
  }
}

std::optional<std::string> ConnectionLog::write_line(const LogEntry& entry) {
  // Bytes that are not UTF-8 are replaced. The params are the call's compact JSON as it was
  // sent, written as they are: a number keeps its own text, whatever a double makes of it.
  json::object head;
  head["at"] = timestamp();
  head["raw"] = zuno_rpc::utf8::decode_lossy(entry.raw);
  head["method"] = zuno_rpc::utf8::decode_lossy(entry.method);
  json::object tail;
  tail["status"] = entry.status ? json::value(*entry.status) : json::value(nullptr);
  tail["reply"] =
      entry.reply ? json::value(zuno_rpc::utf8::decode_lossy(*entry.reply)) : json::value(nullptr);
  // {"at":…,"raw":…,"method":…, the params, then "status":…,"reply":…}.
  std::string text = json::serialize(head);
  text.back() = ',';
  text += R"("params":)";
  text += entry.params.empty() ? "null" : entry.params;
  text += ',';
  text += std::string_view(json::serialize(tail)).substr(1);
  text += '\n';
  // One write a line: lines of a log that others append to too stay whole.
  const ssize_t written = ::write(fd_, text.data(), text.size());
  if (written == static_cast<ssize_t>(text.size())) return std::nullopt;
  const std::string why = written < 0 ? std::strerror(errno) : "written only in part";
  return "cannot write log " + path_ + ": " + why;
}

}  // namespace zuno_proc_fake
