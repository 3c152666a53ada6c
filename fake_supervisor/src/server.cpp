#include "http_reply.hpp"
#include "http_request.hpp"
#include "internal.hpp"
#include "log.hpp"
#include "rpc.hpp"
#include "socket_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace asio = boost::asio;
using boost::system::error_code;

namespace zuno_proc_fake {
namespace {

// What goes back on a connection: the bytes (made here, or a script's own, which are not
// copied), and for the log the status and body in them.
struct Reply {
  std::string formed;
  std::shared_ptr<const Behaviour> scripted;  // its text is the bytes when set
  std::optional<unsigned> status;
  std::size_t body_at = 0;

  std::string_view bytes() const { return scripted ? scripted->text : formed; }
  std::string_view body() const { return bytes().substr(std::min(body_at, bytes().size())); }
};

Reply formed(unsigned status, const std::string& body,
             std::string_view content_type = "application/json", std::string_view extra = "") {
  std::string bytes = http_reply(status, body, content_type, extra);
  const std::size_t body_at = bytes.size() - body.size();
  return {std::move(bytes), nullptr, status, body_at};
}

// Scripted bytes: the status and body are read back from them where they have a head.
Reply as_sent(std::shared_ptr<const Behaviour> scripted) {
  const std::string& bytes = scripted->text;
  Reply reply{{}, std::move(scripted), std::nullopt, 0};
  unsigned status = 0;
  if (bytes.starts_with("HTTP/1.1 ") && bytes.size() >= 12 &&
      std::sscanf(bytes.c_str() + 9, "%3u", &status) == 1)
    reply.status = status;
  if (const auto end = bytes.find("\r\n\r\n"); end != std::string::npos) reply.body_at = end + 4;
  return reply;
}

// An HTTP refusal, its reason phrase as the body.
Reply plain(unsigned status, std::string_view extra = "") {
  return formed(status, reason_of(status) + "\n", "text/plain", extra);
}

}  // namespace

struct FakeSupervisor::Impl {
  explicit Impl(std::string path) : socket_path(std::move(path)) {}

  std::string socket_path;
  asio::io_context io;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  FileIdentity bound;
  std::thread thread;

  mutable std::mutex mutex;             // guards everything below
  std::vector<Connection> connections;  // only while they are kept
  std::size_t accepted = 0;
  std::size_t finished = 0;
  std::map<std::string, std::deque<std::shared_ptr<const Behaviour>>> scripts;
  std::map<std::size_t, std::shared_ptr<const Behaviour>> connection_scripts;
  std::optional<SupervisorState> state;
  std::set<std::shared_ptr<Socket>> open;
  std::string log_path;
  ConnectionLog log;
  std::string failure;
  bool keep = true;
  int backlog = asio::socket_base::max_listen_connections;
  milliseconds accept_pace{0};
  RequestLimits limits;

  // The connection's number (from 1), and its place in `connections` if it is kept.
  struct Accepted {
    std::size_t n;
    std::optional<std::size_t> slot;
  };
  Accepted record_accept(const std::shared_ptr<Socket>& socket) {
    std::lock_guard lock{mutex};
    open.insert(socket);
    std::optional<std::size_t> slot;
    if (keep) {
      slot = connections.size();
      connections.emplace_back();
    }
    return {++accepted, slot};
  }

  std::shared_ptr<const Behaviour> for_connection(std::size_t n) {
    std::lock_guard lock{mutex};
    auto found = connection_scripts.find(n);
    if (found == connection_scripts.end()) return nullptr;
    return found->second;
  }

  std::shared_ptr<const Behaviour> for_method(const std::string& method) {
    std::lock_guard lock{mutex};
    auto found = scripts.find(method);
    if (found == scripts.end()) found = scripts.find("*");
    if (found == scripts.end() || found->second.empty()) return nullptr;
    auto next = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    return next;
  }

  // Without a script of its own, a call is the stateful supervisor's, if there is one.
  std::string stateful_reply(const Call& call) {
    std::lock_guard lock{mutex};
    if (!state) return error_reply(call.id, method_not_found, "Method not found");
    StatefulReply reply = state->call(call.method, call.params.empty() ? "null" : call.params);
    if (reply.result) return result_reply(call.id, *reply.result);
    return error_reply(call.id, reply.code, reply.message);
  }

  // Records the connection (and logs it with the reply about to go) before the reply is
  // sent: a client that has its answer finds its request recorded.
  void finish(const Accepted& at, Connection connection, const std::optional<Reply>& reply) {
    connection.at = std::chrono::steady_clock::now();
    std::lock_guard lock{mutex};
    ++finished;
    if (log.is_open()) {
      const LogEntry entry{connection.raw, connection.method, connection.params,
                           reply ? reply->status : std::nullopt,
                           reply ? std::optional<std::string>{reply->body()} : std::nullopt};
      if (auto why = log.write(entry); why && failure.empty()) failure = *why;
    }
    if (at.slot) connections[*at.slot] = std::move(connection);
  }
};

namespace {

asio::awaitable<void> send(Socket& socket, milliseconds per_byte, std::string_view bytes) {
  error_code ec;
  if (per_byte.count() == 0) {
    co_await asio::async_write(socket, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  asio::steady_timer timer{socket.get_executor()};
  for (char byte : bytes) {
    timer.expires_after(per_byte);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_write(socket, asio::buffer(&byte, 1),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// The reply a behaviour makes to a call; none for those that send nothing.
std::optional<Reply> reply_of(FakeSupervisor::Impl& impl,
                              const std::shared_ptr<const Behaviour>& behaviour, const Call& call) {
  switch (behaviour->kind) {
    case Behaviour::Kind::result:
      return formed(200, result_reply(call.id, behaviour->text));
    case Behaviour::Kind::error:
      return formed(200, error_reply(call.id, behaviour->code, behaviour->text, behaviour->data));
    case Behaviour::Kind::bytes:
    case Behaviour::Kind::stream:
      return as_sent(behaviour);
    case Behaviour::Kind::stateful:
      return formed(200, impl.stateful_reply(call));
    case Behaviour::Kind::hang:
    case Behaviour::Kind::close:
    case Behaviour::Kind::close_at_accept:
      break;
  }
  return std::nullopt;
}

asio::awaitable<void> answer(std::shared_ptr<FakeSupervisor::Impl> impl,
                             std::shared_ptr<Socket> socket, FakeSupervisor::Impl::Accepted at) {
  Connection connection;
  const auto scripted = impl->for_connection(at.n);
  if (scripted && scripted->kind == Behaviour::Kind::close_at_accept) {
    impl->finish(at, std::move(connection), std::nullopt);
    co_return;
  }
  Request request = co_await read_request(*socket, impl->limits);
  if (request.outcome == Request::Outcome::ended) {
    connection.raw = std::move(request.raw);
    impl->finish(at, std::move(connection), std::nullopt);
    co_return;
  }

  // What this connection gets: an HTTP refusal, a JSON-RPC refusal, or a behaviour's reply.
  Call call;
  std::shared_ptr<const Behaviour> behaviour;
  std::optional<Reply> reply;
  if (request.outcome == Request::Outcome::refused) {
    reply = plain(request.status);
  } else {
    call = read_call(request.body());
    if (scripted)
      behaviour = scripted;
    else if (request.target != "/rpc")
      reply = plain(404);
    else if (request.verb != "POST")
      reply = plain(405, "Allow: POST\r\n");
    else if (call.refusal != 0)
      reply = formed(200, refusal_reply(call));
    else if (!(behaviour = impl->for_method(call.method)))
      behaviour = std::make_shared<const Behaviour>(Behaviour::stateful());
    if (behaviour) reply = reply_of(*impl, behaviour, call);
  }
  connection.method = call.method;
  connection.params = call.params;
  connection.id = call.id_number;
  connection.raw = std::move(request.raw);
  impl->finish(at, std::move(connection), reply);

  error_code ec;
  const milliseconds per_byte = behaviour ? behaviour->per_byte : milliseconds{0};
  if (reply) co_await send(*socket, per_byte, reply->bytes());
  if (behaviour && behaviour->kind == Behaviour::Kind::stream) {
    while (!ec && !behaviour->repeated.empty())
      co_await asio::async_write(*socket, asio::buffer(behaviour->repeated),
                                 asio::redirect_error(asio::use_awaitable, ec));
  }
  if (behaviour && behaviour->kind == Behaviour::Kind::hang) {
    char byte;
    co_await socket->async_read_some(asio::buffer(&byte, 1),
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  co_await finish_reply(*socket);
}

// Whatever happens while a connection is answered, it is closed when it is done with.
asio::awaitable<void> serve(std::shared_ptr<FakeSupervisor::Impl> impl,
                            std::shared_ptr<Socket> socket, FakeSupervisor::Impl::Accepted at) {
  try {
    co_await answer(impl, socket, at);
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
    asio::co_spawn(impl->io, serve(impl, socket, impl->record_accept(socket)), asio::detached);
    if (impl->accept_pace.count() > 0) {
      pause.expires_after(impl->accept_pace);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

}  // namespace

FakeSupervisor::FakeSupervisor(std::string socket_path)
    : impl_(std::make_shared<Impl>(std::move(socket_path))) {}

FakeSupervisor::~FakeSupervisor() {
  stop();
}

void FakeSupervisor::start() {
  if (!impl_->log_path.empty() && !impl_->log.is_open()) impl_->log.open(impl_->log_path);
  const ListeningSocket listening = listen_at(impl_->socket_path, impl_->backlog);
  impl_->bound = listening.identity;
  impl_->acceptor.emplace(impl_->io, asio::local::stream_protocol{}, listening.fd);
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
  remove_if_ours(impl_->socket_path, impl_->bound);
}

void FakeSupervisor::script(const std::string& method, std::vector<Behaviour> behaviours) {
  std::lock_guard lock{impl_->mutex};
  // A scripted "stateful" answers as the stateful mode does, whether or not it was asked for.
  const bool stateful = std::ranges::any_of(
      behaviours, [](const Behaviour& b) { return b.kind == Behaviour::Kind::stateful; });
  if (stateful && !impl_->state) impl_->state.emplace(StatefulOptions{});
  auto& queue = impl_->scripts[method];
  queue.clear();
  for (auto& b : behaviours) queue.push_back(std::make_shared<const Behaviour>(std::move(b)));
}

void FakeSupervisor::script_connection(std::size_t n, Behaviour behaviour) {
  std::lock_guard lock{impl_->mutex};
  impl_->connection_scripts.insert_or_assign(
      n, std::make_shared<const Behaviour>(std::move(behaviour)));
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

void FakeSupervisor::limit_body(std::size_t bytes) {
  std::lock_guard lock{impl_->mutex};
  impl_->limits.body = bytes;
}

void FakeSupervisor::log_to(std::string path) {
  std::lock_guard lock{impl_->mutex};
  impl_->log_path = std::move(path);
}

std::string FakeSupervisor::failure() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->failure;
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

std::size_t FakeSupervisor::finished_connections() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->finished;
}

bool FakeSupervisor::wait_for_connections(std::size_t n, milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock{impl_->mutex};
      if (impl_->accepted >= n && impl_->open.empty()) return true;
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
