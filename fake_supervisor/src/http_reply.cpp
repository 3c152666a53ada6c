#include "http_reply.hpp"

#include <zuno_rpc/reason_phrase.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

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

std::string date_header() {
  // RFC 9110 §5.6.7 IMF-fixdate, its names fixed whatever the locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[48];
  std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  return text;
}

std::string length_header(std::size_t n) {
  return "Content-Length: " + std::to_string(n) + "\r\n";
}

std::string no_content_reply() {
  return "HTTP/1.1 204 " + reason_of(204) + "\r\n" + date_header() + "Connection: close\r\n\r\n";
}

std::string http_reply(unsigned status, const std::string& body, std::string_view content_type,
                       std::string_view extra) {
  return reply_head(status, length_header(body.size()), content_type,
                    date_header() + std::string(extra)) +
         body;
}

}  // namespace zuno_proc_fake
