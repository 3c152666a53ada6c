#include "internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <zuno_rpc/utf8.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;

namespace zuno_proc_fake {

struct FakeSupervisor::Impl {
  explicit Impl(std::string path) : socket_path(std::move(path)) {}

  std::string socket_path;
  asio::io_context io;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  std::vector<Connection> connections;
  std::map<std::string, std::deque<Behaviour>> scripts;
  std::map<std::size_t, Behaviour> connection_scripts;
  std::optional<SupervisorState> state;
  std::set<std::shared_ptr<Socket>> open;
  std::string log_path;
  bool keep = true;
  int backlog = asio::socket_base::max_listen_connections;
  milliseconds accept_pace{0};

  std::size_t record_accept() {
    std::lock_guard lock{mutex};
    connections.emplace_back();
    return connections.size();
  }

  std::optional<Behaviour> for_connection(std::size_t n) {
    std::lock_guard lock{mutex};
    auto found = connection_scripts.find(n);
    if (found == connection_scripts.end()) return std::nullopt;
    return found->second;
  }

  Behaviour for_method(const std::string& method) {
    std::lock_guard lock{mutex};
    auto found = scripts.find(method);
    if (found == scripts.end()) found = scripts.find("*");
    if (found == scripts.end() || found->second.empty()) return Behaviour::stateful();
    Behaviour next = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    return next;
  }

  std::string stateful_reply(const Connection& request) {
    std::lock_guard lock{mutex};
    if (!state) return error_reply(request, -32601, "Method not found", std::nullopt);
    StatefulReply reply =
        state->call(request.method, request.params.empty() ? "null" : request.params);
    if (reply.result) return result_reply(request, *reply.result);
    return error_reply(request, reply.code, reply.message, std::nullopt);
  }

  static std::string id_text(const Connection& request) {
    return request.id ? std::to_string(*request.id) : "null";
  }
  static std::string result_reply(const Connection& request, const std::string& result) {
    return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":)" + id_text(request) + "}";
  }
  static std::string error_reply(const Connection& request, std::int64_t code,
                                 const std::string& message,
                                 const std::optional<std::string>& data) {
    std::string error = R"({"code":)" + std::to_string(code) + R"(,"message":)" +
                        boost::json::serialize(boost::json::value(message));
    if (data) error += R"(,"data":)" + *data;
    return R"({"jsonrpc":"2.0","error":)" + error + R"(},"id":)" + id_text(request) + "}";
  }

  void finish(std::size_t n, Connection connection) {
    connection.at = std::chrono::steady_clock::now();
    std::lock_guard lock{mutex};
    if (!log_path.empty()) {
      // One valid JSON line whatever arrived: bytes that are not UTF-8 are replaced, params
      // that do not parse again are logged as their text.
      boost::json::object line;
      line["raw"] = zuno_rpc::utf8::decode_lossy(connection.raw);
      line["method"] = zuno_rpc::utf8::decode_lossy(connection.method);
      error_code ec;
      auto params = connection.params.empty() ? boost::json::value(nullptr)
                                              : boost::json::parse(connection.params, ec);
      if (ec) params = zuno_rpc::utf8::decode_lossy(connection.params);
      line["params"] = std::move(params);
      std::ofstream{log_path, std::ios::app} << boost::json::serialize(line) << '\n';
    }
    if (!keep)
      connection = Connection{.raw = {}, .method = {}, .params = {}, .id = {}, .at = connection.at};
    connections[n - 1] = std::move(connection);
  }
};

namespace {

// Fills in method, params and id from a request body; leaves them empty when it isn't JSON-RPC.
void decode_call(Connection& connection, const std::string& body) {
  error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return;
  const auto& object = value.as_object();
  if (auto* method = object.if_contains("method"); method && method->is_string())
    connection.method = method->as_string();
  if (auto* params = object.if_contains("params"))
    connection.params = boost::json::serialize(*params);
  if (auto* id = object.if_contains("id")) {
    if (id->is_uint64()) connection.id = id->as_uint64();
    if (id->is_int64() && id->as_int64() >= 0)
      connection.id = static_cast<std::uint64_t>(id->as_int64());
  }
}

std::string http_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

asio::awaitable<void> send(Socket& socket, const Behaviour& behaviour, const std::string& reply) {
  error_code ec;
  if (behaviour.per_byte.count() == 0) {
    co_await asio::async_write(socket, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  asio::steady_timer timer{socket.get_executor()};
  for (char byte : reply) {
    timer.expires_after(behaviour.per_byte);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_write(socket, asio::buffer(&byte, 1),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Reads until one whole request has arrived (or the peer is done sending).
// The body grows with the bytes that arrive: a length announced but never sent costs
// nothing.
asio::awaitable<std::optional<std::string>> read_request(Socket& socket, std::string& raw) {
  http::request_parser<http::dynamic_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  parser.header_limit(16 * 1024 * 1024);
  std::size_t parsed = 0;
  char chunk[64 * 1024];
  error_code ec;
  while (!parser.is_done()) {
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    raw.append(chunk, n);
    while (parsed < raw.size() && !parser.is_done()) {
      const std::size_t used =
          parser.put(asio::buffer(raw.data() + parsed, raw.size() - parsed), ec);
      parsed += used;
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return std::nullopt;
    }
  }
  co_return boost::beast::buffers_to_string(parser.get().body().data());
}

asio::awaitable<void> answer(std::shared_ptr<FakeSupervisor::Impl> impl,
                             std::shared_ptr<Socket> socket, std::size_t n) {
  Connection connection;
  auto scripted = impl->for_connection(n);
  if (!scripted || scripted->kind != Behaviour::Kind::close_at_accept) {
    auto body = co_await read_request(*socket, connection.raw);
    if (body) {
      decode_call(connection, *body);
      Behaviour behaviour = scripted ? *scripted : impl->for_method(connection.method);
      const Connection request = connection;
      impl->finish(n, std::move(connection));
      error_code ec;
      switch (behaviour.kind) {
        case Behaviour::Kind::result:
          co_await send(*socket, behaviour,
                        http_reply(FakeSupervisor::Impl::result_reply(request, behaviour.text)));
          break;
        case Behaviour::Kind::error:
          co_await send(*socket, behaviour,
                        http_reply(FakeSupervisor::Impl::error_reply(
                            request, behaviour.code, behaviour.text, behaviour.data)));
          break;
        case Behaviour::Kind::bytes:
          co_await send(*socket, behaviour, behaviour.text);
          break;
        case Behaviour::Kind::stream:
          co_await send(*socket, behaviour, behaviour.text);
          while (!ec && !behaviour.repeated.empty())
            co_await asio::async_write(*socket, asio::buffer(behaviour.repeated),
                                       asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Behaviour::Kind::stateful:
          co_await send(*socket, behaviour, http_reply(impl->stateful_reply(request)));
          break;
        case Behaviour::Kind::hang: {
          char byte;
          co_await socket->async_read_some(asio::buffer(&byte, 1),
                                           asio::redirect_error(asio::use_awaitable, ec));
          break;
        }
        case Behaviour::Kind::close:
        case Behaviour::Kind::close_at_accept:
          break;
      }
      socket->shutdown(Socket::shutdown_send, ec);
      // Let the client read to the end before the socket goes.
      char byte;
      co_await socket->async_read_some(asio::buffer(&byte, 1),
                                       asio::redirect_error(asio::use_awaitable, ec));
    } else {
      impl->finish(n, std::move(connection));
    }
  } else {
    impl->finish(n, std::move(connection));
  }
}

// Whatever happens while a connection is answered, it is closed when it is done with.
asio::awaitable<void> serve(std::shared_ptr<FakeSupervisor::Impl> impl,
                            std::shared_ptr<Socket> socket, std::size_t n) {
  try {
    co_await answer(impl, socket, n);
  } catch (...) {
  }
  error_code ec;
  socket->close(ec);
  std::lock_guard lock{impl->mutex};
  impl->open.erase(socket);
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeSupervisor::Impl> impl) {
  // Made before the loop: the first timer of a context sets up its timer service, which is
  // no time to do while descriptors have run out.
  asio::steady_timer pause{impl->io};
  for (;;) {
    auto socket = std::make_shared<Socket>(impl->io);
    error_code ec;
    co_await impl->acceptor->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !impl->acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory, or a connection gone before it was taken: a moment
      // later there may be room again.
      pause.expires_after(milliseconds{20});
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const std::size_t n = impl->record_accept();
    {
      std::lock_guard lock{impl->mutex};
      impl->open.insert(socket);
    }
    asio::co_spawn(impl->io, serve(impl, socket, n), asio::detached);
    if (impl->accept_pace.count() > 0) {
      pause.expires_after(impl->accept_pace);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

// Makes room for the socket: nothing there, or a stale socket that refuses connections,
// which is removed. Anything else stays, and the reason is returned.
std::string clear_the_way(const std::string& path) {
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) return errno == ENOENT ? "" : std::strerror(errno);
  if (!S_ISSOCK(found.st_mode)) return "something that is not a socket is there";
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (probe < 0 || path.size() >= sizeof address.sun_path) return "cannot probe the socket there";
  std::memcpy(address.sun_path, path.data(), path.size());
  const bool answered =
      ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int why = errno;
  ::close(probe);
  if (answered) return "a server is listening there";
  if (why != ECONNREFUSED) return std::strerror(why);
  if (::unlink(path.c_str()) != 0) return std::strerror(errno);
  return "";
}

std::string temporary_beside(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  static std::atomic<unsigned> count{0};
  return dir + ".zpf-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
}

}  // namespace

FakeSupervisor::FakeSupervisor(std::string socket_path)
    : impl_(std::make_shared<Impl>(std::move(socket_path))) {}

FakeSupervisor::~FakeSupervisor() {
  stop();
}

void FakeSupervisor::start() {
  const std::string& path = impl_->socket_path;
  auto refuse = [&](const std::string& why) {
    return std::runtime_error("cannot listen on " + path + ": " + why);
  };
  if (std::string why = clear_the_way(path); !why.empty()) throw refuse(why);
  // The socket appears at its path only once it listens: a client that sees the file can
  // connect. The temporary name lies beside it, so the rename stays on one file system.
  const std::string temporary = temporary_beside(path);
  const std::string& bound = temporary.size() < sizeof(sockaddr_un{}.sun_path) ? temporary : path;
  try {
    const asio::local::stream_protocol::endpoint endpoint{bound};
    auto& acceptor = impl_->acceptor.emplace(impl_->io, endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(impl_->backlog);
  } catch (const boost::system::system_error& e) {
    impl_->acceptor.reset();
    if (&bound != &path) ::unlink(bound.c_str());  // only a file of ours goes
    throw refuse(e.code().message());
  } catch (const std::exception& e) {  // a path too long for a socket address
    impl_->acceptor.reset();
    throw refuse(e.what());
  }
  if (&bound != &path && ::rename(bound.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    impl_->acceptor.reset();
    ::unlink(bound.c_str());
    throw refuse(why);
  }
  asio::co_spawn(impl_->io, accept_loop(impl_), asio::detached);
  impl_->thread = std::thread{[impl = impl_] { impl->io.run(); }};
}

void FakeSupervisor::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_] {
    error_code ec;
    impl->acceptor->close(ec);
    std::lock_guard lock{impl->mutex};
    for (const auto& socket : impl->open) socket->close(ec);
  });
  impl_->thread.join();
  ::unlink(impl_->socket_path.c_str());
}

void FakeSupervisor::script(const std::string& method, std::vector<Behaviour> behaviours) {
  std::lock_guard lock{impl_->mutex};
  impl_->scripts[method] = std::deque<Behaviour>(behaviours.begin(), behaviours.end());
}

void FakeSupervisor::script_connection(std::size_t n, Behaviour behaviour) {
  std::lock_guard lock{impl_->mutex};
  impl_->connection_scripts.insert_or_assign(n, std::move(behaviour));
}

void FakeSupervisor::enable_stateful(StatefulOptions options) {
  std::lock_guard lock{impl_->mutex};
  impl_->state.emplace(options);
}

void FakeSupervisor::set_state(const std::string& service, const std::string& state) {
  std::lock_guard lock{impl_->mutex};
  if (!impl_->state) impl_->state.emplace(StatefulOptions{});
  impl_->state->set_state(service, state);
}

void FakeSupervisor::keep_connections(bool keep) {
  std::lock_guard lock{impl_->mutex};
  impl_->keep = keep;
}

void FakeSupervisor::pace_accepts(int backlog, milliseconds pace) {
  std::lock_guard lock{impl_->mutex};
  impl_->backlog = backlog;
  impl_->accept_pace = pace;
}

void FakeSupervisor::log_to(std::string path) {
  std::lock_guard lock{impl_->mutex};
  impl_->log_path = std::move(path);
}

const std::string& FakeSupervisor::socket_path() const {
  return impl_->socket_path;
}

std::vector<Connection> FakeSupervisor::connections() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->connections;
}

std::vector<Connection> FakeSupervisor::requests() const {
  std::vector<Connection> carried;
  for (auto& c : connections())
    if (!c.raw.empty()) carried.push_back(std::move(c));
  return carried;
}

bool FakeSupervisor::wait_for_connections(std::size_t n, milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock{impl_->mutex};
      if (impl_->connections.size() >= n && impl_->open.empty()) return true;
    }
    std::this_thread::sleep_for(milliseconds{1});
  }
  return false;
}

std::size_t FakeSupervisor::open_connections() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->open.size();
}

std::vector<std::string> FakeSupervisor::methods() const {
  std::vector<std::string> names;
  for (const auto& c : requests()) names.push_back(c.method);
  return names;
}

}  // namespace zuno_proc_fake
