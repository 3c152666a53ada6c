#pragma once

// What the accept loop, the connections and the public class share, under one mutex: the
// scripts, the stateful model, the log, and what is kept of each connection.

#include "http_request.hpp"
#include "log.hpp"
#include "rpc.hpp"
#include "stateful.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zuno_proc_fake {

// The connection's number (from 1), and its place in `connections` if it is kept.
struct Accepted {
  std::size_t n;
  std::optional<std::size_t> slot;
};

// How long a connection may send nothing while its request is not whole, by default.
constexpr milliseconds default_idle_limit{10000};
// The longest idle limit, the program's: a longer one is taken as this (so that no time
// reckoned from it overflows), a negative one as none.
constexpr milliseconds most_idle_limit{24LL * 60 * 60 * 1000};

// A reply as the log shows it: its HTTP status (when it has a head) and its body.
struct SentReply {
  std::optional<unsigned> status;
  std::string_view body;
};

struct ServerState {
  mutable std::mutex mutex;             // guards everything below
  std::vector<Connection> connections;  // only while they are kept
  std::size_t accepted = 0;
  std::size_t finished = 0;
  std::map<std::string, std::deque<std::shared_ptr<const Behaviour>>> scripts;
  std::map<std::size_t, std::shared_ptr<const Behaviour>> connection_scripts;
  std::optional<SupervisorState> state;  // the model, once a stateful answer needs one
  bool stateful_mode = false;            // calls that no script takes are the model's
  std::set<std::shared_ptr<Socket>> open;
  ConnectionLog log;
  std::string failure;
  bool keep = true;
  RequestLimits limits;
  milliseconds idle_limit = default_idle_limit;  // 0: none

  // Only on the serving thread: whether it stops, and the pauses it then cuts short, so
  // that a stop waits for none of them.
  bool stopping = false;
  std::set<boost::asio::steady_timer*> pauses;

  Accepted record_accept(const std::shared_ptr<Socket>& socket);
  std::shared_ptr<const Behaviour> for_connection(std::size_t n);
  // The method's next scripted behaviour ("*" for a method without its own); the last
  // repeats. Without a script, the stateful model's answer in the stateful mode, and
  // -32601 "Method not found" without it.
  std::shared_ptr<const Behaviour> for_method(const std::string& method);
  // The stateful model's answer to the call (the model made with the default options if
  // there is none yet).
  std::string stateful_reply(const Call& call);
  // Records the connection (and logs it with the reply about to go, if any) before the
  // reply is sent: a client that has its answer finds its request recorded.
  void finish(const Accepted& at, Connection connection, const std::optional<SentReply>& reply);
  void forget(const std::shared_ptr<Socket>& socket);
  // The first failure while serving is kept; later ones are not.
  void report(std::string why);

  // On the serving thread: waits for `duration`, or less when the server stops; false
  // when it stops.
  boost::asio::awaitable<bool> pause(milliseconds duration);
  // On the serving thread: no more pauses, those under way end, and every connection is
  // closed.
  void stop_serving();
};

}  // namespace zuno_proc_fake
