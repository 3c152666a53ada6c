#include "body_storage.hpp"

#include "reply_plan.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace zuno_rpc {
namespace {

std::uint64_t page_size() noexcept {
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void release(char* data, std::size_t capacity, bool mapped) noexcept {
  if (mapped)
    ::munmap(data, capacity);
  else
    std::free(data);
}

}  // namespace

ReplyBytes::ReplyBytes(ReplyBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ReplyBytes& ReplyBytes::operator=(ReplyBytes&& other) noexcept {
  ReplyBytes taken{std::move(other)};
  std::swap(data_, taken.data_);
  std::swap(size_, taken.size_);
  std::swap(capacity_, taken.capacity_);
  std::swap(mapped_, taken.mapped_);
  return *this;
}

ReplyBytes::~ReplyBytes() {
  release(data_, capacity_, mapped_);
}

void BodyStorage::append(ReplyBytes& body, const char* bytes, std::size_t count) noexcept {
  if (count > 0) std::memcpy(end(body), bytes, count);
  commit(body, count);
}

bool BodyStorage::grow(ReplyBytes& body, std::size_t capacity) noexcept {
  // A mapping stays one, whatever its size: fitted to its body it may hold less than
  // mapped_from, and the heap's functions must never be given its pages.
  if (capacity < mapped_from && !body.mapped_) {
    void* grown = std::realloc(body.data_, capacity);
    if (!grown) return false;
    body.data_ = static_cast<char*>(grown);
    body.capacity_ = capacity;
    return true;
  }
  const std::uint64_t length = mapping_length(capacity, page_size());
  if (length > SIZE_MAX) return false;
  void* grown = MAP_FAILED;
  if (body.mapped_) {
    grown = ::mremap(body.data_, body.capacity_, length, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
  } else {
    grown = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) return false;
    // Huge pages where the system gives them on request: a body of 64 MiB then takes 32 page
    // faults instead of 16,384. The mapping keeps the advice when it grows or moves.
    ::madvise(grown, length, MADV_HUGEPAGE);
    if (body.size_ > 0) std::memcpy(grown, body.data_, body.size_);
    std::free(body.data_);
    body.mapped_ = true;
  }
  body.data_ = static_cast<char*>(grown);
  body.capacity_ = length;
  return true;
}

void BodyStorage::fit(ReplyBytes& body) noexcept {
  if (!body.mapped_) return;
  const std::uint64_t length = mapping_length(body.size_, page_size());
  // Shrinking in place: the mapping neither moves nor fails.
  if (length == 0 || length >= body.capacity_ ||
      ::mremap(body.data_, body.capacity_, length, 0) == MAP_FAILED)
    return;
  body.capacity_ = length;
}

bool BodyStorage::make_room(ReplyBytes& body, std::size_t needed, std::uint64_t expected,
                            bool bounded) noexcept {
  if (needed <= body.capacity_) return true;
  std::size_t capacity = planned_capacity(body.capacity_, needed, expected, bounded);
  while (!grow(body, capacity)) {
    if (capacity == needed) return false;
    capacity = smaller_try(capacity, needed);
  }
  return true;
}

}  // namespace zuno_rpc
