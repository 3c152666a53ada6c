#pragma once

#include <optional>
#include <string_view>

namespace zuno_rpc {

// Why the kernel cannot take this path as a Unix socket's address as it is written, or
// nothing when it can: a zero byte (the kernel would cut the path there) is named before a
// path too long for the address (108 bytes or more on Linux).
std::optional<std::string_view> socket_path_fault(std::string_view path);

}  // namespace zuno_rpc
