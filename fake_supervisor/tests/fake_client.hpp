#pragma once

// What the stand-in's tests use to talk to it: a raw connection, one JSON-RPC call through
// the real transport, raw bytes in and the whole reply out.

#include "support.hpp"

#include <zuno_rpc/transport.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fake_test {

using namespace std::chrono_literals;

inline int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

inline std::string call(const std::string& socket, const std::string& body) {
  auto reply = zuno_test::run(zuno_rpc::post_rpc(socket, "/rpc", body));
  return reply ? std::string(reply->view()) : reply.error().display();
}

inline std::string request(const std::string& method, std::uint64_t id,
                           const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":)" +
         std::to_string(id) + "}";
}

// A POST of this body to /rpc, framed by its length.
inline std::string post(const std::string& body, const std::string& target = "/rpc",
                        const std::string& verb = "POST") {
  return verb + " " + target +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Sends the bytes and reads the reply until the server closes; what arrived within 5 s.
inline std::string exchange_bytes(const std::string& socket, const std::string& bytes) {
  const int fd = connect_to(socket);
  if (fd < 0) return "(refused)";
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before the end
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (char buffer[65536];;) {
    pollfd ready{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() >= until || ::poll(&ready, 1, 100) < 0) break;
    if (ready.revents == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Waits for "listening on PATH", after which a connection is always taken.
inline void expect_listening(zuno_test::Child& fake, const std::string& socket) {
  EXPECT_EQ(fake.read_line(5s), "listening on " + socket);
  const int fd = connect_to(socket);
  EXPECT_GE(fd, 0) << "refused right after it said it listens";
  ::close(fd);
}

// Waits until something accepts at the path; false after 5 s.
inline bool wait_until_served(const std::string& socket) {
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
    if (const int fd = connect_to(socket); fd >= 0) {
      ::close(fd);
      return true;
    }
  return false;
}

inline std::vector<std::string> lines_of(const std::string& file) {
  std::ifstream in{file};
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace fake_test
