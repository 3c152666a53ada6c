#include "connection.hpp"
#include "server_state.hpp"
#include "socket_file.hpp"
#include "take_faults.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace asio = boost::asio;
using boost::system::error_code;

namespace zuno_proc_fake {

// The server: its socket, the thread that serves, and the state its connections share.
struct FakeSupervisor::Impl {
  explicit Impl(std::string path) : socket_path(std::move(path)) {}

  std::string socket_path;
  asio::io_context io;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  FileIdentity bound;
  std::thread thread;
  std::atomic<pid_t> thread_id{0};  // the kernel's id of `thread`, once it runs
  const std::shared_ptr<ServerState> shared = std::make_shared<ServerState>();
  // Set before start(), under the shared mutex.
  std::string log_path;
  int backlog = asio::socket_base::max_listen_connections;
  milliseconds accept_pace{0};
};

namespace {

std::atomic<int> failing_handovers{0};

// Hands an accepted descriptor on to a coroutine of its own. Whatever fails on the way
// (memory, the event queue) closes it and leaves nothing of it among the open ones.
void hand_over(const std::shared_ptr<FakeSupervisor::Impl>& impl, int fd) {
  std::shared_ptr<Socket> socket;
  try {
    socket = std::make_shared<Socket>(impl->io);
    socket->assign(asio::local::stream_protocol{}, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  const Accepted at = impl->shared->record_accept(socket);
  try {
    if (failing_handovers > 0 && failing_handovers.fetch_sub(1) > 0) throw std::bad_alloc{};
    asio::co_spawn(impl->io, serve(impl->shared, socket, at), asio::detached);
  } catch (...) {
    error_code ec;
    socket->close(ec);
    impl->shared->forget(socket);
    throw;
  }
}

// Takes the connections that wait, then waits for more, until the server stops.
// Asio's own accept takes none of accept4's flags: a child that the process running this
// server spawns meanwhile would inherit the connection, and its peer would see it end only
// when that child does. Here it is close-on-exec from the start, with no moment without.
asio::awaitable<void> take_connections(std::shared_ptr<FakeSupervisor::Impl> impl) {
  ServerState& shared = *impl->shared;
  const int listening = impl->acceptor->native_handle();
  while (!shared.stopping) {
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      hand_over(impl, fd);
      if (impl->accept_pace.count() > 0)
        co_await shared.pause(impl->accept_pace);
      else  // the connections taken have their turn before the next is taken
        co_await asio::post(impl->io, asio::use_awaitable);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket is watched for edges: only once it has nothing left is it waited on.
      error_code ec;
      co_await impl->acceptor->async_wait(asio::socket_base::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec && !shared.stopping) co_await shared.pause(milliseconds{20});
    } else if (errno != EINTR && errno != ECONNABORTED) {
      // Out of descriptors or memory: a moment later there may be room again.
      co_await shared.pause(milliseconds{20});
    }
  }
}

// Accepts until the server stops. A connection that cannot be taken is closed and reported
// (failure()), and accepting goes on: the socket never stays there with nobody taking its
// connections.
asio::awaitable<void> accept_loop(std::shared_ptr<FakeSupervisor::Impl> impl) {
  // Made before the loop: the first timer of a context sets up its timer service, which is
  // no time to do while descriptors have run out.
  const asio::steady_timer first{impl->io};
  ServerState& shared = *impl->shared;
  bool failed = false;
  while (!shared.stopping) {
    try {
      if (std::exchange(failed, false)) co_await shared.pause(milliseconds{20});
      co_await take_connections(impl);
    } catch (const std::exception& e) {
      shared.report(std::string("cannot take a connection: ") + e.what());
      failed = true;
    } catch (...) {
      shared.report("cannot take a connection");
      failed = true;
    }
  }
}

// A joined thread has left user space, but the kernel clears the id that join waits on a
// moment before the thread is gone: it can still be listed under /proc/self/task, and a
// caller that counts its threads (before a fork, say) would count it. Waited for here
// until it has gone. Ids are handed out in turn through the whole range, so the entry
// cannot meanwhile name a new thread of the same id. A tracer can keep an ended thread
// listed for as long as it likes: the wait ends after 5 s, the thread being harmless.
void wait_until_gone(pid_t thread_id) {
  if (thread_id == 0) return;
  const std::string entry = "/proc/self/task/" + std::to_string(thread_id);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{5};
  while (::access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds{50});
}

}  // namespace

void fail_next_handovers(int count) {
  failing_handovers = count;
}

FakeSupervisor::FakeSupervisor(std::string socket_path)
    : impl_(std::make_shared<Impl>(std::move(socket_path))) {}

FakeSupervisor::~FakeSupervisor() {
  stop();
}

void FakeSupervisor::start() {
  if (!impl_->log_path.empty() && !impl_->shared->log.is_open())
    impl_->shared->log.open(impl_->log_path);
  const ListeningSocket listening = listen_at(impl_->socket_path, impl_->backlog);
  impl_->bound = listening.identity;
  // A context that ran before (a start after a stop) runs again.
  impl_->io.restart();
  impl_->shared->stopping = false;
  impl_->thread_id = 0;
  try {
    try {
      impl_->acceptor.emplace(impl_->io, asio::local::stream_protocol{}, listening.fd);
    } catch (...) {
      ::close(listening.fd);
      throw;
    }
    impl_->acceptor->non_blocking(true);
    asio::co_spawn(impl_->io, accept_loop(impl_), asio::detached);
    try {
      impl_->thread = std::thread{[impl = impl_] {
        impl->thread_id = ::gettid();
        impl->io.run();
      }};
    } catch (...) {
      // The accept loop, already handed to the context, ends there at once.
      impl_->shared->stop_serving();
      error_code ec;
      impl_->acceptor->close(ec);
      impl_->io.run();
      throw;
    }
  } catch (const std::exception& e) {
    // No socket stays behind that nobody would serve.
    impl_->acceptor.reset();
    remove_if_ours(impl_->socket_path, impl_->bound);
    throw std::runtime_error("cannot serve on " + impl_->socket_path + ": " + e.what());
  }
}

void FakeSupervisor::stop() {
  if (!impl_->thread.joinable()) return;
  // Run on the serving thread, between two steps of its coroutines: a pause or a wait under
  // way ends at once, and each coroutine then ends.
  asio::post(impl_->io, [impl = impl_] {
    impl->shared->stop_serving();
    error_code ec;
    impl->acceptor->close(ec);
  });
  impl_->thread.join();
  wait_until_gone(impl_->thread_id);
  impl_->acceptor.reset();
  remove_if_ours(impl_->socket_path, impl_->bound);
}

void FakeSupervisor::script(const std::string& method, std::vector<Behaviour> behaviours) {
  std::lock_guard lock{impl_->shared->mutex};
  auto& queue = impl_->shared->scripts[method];
  queue.clear();
  for (auto& b : behaviours) queue.push_back(std::make_shared<const Behaviour>(std::move(b)));
}

void FakeSupervisor::script_connection(std::size_t n, Behaviour behaviour) {
  std::lock_guard lock{impl_->shared->mutex};
  impl_->shared->connection_scripts.insert_or_assign(
      n, std::make_shared<const Behaviour>(std::move(behaviour)));
}

void FakeSupervisor::enable_stateful(StatefulOptions options) {
  std::lock_guard lock{impl_->shared->mutex};
  impl_->shared->state.emplace(options);
  impl_->shared->stateful_mode = true;
}

void FakeSupervisor::configure_stateful(StatefulOptions options) {
  std::lock_guard lock{impl_->shared->mutex};
  if (impl_->shared->state)
    impl_->shared->state->set_options(options);
  else
    impl_->shared->state.emplace(options);
}

void FakeSupervisor::set_state(const std::string& service, const std::string& state) {
  std::lock_guard lock{impl_->shared->mutex};
  if (!impl_->shared->state) impl_->shared->state.emplace(StatefulOptions{});
  impl_->shared->state->set_state(service, state);
  impl_->shared->stateful_mode = true;
}

void FakeSupervisor::keep_connections(bool keep) {
  std::lock_guard lock{impl_->shared->mutex};
  impl_->shared->keep = keep;
}

void FakeSupervisor::pace_accepts(int backlog, milliseconds pace) {
  std::lock_guard lock{impl_->shared->mutex};
  impl_->backlog = backlog;
  impl_->accept_pace = pace;
}

void FakeSupervisor::limit_idle(milliseconds timeout) {
  std::lock_guard lock{impl_->shared->mutex};
  impl_->shared->idle_limit = std::clamp(timeout, milliseconds{0}, most_idle_limit);
}

void FakeSupervisor::limit_body(std::size_t bytes) {
  std::lock_guard lock{impl_->shared->mutex};
  impl_->shared->limits.body = bytes;
}

void FakeSupervisor::log_to(std::string path) {
  std::lock_guard lock{impl_->shared->mutex};
  impl_->log_path = std::move(path);
}

std::string FakeSupervisor::failure() const {
  std::lock_guard lock{impl_->shared->mutex};
  return impl_->shared->failure;
}

const std::string& FakeSupervisor::socket_path() const {
  return impl_->socket_path;
}

std::vector<Connection> FakeSupervisor::connections() const {
  std::lock_guard lock{impl_->shared->mutex};
  return impl_->shared->connections;
}

std::vector<Connection> FakeSupervisor::requests() const {
  std::vector<Connection> carried;
  for (auto& c : connections())
    if (!c.raw.empty()) carried.push_back(std::move(c));
  return carried;
}

std::size_t FakeSupervisor::finished_connections() const {
  std::lock_guard lock{impl_->shared->mutex};
  return impl_->shared->finished;
}

bool FakeSupervisor::wait_for_connections(std::size_t n, milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock{impl_->shared->mutex};
      if (impl_->shared->accepted >= n && impl_->shared->open.empty()) return true;
    }
    std::this_thread::sleep_for(milliseconds{1});
  }
  return false;
}

std::size_t FakeSupervisor::open_connections() const {
  std::lock_guard lock{impl_->shared->mutex};
  return impl_->shared->open.size();
}

std::vector<std::string> FakeSupervisor::methods() const {
  std::vector<std::string> names;
  for (const auto& c : requests()) names.push_back(c.method);
  return names;
}

}  // namespace zuno_proc_fake
