#pragma once

// A peer held in memory, for reading a reply through the transport's own code without a
// socket: it answers with the given bytes, at most `most_per_read` of them a read, then ends
// the connection, or, when it stays open, has nothing more to say and never says so.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string_view>

namespace zuno_rpc {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  MemoryStream(executor_type executor, std::string_view reply, std::size_t most_per_read,
               bool stays_open)
      : executor_(std::move(executor)),
        reply_(reply),
        most_per_read_(most_per_read),
        stays_open_(stays_open) {}

  executor_type get_executor() noexcept { return executor_; }

  // Like a non-blocking socket: a read into no room returns 0 at once; with nothing left, an
  // open peer would block and a closed one is at its end.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& into, boost::system::error_code& ec) {
    ec = {};
    if (boost::asio::buffer_size(into) == 0) return 0;
    if (reply_.empty()) {
      if (stays_open_)
        ec = boost::asio::error::would_block;
      else
        ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t n = boost::asio::buffer_copy(
        into, boost::asio::buffer(reply_.data(), std::min(reply_.size(), most_per_read_)));
    reply_.remove_prefix(n);
    return n;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& into, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          if (reply_.empty() && stays_open_ && boost::asio::buffer_size(into) > 0)
            return keep_waiting(std::move(handler));
          boost::system::error_code ec;
          const std::size_t n = read_some(into, ec);
          boost::asio::post(executor_, boost::asio::append(std::move(handler), ec, n));
        },
        token, into);
  }

  // The request is taken whole and not looked at.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& from, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          boost::asio::post(executor_,
                            boost::asio::append(std::move(handler), boost::system::error_code{},
                                                boost::asio::buffer_size(from)));
        },
        token, from);
  }

  template <class Token>
  auto async_wait(boost::asio::socket_base::wait_type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (reply_.empty() && stays_open_) return keep_waiting(std::move(handler));
          boost::asio::post(executor_,
                            boost::asio::append(std::move(handler), boost::system::error_code{}));
        },
        token);
  }

  bool non_blocking() const { return true; }
  void non_blocking(bool, boost::system::error_code& ec) { ec = {}; }
  void close(boost::system::error_code& ec) { ec = {}; }

  // Whether a read waits for bytes that an open peer will never send.
  bool waiting() const { return static_cast<bool>(waiter_); }

 private:
  // Held, never called: the call waits as it would on a silent peer.
  template <class Handler>
  void keep_waiting(Handler handler) {
    waiter_ = [held = std::make_shared<Handler>(std::move(handler))] {};
  }

  executor_type executor_;
  std::string_view reply_;
  std::size_t most_per_read_;
  bool stays_open_;
  std::function<void()> waiter_;
};

}  // namespace zuno_rpc
