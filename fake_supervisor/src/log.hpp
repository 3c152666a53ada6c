#pragma once

// The log of connections: one JSON line each, valid for any bytes that arrived.

#include <optional>
#include <string>

namespace zuno_proc_fake {

struct LogEntry {
  const std::string& raw;
  const std::string& method;
  const std::string& params;         // compact JSON as sent, empty when there were none
  std::optional<unsigned> status;    // the reply's HTTP status; none when nothing was sent
  std::optional<std::string> reply;  // the reply's body as sent
};

class ConnectionLog {
 public:
  ConnectionLog() = default;
  ~ConnectionLog();
  ConnectionLog(const ConnectionLog&) = delete;
  ConnectionLog& operator=(const ConnectionLog&) = delete;

  // Opens the file for appending, created if need be; throws std::runtime_error
  // ("cannot open log PATH: why").
  void open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  // Appends one line: {"at":…,"raw":…,"method":…,"params":…,"status":…,"reply":…}.
  // Returns why it could not be written, if it could not.
  std::optional<std::string> write(const LogEntry& entry);

 private:
  std::optional<std::string> write_line(const LogEntry& entry);

  std::string path_;
  int fd_ = -1;
};

}  // namespace zuno_proc_fake
