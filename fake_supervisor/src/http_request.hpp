#pragma once

// One connection's request: read with the client's own limits on its head and on each
// piece of chunk metadata and with a limit on its body, held only as it arrives, each byte
// kept once (the body is a part of the connection's bytes, not a copy of them). However
// the request is split into reads, it gets the answer it gets when it comes whole.

#include <zuno_rpc/transport.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zuno_proc_fake {

using Socket = boost::asio::local::stream_protocol::socket;

struct RequestLimits {
  // The request line and the headers with the empty line that ends them, all together,
  // and any empty lines before the request line.
  std::size_t head = zuno_rpc::reply_header_limit;
  std::size_t body = 1024 * 1024;  // far above any real call's body
};

struct Request {
  enum class Outcome {
    complete,  // a whole request arrived
    ended,     // the peer stopped sending (or the connection broke) before that
    refused,   // not a request to take: `status` says why (400, 413, 414, 431, 500, 501, 505)
  };
  Outcome outcome = Outcome::ended;
  unsigned status = 0;
  // The bytes read: a whole request's own (nothing that came after it), a refused one's
  // up to the read in which it was refused, every byte of a connection that ended first.
  // A chunked body lies joined inside it until take_raw().
  std::string raw;
  std::string verb;
  std::string target;  // in origin form: an absolute-form target's path and query

  std::string_view body() const;
  // The bytes read, in the order they came; the body is no longer at hand after it.
  std::string take_raw();

  std::size_t body_offset = 0, body_size = 0;  // where the body lies in `raw`
  // A body of several chunks is joined in place as it comes: the chunk metadata that lay
  // between their data, and how much of the body came after the last of it.
  std::string between;
  std::size_t last_piece = 0;
};

// `on_bytes`, when set, is called after each read that brought bytes.
boost::asio::awaitable<Request> read_request(Socket& socket, RequestLimits limits,
                                             std::function<void()> on_bytes = {});
// The same into a request the caller holds, which shows what it holds while it waits.
boost::asio::awaitable<void> read_request_into(Request& request, Socket& socket,
                                               RequestLimits limits,
                                               std::function<void()> on_bytes = {});

// After a reply: ends sending, then reads and drops whatever the client still sends until
// it goes, so that it can read the whole reply before the socket closes; for at most
// `limit` (the idle limit) after the reply, when that is not 0.
boost::asio::awaitable<void> finish_reply(std::shared_ptr<Socket> socket,
                                          std::chrono::milliseconds limit);

}  // namespace zuno_proc_fake
