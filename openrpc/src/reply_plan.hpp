#pragma once

// The arithmetic of reading a reply body: how much storage to give it and how much one read
// may bring. Every size here may come from the peer (a Content-Length, a chunk size), so no
// sum of them may wrap: each saturates at the largest value.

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

// The smallest storage a body is given, and the steps toward an announced end.
inline constexpr std::uint64_t least_capacity = 64 * 1024;
inline constexpr std::uint64_t announced_end_step = 8;
// Past what the framing announces the end is unknown: each step is then eight times the last.
// Growing copies the body, but hands its old pages back as it goes (body_storage.cpp), so a
// step costs address space, not memory; a step that memory refuses is halved. Measured on 64
// and 256 MiB bodies in 1 MiB chunks, doubling took 1.4 and 2.9 times as long as this.
inline constexpr std::uint64_t unknown_end_growth = 8;

// The capacity to give a reply body that must hold `needed` bytes and that its framing
// expects to reach `expected` (the Content-Length, or the end of the chunk being read).
// Toward the expectation capacities step by eight, landing on it exactly, so that growing
// copies at most an eighth of the body and a length announced but never sent reserves at
// most eight times what came. `bounded`: the expectation is the whole body, never to be
// passed; otherwise the body may go on past it, and storage grows eightfold.
constexpr std::size_t planned_capacity(std::size_t capacity, std::size_t needed,
                                       std::uint64_t expected, bool bounded) {
  const std::uint64_t target = std::max<std::uint64_t>(expected, needed);
  const std::uint64_t floor = std::max<std::uint64_t>(needed, least_capacity);
  std::uint64_t step = target;
  while (step / announced_end_step >= floor) step /= announced_end_step;
  if (capacity > 0) {
    step = std::max(step, std::min(saturating_mul(capacity, announced_end_step), target));
    if (!bounded) step = std::max(step, saturating_mul(capacity, unknown_end_growth));
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(step, SIZE_MAX));
}

// How many bytes one read may bring while the parser is inside a chunked body: chunk lines,
// extensions and trailers wait unparsed until whole, and a read never brings more than
// `metadata_limit` bytes past the end of the current chunk's data (`chunk_left` bytes away),
// so that a piece of metadata still unfinished once that many of its bytes are held is too
// long a one. `held` < `metadata_limit` bytes of metadata wait already; never 0.
constexpr std::size_t chunked_read_room(std::uint64_t chunk_left, std::size_t held,
                                        std::size_t metadata_limit, std::size_t piece) {
  const std::uint64_t room = saturating_add(chunk_left, metadata_limit - held);
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, piece));
}

// A body that passes through the parser is read in pieces that start at the first size and
// double, while reads fill them, up to the second: a socket that holds much is drained in few
// reads, one that trickles costs no large buffer.
inline constexpr std::size_t first_piece = 64 * 1024;
inline constexpr std::size_t largest_piece = 1 << 20;

// The piece after a read of `got` bytes into `room`.
constexpr std::size_t next_piece(std::size_t piece, std::size_t got, std::size_t room) {
  return got == room ? std::min(piece * 2, largest_piece) : piece;
}

}  // namespace zuno_rpc
