// Any bytes as the supervisor's whole reply, read by the transport's own reply reading from a
// peer held in memory. The first byte chooses how the peer behaves: its low bits how many
// bytes a read may bring (1 to 2^15, or everything; at least a 256th of the reply), its high
// bit whether the connection stays open once the bytes are out, as a silent supervisor's would: the
// call must then wait, suspended, never spin (run with -timeout, so that a spin is a finding).
#include "memory_stream.hpp"
#include "read_body.hpp"
#include "zuno_rpc/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

namespace {

boost::asio::awaitable<void> read_into(std::optional<zuno_rpc::ReadReply>& outcome,
                                       zuno_rpc::MemoryStream& peer) {
  outcome = co_await zuno_rpc::read_reply(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned how = data[0];
  const unsigned shift = how & 0x1F;
  const bool stays_open = how & 0x80;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Small reads split the reply anywhere, down to one byte a read in a reply of less than
  // 512 bytes: the parser must take every split. Each read costs about a microsecond here, so
  // a larger reply is read in at most about 256 of them.
  const std::size_t most_per_read = shift < 16
                                        ? std::max(std::size_t{1} << shift, reply.size() / 256)
                                        : std::numeric_limits<std::size_t>::max();

  // One event loop for every input: nothing of a call outlives it but its handlers, which
  // the loop has run to their end.
  static boost::asio::io_context io;
  // Held by this run only: memory a run leaves allocated makes libFuzzer run the input again
  // to look for a leak.
  std::optional<zuno_rpc::ReadReply> outcome;
  {
    zuno_rpc::MemoryStream peer{io.get_executor(), reply, most_per_read, stays_open};
    boost::asio::co_spawn(io, read_into(outcome, peer), boost::asio::detached);
    io.restart();
    while (io.poll() > 0) {
    }
    // A call still going is one waiting for bytes the open peer never sends.
    if (!outcome && !peer.waiting()) std::abort();
  }
  while (io.poll() > 0) {
  }
  if (!outcome) return 0;
  if (outcome->failure) {
    if (zuno_rpc::describe(outcome->failure).empty()) std::abort();
    return 0;
  }
  // The body is made of the reply's bytes: never more of them than came. Its storage is never
  // more than twice what it holds, or the least a body is given (a step toward an announced
  // end lands on it); storage that is mapped holds just the whole pages the body reaches.
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto& body = outcome->body;
  if (body.size() > reply.size()) std::abort();
  if (body.capacity() > std::max<std::size_t>(2 * body.size(), zuno_rpc::least_capacity) + page)
    std::abort();
  if (body.capacity() >= zuno_rpc::mapped_from &&
      body.capacity() != zuno_rpc::mapping_length(body.size(), page))
    std::abort();
  if (outcome->status < 100 || outcome->status > 999) std::abort();
  if (outcome->status < 200 || outcome->status > 299)
    zuno_rpc::utf8::decode_lossy(outcome->body.view());
  return 0;
}
