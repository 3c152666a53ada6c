#include "http_request.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace zuno_proc_fake {
namespace {

// The most read at once, and the least room given to a read that waits for bytes.
constexpr std::size_t read_piece = 64 * 1024;
constexpr std::size_t least_piece = 4 * 1024;
// The most room made at once for a body of announced length.
constexpr std::size_t most_reserved = 256 * 1024 * 1024;
// Each chunk-size line with its extensions, and the last chunk with the trailer, as the
// client bounds them; all of them together get as much room on top of the head and body.
constexpr std::size_t metadata_limit = zuno_rpc::reply_metadata_limit;

std::size_t saturating_sum(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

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

// The parser refuses a version other than 1.0 and 1.1 as it refuses one not written as a
// version at all: HTTP/d.d ending the request line is a version the stand-in does not speak.
bool unspoken_version(std::string_view raw) {
  const auto method_end = raw.find(' ');
  if (method_end == std::string_view::npos) return false;
  const auto target_end = raw.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return false;
  const std::string_view version = raw.substr(target_end + 1, 10);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 10 && version.starts_with("HTTP/") && digit(version[5]) &&
         version[6] == '.' && digit(version[7]) && version.ends_with("\r\n");
}

unsigned refusal_status(const error_code& ec, std::string_view raw) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::bad_version && unspoken_version(raw)) return 505;
  return 400;
}

// RFC 9112 §6: the body's length is known only when chunked is the last coding and is
// applied once (400 otherwise); any other coding before it is one the stand-in does not
// know (501).
unsigned coding_refusal(const http::request_header<>& head) {
  std::vector<std::string_view> codings;
  for (auto [field, end] = head.equal_range(http::field::transfer_encoding); field != end;
       ++field) {
    const http::opt_token_list list{field->value()};
    if (!http::validate_list(list)) return 400;
    for (const auto coding : list) codings.emplace_back(coding.data(), coding.size());
  }
  if (codings.empty()) return 0;
  const auto chunked = [](std::string_view coding) {
    return boost::beast::iequals(coding, "chunked");
  };
  if (!chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) > 1)
    return 400;
  return codings.size() > 1 ? 501 : 0;
}

// What a whole head that the parser took is still refused for; 0 when it is taken. Our
// client sends HTTP/1.1 with one Host and no transfer coding; RFC 9112 §3.2 makes a
// missing or second Host a 400.
unsigned head_refusal(const http::request_header<>& head, std::size_t head_size,
                      std::size_t head_limit) {
  if (head_size > head_limit) return 431;
  if (head.version() != 11) return 505;
  if (head.count(http::field::host) != 1) return 400;
  return coding_refusal(head);
}

// Room for the next read: what the socket holds (or a little, to wait with), within the
// reservation made for a body and within the most that is taken at all.
std::size_t next_room(const Socket& socket, const std::string& raw, std::size_t most,
                      bool reserved) {
  error_code ec;
  const std::size_t ready = socket.available(ec);
  std::size_t room = std::min({std::max(ready, least_piece), read_piece, most - raw.size()});
  if (reserved && raw.capacity() > raw.size()) room = std::min(room, raw.capacity() - raw.size());
  return room;
}

void refuse(Request& request, unsigned status) {
  request.status = status;
  request.outcome = Request::Outcome::refused;
}

asio::awaitable<void> read_into(Request& request, Socket& socket, RequestLimits limits,
                                std::function<void()> on_bytes) {
  std::string& raw = request.raw;
  http::request_parser<SpanBody> parser;
  // Not eager until the head is whole: each put then ends where the head does, and the
  // head's size is known.
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head, UINT32_MAX)));
  parser.body_limit(limits.body);
  parser.get().body().raw = &raw;
  const std::size_t most = saturating_sum(saturating_sum(limits.head, limits.body), metadata_limit);
  std::size_t parsed = 0;
  bool reserved = false;
  error_code ec;
  // An idle connection holds no buffer: the first read waits for bytes before room is made.
  co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  while (!parser.is_done()) {
    if (raw.size() >= most) {
      refuse(request, 413);
      co_return;
    }
    const std::size_t had = raw.size();
    raw.resize(had + next_room(socket, raw, most, reserved));
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(raw.data() + had, raw.size() - had),
                                        asio::redirect_error(asio::use_awaitable, ec));
    raw.resize(had + n);
    if (n > 0 && on_bytes) on_bytes();
    if (ec) co_return;  // ended
    while (parsed < raw.size() && !parser.is_done()) {
      const bool head_was_done = parser.is_header_done();
      // Past the head, the parser is offered no more than one piece of chunk metadata may
      // hold, by the client's rule: a piece that does not end within it is too large.
      const std::size_t room = zuno_rpc::chunk_metadata_room(!parser.get().body().spans.empty());
      std::size_t offered = raw.size() - parsed;
      if (head_was_done) offered = std::min(offered, room);
      const std::size_t used = parser.put(asio::buffer(raw.data() + parsed, offered), ec);
      parsed += used;
      if (ec == http::error::need_more) {
        ec = {};
        if (used > 0) continue;
        if (head_was_done && offered == room) {
          refuse(request, 431);
          co_return;
        }
        break;
      }
      if (ec) {
        refuse(request, refusal_status(ec, raw));
        co_return;
      }
      if (head_was_done || !parser.is_header_done()) continue;
      if (const unsigned status = head_refusal(parser.get(), parsed, limits.head)) {
        refuse(request, status);
        co_return;
      }
      parser.eager(true);
      // A length-framed body (within the limit, or the parser would have refused it) is
      // read into room made once, not into storage that grows by doubling. An announced
      // length is a promise only: past most_reserved, or where that room cannot be had,
      // the body is held as it arrives.
      reserved = true;
      if (const auto length = parser.content_length()) try {
          raw.reserve(saturating_sum(raw.size(), std::min<std::uint64_t>(*length, most_reserved)));
        } catch (const std::bad_alloc&) {
          reserved = false;
        }
    }
    // A head not yet whole that already fills its room.
    if (!parser.is_header_done() && raw.size() >= limits.head) {
      refuse(request, 431);
      co_return;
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
}

}  // namespace

std::string_view Request::body() const {
  if (pieced_body) return *pieced_body;
  return std::string_view{raw}.substr(body_offset, body_size);
}

asio::awaitable<Request> read_request(Socket& socket, RequestLimits limits,
                                      std::function<void()> on_bytes) {
  Request request;
  // Memory that runs out while a request is held still gets the request an answer.
  try {
    co_await read_into(request, socket, limits, std::move(on_bytes));
  } catch (const std::bad_alloc&) {
    refuse(request, 500);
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
