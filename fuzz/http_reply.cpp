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
  // Room for the whole reply in the pair's buffers, so one thread can play both sides.
  const int room = static_cast<int>(size + 65536);
  ::setsockopt(theirs.native_handle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(ours.native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  boost::system::error_code ec;
  asio::write(theirs, asio::buffer(data, size), ec);
  theirs.shutdown(asio::socket_base::shutdown_send, ec);
  auto reply =
      asio::co_spawn(io, zuno_rpc::exchange_on(std::move(ours), "/rpc", "{}"), asio::use_future);
  io.run();
  auto result = reply.get();
  if (!result && result.error().display().empty()) std::abort();
  return 0;
}
