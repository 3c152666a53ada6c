/*
 * Checks the text that TransportError::display() gives for errors built by each of its factory
 * functions, including how an RPC error's code, message and optional data are joined.
 */
#include "zuno_rpc/error.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace zuno_rpc {
namespace {

// Messages pass through unchanged, even when empty or with a line break, while data is written as
// JSON with its strings escaped.
TEST(TransportErrorDisplay, EachKindWithItsPrefix) {
  // Data of 0 is still shown, since a value is present. Object keys come out sorted at the top
  // level: b before a is printed as a before b.
  const std::vector<std::pair<TransportError, std::string>> cases = {
      {TransportError::connection(""), "Connection error: "},
      {TransportError::connection("Failed to connect to /s: refused"),
       "Connection error: Failed to connect to /s: refused"},
      {TransportError::serialization("bad"), "Serialization error: bad"},
      {TransportError::deserialization("bad"), "Deserialization error: bad"},
      {TransportError::transport("HTTP 500 Internal Server Error from /rpc: a\nb"),
       "Transport error: HTTP 500 Internal Server Error from /rpc: a\nb"},
      {TransportError::invalid_response("Response contains neither result nor error"),
       "Invalid response: Response contains neither result nor error"},
      {TransportError::rpc(-32601, "Method not found"), "RPC error -32601: Method not found"},
      {TransportError::rpc(7, "m", boost::json::value(0)), "RPC error 7: m (data: 0)"},
      {TransportError::rpc(7, "m", boost::json::value("a \"q\"\n")),
       R"(RPC error 7: m (data: "a \"q\"\n"))"},
      {TransportError::rpc(-1, "m", boost::json::parse(R"({"b":1,"a":{"d":[],"c":null}})")),
       R"(RPC error -1: m (data: {"a":{"c":null,"d":[]},"b":1}))"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace zuno_rpc
