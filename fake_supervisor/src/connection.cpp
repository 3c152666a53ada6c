#include "connection.hpp"

#include "http_reply.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <new>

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
  SentReply sent() const { return {status, bytes().substr(std::min(body_at, bytes().size()))}; }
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

// A notification's answer: JSON-RPC gives it no reply, HTTP must still answer.
Reply no_content() {
  std::string bytes = no_content_reply();
  const std::size_t end = bytes.size();
  return {std::move(bytes), nullptr, 204, end};
}

asio::awaitable<void> send(ServerState& shared, Socket& socket, milliseconds per_byte,
                           std::string_view bytes) {
  error_code ec;
  if (per_byte.count() == 0) {
    co_await asio::async_write(socket, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  for (char byte : bytes) {
    if (!co_await shared.pause(per_byte)) co_return;
    co_await asio::async_write(socket, asio::buffer(&byte, 1),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// A connection's silence while its request is read: after `limit` without a byte, its
// receiving side is shut down, so that the read sees the end and the request is answered
// 408. The timer is looked at when it expires, not set again at each read.
struct IdleWatch {
  IdleWatch(std::shared_ptr<Socket> watched, milliseconds most)
      : socket(std::move(watched)), timer(socket->get_executor()), limit(most) {}
  std::shared_ptr<Socket> socket;
  asio::steady_timer timer;
  milliseconds limit;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  bool reading = true;
  bool timed_out = false;

  void end() {
    reading = false;
    timer.cancel();
  }
};

// Ends the watch however the read ends, also by an exception: its timer must not keep the
// connection, and a stopping server, waiting.
struct EndOfWatch {
  std::shared_ptr<IdleWatch> watch;
  ~EndOfWatch() {
    if (watch) watch->end();
  }
};

void watch_idle(std::shared_ptr<IdleWatch> watch) {
  watch->timer.expires_at(watch->last_byte + watch->limit);
  watch->timer.async_wait([watch](const error_code& ec) {
    if (ec || !watch->reading) return;
    if (std::chrono::steady_clock::now() < watch->last_byte + watch->limit)
      return watch_idle(watch);
    watch->timed_out = true;
    error_code ignored;
    watch->socket->shutdown(Socket::shutdown_receive, ignored);
  });
}

// The reply a behaviour makes to a call; none for those that send nothing. A notification
// is carried out as a call is, and answered with no content.
std::optional<Reply> reply_of(ServerState& shared,
                              const std::shared_ptr<const Behaviour>& behaviour, const Call& call) {
  switch (behaviour->kind) {
    case Behaviour::Kind::result:
      if (call.notification) return no_content();
      return formed(200, result_reply(call.id, behaviour->text));
    case Behaviour::Kind::error:
      if (call.notification) return no_content();
      return formed(200, error_reply(call.id, behaviour->code, behaviour->text, behaviour->data));
    case Behaviour::Kind::stateful: {
      std::string reply = shared.stateful_reply(call);
      if (call.notification) return no_content();
      return formed(200, reply);
    }
    case Behaviour::Kind::bytes:
    case Behaviour::Kind::stream:
      return as_sent(behaviour);
    case Behaviour::Kind::hang:
    case Behaviour::Kind::close:
    case Behaviour::Kind::close_at_accept:
      break;
  }
  return std::nullopt;
}

asio::awaitable<void> answer(std::shared_ptr<ServerState> shared, std::shared_ptr<Socket> socket,
                             Accepted at) {
  Connection connection;
  const auto scripted = shared->for_connection(at.n);
  if (scripted && scripted->kind == Behaviour::Kind::close_at_accept) {
    shared->finish(at, std::move(connection), std::nullopt);
    co_return;
  }
  EndOfWatch idle;
  std::function<void()> on_bytes;
  if (shared->idle_limit.count() > 0) {
    idle.watch = std::make_shared<IdleWatch>(socket, shared->idle_limit);
    watch_idle(idle.watch);
    on_bytes = [watch = idle.watch] { watch->last_byte = std::chrono::steady_clock::now(); };
  }
  Request request = co_await read_request(*socket, shared->limits, std::move(on_bytes));
  if (idle.watch) {
    idle.watch->end();
    if (idle.watch->timed_out && request.outcome == Request::Outcome::ended) {
      request.outcome = Request::Outcome::refused;
      request.status = 408;
    }
  }
  if (request.outcome == Request::Outcome::ended) {
    connection.raw = request.take_raw();
    shared->finish(at, std::move(connection), std::nullopt);
    co_return;
  }

  // What this connection gets: an HTTP refusal, a JSON-RPC refusal, or a behaviour's reply.
  Call call;
  std::shared_ptr<const Behaviour> behaviour;
  std::optional<Reply> reply;
  try {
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
      else
        behaviour = shared->for_method(call.method);
      if (behaviour) reply = reply_of(*shared, behaviour, call);
    }
  } catch (const std::bad_alloc&) {
    // A request read whole whose call memory cannot hold still gets its answer.
    call = Call{};
    behaviour.reset();
    reply = plain(500);
  }
  // RFC 9110 §9.3.2: the answer to HEAD is the head alone.
  if (reply && !reply->scripted && request.verb == "HEAD") reply->formed.resize(reply->body_at);
  connection.method = call.method;
  connection.params = call.params;
  connection.id = call.id_number;
  connection.raw = request.take_raw();
  shared->finish(at, std::move(connection),
                 reply ? std::optional<SentReply>{reply->sent()} : std::nullopt);

  error_code ec;
  const milliseconds per_byte = behaviour ? behaviour->per_byte : milliseconds{0};
  if (reply) co_await send(*shared, *socket, per_byte, reply->bytes());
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
  co_await finish_reply(socket, shared->idle_limit);
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<ServerState> shared, std::shared_ptr<Socket> socket,
                            Accepted at) {
  try {
    co_await answer(shared, socket, at);
  } catch (...) {
  }
  error_code ec;
  socket->close(ec);
  shared->forget(socket);
}

}  // namespace zuno_proc_fake
