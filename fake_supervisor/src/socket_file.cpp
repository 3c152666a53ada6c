#include "socket_file.hpp"

#include <zuno_rpc/socket_path.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zuno_proc_fake {
namespace {

// A clash with a name that someone else made is tried again with another name this often.
constexpr int temporary_name_tries = 16;

std::runtime_error refused(const std::string& path, const std::string& why) {
  return std::runtime_error("cannot listen on " + path + ": " + why);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A descriptor closed when it goes out of scope, unless it was handed on.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Makes room for the socket: nothing there, or a stale socket that refuses connections,
// which is removed. Anything else stays, and the reason is returned.
std::string clear_the_way(const std::string& path) {
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) return errno == ENOENT ? "" : std::strerror(errno);
  if (!S_ISSOCK(found.st_mode)) return "something that is not a socket is there";
  const Descriptor probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (probe.get() < 0) return "cannot probe the socket there";
  const sockaddr_un address = address_of(path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return "a server is listening there";
  if (errno != ECONNREFUSED) return std::strerror(errno);
  if (::unlink(path.c_str()) != 0) return std::strerror(errno);
  return "";
}

// The directory part of the path, up to its last slash ("" for a bare name).
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// DIR/.zpf-<16 random hex digits>: beside the path, so that the rename stays on one file
// system, and not to be guessed by anyone else who may write DIR. `dir` is DIR/ as the
// name is written.
std::string temporary_in(const std::string& dir) {
  unsigned char random[8];
  for (std::size_t got = 0; got < sizeof random;) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("no random bytes: " + std::string(std::strerror(errno)));
    got += static_cast<std::size_t>(n);
  }
  char hex[2 * sizeof random + 1];
  for (std::size_t i = 0; i < sizeof random; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>(random[i]));
  return dir + ".zpf-" + hex;
}

// Gives the file a second name without replacing what may be there. renameat2 does it in
// one step; where the file system or the kernel refuses that call (EINVAL, ENOSYS), a hard
// link, which fails just as well when the name is taken, and the unlink of the first name.
bool rename_without_replacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool same_file(const std::string& path, const FileIdentity& identity) {
  struct stat found {};
  return ::lstat(path.c_str(), &found) == 0 && S_ISSOCK(found.st_mode) &&
         found.st_dev == identity.device && found.st_ino == identity.inode;
}

}  // namespace

PendingSocket listen_beside(const std::string& path, int backlog) {
  Descriptor fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.get() < 0) throw refused(path, std::strerror(errno));
  // The temporary name must fit in a socket address too. Where the directory part leaves
  // no room for it, the directory is named by a descriptor of it, /proc/self/fd/N/, short
  // whatever the directory; only without /proc is the socket bound in place.
  std::string dir = directory_of(path);
  const bool too_long = zuno_rpc::socket_path_fault(dir + ".zpf-0123456789abcdef").has_value();
  Descriptor directory{too_long ? ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1};
  if (too_long && directory.get() < 0) throw refused(path, std::strerror(errno));
  if (too_long) dir = "/proc/self/fd/" + std::to_string(directory.get()) + "/";
  const bool in_place = too_long && ::access(dir.c_str(), F_OK) != 0;
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    try {
      temporary = in_place ? path : temporary_in(dir);
    } catch (const std::runtime_error& e) {
      throw refused(path, e.what());
    }
    const sockaddr_un address = address_of(temporary);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    // Whatever stands under that name is someone else's: it stays.
    if (errno != EADDRINUSE || temporary == path || attempt + 1 == temporary_name_tries)
      throw refused(path, std::strerror(errno));
  }
  // fstat of a socket descriptor names the socket inode, not the file: the file's identity
  // is read from the name just bound, before anyone else could have swapped it.
  struct stat bound {};
  if (::lstat(temporary.c_str(), &bound) != 0) throw refused(path, std::strerror(errno));
  const FileIdentity identity{bound.st_dev, bound.st_ino};
  if (::listen(fd.get(), backlog) != 0) {
    const std::string why = std::strerror(errno);
    remove_if_ours(temporary, identity);
    throw refused(path, why);
  }
  return {fd.release(), std::move(temporary), identity, directory.release()};
}

ListeningSocket move_into_place(PendingSocket pending, const std::string& path) {
  Descriptor fd{pending.fd};
  const Descriptor directory{pending.directory};  // what the temporary name goes through
  if (pending.temporary != path && !rename_without_replacing(pending.temporary, path)) {
    const std::string why =
        errno == EEXIST ? "something else appeared there" : std::strerror(errno);
    remove_if_ours(pending.temporary, pending.identity);
    throw refused(path, why);
  }
  return {fd.release(), pending.identity};
}

ListeningSocket listen_at(const std::string& path, int backlog) {
  if (const auto fault = zuno_rpc::socket_path_fault(path))
    throw refused(path, std::string(*fault));
  if (std::string why = clear_the_way(path); !why.empty()) throw refused(path, why);
  return move_into_place(listen_beside(path, backlog), path);
}

void remove_if_ours(const std::string& path, const FileIdentity& identity) {
  if (same_file(path, identity)) ::unlink(path.c_str());
}

}  // namespace zuno_proc_fake
