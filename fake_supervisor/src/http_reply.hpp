#pragma once

// The text of the HTTP/1.1 replies the stand-in sends; each closes its connection. Those
// it makes as it answers carry the Date they are made (RFC 9110 §6.6.1); a scripted
// reply's bytes are made once, as the script is read, and carry none.

#include <string>
#include <string_view>

namespace zuno_proc_fake {

// "HTTP/1.1 STATUS REASON" and the headers, `framing` (a Content-Length or
// Transfer-Encoding line) and `extra` (whole header lines) among them.
std::string reply_head(unsigned status, const std::string& framing,
                       std::string_view content_type = "application/json",
                       std::string_view extra = "");
std::string length_header(std::size_t n);
// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", now.
std::string date_header();
// The status's reason phrase, the client's own: "Not Found".
std::string reason_of(unsigned status);
// The whole reply 204 No Content, dated: no body, so neither Content-Length nor
// Content-Type.
std::string no_content_reply();
// A whole length-framed reply, dated.
std::string http_reply(unsigned status, const std::string& body,
                       std::string_view content_type = "application/json",
                       std::string_view extra = "");

}  // namespace zuno_proc_fake
