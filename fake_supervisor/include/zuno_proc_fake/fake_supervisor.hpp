#pragma once

// A stand-in for the process supervisor: a real HTTP/1.1 server on a Unix socket that
// records every connection and answers from a script, or follows the supervisor
// contract in its stateful mode.

// The library is built with g++ and libstdc++; a program with another standard library
// could not link it.
#include <version>
#if !defined(__GLIBCXX__)
#error \
    "zuno_proc_fake_lib is built with g++ and libstdc++: this compiler uses another C++ standard library (libc++?), whose programs cannot link it. Use g++ 12 or newer."
#endif

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zuno_proc_fake {

using std::chrono::milliseconds;

struct Behaviour {
  enum class Kind { result, error, bytes, stream, close, hang, close_at_accept, stateful };
  Kind kind = Kind::stateful;
  std::string text;      // result JSON, error message, or the reply bytes
  std::string repeated;  // stream: sent again and again after `text`
  std::int64_t code = 0;
  std::optional<std::string> data;  // error data as JSON text
  milliseconds per_byte{0};         // bytes: pause before each byte

  // {"jsonrpc":"2.0","result":<json>,"id":<the request's id>}
  static Behaviour result(std::string json);
  static Behaviour error(std::int64_t code, std::string message,
                         std::optional<std::string> data = {});
  // An HTTP/1.1 reply with this status and body, length-framed or as one chunk.
  static Behaviour raw(unsigned status, std::string body, bool chunked = false);
  // A head announcing `announced` body bytes, then only `body`, then close.
  static Behaviour short_body(unsigned status, std::string body, std::size_t announced);
  // Exactly these bytes, optionally one at a time, then close.
  static Behaviour bytes(std::string reply, milliseconds per_byte = milliseconds{0});
  // `head`, then `repeated` again and again until the client goes: a reply without end.
  static Behaviour stream(std::string head, std::string repeated);
  // Read the request, then close without answering.
  static Behaviour close();
  // Keep the connection open without answering until the client goes.
  static Behaviour hang();
  // Close the connection as soon as it is accepted, before reading anything.
  static Behaviour close_at_accept();
  // Answer as the stateful supervisor does.
  static Behaviour stateful();
};

struct Connection {
  // The bytes received: of a request taken, exactly its own; of one refused, those read
  // when it was refused; of a connection that ended before a whole request, every byte.
  std::string raw;
  std::string method;  // the JSON-RPC method, empty when there was none
  std::string params;  // the params as compact JSON, empty when there were none
  std::optional<std::uint64_t> id;
  std::chrono::steady_clock::time_point at;  // when the request (or the close) arrived
};

struct StatefulOptions {
  milliseconds start_delay{0};  // "starting" for this long after a restart
  milliseconds stop_delay{0};   // "stopping" for this long after a stop
  std::int64_t pid = 4242;
};

class FakeSupervisor {
 public:
  explicit FakeSupervisor(std::string socket_path);
  ~FakeSupervisor();
  FakeSupervisor(const FakeSupervisor&) = delete;
  FakeSupervisor& operator=(const FakeSupervisor&) = delete;

  // Binds, listens and serves on a thread of its own; throws std::runtime_error when the
  // socket can't be made, the log can't be opened or the thread can't be started (no
  // socket file is then left behind). Again after stop(), it serves again. Every
  // descriptor it makes (the socket, each connection, the log, its event queue) is
  // close-on-exec: a child that the process spawns inherits none of them.
  void start();
  // Stops serving, ends open connections and removes the socket file, if what is at its
  // path is still the socket that start() made. Returns at once whatever is under way (an
  // accept pace, a reply sent a byte at a time), when its thread has gone from the process:
  // it waits at most 5 s for that (a tracer can keep an ended thread listed), and returns
  // then all the same, the thread having ended.
  void stop();

  // Each call of the method takes the next behaviour; the last one repeats. "*" is any
  // method without a script of its own.
  void script(const std::string& method, std::vector<Behaviour> behaviours);
  // The behaviour of the n-th accepted connection (from 1, the probe counted), before any
  // method script.
  void script_connection(std::size_t n, Behaviour behaviour);
  // The stateful mode: calls without a script are answered by the supervisor contract, from
  // a new model with these options. Without it, they are answered -32601 "Method not found".
  void enable_stateful(StatefulOptions options = {});
  // The options of the model that a scripted Behaviour::stateful() answers from (the
  // defaults until this is called), leaving the stateful mode as it is.
  void configure_stateful(StatefulOptions options);
  // A service of the model in this state, kept as it is until a call moves it ("stopping"
  // reads "stopping" until a restart, say). Turns the stateful mode on.
  void set_state(const std::string& service, const std::string& state);
  // A supervisor slow to take connections: listen with this backlog and accept one
  // connection every `pace`. Before start(); by default the system's largest backlog and
  // no pause.
  void pace_accepts(int backlog, milliseconds pace);
  // A request body larger than this is answered 413 (default 1 MiB, far above any real
  // call's). The whole request head's limit is the client's, 64 KiB (431 past it), and so
  // is each piece of chunk metadata's. Before start().
  void limit_body(std::size_t bytes);
  // A connection that sends nothing for this long while its request is not whole (nothing
  // at all, or a part of it) is answered 408 Request Timeout and closed, and one that has
  // had its reply is closed this long after it, silent or not. Default 10 s; 0 for none;
  // at most a day (a longer one is taken as a day, a negative one as 0). Before start().
  void limit_idle(milliseconds timeout);
  // Appends one JSON line per finished connection to this file, opened by start() (which
  // throws when it cannot be).
  void log_to(std::string path);
  // The first failure while serving (a log line that could not be written, a connection
  // that could not be taken, which is closed unanswered); empty while there is none.
  std::string failure() const;

  const std::string& socket_path() const;
  std::vector<Connection> connections() const;  // every connection, in accept order
  std::vector<Connection> requests() const;     // the ones that carried a request
  std::vector<std::string> methods() const;
  std::size_t open_connections() const;      // accepted and not yet closed
  std::size_t finished_connections() const;  // kept or not
  // Waits until n connections have been accepted and finished; false when the time is up.
  bool wait_for_connections(std::size_t n, milliseconds timeout = milliseconds{5000}) const;

  // Whether connections() keeps every connection (the default, for tests that read them).
  // Without, nothing is kept of a connection but the count, so a long-running server does
  // not grow, and connections() holds only those accepted while they were kept.
  void keep_connections(bool keep);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zuno_proc_fake
