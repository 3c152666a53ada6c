#include "zuno_rpc/transport.hpp"

#include "diagnostic.hpp"
#include "exchange.hpp"
#include "os_error.hpp"
#include "read_body.hpp"
#include "zuno_rpc/reason_phrase.hpp"
#include "zuno_rpc/runtime.hpp"
#include "zuno_rpc/socket_path.hpp"
#include "zuno_rpc/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/version.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;

namespace zuno_rpc {
namespace {

// The longest pause between two connects while the supervisor's backlog is full.
constexpr std::chrono::milliseconds max_connect_pause{8};

// A non-blocking connect to a Unix socket never waits in the kernel: a full listen backlog
// answers EAGAIN at once, and the socket then polls writable without being connected (so
// Asio's async_connect would call it connected). A blocking connect would sleep until the
// supervisor accepts; this one tries again after a pause that grows to a few milliseconds.
// It works on the descriptor alone, and makes a timer only when it must wait: the probe
// then needs no I/O object at all.
asio::awaitable<error_code> connect_when_accepted(
    int fd, const asio::local::stream_protocol::endpoint& to) {
  std::optional<asio::steady_timer> pause;
  auto wait = std::chrono::microseconds{250};
  for (;;) {
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) co_return error_code{};
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN) co_return error_code{code, boost::system::system_category()};
    if (!pause) pause.emplace(co_await asio::this_coro::executor);
    pause->expires_after(wait);
    error_code ec;
    co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    wait = std::min<std::chrono::microseconds>(wait * 2, max_connect_pause);
  }
}

std::unexpected<TransportError> refused(const std::string& path, const std::string& why) {
  return std::unexpected(TransportError::connection("Failed to connect to " + path + ": " + why));
}

// The endpoint type would throw on a long path and pass a zero byte to the kernel, so
// both are refused here first, in this order.
std::expected<asio::local::stream_protocol::endpoint, TransportError> endpoint_of(
    const std::string& path) {
  if (const auto fault = socket_path_fault(path)) return refused(path, std::string(*fault));
  return asio::local::stream_protocol::endpoint{path};
}

// A socket made non-blocking when it is created. Asio learns a socket's mode only from an
// ioctl of its own, made by non_blocking(true) or before its first wait; this one is told
// instead, which spares that system call on every connection. The flag is Asio's own, of
// the one Boost this tree builds with.
static_assert(BOOST_VERSION == 108100, "the socket state flag below is Boost 1.81's");
class NonBlockingSocket : public Socket {
 public:
  explicit NonBlockingSocket(const asio::any_io_executor& executor) : Socket(executor) {}
  void open(error_code& ec) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ec = error_code{errno, boost::system::system_category()};
      return;
    }
    assign(asio::local::stream_protocol{}, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    // Made here, so no duplicate of another descriptor: closing it leaves the reactor's set
    // by itself, without a call to remove it first.
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::user_set_non_blocking);
  }
};

asio::awaitable<std::expected<void, TransportError>> connect(NonBlockingSocket& socket,
                                                             const std::string& path) {
  const auto endpoint = endpoint_of(path);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  error_code ec;
  socket.open(ec);
  if (!ec) ec = co_await connect_when_accepted(socket.native_handle(), *endpoint);
  if (ec) co_return refused(path, os_error(ec));
  co_return std::expected<void, TransportError>{};
}

// A request target must be printable ASCII without spaces, or it would change the
// request line (and could smuggle headers in).
bool valid_target(std::string_view target) {
  return !target.empty() &&
         std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string status_text(unsigned code) {
  return std::to_string(code) + " " + std::string(reason_phrase(code));
}

// Said once on standard error when the connection breaks during the exchange.
void report_broken(const error_code& ec) {
  write_diagnostic("OpenRPC transport: connection error: " + describe(ec) + "\n");
}

// The request as the HTTP/1.1 client writes it: the request line, the two headers in
// their order, the body's length, the body.
std::string request_text(std::string_view rpc_path, std::string_view body) {
  constexpr std::string_view headers = " HTTP/1.1\r\nContent-Type: application/json\r\nHost: ";
  const std::string length = std::to_string(body.size());
  std::string text;
  text.reserve(rpc_path.size() + body.size() + 128);  // the fixed parts take less
  text.append("POST ").append(rpc_path).append(headers).append(request_host);
  text.append("\r\nContent-Length: ").append(length).append("\r\n\r\n").append(body);
  return text;
}

// A new connection's buffer takes a request whole as a rule: it is sent at once, and the
// reactor is waited on only for a rest that does not fit.
asio::awaitable<error_code> send_request(Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent =
        ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK)
      co_return error_code{code, boost::system::system_category()};
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  co_return error_code{};
}

// The HTTP exchange on a connection that is already open, which it leaves open for its
// owner to close.
asio::awaitable<std::expected<ReplyBytes, TransportError>> exchange_held(Socket& socket,
                                                                         std::string rpc_path,
                                                                         std::string body) {
  if (!valid_target(rpc_path))
    co_return std::unexpected(
        TransportError::transport("Failed to build request: invalid uri character"));
  error_code ec = co_await send_request(socket, request_text(rpc_path, body));
  ReadReply reply;
  if (ec)
    reply.failure = ec;
  else
    reply = co_await read_reply(socket);
  if (reply.failure) {
    report_broken(reply.failure);
    co_return std::unexpected(TransportError::transport(
        (reply.head_read ? "Failed to read response body: " : "Request failed: ") +
        describe(reply.failure)));
  }
  if (reply.status < 200 || reply.status > 299)
    co_return std::unexpected(TransportError::transport("HTTP " + status_text(reply.status) +
                                                        " from " + rpc_path + ": " +
                                                        utf8::decode_lossy(reply.body.view())));
  co_return std::move(reply.body);
}

// The exchange on `socket`, which it connects and leaves open for its owner to close.
asio::awaitable<std::expected<ReplyBytes, TransportError>> exchange(NonBlockingSocket& socket,
                                                                    std::string socket_path,
                                                                    std::string rpc_path,
                                                                    std::string body) {
  if (auto connected = co_await connect(socket, socket_path); !connected)
    co_return std::unexpected(std::move(connected.error()));
  co_return co_await exchange_held(socket, std::move(rpc_path), std::move(body));
}

using Reply = std::expected<ReplyBytes, TransportError>;

// Whatever a call's exchange throws (an allocation that fails, say) becomes the call's
// error: it must reach the task that waits, never a worker's loop. The socket is made in
// `socket` within the guard too, and left open there for its owner to close.
asio::awaitable<Reply> guarded_exchange(std::optional<NonBlockingSocket>& socket,
                                        std::string socket_path, std::string rpc_path,
                                        std::string body) {
  std::string failure;
  try {
    socket.emplace(co_await asio::this_coro::executor);
    co_return co_await exchange(*socket, std::move(socket_path), std::move(rpc_path),
                                std::move(body));
  } catch (...) {
    failure = describe_current_exception();
  }
  co_return std::unexpected(TransportError::transport("Request failed: " + failure));
}

// The connection's driver on a worker: it hands the call its reply first and closes the
// connection after, so that the close (which wakes the peer) overlaps what the caller does
// next, and a call handed over meanwhile finds the worker awake.
template <class Handler>
asio::awaitable<void> drive_connection(Handler handler, std::string socket_path,
                                       std::string rpc_path, std::string body) {
  auto caller = asio::make_work_guard(asio::get_associated_executor(handler));
  std::optional<NonBlockingSocket> socket;
  Reply reply = co_await guarded_exchange(socket, std::move(socket_path), std::move(rpc_path),
                                          std::move(body));
  asio::dispatch(caller.get_executor(),
                 [handler = std::move(handler), reply = std::move(reply)]() mutable {
                   std::move(handler)(std::move(reply));
                 });
  error_code ignored;
  if (socket) socket->close(ignored);
}

// What escapes a driver leaves through the worker's loop, which keeps it for block_on.
void rethrow(std::exception_ptr escaped) {
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace

asio::awaitable<std::expected<ReplyBytes, TransportError>> exchange_on(Socket socket,
                                                                       std::string rpc_path,
                                                                       std::string body) {
  auto reply = co_await exchange_held(socket, std::move(rpc_path), std::move(body));
  error_code ignored;
  socket.close(ignored);
  co_return reply;
}

// A connection made and closed at once, on a bare descriptor: the thread that probes needs
// no reactor of its own for it.
asio::awaitable<std::expected<void, TransportError>> probe_socket(std::string socket_path) {
  const auto endpoint = endpoint_of(socket_path);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return refused(socket_path, os_error(errno));
  const struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed{fd};
  if (error_code ec = co_await connect_when_accepted(fd, *endpoint); ec)
    co_return refused(socket_path, os_error(ec));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<ReplyBytes, TransportError>> post_rpc(std::string socket_path,
                                                                    std::string rpc_path,
                                                                    std::string body) {
  Runtime* runtime = Runtime::current();
  if (!runtime) {
    std::optional<NonBlockingSocket> socket;
    co_return co_await guarded_exchange(socket, std::move(socket_path), std::move(rpc_path),
                                        std::move(body));
  }
  // The exchange runs on the runtime's workers; this task waits for its reply. The worker
  // counts as busy until then: its close that follows is no call's business.
  const Runtime::Assignment worker = runtime->assign();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
      [&](auto handler) {
        asio::co_spawn(worker.executor(),
                       drive_connection(std::move(handler), std::move(socket_path),
                                        std::move(rpc_path), std::move(body)),
                       rethrow);
      },
      asio::use_awaitable);
}

}  // namespace zuno_rpc
