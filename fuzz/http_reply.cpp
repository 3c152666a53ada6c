// Any bytes as the supervisor's whole reply, read by the transport over a socket pair.
#include "exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::local::stream_protocol::socket ours{io}, theirs{io};
  asio::local::connect_pair(ours, theirs);
  // The reply is written while the transport reads it, so it may be larger than the
  // pair's buffers (the limits on chunk lines and trailers lie beyond 64 KiB).
  asio::async_write(theirs, asio::buffer(data, size), [&](boost::system::error_code, std::size_t) {
    boost::system::error_code ec;
    theirs.shutdown(asio::socket_base::shutdown_send, ec);
  });
  auto reply =
      asio::co_spawn(io, zuno_rpc::exchange_on(std::move(ours), "/rpc", "{}"), asio::use_future);
  io.run();
  auto result = reply.get();
  if (!result && result.error().display().empty()) std::abort();
  return 0;
}
