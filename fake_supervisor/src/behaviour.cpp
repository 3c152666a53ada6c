/*
 * Builds the scripted answers that the server later plays back. The factories only fill in a
 * record through make, and nothing is sent here. Raw HTTP replies are rendered whole into text at
 * once, while JSON-RPC results and errors keep just their parts, because the reply needs the id of
 * a request not yet read.
 */
#include "http_reply.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <charconv>

namespace zuno_proc_fake {

namespace {
Behaviour make(Behaviour::Kind kind, std::string text = {}) {
  Behaviour b;
  b.kind = kind;
  b.text = std::move(text);
  return b;
}
}  // namespace

Behaviour Behaviour::result(std::string json) {
  return make(Kind::result, std::move(json));
}

Behaviour Behaviour::error(std::int64_t code, std::string message,
                           std::optional<std::string> data) {
  Behaviour b = make(Kind::error, std::move(message));
  b.code = code;
  b.data = std::move(data);
  return b;
}

Behaviour Behaviour::raw(unsigned status, std::string body, bool chunked) {
  if (!chunked) return bytes(reply_head(status, length_header(body.size())) + body);
  // The size in hex by to_chars: a stream would group its digits in the program's locale.
  std::string chunk;
  // An empty body adds no chunk, since a chunk of size 0 ends the message. A 26-byte body is
  // framed as 1a, CRLF, body, CRLF, then the final 0 chunk.
  if (!body.empty()) {
    // Sixteen hex digits hold any 64-bit size, so to_chars cannot run out of room.
    char size[16];
    chunk.assign(size, std::to_chars(size, size + sizeof size, body.size(), 16).ptr);
    chunk += "\r\n" + body + "\r\n";
  }
  chunk += "0\r\n\r\n";
  return bytes(reply_head(status, "Transfer-Encoding: chunked\r\n") + chunk);
}

Behaviour Behaviour::short_body(unsigned status, std::string body, std::size_t announced) {
  // With body "abc" and 10 announced, the client still expects 7 bytes when the connection closes.
  return bytes(reply_head(status, length_header(announced)) + body);
}

Behaviour Behaviour::bytes(std::string reply, milliseconds per_byte) {
  Behaviour b = make(Kind::bytes, std::move(reply));
  b.per_byte = per_byte;
  return b;
}

Behaviour Behaviour::stream(std::string head, std::string repeated) {
  Behaviour b = make(Kind::stream, std::move(head));
  b.repeated = std::move(repeated);
  return b;
}

Behaviour Behaviour::close() {
  return make(Kind::close);
}
Behaviour Behaviour::hang() {
  return make(Kind::hang);
}
Behaviour Behaviour::close_at_accept() {
  return make(Kind::close_at_accept);
}
Behaviour Behaviour::stateful() {
  return make(Kind::stateful);
}

}  // namespace zuno_proc_fake
