#pragma once

// The listening socket's life on the file system: it appears at its path only once it
// listens (also where the path's directory leaves no room for a temporary name beside it,
// unless /proc is missing), and at the end only the socket this server bound is removed
// from there.

#include <sys/types.h>

#include <string>

namespace zuno_proc_fake {

// Which file a path named when we looked: a socket moved away and replaced by another
// file is told apart from ours by its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

struct ListeningSocket {
  int fd = -1;
  FileIdentity identity;
};

// A socket bound and listening under its temporary name, not yet at its path. Where the
// name goes through /proc/self/fd/N/, `directory` is N, open until the rename.
struct PendingSocket {
  int fd = -1;
  std::string temporary;
  FileIdentity identity;
  int directory = -1;
};

// The two steps of listen_at: bind and listen beside `path` (throws, and leaves no name
// behind), then rename into place unless something is at `path` by now (throws "cannot
// listen on PATH: something else appeared there", removing the temporary name and closing
// the socket).
PendingSocket listen_beside(const std::string& path, int backlog);
ListeningSocket move_into_place(PendingSocket pending, const std::string& path);

// Binds a listening socket under a temporary, unguessable name beside `path` and renames
// it into place, never over a file that is there. A stale socket at `path` (one that
// refuses connections) is removed first; anything else is left alone. A path the kernel
// cannot take is refused in the client's words. Throws
// std::runtime_error("cannot listen on PATH: why").
ListeningSocket listen_at(const std::string& path, int backlog);

// Removes the file at `path` only if it is still the socket that listen_at made.
void remove_if_ours(const std::string& path, const FileIdentity& identity);

}  // namespace zuno_proc_fake
