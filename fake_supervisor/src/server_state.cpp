/*
 * Keeps the books of the serving thread and answers what a connection should do next. A connection
 * gets its number and place when it is accepted, its behaviour is looked up by number or by
 * method, and finish fills the place. These steps take the mutex; the stop flag and the set of
 * pauses are used without it.
 */
#include "server_state.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zuno_proc_fake {

Accepted ServerState::record_accept(const std::shared_ptr<Socket>& socket) {
  std::lock_guard lock{mutex};
  open.insert(socket);
  std::optional<std::size_t> slot;
  if (keep) {
    // An index, since the vector may move its elements as it grows. Taken now, it keeps the list
    // in the order of accepting, whichever connection finishes first.
    slot = connections.size();
    connections.emplace_back();
  }
  return {++accepted, slot};
}

std::shared_ptr<const Behaviour> ServerState::for_connection(std::size_t n) {
  std::lock_guard lock{mutex};
  auto found = connection_scripts.find(n);
  if (found == connection_scripts.end()) return nullptr;
  return found->second;
}

std::shared_ptr<const Behaviour> ServerState::for_method(const std::string& method) {
  std::lock_guard lock{mutex};
  auto found = scripts.find(method);
  if (found == scripts.end()) found = scripts.find("*");
  // A method whose own list is empty does not fall back to "*": it gets the model or the error.
  if (found == scripts.end() || found->second.empty()) {
    static const auto model = std::make_shared<const Behaviour>(Behaviour::stateful());
    static const auto unknown =
        std::make_shared<const Behaviour>(Behaviour::error(method_not_found, "Method not found"));
    return stateful_mode ? model : unknown;
  }
  auto next = found->second.front();
  // With A and B queued, calls get A, B, B and so on.
  if (found->second.size() > 1) found->second.pop_front();
  return next;
}

std::string ServerState::stateful_reply(const Call& call) {
  std::lock_guard lock{mutex};
  if (!state) state.emplace(StatefulOptions{});
  // Absent params become null, which call() refuses for a method it knows.
  StatefulReply reply = state->call(call.method, call.params.empty() ? "null" : call.params);
  if (reply.result) return result_reply(call.id, *reply.result);
  return error_reply(call.id, reply.code, reply.message);
}

void ServerState::finish(const Accepted& at, Connection connection,
                         const std::optional<SentReply>& reply) {
  connection.at = std::chrono::steady_clock::now();
  std::lock_guard lock{mutex};
  ++finished;
  if (log.is_open()) {
    const LogEntry entry{connection.raw, connection.method, connection.params,
                         reply ? reply->status : std::nullopt,
                         reply ? std::optional<std::string>{reply->body} : std::nullopt};
    if (auto why = log.write(entry); why && failure.empty()) failure = std::move(*why);
  }
  if (at.slot) {
    // Kept at its own size, not with the room a body was given as it was read.
    connection.raw.shrink_to_fit();
    connections[*at.slot] = std::move(connection);
  }
}

void ServerState::forget(const std::shared_ptr<Socket>& socket) {
  std::lock_guard lock{mutex};
  open.erase(socket);
}

void ServerState::report(std::string why) {
  std::lock_guard lock{mutex};
  if (failure.empty()) failure = std::move(why);
}

boost::asio::awaitable<bool> ServerState::pause(milliseconds duration) {
  if (stopping) co_return false;
  boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, duration};
  pauses.insert(&timer);
  boost::system::error_code ec;
  // A cancelled wait ends in `ec` instead of throwing, so the pointer is erased before the timer
  // it names is destroyed.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  pauses.erase(&timer);
  co_return !stopping;
}

void ServerState::stop_serving() {
  // Set before the timers are cancelled, so that a pause returns false when it resumes. The set
  // does not change during the loop, as a cancelled wait resumes later, not inside cancel().
  stopping = true;
  for (auto* timer : pauses) timer->cancel();
  boost::system::error_code ec;
  std::lock_guard lock{mutex};
  for (const auto& socket : open) socket->close(ec);
}

}  // namespace zuno_proc_fake
