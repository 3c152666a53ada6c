#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

namespace zuno_rpc {

// A reply body gathered into one string. Unlike Beast's string_body it does not reserve
// what the Content-Length announces (a peer could announce terabytes): it reserves at most
// a little and grows with the bytes that really arrive, so a body is only as large as it is.
struct ReplyBody {
  using value_type = std::string;

  static constexpr std::uint64_t reserve_at_most = 1 << 20;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      try {
        if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, reserve_at_most)));
      } catch (const std::exception&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      }
    }

    // A body larger than the memory the process may use ends the read with ENOMEM: the
    // exception would otherwise leave Beast's operation on a worker thread, far from the
    // call that waits for it.
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t added = 0;
      ec = {};
      try {
        for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
          body_.append(static_cast<const char*>(buffer.data()), buffer.size());
          added += buffer.size();
        }
      } catch (const std::exception&) {  // std::bad_alloc, or std::length_error past max_size
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      }
      return added;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace zuno_rpc
