#include "zuno_proc_sdk/progress.hpp"

#include <unistd.h>

#include <cerrno>

namespace zuno_proc_sdk {

int write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void StdoutLines::line(std::string_view text) {
  std::string whole{text};
  whole += '\n';
  write_all(STDOUT_FILENO, whole);  // one write per line, so that it is seen whole
}

}  // namespace zuno_proc_sdk
