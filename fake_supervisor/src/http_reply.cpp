/*
 * Joins reply text from strings; the caller passes the framing line, so one head serves
 * length-framed and chunked replies, and an announced length need not match the body.
 */
#include "http_reply.hpp"

#include <zuno_rpc/reason_phrase.hpp>

namespace zuno_proc_fake {

std::string reason_of(unsigned status) {
  return std::string(zuno_rpc::reason_phrase(status));
}

std::string reply_head(unsigned status, const std::string& framing, std::string_view content_type,
                       std::string_view extra) {
  // `framing` and `extra` go in verbatim, so each must end in its own CRLF unless empty, or it
  // would run into the next header.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
         "\r\nContent-Type: " + std::string(content_type) + "\r\n" + framing + std::string(extra) +
         "Connection: close\r\n\r\n";
}

std::string length_header(std::size_t n) {
  return "Content-Length: " + std::to_string(n) + "\r\n";
}

std::string no_content_reply() {
  return "HTTP/1.1 204 " + reason_of(204) + "\r\nConnection: close\r\n\r\n";
}

std::string http_reply(unsigned status, const std::string& body, std::string_view content_type,
                       std::string_view extra) {
  return reply_head(status, length_header(body.size()), content_type, extra) + body;
}

}  // namespace zuno_proc_fake
