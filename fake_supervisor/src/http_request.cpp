#include "http_request.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace zuno_proc_fake {
namespace {

// The most read at once.
constexpr std::size_t read_piece = 64 * 1024;
// Chunk-size lines and trailers come on top of the body's bytes.
constexpr std::size_t chunk_metadata_allowance = 64 * 1024;

// A body that stays where it arrived: the parser hands the reader slices of the
// connection's bytes, and the reader notes where they lie.
struct SpanBody {
  struct value_type {
    const std::string* raw = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, size
  };

  struct reader {
    value_type& body;

    template <bool is_request, class Fields>
    reader(http::header<is_request, Fields>&, value_type& value) : body(value) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
        const auto offset =
            static_cast<std::size_t>(static_cast<const char*>(piece.data()) - body.raw->data());
        if (!body.spans.empty() && body.spans.back().first + body.spans.back().second == offset)
          body.spans.back().second += piece.size();
        else
          body.spans.emplace_back(offset, piece.size());
        taken += piece.size();
      }
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }
  };
};

unsigned refusal_status(const error_code& ec) {
  if (ec == http::error::header_limit) return 431;  // Request Header Fields Too Large
  if (ec == http::error::body_limit) return 413;    // Content Too Large
  return 400;
}

}  // namespace

std::string_view Request::body() const {
  if (pieced_body) return *pieced_body;
  return std::string_view{raw}.substr(body_offset, body_size);
}

asio::awaitable<Request> read_request(Socket& socket, RequestLimits limits) {
  Request request;
  std::string& raw = request.raw;
  http::request_parser<SpanBody> parser;
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(limits.head));
  parser.body_limit(limits.body);
  parser.get().body().raw = &raw;
  const std::size_t most = limits.head + limits.body + chunk_metadata_allowance;
  std::size_t parsed = 0;
  bool reserved = false;
  error_code ec;
  while (!parser.is_done()) {
    if (raw.size() >= most) {
      request.outcome = Request::Outcome::refused;
      request.status = 413;
      co_return request;
    }
    const std::size_t had = raw.size();
    std::size_t room = std::min(read_piece, most - had);
    if (reserved && raw.capacity() > had) room = std::min(room, raw.capacity() - had);
    raw.resize(had + room);
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(raw.data() + had, raw.size() - had),
                                        asio::redirect_error(asio::use_awaitable, ec));
    raw.resize(had + n);
    if (ec) co_return request;  // ended
    while (parsed < raw.size() && !parser.is_done()) {
      parsed += parser.put(asio::buffer(raw.data() + parsed, raw.size() - parsed), ec);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) {
        request.outcome = Request::Outcome::refused;
        request.status = refusal_status(ec);
        co_return request;
      }
      // A length-framed body (within the limit, or the parser would have refused it) is
      // read into room made once, not into storage that grows by doubling.
      if (!reserved && parser.is_header_done()) {
        reserved = true;
        if (const auto length = parser.content_length())
          raw.reserve(raw.size() + static_cast<std::size_t>(*length));
      }
    }
  }
  const auto& message = parser.get();
  request.outcome = Request::Outcome::complete;
  request.verb = std::string(message.method_string());
  request.target = std::string(message.target());
  const auto& spans = message.body().spans;
  if (spans.size() == 1) {
    request.body_offset = spans[0].first;
    request.body_size = spans[0].second;
  } else if (spans.size() > 1) {
    std::string joined;
    for (const auto& [offset, size] : spans) joined.append(raw, offset, size);
    request.pieced_body = std::move(joined);
  }
  co_return request;
}

asio::awaitable<void> finish_reply(Socket& socket) {
  error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
  char dropped[16 * 1024];
  while (!ec)
    co_await socket.async_read_some(asio::buffer(dropped),
                                    asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zuno_proc_fake
