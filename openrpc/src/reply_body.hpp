#pragma once

#include "reply_plan.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/errc.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

namespace zuno_rpc {

// Large storage is asked to be backed by huge pages where the system offers them on request:
// a body of 64 MiB then takes 32 page faults instead of 16,384, and the kernel clears its
// pages in large pieces.
inline void prefer_huge_pages(std::string& body) noexcept {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + body.capacity()) & ~(huge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Makes room for `needed` bytes as planned; false when memory refuses it.
inline bool make_room(std::string& body, std::size_t needed, std::uint64_t expected,
                      bool bounded) noexcept {
  if (needed <= body.capacity()) return true;
  try {
    body.reserve(planned_capacity(body.capacity(), needed, expected, bounded));
  } catch (const std::exception&) {  // std::bad_alloc, or std::length_error past max_size
    return false;
  }
  prefer_huge_pages(body);
  return true;
}

// A reply body gathered into one string. Unlike Beast's string_body it does not reserve
// what the Content-Length announces (a peer could announce terabytes): it grows with the
// bytes that really arrive, by the plan above.
struct ReplyBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (length && !make_room(body_, static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1)),
                               *length, true))
        ec = out_of_memory();
    }

    // A body larger than the memory the process may use ends the read with ENOMEM: the
    // exception would otherwise leave Beast's operation on a worker thread, far from the
    // call that waits for it.
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      const std::size_t size = boost::beast::buffer_bytes(buffers);
      if (!make_room(body_, body_.size() + size, body_.size() + size, false)) {
        ec = out_of_memory();
        return 0;
      }
      for (const auto buffer : boost::beast::buffers_range_ref(buffers))
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
      return size;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };

  static boost::beast::error_code out_of_memory() {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
};

}  // namespace zuno_rpc
