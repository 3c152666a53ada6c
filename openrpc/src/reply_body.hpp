#pragma once

#include "body_storage.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

namespace zuno_rpc {

// A reply body gathered into one string. Unlike Beast's string_body it does not reserve
// what the Content-Length announces (a peer could announce terabytes): it grows with the
// bytes that really arrive, by plan (make_room).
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
