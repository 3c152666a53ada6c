#pragma once

// The arithmetic of reading a reply body: how much storage to give it, and in what kind of
// storage. Every size here may come from the peer (a Content-Length, a chunk size), so no sum
// of them may wrap: each saturates at the largest value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace zuno_rpc {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

// Toward an announced end capacities step by eight, the first step never below least_step.
// Past what the framing announces the end is unknown: storage, never less than
// least_capacity, then doubles. Storage in a mapping grows without copying (mapped_from), so a
// step costs only addresses, and a larger factor would only reserve more of them.
inline constexpr std::uint64_t announced_end_step = 8;
inline constexpr std::uint64_t least_step = 64 * 1024;
inline constexpr std::uint64_t unknown_end_growth = 2;
inline constexpr std::uint64_t least_capacity = 4 * 1024;

// Storage of this many bytes or more is an anonymous mapping that the kernel grows in place or
// moves by its page tables (mremap), never by copying, and never holding the old and the new
// storage at once; smaller storage is the heap's, so a small reply costs no system call. The
// step from the heap into a mapping is the one that copies: what the heap held, less than
// this many bytes. The
// heap keeps what it is given back, so a body that leaves it for a mapping leaves it early: a
// body of unknown end then needs no more addresses than one whose length was announced.
inline constexpr std::size_t mapped_from = 16 * 1024;

// A chunk line is short, and whatever chunk data comes with it in one read is copied on
// into the body: a read for the lines brings at most a page.
inline constexpr std::size_t metadata_read = 4096;

// The capacity to give a reply body that must hold `needed` bytes and that its framing
// expects to reach `expected` (the Content-Length, or the end of the chunk being read).
// Toward the expectation capacities step by eight, landing on it exactly. The first step is at
// least least_step (or the expectation itself, when smaller) and less than eight times that
// or than what came with the head, whichever is more; each later one about eight times the
// storage that has filled. A length announced but never sent thus reserves up to 512 KiB
// before anything of the body came (256 KiB for a Content-Length of 2^63), and about eight
// times what came after that. `bounded`: the
// expectation is the whole body, never to be passed; otherwise the body may go on past it,
// and storage doubles.
constexpr std::size_t planned_capacity(std::size_t capacity, std::size_t needed,
                                       std::uint64_t expected, bool bounded) {
  const std::uint64_t target = std::max<std::uint64_t>(expected, needed);
  const std::uint64_t floor = std::max<std::uint64_t>(needed, least_step);
  std::uint64_t step = target;
  while (step / announced_end_step >= floor) step /= announced_end_step;
  if (capacity > 0)
    step = std::max(step, std::min(saturating_mul(capacity, announced_end_step), target));
  if (!bounded) {
    step = std::max({step, saturating_mul(capacity, unknown_end_growth), least_capacity});
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(step, SIZE_MAX));
}

// The length of the mapping that holds `capacity` bytes: whole pages of `page` bytes (a power
// of two). A length past the last whole page saturates; the system refuses it anyway.
constexpr std::uint64_t mapping_length(std::uint64_t capacity, std::uint64_t page) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return capacity > most - (page - 1) ? most : (capacity + page - 1) & ~(page - 1);
}

// What to ask for when memory refuses `capacity` for a body that needs `needed` bytes:
// halfway down, so that a body which fits in memory is read whatever its framing.
constexpr std::size_t smaller_try(std::size_t capacity, std::size_t needed) {
  return needed + (capacity - needed) / 2;
}

}  // namespace zuno_rpc
