#include "zuno_proc_sdk/progress.hpp"

#include <unistd.h>

#include <cerrno>

namespace zuno_proc_sdk {

void StdoutLines::line(std::string_view text) {
  std::string whole{text};
  whole += '\n';
  std::size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads standard output any more; the outcome still stands
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace zuno_proc_sdk
