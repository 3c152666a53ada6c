#include "connection.hpp"
#include "server_state.hpp"
#include "socket_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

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
    asio::co_spawn(impl->io, serve(impl->shared, socket, impl->shared->record_accept(socket)),
                   asio::detached);
    if (impl->accept_pace.count() > 0) {
      pause.expires_after(impl->accept_pace);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

// A joined thread has left user space, but the kernel clears the id that join waits on a
// moment before the thread is gone: it can still be listed under /proc/self/task, and a
// caller that counts its threads (before a fork, say) would count it. Waited for here,
// within a bound.
void wait_until_gone(pid_t thread_id) {
  if (thread_id == 0) return;
  const std::string entry = "/proc/self/task/" + std::to_string(thread_id);
  for (int tries = 0; tries < 10000 && ::access(entry.c_str(), F_OK) == 0; ++tries)
    std::this_thread::sleep_for(std::chrono::microseconds{100});
}

}  // namespace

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
  impl_->acceptor.emplace(impl_->io, asio::local::stream_protocol{}, listening.fd);
  asio::co_spawn(impl_->io, accept_loop(impl_), asio::detached);
  impl_->thread = std::thread{[impl = impl_] {
    impl->thread_id = ::gettid();
    impl->io.run();
  }};
}

void FakeSupervisor::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_] {
    error_code ec;
    impl->acceptor->close(ec);
    std::lock_guard lock{impl->shared->mutex};
    for (const auto& socket : impl->shared->open) socket->close(ec);
  });
  impl_->thread.join();
  wait_until_gone(impl_->thread_id);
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
