#include "body_storage.hpp"

#include "reply_plan.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace zuno_rpc {
namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
// Bodies smaller than this are moved by the string itself.
constexpr std::size_t released_copy_from = 1 << 20;

std::uintptr_t align_down(std::uintptr_t at, std::uintptr_t to) {
  return at & ~(to - 1);
}
std::uintptr_t align_up(std::uintptr_t at, std::uintptr_t to) {
  return align_down(at + to - 1, to);
}

// Large storage is asked to be backed by huge pages where the system offers them on request:
// a body of 64 MiB then takes 32 page faults instead of 16,384, and the kernel clears its
// pages in large pieces.
void prefer_huge_pages(std::string& body) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t first = align_up(begin, huge_page);
  const std::uintptr_t last = align_down(begin + body.capacity(), huge_page);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A string's own growth holds the old and the new storage, both full, while it copies: a
// body just past a step would take twice its size. Here the old pages go as they are copied.
void grow(std::string& body, std::size_t capacity) {
  if (body.size() < released_copy_from) {
    body.reserve(capacity);
  } else {
    std::string grown;
    grown.reserve(capacity);
    prefer_huge_pages(grown);  // before the copy faults its pages in
    grown.resize_and_overwrite(body.size(), [&](char* to, std::size_t size) {
      copy_releasing(body.data(), to, size);
      return size;
    });
    body.swap(grown);
    return;
  }
  prefer_huge_pages(body);
}

}  // namespace

void copy_releasing(char* from, char* to, std::size_t size) noexcept {
  constexpr std::size_t piece = huge_page;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(from);
  // Only whole pages inside the bytes: the allocator's own words lie outside them.
  std::uintptr_t released = align_up(begin, page);
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t length = std::min(piece, size - at);
    std::memcpy(to + at, from + at, length);
    const std::uintptr_t copied = align_down(begin + at + length, page);
    if (copied > released) {
      ::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
      released = copied;
    }
  }
}

bool make_room(std::string& body, std::size_t needed, std::uint64_t expected,
               bool bounded) noexcept {
  if (needed <= body.capacity()) return true;
  std::size_t capacity = planned_capacity(body.capacity(), needed, expected, bounded);
  for (;;) {
    try {
      grow(body, capacity);
      return true;
    } catch (const std::exception&) {  // std::bad_alloc, or std::length_error past max_size
      if (capacity == needed) return false;
      capacity = needed + (capacity - needed) / 2;
    }
  }
}

}  // namespace zuno_rpc
