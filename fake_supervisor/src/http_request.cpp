#include "http_request.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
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
// The most room made at once for a body: of its announced length, or for chunks.
constexpr std::size_t most_reserved = 256 * 1024 * 1024;
// Each chunk-size line with its extensions, and the last chunk with the trailer, as the
// client bounds them; all of them together get as much room on top of the head and body.
constexpr std::size_t metadata_limit = zuno_rpc::reply_metadata_limit;

std::size_t saturating_sum(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

// Room made where it can be: where it cannot, the bytes are held as they come.
void reserve(std::string& bytes, std::size_t room) {
  try {
    bytes.reserve(room);
  } catch (const std::bad_alloc&) {
  }
}

// A body that stays where it arrived: the parser hands the reader slices of the
// connection's bytes, and the reader joins each chunk's data to the body before it, in
// place, as it comes (the parser is done with the bytes it has handed on). The chunk
// metadata that lay between two chunks' data is kept aside for the bytes' order to be put
// back (Request::take_raw); each chunk's size is in it, so nothing more is noted.
struct SpanBody {
  struct value_type {
    Request* request = nullptr;
    std::size_t source_end = 0;     // where the last slice ended among the bytes as they came
    std::size_t metadata_room = 0;  // the most chunk metadata the request may still hold
    std::uint64_t taken = 0;        // the body's bytes so far
  };

  struct reader {
    value_type& body;

    template <bool is_request, class Fields>
    reader(http::header<is_request, Fields>&, value_type& value) : body(value) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      Request& request = *body.request;
      std::string& raw = request.raw;
      std::size_t taken = 0;
      for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
        const auto offset =
            static_cast<std::size_t>(static_cast<const char*>(piece.data()) - raw.data());
        if (body.taken + taken == 0) {
          request.body_offset = body.source_end = offset;
        } else if (offset != body.source_end) {
          // Room made once, as for the connection's bytes: address space until it is used.
          if (request.between.empty()) reserve(request.between, body.metadata_room);
          request.between.append(raw, body.source_end, offset - body.source_end);
          request.last_piece = 0;
        }
        if (const std::size_t to = request.body_offset + request.body_size; to != offset)
          std::memmove(raw.data() + to, raw.data() + offset, piece.size());
        request.body_size += piece.size();
        request.last_piece += piece.size();
        body.source_end = offset + piece.size();
        taken += piece.size();
      }
      body.taken += taken;
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }
  };
};

// The status for a version the parser refused, which may wait for more bytes: HTTP/d.d
// ending the request line is a version the stand-in does not speak (505), anything else
// is not a version at all (400). 0 while the bytes so far cannot tell.
unsigned version_status(std::string_view raw, std::size_t start) {
  const auto method_end = raw.find(' ', start);
  if (method_end == std::string_view::npos) return 400;
  const auto target_end = raw.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return 400;
  const std::string_view version = raw.substr(target_end + 1, 10);
  constexpr std::string_view shape = "HTTP/d.d\r\n";
  for (std::size_t i = 0; i < version.size(); ++i) {
    const bool fits =
        shape[i] == 'd' ? version[i] >= '0' && version[i] <= '9' : version[i] == shape[i];
    if (!fits) return 400;
  }
  return version.size() == shape.size() ? 505 : 0;
}

// A head too large: 414 where the request target does not end within the head's limit,
// 431 otherwise.
unsigned head_size_status(std::string_view raw, std::size_t start, std::size_t head_limit) {
  const std::string_view head = raw.substr(0, head_limit);
  const auto method_end = head.find(' ', start);
  if (method_end == std::string_view::npos) return 431;
  return head.find_first_of(" \r\n", method_end + 1) == std::string_view::npos ? 414 : 431;
}

// A uri-host with an optional port (RFC 9110 §7.2, RFC 3986 §3.2.2): an IP literal in
// brackets, or a registered name (of which an IPv4 address is one) of unreserved
// characters, sub-delimiters and percent-escapes; an empty one is allowed.
bool valid_host(std::string_view host) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  const auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view{"-._~!$&'()*+,;="}.find(c) != std::string_view::npos;
  };
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = host.substr(1, close - 1);
    port = host.substr(close + 1);
    if (literal.starts_with('v') || literal.starts_with('V')) {
      // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
      const auto dot = literal.find('.');
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
      if (!std::all_of(literal.begin() + 1, literal.begin() + dot, hex)) return false;
      if (!std::all_of(literal.begin() + dot + 1, literal.end(),
                       [&](char c) { return c == ':' || name_char(c); }))
        return false;
    } else {
      error_code ec;
      asio::ip::make_address_v6(std::string(literal), ec);
      if (ec || literal.find('%') != std::string_view::npos) return false;
    }
  } else {
    const auto colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name_char(name[i])) continue;
      if (name[i] != '%' || i + 2 >= name.size() || !hex(name[i + 1]) || !hex(name[i + 2]))
        return false;
      i += 2;
    }
  }
  if (port.empty()) return true;
  return port[0] == ':' &&
         std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 9112 §3.2.2: a server takes the absolute form of a target too; what it asks for is
// then the target's path and query.
std::string origin_form(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https"))
    return std::string(target);
  const std::string_view rest = target.substr(scheme_end + 3);
  const auto path_at = rest.find_first_of("/?");
  if (path_at == std::string_view::npos) return "/";
  std::string path{rest.substr(path_at)};
  if (path.front() == '?') path.insert(path.begin(), '/');
  return path;
}

// RFC 9112 §6: the body's length is known only when chunked is the last coding and is
// applied once (400 otherwise, also for a field that names no coding at all); any other
// coding before it is one the stand-in does not know (501).
unsigned coding_refusal(const http::request_header<>& head) {
  std::vector<std::string_view> codings;
  const auto [first, end] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != end; ++field) {
    const http::opt_token_list list{field->value()};
    if (!http::validate_list(list)) return 400;
    for (const auto coding : list) codings.emplace_back(coding.data(), coding.size());
  }
  if (first == end) return 0;
  const auto chunked = [](std::string_view coding) {
    return boost::beast::iequals(coding, "chunked");
  };
  if (codings.empty() || !chunked(codings.back()) ||
      std::count_if(codings.begin(), codings.end(), chunked) > 1)
    return 400;
  return codings.size() > 1 ? 501 : 0;
}

// RFC 9110 §10.1.1: a client that asks for 100 Continue waits for it before its body.
bool expects_continue(const http::request_header<>& head) {
  for (auto [field, end] = head.equal_range(http::field::expect); field != end; ++field)
    for (const auto expectation : http::token_list{field->value()})
      if (boost::beast::iequals(expectation, "100-continue")) return true;
  return false;
}

// A head the parser took but the stand-in still refuses, in this order: what is not
// HTTP/1.1 (505), a missing, second or invalid Host (RFC 9112 §3.2: 400), a framing
// fault (400 or 501, before the size), a method it does not know (501), a body announced
// past the limit (413). 0 when it is taken.
unsigned head_refusal(const http::request_parser<SpanBody>& parser, std::size_t body_limit) {
  const auto& head = parser.get();
  if (head.version() != 11) return 505;
  if (head.count(http::field::host) != 1 || !valid_host(head[http::field::host])) return 400;
  if (const unsigned status = coding_refusal(head)) return status;
  if (head.method() == http::verb::unknown) return 501;
  if (const auto length = parser.content_length(); length && *length > body_limit) return 413;
  return 0;
}

// Where a line ending is broken in the lines of bytes [begin, end), those before `checked`
// already found sound: RFC 9112 §2.2 and §7.1 end every line of the head and of chunk
// metadata with CRLF. The index of the first bare LF or of a CR followed by another byte,
// npos where there is none, `checked` then moved on (a CR at the end waits for its LF).
std::size_t broken_line_end(std::string_view raw, std::size_t begin, std::size_t end,
                            std::size_t& checked) {
  std::size_t i = std::max(checked, begin);
  for (; i < end; ++i) {
    if (raw[i] == '\n' && (i == begin || raw[i - 1] != '\r')) return i;
    if (raw[i] == '\r') {
      if (i + 1 == raw.size()) break;
      if (raw[i + 1] != '\n') return i;
    }
  }
  checked = i;
  return std::string_view::npos;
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

// The bytes a request's reading has reached and what it has found in them.
class RequestReader {
 public:
  RequestReader(Request& request, RequestLimits limits)
      : request_(request),
        raw_(request.raw),
        limits_(limits),
        most_(saturating_sum(saturating_sum(limits.head, limits.body), metadata_limit)) {
    // Not eager until the head is whole: each put then ends where the head does, and the
    // head's size is known. The body's limit applies once the framing is known sound.
    parser_.eager(false);
    parser_.body_limit(boost::none);
    parser_.get().body().request = &request_;
    parser_.on_chunk_header(on_chunk_header_);
  }

  bool done() const { return request_.outcome != Request::Outcome::ended; }
  std::size_t most() const { return most_; }
  bool reserved() const { return reserved_; }
  bool continue_due() const { return continue_due_; }
  void continue_sent() { continue_due_ = false; }

  // Takes in what the last read added.
  void take() {
    if (pending_) return decide_pending();
    if (!started_ && !skip_empty_lines()) return;
    while (parsed_ < raw_.size() && !parser_.is_done()) {
      const bool head_was_done = parser_.is_header_done();
      // Past the head, the parser is offered no more than one piece of chunk metadata may
      // hold, by the client's rule: a piece that does not end within it is too large.
      const std::size_t room = zuno_rpc::chunk_metadata_room(parser_.get().body().taken > 0);
      std::size_t offered = raw_.size() - parsed_;
      if (head_was_done) offered = std::min(offered, room);
      // A last chunk's line waits for as many bytes as the parser needs there (transport.hpp).
      if (head_was_done && parser_.chunked() && !in_chunk_data() &&
          zuno_rpc::chunk_line_waits(std::string_view{raw_}.substr(parsed_, offered),
                                     parser_.get().body().taken > 0))
        return wait_for_metadata(offered, room);
      error_code ec;
      const std::size_t used = parser_.put(asio::buffer(raw_.data() + parsed_, offered), ec);
      parsed_ += used;
      if (ec == http::error::need_more) {
        if (used > 0) continue;
        if (head_was_done) return wait_for_metadata(offered, room);
        return wait_for_head();
      }
      if (ec) return refused_by_parser(ec);
      if (!head_was_done && parser_.is_header_done()) {
        if (!head_taken()) return;
      }
    }
    if (!parser_.is_done()) return;
    complete();
  }

  // The peer has stopped sending: a fault whose status waited for more is answered now.
  void ended() {
    if (pending_) {
      const unsigned status = version_status(raw_, start_);
      refuse(request_, status == 0 ? 400 : status);
    }
  }

 private:
  // RFC 9112 §2.2: empty lines before the request line are passed over (they count
  // towards the head's limit).
  bool skip_empty_lines() {
    while (raw_.size() - parsed_ >= 2 && raw_[parsed_] == '\r' && raw_[parsed_ + 1] == '\n')
      parsed_ += 2;
    if (parsed_ >= limits_.head) {
      refuse(request_, 431);
      return false;
    }
    if (parsed_ == raw_.size() || (parsed_ + 1 == raw_.size() && raw_[parsed_] == '\r'))
      return false;
    started_ = true;
    start_ = parsed_;
    parser_.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(limits_.head - start_, UINT32_MAX)));
    return true;
  }

  void wait_for_head() {
    const std::size_t end = std::min(raw_.size(), limits_.head);
    if (broken_line_end(raw_, start_, end, checked_) != std::string_view::npos)
      return refuse(request_, 400);
    // A head not yet whole that already fills its room.
    if (raw_.size() >= limits_.head) refuse(request_, head_size_status(raw_, start_, limits_.head));
  }

  void wait_for_metadata(std::size_t offered, std::size_t room) {
    if (broken_line_end(raw_, parsed_, parsed_ + offered, checked_) != std::string_view::npos)
      return refuse(request_, 400);
    if (offered == room) refuse(request_, 431);
  }

  void refused_by_parser(const error_code& ec) {
    if (ec == http::error::header_limit)
      return refuse(request_, head_size_status(raw_, start_, limits_.head));
    if (ec == http::error::body_limit) return refuse(request_, 413);
    if (ec == http::error::bad_version) {
      pending_ = true;
      return decide_pending();
    }
    refuse(request_, 400);
  }

  // A version refused whose status the bytes so far cannot tell waits for more of them.
  void decide_pending() {
    if (const unsigned status = version_status(raw_, start_)) refuse(request_, status);
  }

  bool head_taken() {
    // Known from here on, also for a request refused: HEAD's answer is a head alone.
    request_.verb = std::string(parser_.get().method_string());
    request_.target = origin_form(parser_.get().target());
    if (parsed_ > limits_.head) {
      refuse(request_, head_size_status(raw_, start_, limits_.head));
      return false;
    }
    if (const unsigned status = head_refusal(parser_, limits_.body)) {
      refuse(request_, status);
      return false;
    }
    parser_.body_limit(limits_.body);
    parser_.eager(true);
    continue_due_ = !parser_.is_done() && expects_continue(parser_.get());
    // A body is read into room made once, not into storage that grows by doubling: the
    // announced length, or for chunks the most the request may take. Room is only
    // address space until bytes arrive; past most_reserved, or where that room cannot
    // be had, the body is held as it arrives.
    reserved_ = true;
    const std::size_t room = parser_.chunked()
                                 ? most_ - std::min(most_, raw_.size())
                                 : static_cast<std::size_t>(std::min<std::uint64_t>(
                                       parser_.content_length().value_or(0), most_reserved));
    if (parser_.chunked()) parser_.get().body().metadata_room = std::min(room, most_reserved);
    try {
      raw_.reserve(saturating_sum(raw_.size(), std::min(room, most_reserved)));
    } catch (const std::bad_alloc&) {
      reserved_ = false;
    }
    return true;
  }

  void complete() {
    request_.outcome = Request::Outcome::complete;
    // What came after the request on the connection is not a part of it.
    raw_.resize(parsed_);
  }

  bool in_chunk_data() const { return parser_.get().body().taken < chunk_end_; }

  Request& request_;
  std::string& raw_;
  RequestLimits limits_;
  std::size_t most_;
  std::uint64_t chunk_end_ = 0;  // the body's size at the end of the chunk being read
  std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> on_chunk_header_ =
      [this](std::uint64_t size, boost::beast::string_view, error_code& ec) {
        ec = {};
        chunk_end_ = parser_.get().body().taken + size;
      };
  http::request_parser<SpanBody> parser_;
  std::size_t parsed_ = 0;   // the bytes the parser has taken (or that were passed over)
  std::size_t start_ = 0;    // where the request line begins
  std::size_t checked_ = 0;  // line endings found sound up to here
  bool started_ = false;     // the empty lines before the request line passed over
  bool pending_ = false;     // a refused version waiting for the bytes that tell its status
  bool reserved_ = false;
  bool continue_due_ = false;
};

asio::awaitable<void> read_into(Request& request, Socket& socket, RequestLimits limits,
                                const std::function<void()>& on_bytes) {
  std::string& raw = request.raw;
  RequestReader reader{request, limits};
  error_code ec;
  // An idle connection holds no buffer: the first read waits for bytes before room is made.
  co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  while (!reader.done()) {
    if (raw.size() >= reader.most()) {
      refuse(request, 413);
      co_return;
    }
    const std::size_t had = raw.size();
    raw.resize(had + next_room(socket, raw, reader.most(), reader.reserved()));
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(raw.data() + had, raw.size() - had),
                                        asio::redirect_error(asio::use_awaitable, ec));
    raw.resize(had + n);
    if (n > 0 && on_bytes) on_bytes();
    if (ec) {
      reader.ended();
      co_return;
    }
    reader.take();
    if (reader.continue_due() && !reader.done()) {
      reader.continue_sent();
      static constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(continue_reply),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

}  // namespace

std::string_view Request::body() const {
  return std::string_view{raw}.substr(body_offset, body_size);
}

std::string Request::take_raw() {
  // Each chunk's data back where it came, the last first, and the metadata before it. That
  // metadata is CRLF, the chunk-size line, CRLF; the data before it is as long as the line
  // of the metadata before that says (the last chunk's data may be a part only, in a
  // request not read whole; the first one stays where it is).
  const auto line_start = [this](std::size_t meta_end) {
    return between.rfind("\r\n", meta_end - 3) + 2;
  };
  std::size_t joined_end = body_offset + body_size;
  std::size_t source_end = joined_end + between.size();
  std::size_t size = last_piece;
  for (std::size_t meta_end = between.size(); meta_end > 0;) {
    std::memmove(raw.data() + source_end - size, raw.data() + joined_end - size, size);
    joined_end -= size;
    source_end -= size;
    const std::size_t gap = meta_end - (line_start(meta_end) - 2);
    between.copy(raw.data() + source_end - gap, gap, meta_end - gap);
    source_end -= gap;
    meta_end -= gap;
    if (meta_end > 0) size = std::strtoull(between.c_str() + line_start(meta_end), nullptr, 16);
  }
  between.clear();
  body_offset = body_size = last_piece = 0;
  return std::move(raw);
}

asio::awaitable<void> read_request_into(Request& request, Socket& socket, RequestLimits limits,
                                        std::function<void()> on_bytes) {
  // Memory that runs out while a request is held still gets the request an answer.
  try {
    co_await read_into(request, socket, limits, on_bytes);
  } catch (const std::bad_alloc&) {
    refuse(request, 500);
  }
}

asio::awaitable<Request> read_request(Socket& socket, RequestLimits limits,
                                      std::function<void()> on_bytes) {
  Request request;
  co_await read_request_into(request, socket, limits, std::move(on_bytes));
  co_return request;
}

asio::awaitable<void> finish_reply(std::shared_ptr<Socket> socket,
                                   std::chrono::milliseconds limit) {
  error_code ec;
  socket->shutdown(Socket::shutdown_send, ec);
  // However the client behaves after its reply, silent or sending on, the connection is
  // closed once the limit has passed since the reply.
  asio::steady_timer timer{socket->get_executor()};
  if (limit.count() > 0) {
    timer.expires_after(limit);
    timer.async_wait([socket](const error_code& expired) {
      if (expired) return;
      error_code ignored;
      socket->cancel(ignored);
    });
  }
  char dropped[16 * 1024];
  while (!ec)
    co_await socket->async_read_some(asio::buffer(dropped),
                                     asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
}

}  // namespace zuno_proc_fake
