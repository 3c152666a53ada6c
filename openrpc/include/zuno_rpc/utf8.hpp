#pragma once

#include "zuno_rpc/toolchain.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zuno_rpc::utf8 {

// The first fault of a byte sequence that is not UTF-8.
struct Fault {
  std::size_t index = 0;              // first byte of the faulty sequence
  std::optional<std::size_t> length;  // bytes of it that were valid so far; absent: input ended
  std::string describe() const;
};

std::optional<Fault> first_fault(std::string_view bytes);
inline bool is_valid(std::string_view bytes) {
  return !first_fault(bytes);
}

// Every maximal faulty run becomes one U+FFFD; valid text is copied unchanged.
std::string decode_lossy(std::string_view bytes);

}  // namespace zuno_rpc::utf8
