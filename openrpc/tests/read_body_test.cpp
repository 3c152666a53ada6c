// The reply's body read from a peer that the test plays itself, on a socket pair.
#include "read_body.hpp"
#include "exchange.hpp"
#include "memory_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace zuno_rpc {
namespace {

const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Hands bytes of a reply to the peer's end of the connection.
using Send = std::function<void(std::string_view)>;

long resident_kib(const std::string& field) {
  std::ifstream status{"/proc/self/status"};
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

// From now on VmHWM counts from the resident memory of now.
void reset_peak_resident() {
  std::ofstream{"/proc/self/clear_refs"} << "5";
}

// The bytes of the large replies' bodies (send_large_reply): a JSON text whose one string
// is all 'x'.
const std::string large_begin = R"({"jsonrpc":"2.0","result":")", large_end = "\"}";

bool is_large_body(std::string_view body) {
  return body.starts_with(large_begin) && body.ends_with(large_end) &&
         body.find_first_not_of('x', large_begin.size()) == body.size() - large_end.size();
}

// An exchange running in a child process, so that a call that never yields cannot stop the
// test: the reply is written first and the peer's end stays open until the child is ended.
class ExchangeInChild {
 public:
  // `reply` sends its bytes after the fork, so that the child's memory holds none of them; the
  // child ends with status 0 when the call returned a body of `expected_size` bytes, one that
  // send_large_reply sends unless it is empty. With
  // `address_room_kib`, the call may take that many KiB of address space beyond what the
  // child holds as it starts the call (RLIMIT_AS).
  ExchangeInChild(const std::function<void(const Send&)>& reply, bool close_after,
                  std::size_t expected_size = 0, long address_room_kib = 0) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) ADD_FAILURE() << "socketpair";
    int grown[2];
    if (::pipe(grown) != 0) ADD_FAILURE() << "pipe";
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ends[1]);
      ::close(grown[0]);
      // The child starts with its parent's pages: its peak counts from here.
      const long before = resident_kib("VmRSS:");
      reset_peak_resident();
      boost::asio::io_context io;
      boost::asio::local::stream_protocol::socket ours{io, boost::asio::local::stream_protocol{},
                                                       ends[0]};
      auto call = boost::asio::co_spawn(io, exchange_on(std::move(ours), "/rpc", "{}"),
                                        boost::asio::use_future);
      if (address_room_kib > 0) {
        const auto limit = static_cast<rlim_t>(resident_kib("VmSize:") + address_room_kib) * 1024;
        const rlimit address_space{limit, limit};
        if (::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(2);
      }
      io.run();
      const auto body = call.get();
      const long peak = resident_kib("VmHWM:") - before;
      [[maybe_unused]] auto written = ::write(grown[1], &peak, sizeof peak);
      const bool whole = body && body->size() == expected_size &&
                         (expected_size == 0 || is_large_body(body->view()));
      ::_exit(whole ? 0 : 1);
    }
    ::close(grown[1]);
    grown_ = grown[0];
    ::close(ends[0]);
    peer_ = ends[1];
    reply([&](std::string_view bytes) {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(peer_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    });
    if (close_after) ::shutdown(peer_, SHUT_WR);
  }
  ExchangeInChild(const ExchangeInChild&) = delete;
  ExchangeInChild& operator=(const ExchangeInChild&) = delete;
  ~ExchangeInChild() { end(); }

  struct Ended {
    bool still_waiting = false;
    int status = -1;
    double cpu_seconds = 0;
    long peak_kib = 0;  // the peak resident memory beyond what the child started with
  };

  // Ends the child, waiting for it when `wait` (else killing it if it is still waiting).
  Ended end(bool wait = false) {
    Ended ended;
    if (child_ <= 0) return ended;
    int status = 0;
    rusage usage{};
    ended.still_waiting = ::wait4(child_, &status, wait ? 0 : WNOHANG, &usage) == 0;
    if (ended.still_waiting) {
      ::kill(child_, SIGKILL);
      ::wait4(child_, &status, 0, &usage);
    }
    ::close(peer_);
    if (::read(grown_, &ended.peak_kib, sizeof ended.peak_kib) != sizeof ended.peak_kib)
      ended.peak_kib = -1;
    ::close(grown_);
    child_ = 0;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ended.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return ended;
  }

 private:
  pid_t child_ = 0;
  int peer_ = -1;
  int grown_ = -1;
};

// A chunk announced near 2^64 bytes, 64 KiB of it sent and the connection kept open: the call
// waits on the reactor for the rest, as it does for a chunk of ordinary size.
TEST(ReadBody, AHugeChunkSizeWaitsAsleepForItsData) {
  const std::vector<std::string> sizes = {"ffffffffffffffff", "fffffffffffff000",
                                          "ffffffffffff0000", "100000"};
  std::vector<std::unique_ptr<ExchangeInChild>> calls;
  for (const auto& size : sizes)
    calls.push_back(std::make_unique<ExchangeInChild>(
        [&](const Send& send) { send(chunked_head + size + "\r\n" + std::string(65535, 'x')); },
        false));
  std::this_thread::sleep_for(std::chrono::seconds{3});
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto ended = calls[i]->end();
    EXPECT_TRUE(ended.still_waiting) << sizes[i];
    EXPECT_LT(ended.cpu_seconds, 0.1) << "chunk size " << sizes[i] << ": the call spins";
  }
}

// Sends a reply of `size` bytes of body, framed as `framing` says: "length", "chunked" in
// pieces of `chunk` bytes, or "close"; in pieces, so that the sender holds little of it.
void send_large_reply(const Send& send, const std::string& framing, std::size_t size,
                      std::size_t chunk) {
  const std::string &begin = large_begin, &end = large_end;
  const std::string filler(1 << 20, 'x');
  // The body's bytes from `at`, `n` of them.
  auto body = [&](std::size_t at, std::size_t n) {
    for (const std::size_t stop = at + n; at < stop;) {
      if (at < begin.size()) {
        const std::size_t k = std::min(stop, begin.size()) - at;
        send(std::string_view(begin).substr(at, k));
        at += k;
      } else if (at < size - end.size()) {
        const std::size_t k = std::min({stop, size - end.size(), at + filler.size()}) - at;
        send(std::string_view(filler).substr(0, k));
        at += k;
      } else {
        send(std::string_view(end).substr(at - (size - end.size()), stop - at));
        at = stop;
      }
    }
  };
  if (framing == "length") {
    send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    body(0, size);
  } else if (framing == "close") {
    send("HTTP/1.1 200 OK\r\n\r\n");
    body(0, size);
  } else {
    send(chunked_head);
    char line[32];
    for (std::size_t at = 0; at < size; at += chunk) {
      const std::size_t n = std::min(chunk, size - at);
      send(std::string_view(
          line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%zx\r\n", n))));
      body(at, n);
      send("\r\n");
    }
    send("0\r\n\r\n");
  }
}

struct MemoryCase {
  std::string framing;
  std::size_t size, chunk;
};

// Whatever the framing, a body just past a step of its storage takes about its own size in
// memory: at most 1.25 times it, and 8 MiB, beyond what a call with a small reply takes.
TEST(ReplyMemory, PeakStaysNearTheBodyWhateverItsFraming) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers: their shadow grows with the storage";
#endif
  constexpr std::size_t M = 1 << 20;
  const std::vector<MemoryCase> cases = {
      {"length", 64 * M + 63, 0},
      {"chunked", 64 * M + 63, M},
      {"chunked", 64 * M + 63, 64 * M + 63},
      {"close", 64 * M + 63, 0},
      {"close", 8 * M + 1, 0},
      {"chunked", 32 * M + 1, 64 * 1024},
  };
  auto peak_kib = [](const MemoryCase& c) {
    ExchangeInChild call{
        [&](const Send& send) { send_large_reply(send, c.framing, c.size, c.chunk); }, true,
        c.size};
    const auto ended = call.end(true);
    EXPECT_EQ(ended.status, 0) << c.framing << " " << c.size << ": the body did not arrive whole";
    return ended.peak_kib;
  };
  const long small = peak_kib({"length", 4096, 0});
  for (const auto& c : cases) {
    const long grown = peak_kib(c) - small;
    // A small reply's own pages (heap that a large one, held in a mapping, never touches)
    // are counted out with it.
    EXPECT_GT(grown, static_cast<long>(c.size / 1024 * 99 / 100)) << "the reading counts the body";
    EXPECT_LE(grown, static_cast<long>(c.size / 1024 * 5 / 4 + 8 * 1024))
        << c.framing << " body of " << c.size << " bytes (chunks of " << c.chunk << ")";
    std::cout << c.framing << " " << c.size << " (chunks of " << c.chunk << "): " << grown
              << " KiB more than a small reply\n";
  }
}

// A reply that fits in memory length-framed fits chunked and ended by the close as well:
// under one address-space limit, just above what the length-framed reply needs, each framing
// is read whole. Storage that grew by copying held the old and the new at once (1.55 times
// the body chunked, in 1 MiB chunks or one, and ended by the close).
TEST(ReplyMemory, WhatFitsLengthFramedFitsEveryFraming) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers: their shadow grows with the storage";
#endif
  constexpr std::size_t M = 1 << 20, size = 64 * M + 63;
  auto read_whole = [](const MemoryCase& c, long room_kib) {
    ExchangeInChild call{
        [&](const Send& send) { send_large_reply(send, c.framing, c.size, c.chunk); }, true, c.size,
        room_kib};
    return call.end(true).status == 0;
  };
  // What the length-framed reply needs, to 16 KiB: it fails with `low`, is read with `high`.
  long low = size / 1024, high = 2 * size / 1024;
  ASSERT_FALSE(read_whole({"length", size, 0}, low)) << "the limit does not bind";
  ASSERT_TRUE(read_whole({"length", size, 0}, high));
  while (high - low > 16) {
    const long mid = (low + high) / 2;
    (read_whole({"length", size, 0}, mid) ? high : low) = mid;
  }
  const long room = high + 64;  // a few pages more, whatever the heap's pages at the start
  std::cout << "a length-framed body of " << size << " bytes needs at most " << high
            << " KiB of address space; every framing is given " << room << "\n";
  const std::vector<MemoryCase> cases = {
      {"length", size, 0}, {"chunked", size, M}, {"chunked", size, size}, {"close", size, 0}};
  for (const auto& c : cases)
    EXPECT_TRUE(read_whole(c, room)) << c.framing << " body of " << c.size << " bytes (chunks of "
                                     << c.chunk << ") within " << room << " KiB";
}

// A body of a whole number of pages is read within exactly its own pages of address space,
// whatever its framing: ended by the close it once needed a page more, the room for one more
// byte made before the close was seen.
TEST(ReplyMemory, APageAlignedBodyNeedsOnlyItsOwnPagesWhateverItsFraming) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers: their shadow grows with the storage";
#endif
  constexpr std::size_t K = 1024, M = K * K;
  for (const std::size_t size : {16 * K, 64 * K, M, 3 * M}) {
    const long pages_kib = static_cast<long>(size / K);
    auto read_whole = [&](const std::string& framing, long room_kib) {
      ExchangeInChild call{[&](const Send& send) { send_large_reply(send, framing, size, size); },
                           true, size, room_kib};
      return call.end(true).status == 0;
    };
    ASSERT_FALSE(read_whole("length", pages_kib - 4))
        << "a length-framed body of " << size
        << " bytes within a page less: the limit does not bind";
    for (const std::string framing : {"length", "chunked", "close"})
      EXPECT_TRUE(read_whole(framing, pages_kib))
          << framing << " body of " << size << " bytes within its own " << pages_kib << " KiB";
  }
}

// A reply of `size` bytes of body framed as `framing` says ("length", "chunked" in chunks of
// 4 KiB, or "close"), held whole in memory.
std::string large_reply(const std::string& framing, std::size_t size) {
  std::string reply;
  send_large_reply([&](std::string_view bytes) { reply += bytes; }, framing, size, 4096);
  return reply;
}

ReadReply read_whole_reply(const std::string& reply,
                           std::size_t most_per_read = std::numeric_limits<std::size_t>::max()) {
  boost::asio::io_context io;
  MemoryStream peer{io.get_executor(), reply, most_per_read, false};
  ReadReply read;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { read = co_await read_reply(peer); },
      boost::asio::detached);
  io.run();
  return read;
}

// Many large replies read one after another in one process hold no more memory than one:
// each body gives back its mapping when it goes, and the heap storage it began in when it
// moves into a mapping (a body of unknown end begins on the heap).
TEST(ReplyMemory, ManyLargeRepliesOneAfterAnotherHoldNoMoreThanOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an executable without sanitizers: freed memory waits in quarantine";
#endif
  struct Many {
    std::string framing;
    std::size_t size, count;
  };
  for (const Many& many : {Many{"length", 1 << 20, 200}, Many{"chunked", 1 << 20, 200},
                           Many{"close", 1 << 20, 200}, Many{"close", 64 * 1024 + 1, 2000}}) {
    // In reads of a page, as from a socket: the head comes with little of the body.
    const std::string reply = large_reply(many.framing, many.size);
    ASSERT_TRUE(is_large_body(read_whole_reply(reply, 4096).body.view()));
    const long before = resident_kib("VmRSS:");
    for (std::size_t i = 0; i < many.count; ++i)
      ASSERT_EQ(read_whole_reply(reply, 4096).body.size(), many.size)
          << many.framing << " reply " << i;
    const long grown = resident_kib("VmRSS:") - before;
    EXPECT_LT(grown, 4 * 1024) << many.count << " " << many.framing << " replies of " << many.size
                               << " bytes, one after another: KiB resident more than after one";
  }
}

// Once whole, a body in a mapping holds just the pages it reaches, whatever its framing: a
// body of unknown end doubled its storage on the way (2 MiB for 1 MiB + 1 byte).
TEST(ReadBody, AWholeBodyHoldsJustThePagesItReaches) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t M = 1 << 20;
  for (const std::string framing : {"length", "chunked", "close"})
    for (const std::size_t size : {mapped_from + 1, M + 1, 3 * M, 64 * M + 63}) {
      const ReadReply read = read_whole_reply(large_reply(framing, size));
      ASSERT_EQ(read.body.size(), size) << framing << " " << describe(read.failure);
      EXPECT_EQ(read.body.capacity(), mapping_length(size, page))
          << framing << " body of " << size << " bytes";
    }
}

// A length-framed body ends at its Content-Length, whatever follows it on the connection:
// bytes that arrived with the head, or with the body's last read (1 MiB + 1 lies one byte
// past a step of its storage, which then has room to spare).
TEST(ReadBody, ALengthFramedBodyTakesNoBytePastItsLength) {
  const std::string more = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra";
  for (const std::size_t size :
       {std::size_t{40}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    ExchangeInChild call{[&](const Send& send) {
                           send_large_reply(send, "length", size, 0);
                           send(more + std::string(64 * 1024, 'y'));
                         },
                         true, size};
    EXPECT_EQ(call.end(true).status, 0) << "a body of " << size << " bytes, more bytes after it";
  }
}

// A peer held in memory that notes the room of every read the body asks of it.
class NotingStream : public MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& into, boost::system::error_code& ec) {
    rooms.push_back(boost::asio::buffer_size(into));
    return MemoryStream::read_some(into, ec);
  }
  std::vector<std::size_t> rooms;
};

// A length-framed body that did not come with its head is read into storage planned for it
// from its first read, not into the few bytes a string holds in itself.
TEST(ReadBody, ALengthFramedBodyIsReadIntoPlannedStorageFromItsFirstRead) {
  for (const std::size_t length : {std::size_t{16}, std::size_t{100000}, std::size_t{1} << 20}) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    const std::string reply = head + std::string(length, 'x');
    boost::asio::io_context io;
    NotingStream peer{io.get_executor(), reply, head.size(), false};
    ReadReply read;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { read = co_await read_reply(peer); },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(read.body.size(), length);
    ASSERT_FALSE(peer.rooms.empty());
    EXPECT_EQ(peer.rooms.front(), planned_capacity(0, 1, length, true))
        << "the first read of a body of " << length << " bytes";
  }
}

boost::asio::awaitable<void> read_from(MemoryStream& peer, ReadReply& read) {
  read = co_await read_reply(peer);
}

// Chunk data read straight into the body's storage, or copied on from the bytes that came with
// a chunk line, arrives byte for byte in its order, whatever the chunks' sizes and wherever
// the reads split them, while the storage grows from the heap into a mapping and moves.
TEST(ReadBody, AChunkedBodyArrivesByteForByteWhereverItsReadsSplitIt) {
  auto byte_at = [](std::size_t i) { return static_cast<char>(i * 7 + i / 4099); };
  std::string body, reply = chunked_head;
  for (const std::size_t chunk : {1, 4095, 4096, 65537, 131072, 300001, (1 << 20) + 3, 2, 70000}) {
    std::string data;
    for (std::size_t i = 0; i < chunk; ++i) data.push_back(byte_at(body.size() + i));
    char line[32];
    std::snprintf(line, sizeof line, "%zx;ext=1\r\n", chunk);
    reply += line + data + "\r\n";
    body += data;
  }
  reply += "0\r\nTrailer: x\r\n\r\n";
  for (const std::size_t most_per_read : {std::size_t{7}, std::size_t{4096}, std::size_t{65537},
                                          std::numeric_limits<std::size_t>::max()}) {
    boost::asio::io_context io;
    MemoryStream peer{io.get_executor(), reply, most_per_read, false};
    ReadReply read;
    boost::asio::co_spawn(io, read_from(peer, read), boost::asio::detached);
    io.run();
    ASSERT_FALSE(read.failure) << describe(read.failure) << ", reads of " << most_per_read;
    EXPECT_EQ(read.status, 200u);
    ASSERT_EQ(read.body.size(), body.size()) << "reads of " << most_per_read;
    EXPECT_TRUE(read.body.view() == body)
        << "reads of " << most_per_read << ": first wrong byte at "
        << std::mismatch(body.begin(), body.end(), read.body.data()).first - body.begin();
  }
}

// A reply reads the same wherever its reads split it, down to one byte a read: in reads of
// every size, from one byte to the whole reply. Beast 1.81's parser asserts (in this Debug
// build) when, after a put that ended in the last chunk's line, it is handed fewer than five
// bytes: an empty chunked body in three reads ("0\r\n", "\r", "\n"), or a byte after the
// last chunk's line.
// Which bytes at a chunk line wait for more: fewer than five that hold the whole line of a
// last chunk, and nothing else.
TEST(ReadBody, OnlyAShortLastChunkLineWaitsForMore) {
  const struct {
    std::string_view unparsed;
    bool after_chunk_data, waits;
  } cases[] = {
      {"0\r\n", false, true},    {"00\r\n", false, true},     {"0;\r\n", false, true},
      {"0\r\n\r", false, true},  {"0\r\n\r\n", false, false}, {"0\r", false, false},
      {"0", false, false},       {"", false, false},          {"01\r\n", false, false},
      {"0a\r\n", false, false},  {"0F\r\n", false, false},    {"0\r\r\n", false, false},
      {"zz\r\n", false, false},  {"\r\n", false, false},      {"1\r\n", false, false},
      {"\r\n0\r", true, false},  {"\r\n0\r\n", true, false},  {"0\r\n", true, false},
      {"\r\n\r\n", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chunk_line_waits(c.unparsed, c.after_chunk_data), c.waits)
        << testing::PrintToString(std::string(c.unparsed))
        << (c.after_chunk_data ? " after data" : "");
}

TEST(ReadBody, EveryReplyReadsTheSameWhereverItsReadsSplitIt) {
  const std::string ok = "HTTP/1.1 200 OK\r\n", read_whole = "status 200, body ";
  const std::string partial = "failed: partial message", bad_chunk = "failed: bad chunk";
  const std::string waits = "waits for the peer";
  struct Shape {
    std::string name, reply, outcome;
    bool stays_open = false;  // the peer sends no more and does not close
  };
  const std::vector<Shape> shapes = {
      {"length-framed", ok + "Content-Length: 2\r\n\r\n{}", read_whole + "{}"},
      {"ended by the close", ok + "\r\n{}", read_whole + "{}"},
      {"interim, then length-framed",
       "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\n{}", read_whole + "{}"},
      {"chunked", chunked_head + "2\r\n{}\r\n0\r\n\r\n", read_whole + "{}"},
      {"chunked with extensions and a trailer",
       chunked_head + "1;a=b\r\n{\r\n01\r\n}\r\n0;c\r\nX: y\r\nZ: w\r\n\r\n", read_whole + "{}"},
      {"empty chunked", chunked_head + "0\r\n\r\n", read_whole},
      {"empty chunked with a trailer", chunked_head + "0\r\nX: y\r\n\r\n", read_whole},
      {"empty chunked, its size in zeros", chunked_head + "000\r\n\r\n", read_whole},
      {"a byte after the last chunk's line", chunked_head + "0\r\n\xff", partial},
      {"the last chunk's line, then the close", chunked_head + "0\r\n", partial},
      {"a chunk, then the close", chunked_head + "2\r\n{}\r\n", partial},
      // A short line that is not a last chunk's is the parser's at once, the peer open or not.
      {"a short bad chunk line", chunked_head + "zz\r\n", bad_chunk, true},
      {"a one-letter chunk line", chunked_head + "g\r\n", bad_chunk, true},
      {"an empty chunk line", chunked_head + "\r\n", bad_chunk, true},
      {"a chunk, then an empty line", chunked_head + "1\r\na\r\n\r\n", bad_chunk, true},
      {"the last chunk's line, the peer silent", chunked_head + "0\r\n", waits, true},
  };
  const auto read_in_pieces = [&](const Shape& shape, std::size_t most_per_read) {
    boost::asio::io_context io;
    ReadReply read;
    {
      MemoryStream peer{io.get_executor(), shape.reply, most_per_read, shape.stays_open};
      boost::asio::co_spawn(io, read_from(peer, read), boost::asio::detached);
      // Until nothing is left to run: a read still going waits for a silent peer.
      while (io.poll() > 0) {
      }
      if (peer.waiting()) return waits;
    }
    if (read.failure) return "failed: " + describe(read.failure);
    return "status " + std::to_string(read.status) + ", body " + std::string(read.body.view());
  };
  for (const auto& shape : shapes)
    for (std::size_t most_per_read = 1; most_per_read <= shape.reply.size(); ++most_per_read)
      EXPECT_EQ(read_in_pieces(shape, most_per_read), shape.outcome)
          << shape.name << " in reads of " << most_per_read << " bytes";
}

}  // namespace
}  // namespace zuno_rpc
