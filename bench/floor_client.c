/* The floor: the same connections and request bytes as zuno_voice, with nothing else.
 * One probe connection, then one connection per request: write it, read to the end. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "floor_requests.h"

/* Replays one of three null-terminated request lists against the Unix socket named by the first
   argument, choosing the list by the first letter of the second. It exits with 0 only when the
   connections succeed and each reply starts with a 200 status line; open_socket gives both the
   probe and the requests their connection, or -1 on failure. */
static int open_socket(const char* path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return -1;
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* const* requests = argv[2][0] == 'A'   ? requests_A
                                : argv[2][0] == 'B' ? requests_B
                                                    : requests_C;
  int fd = open_socket(argv[1]);
  if (fd < 0) return 1;
  close(fd);
  char reply[65536];
  for (; *requests; ++requests) {
    fd = open_socket(argv[1]);
    if (fd < 0) return 1;
    size_t length = strlen(*requests), done = 0;
    while (done < length) {
      ssize_t n = write(fd, *requests + done, length - done);
      if (n <= 0) return 1;
      done += (size_t)n;
    }
    /* The status line can arrive split over several reads, so its first 12 bytes are gathered
       across them: after a read of 5 bytes, the next one adds at most 7 at offset 5. */
    char head[12];
    ssize_t n, got = 0;
    while ((n = read(fd, reply, sizeof reply)) > 0) {
      if (got < 12) memcpy(head + got, reply, (size_t)(n < 12 - got ? n : 12 - got));
      got += n;
    }
    close(fd);
    if (got < 12 || memcmp(head, "HTTP/1.1 200", 12) != 0) return 1;
  }
  return 0;
}
