#include "socket_file.hpp"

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

namespace zuno_proc_fake {
namespace {

constexpr std::size_t max_socket_path = sizeof(sockaddr_un{}.sun_path);  // 108 on Linux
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

// Makes room for the socket: nothing there, or a stale socket that refuses connections,
// which is removed. Anything else stays, and the reason is returned.
std::string clear_the_way(const std::string& path) {
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) return errno == ENOENT ? "" : std::strerror(errno);
  if (!S_ISSOCK(found.st_mode)) return "something that is not a socket is there";
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return "cannot probe the socket there";
  const sockaddr_un address = address_of(path);
  const bool answered =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int why = errno;
  ::close(probe);
  if (answered) return "a server is listening there";
  if (why != ECONNREFUSED) return std::strerror(why);
  if (::unlink(path.c_str()) != 0) return std::strerror(errno);
  return "";
}

// DIR/.zpf-<16 random hex digits>: beside the path, so that the rename stays on one file
// system, and not to be guessed by anyone else who may write DIR.
std::string temporary_beside(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  unsigned char random[8];
  if (::getrandom(random, sizeof random, 0) != sizeof random)
    throw std::runtime_error("no random bytes: " + std::string(std::strerror(errno)));
  char hex[2 * sizeof random + 1];
  for (std::size_t i = 0; i < sizeof random; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>(random[i]));
  return dir + ".zpf-" + hex;
}

bool same_file(const std::string& path, const FileIdentity& identity) {
  struct stat found {};
  return ::lstat(path.c_str(), &found) == 0 && S_ISSOCK(found.st_mode) &&
         found.st_dev == identity.device && found.st_ino == identity.inode;
}

}  // namespace

ListeningSocket listen_at(const std::string& path, int backlog) {
  if (path.find('\0') != std::string::npos)
    throw refused(path, "paths must not contain interior null bytes");
  if (path.size() >= max_socket_path) throw refused(path, "path must be shorter than SUN_LEN");
  if (std::string why = clear_the_way(path); !why.empty()) throw refused(path, why);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw refused(path, std::strerror(errno));
  auto fail = [&](const std::string& why) {
    ::close(fd);
    return refused(path, why);
  };
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = temporary_beside(path);
    // The temporary name must fit too; a path that fits and whose directory part leaves no
    // room for it is bound in place instead.
    if (temporary.size() >= max_socket_path) temporary = path;
    const sockaddr_un address = address_of(temporary);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    // Whatever stands under that name is someone else's: it stays.
    if (errno != EADDRINUSE || temporary == path || attempt + 1 == temporary_name_tries)
      throw fail(std::strerror(errno));
  }
  // fstat of a socket descriptor names the socket inode, not the file: the file's identity
  // is read from the name just bound, before anyone else could have swapped it.
  struct stat bound {};
  if (::lstat(temporary.c_str(), &bound) != 0) throw fail(std::strerror(errno));
  const FileIdentity identity{bound.st_dev, bound.st_ino};
  if (::listen(fd, backlog) != 0) {
    const std::string why = std::strerror(errno);
    remove_if_ours(temporary, identity);
    throw fail(why);
  }
  if (temporary != path &&
      ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const std::string why =
        errno == EEXIST ? "something else appeared there" : std::strerror(errno);
    remove_if_ours(temporary, identity);
    throw fail(why);
  }
  return {fd, identity};
}

void remove_if_ours(const std::string& path, const FileIdentity& identity) {
  if (same_file(path, identity)) ::unlink(path.c_str());
}

}  // namespace zuno_proc_fake
