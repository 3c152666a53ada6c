#pragma once

#include <zuno_rpc/toolchain.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zuno_proc_sdk {

// Writes the whole text to the descriptor, again after an interruption. Returns 0, or the
// error (errno) of the write that failed: a progress line may be lost without changing the
// outcome, but a text that is the run's whole job is not.
int write_all(int fd, std::string_view text);

// Where the routines' progress lines go, one call per line (the line feed is the sink's).
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void line(std::string_view text) = 0;
};

// Standard output, each line written whole at once so that it is seen as it happens, also
// through a pipe or into a file.
class StdoutLines final : public LineSink {
 public:
  void line(std::string_view text) override;
};

class CollectedLines final : public LineSink {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

}  // namespace zuno_proc_sdk
