// The reply's body read from a peer that the test plays itself, on a socket pair.
#include "exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace zuno_rpc {
namespace {

const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// An exchange running in a child process, so that a call that never yields cannot stop the
// test: the reply is written first and the peer's end stays open until the child is ended.
class ExchangeInChild {
 public:
  explicit ExchangeInChild(const std::string& reply) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) ADD_FAILURE() << "socketpair";
    // Small enough for the pair's buffer: nobody reads the other side until the child does.
    EXPECT_EQ(::write(ends[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ends[1]);
      boost::asio::io_context io;
      boost::asio::local::stream_protocol::socket ours{io, boost::asio::local::stream_protocol{},
                                                       ends[0]};
      boost::asio::co_spawn(io, exchange_on(std::move(ours), "/rpc", "{}"), boost::asio::detached);
      io.run();
      ::_exit(0);
    }
    ::close(ends[0]);
    peer_ = ends[1];
  }
  ExchangeInChild(const ExchangeInChild&) = delete;
  ExchangeInChild& operator=(const ExchangeInChild&) = delete;
  ~ExchangeInChild() { end(); }

  // Whether the call was still waiting; the processor time the child took, in seconds.
  std::pair<bool, double> end() {
    if (child_ <= 0) return {false, 0};
    int status = 0;
    rusage usage{};
    const bool waiting = ::wait4(child_, &status, WNOHANG, &usage) == 0;
    if (waiting) {
      ::kill(child_, SIGKILL);
      ::wait4(child_, &status, 0, &usage);
    }
    ::close(peer_);
    child_ = 0;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {waiting, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
  }

 private:
  pid_t child_ = 0;
  int peer_ = -1;
};

// A chunk announced near 2^64 bytes, 64 KiB of it sent and the connection kept open: the call
// waits on the reactor for the rest, as it does for a chunk of ordinary size.
TEST(ReadBody, AHugeChunkSizeWaitsAsleepForItsData) {
  const std::vector<std::string> sizes = {"ffffffffffffffff", "fffffffffffff000",
                                          "ffffffffffff0000", "100000"};
  std::vector<std::unique_ptr<ExchangeInChild>> calls;
  for (const auto& size : sizes)
    calls.push_back(
        std::make_unique<ExchangeInChild>(chunked_head + size + "\r\n" + std::string(65535, 'x')));
  std::this_thread::sleep_for(std::chrono::seconds{3});
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto [waiting, cpu_seconds] = calls[i]->end();
    EXPECT_TRUE(waiting) << sizes[i];
    EXPECT_LT(cpu_seconds, 0.1) << "chunk size " << sizes[i] << ": the call spins";
  }
}

}  // namespace
}  // namespace zuno_rpc
