#include "zuno_rpc/transport.hpp"

#include "exchange.hpp"
#include "reason_phrase.hpp"
#include "reply_body.hpp"
#include "zuno_rpc/runtime.hpp"
#include "zuno_rpc/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;

namespace zuno_rpc {
namespace {

constexpr std::size_t max_socket_path = sizeof(sockaddr_un{}.sun_path);  // 108 on Linux

std::string os_error(const error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The endpoint type would throw on a long path and pass a zero byte to the kernel, so
// both are refused here first, in this order.
asio::awaitable<std::expected<void, TransportError>> connect(Socket& socket,
                                                             const std::string& path) {
  auto refused = [&](const std::string& why) {
    return std::unexpected(TransportError::connection("Failed to connect to " + path + ": " + why));
  };
  if (path.find('\0') != std::string::npos)
    co_return refused("paths must not contain interior null bytes");
  if (path.size() >= max_socket_path) co_return refused("path must be shorter than SUN_LEN");
  error_code ec;
  co_await socket.async_connect(asio::local::stream_protocol::endpoint{path},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return refused(os_error(ec));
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
  const std::string line = "OpenRPC transport: connection error: " + ec.message() + "\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

asio::awaitable<std::expected<std::string, TransportError>> exchange(std::string socket_path,
                                                                     std::string rpc_path,
                                                                     std::string body) {
  Socket socket{co_await asio::this_coro::executor};
  if (auto connected = co_await connect(socket, socket_path); !connected)
    co_return std::unexpected(std::move(connected.error()));
  co_return co_await exchange_on(std::move(socket), std::move(rpc_path), std::move(body));
}

}  // namespace

asio::awaitable<std::expected<std::string, TransportError>> exchange_on(Socket socket,
                                                                        std::string rpc_path,
                                                                        std::string body) {
  if (!valid_target(rpc_path))
    co_return std::unexpected(
        TransportError::transport("Failed to build request: invalid uri character"));
  http::request<http::string_body> request{http::verb::post, rpc_path, 11};
  request.set(http::field::content_type, "application/json");
  request.set(http::field::host, request_host);
  request.body() = std::move(body);
  request.prepare_payload();

  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  co_await http::async_write(socket, request, on_error);
  boost::beast::flat_buffer buffer;
  http::response_parser<ReplyBody> parser;
  parser.body_limit(boost::none);
  parser.header_limit(reply_header_limit);
  if (!ec) co_await http::async_read_header(socket, buffer, parser, on_error);
  if (ec) {
    report_broken(ec);
    co_return std::unexpected(TransportError::transport("Request failed: " + ec.message()));
  }
  co_await http::async_read(socket, buffer, parser, on_error);
  if (ec) {
    report_broken(ec);
    co_return std::unexpected(
        TransportError::transport("Failed to read response body: " + ec.message()));
  }
  socket.close(ec);

  const unsigned status = parser.get().result_int();
  std::string reply = std::move(parser.get().body());
  if (status < 200 || status > 299)
    co_return std::unexpected(TransportError::transport(
        "HTTP " + status_text(status) + " from " + rpc_path + ": " + utf8::decode_lossy(reply)));
  co_return reply;
}

asio::awaitable<std::expected<void, TransportError>> probe_socket(std::string socket_path) {
  Socket socket{co_await asio::this_coro::executor};
  co_return co_await connect(socket, socket_path);
}

asio::awaitable<std::expected<std::string, TransportError>> post_rpc(std::string socket_path,
                                                                     std::string rpc_path,
                                                                     std::string body) {
  // The exchange runs on the runtime's workers; this task waits for it.
  auto here = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      io_executor(here), exchange(std::move(socket_path), std::move(rpc_path), std::move(body)),
      asio::use_awaitable);
}

}  // namespace zuno_rpc
