/*
 * Vets a Unix socket path, returning the first fault found or nullopt.
 */
#include "zuno_rpc/socket_path.hpp"

#include <sys/un.h>

namespace zuno_rpc {

std::optional<std::string_view> socket_path_fault(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return "paths must not contain interior null bytes";
  // Equal length fails too, as the terminating null needs the last byte.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return "path must be shorter than SUN_LEN";
  return std::nullopt;
}

}  // namespace zuno_rpc
