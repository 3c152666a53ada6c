#include "zuno_rpc/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zuno_rpc::utf8 {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the sequence led by `lead`, 0 for a byte that cannot lead one.
std::size_t width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The second byte of a sequence has a narrower range for some leads (no overlongs,
// no surrogates, nothing above U+10FFFF).
bool second_fits(unsigned char lead, unsigned char byte) {
  switch (lead) {
    case 0xE0:
      return byte >= 0xA0 && byte <= 0xBF;
    case 0xED:
      return byte >= 0x80 && byte <= 0x9F;
    case 0xF0:
      return byte >= 0x90 && byte <= 0xBF;
    case 0xF4:
      return byte >= 0x80 && byte <= 0x8F;
    default:
      return continuation(byte);
  }
}

// Checks the sequence at `at`; returns its length, or the fault found there.
struct Step {
  std::size_t length = 0;
  std::optional<Fault> fault;
};

Step step(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  const std::size_t n = width(lead);
  if (n == 0) return {0, Fault{at, 1}};
  for (std::size_t k = 1; k < n; ++k) {
    if (at + k >= bytes.size()) return {0, Fault{at, std::nullopt}};
    const auto byte = static_cast<unsigned char>(bytes[at + k]);
    if (!(k == 1 ? second_fits(lead, byte) : continuation(byte))) return {0, Fault{at, k}};
  }
  return {n, std::nullopt};
}

}  // namespace

std::string Fault::describe() const {
  if (!length) return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  return "invalid utf-8 sequence of " + std::to_string(*length) + " bytes from index " +
         std::to_string(index);
}

std::optional<Fault> first_fault(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Plain ASCII is by far the common case: sixteen bytes at a time while no byte of them
    // has its high bit set.
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    while (at + 16 <= bytes.size()) {
      std::uint64_t a, b;
      std::memcpy(&a, bytes.data() + at, 8);
      std::memcpy(&b, bytes.data() + at + 8, 8);
      if ((a | b) & high_bits) break;
      at += 16;
    }
    if (at >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Step s = step(bytes, at);
    if (s.fault) return s.fault;
    at += s.length;
  }
  return std::nullopt;
}

std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  // Whatever lies before the next fault is valid and goes across in one piece; the fault's
  // bytes become one replacement character (an incomplete sequence ends the text).
  while (!bytes.empty()) {
    const auto fault = first_fault(bytes);
    if (!fault) {
      text.append(bytes);
      break;
    }
    text.append(bytes.substr(0, fault->index));
    text.append(replacement);
    if (!fault->length) break;
    bytes.remove_prefix(fault->index + *fault->length);
  }
  return text;
}

}  // namespace zuno_rpc::utf8
