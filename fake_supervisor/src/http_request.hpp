#pragma once

// One connection's request: read with the client's own limits on its head and on each
// piece of chunk metadata and with a limit on its body, held only as it arrives, each byte
// kept once (the body is a part of the connection's bytes, not a copy of them).

#include <zuno_rpc/transport.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuno_proc_fake {

using Socket = boost::asio::local::stream_protocol::socket;

struct RequestLimits {
  // The request line and the headers with the empty line that ends them, all together.
  std::size_t head = zuno_rpc::reply_header_limit;
  std::size_t body = 1024 * 1024;  // far above any real call's body
};

struct Request {
  enum class Outcome {
    complete,  // a whole request arrived
    ended,     // the peer stopped sending (or the connection broke) before that
    refused,   // not a request to take: `status` says why (400, 413, 431, 500, 501, 505)
  };
  Outcome outcome = Outcome::ended;
  unsigned status = 0;
  std::string raw;  // every byte received, in order
  std::string verb;
  std::string target;

  std::string_view body() const;

  std::size_t body_offset = 0, body_size = 0;  // where a body in one piece lies in `raw`
  std::optional<std::string> pieced_body;      // a chunked body, joined
};

// `on_bytes`, when set, is called after each read that brought bytes.
boost::asio::awaitable<Request> read_request(Socket& socket, RequestLimits limits,
                                             std::function<void()> on_bytes = {});

// After a reply: ends sending, then reads and drops whatever the client still sends until
// it goes, so that it can read the whole reply before the socket closes.
boost::asio::awaitable<void> finish_reply(Socket& socket);

}  // namespace zuno_proc_fake
