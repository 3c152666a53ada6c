// The stand-in speaks the protocol its clients speak: only a POST to /rpc is a call, HTTP
// says what it refuses, JSON-RPC errors are JSON-RPC's own, and a reply carries the id as it
// was sent. Its log says what came and what went.
#include "chunk_metadata.hpp"
#include "fake_client.hpp"
#include "http_request.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <locale>
#include <regex>
#include <sstream>

namespace {

using namespace fake_test;

// One row of the table: the bytes to send, exactly as they go over the socket, and the reply they
// must get. The body is compared whole, so a missing or an extra byte fails the row.
struct Exchange {
  std::string name;
  std::string sent;
  std::string status_line;  // the reply's first line; empty: no reply, as nothing was asked
  std::string body;         // the reply's body
  bool stateful = true;     // the stateful mode on, with the service "svc" created
  std::optional<std::size_t> body_limit = std::nullopt;  // the default when none
  // Found by GoogleTest through the argument's type when it prints a row. The request is cut at
  // 200 bytes because some rows send megabytes.
  friend void PrintTo(const Exchange& e, std::ostream* out) {
    *out << e.name << ": " << zuno_test::quoted(e.sent.substr(0, 200));
  }
};

// The id is pasted in as JSON text, so a string id must bring its own quotes: "abc" with them, 3
// or null without. The message is not escaped either.
std::string rpc_error(int code, const std::string& message, const std::string& id) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"("},"id":)" + id + "}";
}

// A reply's head read as its status line and fields.
struct ReplyHead {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;

  std::optional<std::string> field(const std::string& name) const {
    for (const auto& [n, value] : fields)
      if (n == name) return value;
    return std::nullopt;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& f : fields) all.push_back(f.first);
    std::sort(all.begin(), all.end());
    return all;
  }
};

ReplyHead read_head(const std::string& head) {
  ReplyHead read;
  std::size_t at = head.find("\r\n");
  read.status_line = head.substr(0, at);
  for (at += 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    if (end == at || end == std::string::npos) break;
    const std::string line = head.substr(at, end - at);
    const std::size_t colon = line.find(": ");
    read.fields.emplace_back(line.substr(0, colon),
                             colon == std::string::npos ? "" : line.substr(colon + 2));
    at = end + 2;
  }
  return read;
}

// The head carries one Date, an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of now.
void expect_dated_now(const ReplyHead& head) {
  const auto date = head.field("Date");
  ASSERT_TRUE(date) << head.status_line << ": no Date";
  static const std::regex imf_fixdate{
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)"};
  ASSERT_TRUE(std::regex_match(*date, imf_fixdate)) << *date;
  std::tm when{};
  std::istringstream in{*date};
  in.imbue(std::locale::classic());
  in >> std::get_time(&when, "%a, %d %b %Y %H:%M:%S GMT");
  ASSERT_FALSE(in.fail()) << *date;
  const auto seconds =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - ::timegm(&when);
  EXPECT_LE(std::abs(seconds), 60) << *date << " is not now";
}

class FakeProtocol : public testing::TestWithParam<Exchange> {};

// Every request is answered as the row says, and recorded as it came: what the stand-in
// read of it before it answered (all of it when it answered nothing) is its connection's.
TEST_P(FakeProtocol, AnswersWhatWasAskedInItsOwnTerms) {
  const auto& e = GetParam();
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  if (e.stateful) fake.set_state("svc", "created");
  if (e.body_limit) fake.limit_body(*e.body_limit);
  fake.start();
  const std::string reply = exchange_bytes(fake.socket_path(), e.sent);
  ASSERT_TRUE(fake.wait_for_connections(1));
  const auto connections = fake.connections();
  ASSERT_EQ(connections.size(), 1u);
  const std::string& recorded = connections[0].raw;
  EXPECT_FALSE(recorded.empty()) << "the request was dropped unrecorded";
  EXPECT_TRUE(e.sent.starts_with(recorded)) << zuno_test::quoted(recorded.substr(0, 200));
  if (e.status_line.empty()) {
    EXPECT_EQ(reply, "");
    EXPECT_EQ(recorded, e.sent);
    return;
  }
  const auto head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << "no whole reply: " << zuno_test::quoted(reply);
  const ReplyHead head = read_head(reply.substr(0, head_end + 4));
  EXPECT_EQ(head.status_line, e.status_line);
  EXPECT_EQ(reply.substr(head_end + 4), e.body);
  expect_dated_now(head);
  EXPECT_EQ(head.field("Connection"), "close");
  if (e.status_line.starts_with("HTTP/1.1 405")) {
    EXPECT_EQ(head.field("Allow"), "POST");
  }
  if (e.status_line.starts_with("HTTP/1.1 204")) {
    EXPECT_EQ(head.names(), (std::vector<std::string>{"Connection", "Date"}));
  } else if (!e.sent.starts_with("HEAD ")) {
    EXPECT_EQ(head.field("Content-Length"), std::to_string(e.body.size()));
  }
}

const std::string ok = "HTTP/1.1 200 OK";
const std::string too_large = "HTTP/1.1 413 Payload Too Large";
const std::string head_too_large = "HTTP/1.1 431 Request Header Fields Too Large";
const std::string bad_request = "HTTP/1.1 400 Bad Request";
const std::string version_refused = "HTTP/1.1 505 HTTP Version Not Supported";
// Left open after "id": so that each row adds its own id and the closing brace, as in status_call
// + "1}".
const std::string status_call =
    R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":)";
// The text that the stateful mode gives for a service which was never restarted: both counters 0,
// and no pid because it is not running. The members stand in the order in which the status handler
// adds them, and the comparison is by text, so a change of order there fails the rows.
const std::string created =
    R"("result":{"current_run_id":0,"name":"svc","restarts":0,"state":"created"})";

// Like the request, it takes the id as raw JSON text. The same spelling goes into both, so an id
// that was parsed and printed again, such as 1e400 or one with escapes, would no longer match.
std::string created_for(const std::string& id) {
  return R"({"jsonrpc":"2.0",)" + created + R"(,"id":)" + id + "}";
}

// The call's status reply to this id, sent as written.
std::string status_with_id(const std::string& id) {
  return post(status_call + id + "}");
}

// A POST of `body` with these header lines (each ending in CRLF) after the request line.
std::string request_with(const std::string& lines, const std::string& body = status_call + "1}") {
  // Adds neither a Host nor a framing header: the rows bring their own, which lets them leave one
  // out, send it twice or make it wrong.
  return "POST /rpc HTTP/1.1\r\n" + lines + "\r\n" + body;
}

// Counts bytes and ends in CRLF, so it can be joined straight to other header lines. It must be
// given the very body that is sent.
std::string length_of(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// The call posted with this version in its request line.
std::string post_as(const std::string& version) {
  // Host and length are right, which leaves the version as the only reason to refuse the request.
  return "POST /rpc " + version + "\r\nHost: x\r\n" + length_of(status_call + "1}") + "\r\n" +
         status_call + "1}";
}

// A POST of `body` whose head, its final empty line included, is `size` bytes: a padding
// header makes up the rest.
std::string post_with_head_of(std::size_t size, const std::string& body,
                              const std::string& framing) {
  // The head without its padding, measured so that the padding can fill the rest. With the chunked
  // framing it is 20 + 9 + 28 + 11 = 68 bytes, so a head of 65536 gets 65468 letters. The size
  // must not be below the fixed part, or the unsigned subtraction wraps round.
  const std::string fixed = "POST /rpc HTTP/1.1\r\nHost: x\r\n" + framing + "X-Pad: \r\n\r\n";
  return "POST /rpc HTTP/1.1\r\nHost: x\r\n" + framing +
         "X-Pad: " + std::string(size - fixed.size(), 'p') + "\r\n\r\n" + body;
}

// `body` as one chunk, then the last chunk with this trailer.
std::string chunked(const std::string& body, const std::string& trailer = "") {
  // Chunk sizes are written in hexadecimal: a body of 10 bytes starts with "a", one of 1 MiB with
  // "100000". A 64-bit size needs at most 16 digits and the final zero, so 20 is enough.
  char size[20];
  std::snprintf(size, sizeof size, "%zx", body.size());
  // The trailer's lines must bring their own CRLF; the last one here is the empty line that ends
  // the message, needed with or without a trailer.
  return std::string(size) + "\r\n" + body + "\r\n0\r\n" + trailer + "\r\n";
}

const std::string chunked_framing = "Transfer-Encoding: chunked\r\n";
// The call, padded with spaces to exactly 1 MiB.
const std::string call_of_1_MiB = [] {
  // Initialised at start-up in the order of this file, so status_call has to stay above it.
  // Whitespace after a JSON value is allowed, so the padding changes the size and not the call.
  // One more space, as a row below adds, makes it 1,048,577 bytes.
  const std::string call = status_call + "2}";
  return call + std::string(1024 * 1024 - call.size(), ' ');
}();

// A call with a chunked body whose metadata is `metadata` around its one chunk of `size`
// bytes: "%zx" in it is the size.
std::string chunked_with(const std::string& before, const std::string& after) {
  const std::string body = status_call + "1}";
  char size[20];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return request_with("Host: x\r\n" + chunked_framing, size + before + body + after);
}

// A call with this Transfer-Encoding value beside its chunked body.
std::string coded_as(const std::string& codings) {
  return request_with("Host: x\r\nTransfer-Encoding: " + codings + "\r\n",
                      chunked(status_call + "1}"));
}

// A call with this Host.
std::string hosted_at(const std::string& host) {
  return request_with("Host: " + host + "\r\n" + length_of(status_call + "1}"));
}

const std::string bare_lf_call = "POST /rpc HTTP/1.1\nHost: x\n" +
                                 length_of(status_call + "1}").substr(0, 19) + "\n\n" +
                                 status_call + "1}";

const std::vector<Exchange> exchanges = {
    // HTTP
    Exchange{"call", status_with_id("7"), ok, created_for("7")},
    Exchange{"empty_lines_before_the_request_line", "\r\n\r\n" + status_with_id("7"), ok,
             created_for("7")},
    Exchange{"absolute_form", post(status_call + "7}", "http://localhost/rpc"), ok,
             created_for("7")},
    Exchange{"absolute_form_elsewhere", post(status_call + "7}", "http://localhost/other"),
             "HTTP/1.1 404 Not Found", "Not Found\n"},
    Exchange{"head", "HEAD /rpc HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
             ""},
    Exchange{"head_refused", "HEAD /rpc HTTP/1.1\r\nHost: a b\r\n\r\n", bad_request, ""},
    Exchange{"unknown_method", post(status_call + "1}", "/rpc", "FOO"),
             "HTTP/1.1 501 Not Implemented", "Not Implemented\n"},
    Exchange{"target_past_the_head",
             "POST /" + std::string(70000, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n",
             "HTTP/1.1 414 URI Too Long", "URI Too Long\n"},
    Exchange{"bare_lf_head", bare_lf_call, bad_request, "Bad Request\n"},
    Exchange{"bare_lf_in_a_field", request_with("Host: x\n" + length_of(status_call + "1}")),
             bad_request, "Bad Request\n"},
    Exchange{"cr_without_lf_in_a_field",
             request_with("Host: x\rX: y\r\n" + length_of(status_call + "1}")), bad_request,
             "Bad Request\n"},
    Exchange{"host_with_a_port", hosted_at("localhost:8080"), ok, created_for("1")},
    Exchange{"host_ipv6_with_a_port", hosted_at("[::1]:80"), ok, created_for("1")},
    Exchange{"host_empty", hosted_at(""), ok, created_for("1")},
    Exchange{"host_with_a_space", hosted_at("a b"), bad_request, "Bad Request\n"},
    Exchange{"host_a_list", hosted_at("a, b"), bad_request, "Bad Request\n"},
    Exchange{"host_of_brackets", hosted_at("[[[@@/"), bad_request, "Bad Request\n"},
    Exchange{"host_with_a_port_not_a_number", hosted_at("a:8x"), bad_request, "Bad Request\n"},
    Exchange{"host_with_userinfo", hosted_at("user@host"), bad_request, "Bad Request\n"},
    Exchange{"host_with_a_broken_escape", hosted_at("a%4g"), bad_request, "Bad Request\n"},
    Exchange{"host_escaped", hosted_at("a%4Fb"), ok, created_for("1")},
    Exchange{"host_ipv6_with_a_zone", hosted_at("[fe80::1%25eth0]"), bad_request, "Bad Request\n"},
    Exchange{"coding_capitalised", coded_as("Chunked"), ok, created_for("1")},
    Exchange{"coding_list_with_a_stray_character", coded_as("chunked, @"), bad_request,
             "Bad Request\n"},
    Exchange{"coding_list_starting_with_a_stray_character", coded_as("@, chunked"), bad_request,
             "Bad Request\n"},
    Exchange{"coding_with_a_parameter_without_value", coded_as("chunked;x"), bad_request,
             "Bad Request\n"},
    Exchange{"empty_coding_beside_a_length",
             request_with("Host: x\r\nTransfer-Encoding: \r\n" + length_of(status_call + "1}")),
             bad_request, "Bad Request\n"},
    Exchange{"comma_coding_beside_a_length",
             request_with("Host: x\r\nTransfer-Encoding: ,\r\n" + length_of(status_call + "1}")),
             bad_request, "Bad Request\n"},
    Exchange{"framing_fault_before_the_size",
             request_with("Host: x\r\nTransfer-Encoding: chunked, identity\r\n" +
                          length_of(status_call + "1}")),
             bad_request, "Bad Request\n", true, 1},
    Exchange{"bare_lf_chunk_line", chunked_with("\n", "\n0\n\n"), bad_request, "Bad Request\n"},
    Exchange{"bare_lf_after_chunk_data", chunked_with("\r\n", "\n0\r\n\r\n"), bad_request,
             "Bad Request\n"},
    Exchange{"bare_lf_last_chunk", chunked_with("\r\n", "\r\n0\n\r\n"), bad_request,
             "Bad Request\n"},
    Exchange{"bare_lf_trailer", chunked_with("\r\n", "\r\n0\r\nX: y\n\r\n"), bad_request,
             "Bad Request\n"},
    Exchange{"bare_lf_ending_the_trailer", chunked_with("\r\n", "\r\n0\r\n\n"), bad_request,
             "Bad Request\n"},
    // The room for a request is its limits summed without wrapping round.
    Exchange{"body_of_200_KiB_under_the_largest_limit",
             post(status_call + "2}" + std::string(200 * 1024, ' ')), ok, created_for("2"), true,
             SIZE_MAX},
    Exchange{"other_target", post(status_call + "1}", "/whatever", "DELETE"),
             "HTTP/1.1 404 Not Found", "Not Found\n"},
    Exchange{"other_method", post(status_call + "1}", "/rpc", "PUT"),
             "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
    Exchange{"get", "GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
             "Method Not Allowed\n"},
    Exchange{"not_http", "hello\r\n\r\n", bad_request, "Bad Request\n"},
    Exchange{"http_1_0", post_as("HTTP/1.0"), version_refused, "HTTP Version Not Supported\n"},
    Exchange{"http_1_2", post_as("HTTP/1.2"), version_refused, "HTTP Version Not Supported\n"},
    Exchange{"http_2_0", post_as("HTTP/2.0"), version_refused, "HTTP Version Not Supported\n"},
    Exchange{"http_0_9", post_as("HTTP/0.9"), version_refused, "HTTP Version Not Supported\n"},
    Exchange{"version_not_written_as_one", post_as("HTTP/1.x"), bad_request, "Bad Request\n"},
    Exchange{"version_with_more_after_it", post_as("HTTP/2.0x"), bad_request, "Bad Request\n"},
    Exchange{"no_host", request_with(length_of(status_call + "1}")), bad_request, "Bad Request\n"},
    Exchange{"two_hosts", request_with("Host: x\r\nHost: y\r\n" + length_of(status_call + "1}")),
             bad_request, "Bad Request\n"},
    Exchange{"head_of_64_KiB",
             post_with_head_of(65536, status_call + "3}", length_of(status_call + "3}")), ok,
             created_for("3")},
    Exchange{"head_of_64_KiB_and_1",
             post_with_head_of(65537, status_call + "3}", length_of(status_call + "3}")),
             head_too_large, "Request Header Fields Too Large\n"},
    Exchange{"head_of_many_short_lines",
             [] {
               std::string lines = "Host: x\r\n" + length_of(status_call + "1}");
               for (int i = 0; i < 1000; ++i)
                 lines += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
               return request_with(lines);
             }(),
             head_too_large, "Request Header Fields Too Large\n"},
    Exchange{"two_header_lines_of_40000",
             request_with("Host: x\r\nX-A: " + std::string(40000, 'a') + "\r\nX-B: " +
                          std::string(40000, 'b') + "\r\n" + length_of(status_call + "1}")),
             head_too_large, "Request Header Fields Too Large\n"},
    Exchange{"one_header_line_past_64_KiB",
             "POST /rpc HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
             head_too_large, "Request Header Fields Too Large\n"},
    Exchange{"body_of_the_limit", post(call_of_1_MiB), ok, created_for("2")},
    Exchange{"body_past_the_limit", post(call_of_1_MiB + " "), too_large, "Payload Too Large\n"},
    Exchange{
        "chunked_call",
        request_with("Host: x\r\n" + chunked_framing, "5\r\n" + status_call.substr(0, 5) + "\r\n" +
                                                          chunked(status_call.substr(5) + "8}")),
        ok, created_for("8")},
    Exchange{"head_of_64_KiB_and_chunked_body_of_the_limit",
             post_with_head_of(65536, chunked(call_of_1_MiB), chunked_framing), ok,
             created_for("2")},
    Exchange{"chunked_body_past_the_limit",
             request_with("Host: x\r\n" + chunked_framing, chunked(call_of_1_MiB + " ")), too_large,
             "Payload Too Large\n"},
    Exchange{"trailer_past_64_KiB",
             request_with("Host: x\r\n" + chunked_framing,
                          chunked(status_call + "1}", "X-T: " + std::string(70000, 't') + "\r\n")),
             head_too_large, "Request Header Fields Too Large\n"},
    Exchange{"trailer_of_a_line_past_the_field_size",
             request_with("Host: x\r\n" + chunked_framing,
                          chunked(status_call + "1}", "X-T: " + std::string(65600, 't') + "\r\n")),
             head_too_large, "Request Header Fields Too Large\n"},
    Exchange{"endless_chunk_extension",
             request_with("Host: x\r\n" + chunked_framing, "1;x=" + std::string(2 << 20, 'x')),
             head_too_large, "Request Header Fields Too Large\n"},
    // Each chunk line within its own limit, all of them past the room the request has on
    // top of its head and body limits: a small body still holds no more than that.
    Exchange{"chunk_lines_past_their_room",
             request_with("Host: x\r\n" + chunked_framing,
                          [] {
                            std::string lines;
                            for (char c : status_call + "1}")
                              lines += "1;x=" + std::string(60000, 'x') + "\r\n" + c + "\r\n";
                            return lines + "0\r\n\r\n";
                          }()),
             too_large, "Payload Too Large\n", true, 1000},
    Exchange{"gzip_without_chunked",
             request_with("Host: x\r\nTransfer-Encoding: gzip\r\n" + length_of(status_call + "1}")),
             bad_request, "Bad Request\n"},
    Exchange{"chunked_then_gzip",
             request_with("Host: x\r\nTransfer-Encoding: chunked, gzip\r\n",
                          chunked(status_call + "1}")),
             bad_request, "Bad Request\n"},
    Exchange{"chunked_twice",
             request_with("Host: x\r\nTransfer-Encoding: chunked, chunked\r\n",
                          chunked(chunked(status_call + "1}"))),
             bad_request, "Bad Request\n"},
    Exchange{"gzip_then_chunked",
             request_with("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n",
                          chunked(status_call + "1}")),
             "HTTP/1.1 501 Not Implemented", "Not Implemented\n"},
    Exchange{"length_beyond_memory_within_the_limit",
             request_with("Host: x\r\nContent-Length: 100000000000000\r\n", "{"), "", "", true,
             9223372036854775807u},
    // JSON-RPC
    Exchange{"string_id", status_with_id(R"("abc")"), ok, created_for(R"("abc")")},
    Exchange{"string_id_with_escapes", status_with_id(R"("\u0061b\/c")"), ok,
             created_for(R"("\u0061b\/c")")},
    Exchange{"negative_id", status_with_id("-1"), ok, created_for("-1")},
    Exchange{"id_beyond_a_double", status_with_id("1e400"), ok, created_for("1e400")},
    Exchange{"id_beyond_a_double_below", status_with_id("-1e400"), ok, created_for("-1e400")},
    Exchange{"id_of_30_digits", status_with_id("123456789012345678901234567890"), ok,
             created_for("123456789012345678901234567890")},
    Exchange{"id_past_u64", status_with_id("18446744073709551616"), ok,
             created_for("18446744073709551616")},
    Exchange{"fraction_id", status_with_id("1.5"), ok, created_for("1.5")},
    Exchange{"minus_zero_id", status_with_id("-0"), ok, created_for("-0")},
    Exchange{
        "id_before_the_method",
        post(R"({ "id" : 12 ,"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"}})"),
        ok, created_for("12")},
    Exchange{"notification",
             post(R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"}})"),
             "HTTP/1.1 204 No Content", ""},
    Exchange{"notification_of_an_unknown_method",
             post(R"({"jsonrpc":"2.0","method":"service.nothing"})"), "HTTP/1.1 204 No Content",
             ""},
    Exchange{"null_id_is_no_notification", status_with_id("null"), ok, created_for("null")},
    Exchange{"not_json", post("{\"jsonrpc\":"), ok, rpc_error(-32700, "Parse error", "null")},
    Exchange{"not_utf8", post("{\"jsonrpc\":\"\xff\"}"), ok,
             rpc_error(-32700, "Parse error", "null")},
    Exchange{"an_array", post("[1,2]"), ok, rpc_error(-32600, "Invalid Request", "null")},
    Exchange{"a_batch", post("[" + status_call + "1}]"), ok,
             rpc_error(-32600, "Invalid Request", "null")},
    Exchange{"no_method", post(R"({"jsonrpc":"2.0","id":"abc"})"), ok,
             rpc_error(-32600, "Invalid Request", R"("abc")")},
    Exchange{"old_version", post(R"({"jsonrpc":"1.0","method":"service.status","id":3})"), ok,
             rpc_error(-32600, "Invalid Request", "3")},
    Exchange{"null_params",
             post(R"({"jsonrpc":"2.0","method":"service.status","params":null,"id":6})"), ok,
             rpc_error(-32600, "Invalid Request", "6")},
    Exchange{"unknown_method_without_params",
             post(R"({"jsonrpc":"2.0","method":"service.nothing","id":4})"), ok,
             rpc_error(-32601, "Method not found", "4")},
    Exchange{"unscripted_method_without_the_stateful_mode", status_with_id("4"), ok,
             rpc_error(-32601, "Method not found", "4"), false},
    Exchange{"known_method_without_params",
             post(R"({"jsonrpc":"2.0","method":"service.status","id":5})"), ok,
             rpc_error(-32602, "Invalid params", "5")}};

INSTANTIATE_TEST_SUITE_P(Table, FakeProtocol, testing::ValuesIn(exchanges), zuno_test::RowName{});

// A chunk-size line with its extensions, or the last chunk with its trailer, is held to the
// client's own limit: 64 KiB with its line ends is taken, one byte more refused, wherever it
// stands; the line end that closes a chunk's data is not counted against the line after it.
TEST(FakeProtocolLimits, ChunkMetadataIsTakenUpToTheClientsLimitAndNotAByteMore) {
  constexpr std::size_t limit = 64 * 1024;
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.start();
  const auto status_and_body = [](const std::string& reply) {
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return "no whole reply: " + zuno_test::quoted(reply);
    return reply.substr(0, reply.find("\r\n")) + " " + reply.substr(head_end + 4);
  };
  for (const auto& piece : zuno_test::chunk_metadata_cases()) {
    const auto sent = [&](std::size_t n) {
      return request_with("Host: x\r\n" + chunked_framing, piece.body(status_call + "1}", n));
    };
    EXPECT_EQ(
        status_and_body(exchange_bytes(fake.socket_path(), sent(limit))),
        ok + " " +
            (piece.carries_data ? created_for("1") : rpc_error(-32700, "Parse error", "null")))
        << piece.name << " of " << limit << " bytes";
    EXPECT_EQ(status_and_body(exchange_bytes(fake.socket_path(), sent(limit + 1))),
              head_too_large + " Request Header Fields Too Large\n")
        << piece.name << " of " << limit + 1 << " bytes";
  }
}

// A script line "stateful" answers as the stateful mode does, without --stateful.
TEST(FakeScript, AStatefulLineAnswersOnItsOwn) {
  zuno_test::TempDir dir;
  const std::string script = dir.file("script"), socket = dir.file("rpc.sock");
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before the child starts. The calls below have no line of their own and fall to the one
  // with the star.
  std::ofstream{script} << "service.restart error -32000 busy\n* stateful\n";
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--script", script}, {}};
  expect_listening(fake, socket);
  // No service was set up on the command line, so the name is unknown at first. The answer is the
  // stateful mode's own error; a method that nothing handled would get -32601.
  EXPECT_EQ(call(socket, request("service.status", 1, R"({"name":"svc"})")),
            rpc_error(-32000, "service not found: svc", "1"));
  // Creates the service with the least that is accepted: a context name and a service name, both
  // strings.
  EXPECT_EQ(call(socket, request("service.set", 2,
                                 R"({"config":{"context_name":"c","service":{"name":"svc"}}})")),
            R"({"jsonrpc":"2.0","result":{"ok":true},"id":2})");
  // What the call before stored is still there, in its first state and with its counters at 0.
  EXPECT_EQ(call(socket, request("service.status", 3, R"({"name":"svc"})")),
            R"({"jsonrpc":"2.0",)" + created + R"(,"id":3})");
  EXPECT_EQ(fake.stop(SIGTERM), 0);
}

// Each line: when, what came (every byte) and the call in it, and what went back (the
// body alone, also of a scripted reply's own bytes).
TEST(FakeLog, SaysWhatCameAndWhatWentBack) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock"), log = dir.file("log"),
                    script = dir.file("script");
  std::ofstream{script} << "service.stop raw 503 busy\n";
  zuno_test::Child fake{
      ZUNO_PROC_FAKE_EXE,
      {"--socket", socket, "--state", "svc=created", "--log", log, "--script", script},
      {}};
  // Connects once to probe the socket and closes without sending anything, which gives the log its
  // first entry.
  expect_listening(fake, socket);
  const std::string sent = post(status_call + "9}");
  // The replies are dropped, as only the log matters here. Each exchange lasts until the server
  // closes, so the four requests come one after the other and the entries can be told apart by
  // position.
  exchange_bytes(socket, sent);
  exchange_bytes(socket, post("{}", "/elsewhere"));
  exchange_bytes(socket, post(R"({"jsonrpc":"2.0","method":"service.stop","id":1})"));
  exchange_bytes(socket, post(R"({"jsonrpc":"2.0","method":"service.status"})"));
  // Stopped before the log is read, so that no entry is still to come.
  EXPECT_EQ(fake.stop(SIGTERM), 0);

  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 5u) << "the probe that saw it listen, and four requests";
  std::vector<boost::json::object> entries;
  for (const auto& line : lines) entries.push_back(boost::json::parse(line).as_object());
  std::vector<std::string> keys;
  // Boost.JSON keeps an object's members in the order they were parsed, so this checks the order
  // within the line and not only which keys are there.
  for (const auto& member : entries[1]) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "raw", "method", "params", "status", "reply"}));
  const std::regex utc_to_the_microsecond{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"};
  for (const auto& entry : entries) {
    const std::string at{entry.at("at").as_string()};
    EXPECT_TRUE(std::regex_match(at, utc_to_the_microsecond)) << at;
  }

  // Cuts off the time, which differs from run to run: 7 characters of {"at":" and 27 of the time,
  // then the closing quote and the comma, make 36. What is left must match to the byte, with null,
  // not 0 or "", where nothing was answered.
  EXPECT_EQ(boost::json::serialize(entries[0]).substr(36),
            R"("raw":"","method":"","params":null,"status":null,"reply":null})")
      << "a connection that sent nothing and got nothing";
  EXPECT_EQ(entries[1].at("raw"), sent.c_str());
  EXPECT_EQ(entries[1].at("method"), "service.status");
  EXPECT_EQ(boost::json::serialize(entries[1].at("params")), R"({"name":"svc"})");
  EXPECT_EQ(entries[1].at("status"), 200);
  // The body without the HTTP head, and with the id of this request.
  EXPECT_EQ(entries[1].at("reply"), (R"({"jsonrpc":"2.0",)" + created + R"(,"id":9})").c_str());
  EXPECT_EQ(entries[2].at("status"), 404);
  EXPECT_EQ(entries[2].at("reply"), "Not Found\n");
  EXPECT_EQ(entries[3].at("status"), 503);
  EXPECT_EQ(entries[3].at("reply"), "busy") << "the scripted bytes after their head";
  // The call has no params, which with an id would bring an Invalid params error. As a
  // notification it gets no word of that, only the empty 204.
  EXPECT_EQ(entries[4].at("status"), 204) << "a notification";
  EXPECT_EQ(entries[4].at("reply"), "");
}

// A log that cannot be written ends the run with the reason and status 1.
TEST(FakeLog, ALogThatCannotBeWrittenIsAnError) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  std::thread client{[&] { wait_until_served(socket); }};
  // Linux lets /dev/full be opened but fails each write to it with ENOSPC, so the failure comes
  // from writing an entry and not from opening the log.
  const auto exit = zuno_test::run_process(ZUNO_PROC_FAKE_EXE,
                                           {"--socket", socket, "--stateful", "--log", "/dev/full"},
                                           {}, 1500ms, SIGTERM);
  // Joined before the checks, since the thread uses the socket path by reference and a thread
  // still joinable when destroyed would end the test process.
  client.join();
  // Compared whole: the message must name the program, the log's path and the system's own text
  // for the error.
  EXPECT_EQ(exit.err, "zuno_proc_fake: cannot write log /dev/full: No space left on device\n");
  EXPECT_EQ(exit.status, 1);
}

}  // namespace

namespace reading {

using zuno_proc_fake::Request;
using Socket = zuno_proc_fake::Socket;

// One request read by the stand-in's reader from a socket whose peer sends `bytes` in
// parts that end at `ends` (and one more to the end), the reader taking in all of each
// part before the next is sent; then the peer stops sending.
Request read_in_parts(const std::string& bytes, const std::vector<std::size_t>& ends,
                      zuno_proc_fake::RequestLimits limits) {
  boost::asio::io_context io;
  Socket reader{io}, peer{io};
  boost::asio::local::connect_pair(reader, peer);
  peer.non_blocking(true);
  Request request;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await zuno_proc_fake::read_request_into(request, reader, limits);
        done = true;
      },
      boost::asio::detached);
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Sends [from, to) while the reader reads, then lets it take in all it was sent.
  const auto send = [&](std::size_t from, std::size_t to) {
    while (from < to && !done && std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      from += peer.write_some(boost::asio::buffer(bytes.data() + from, to - from), ec);
      io.poll();
    }
    while (io.poll() > 0) {
    }
  };
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    send(from, end);
    from = end;
  }
  send(from, bytes.size());
  peer.shutdown(Socket::shutdown_send);
  while (!done && std::chrono::steady_clock::now() < until) io.run_for(10ms);
  EXPECT_TRUE(done) << "the reader did not end within 10 s";
  return request;
}

// The same in two parts split at `split`; the whole in one part where `split` is 0.
Request read_split(const std::string& bytes, std::size_t split,
                   zuno_proc_fake::RequestLimits limits) {
  return read_in_parts(
      bytes, split > 0 ? std::vector<std::size_t>{split} : std::vector<std::size_t>{}, limits);
}

// Where to split a request: at every byte of a small one; of a large one, at every byte
// of its first and last 256 and at 64 places between.
std::vector<std::size_t> splits_of(std::size_t size) {
  std::vector<std::size_t> at;
  for (std::size_t i = 1; i < size; ++i)
    if (size <= 2048 || i < 256 || size - i < 256 || i % (size / 64) == 0) at.push_back(i);
  return at;
}

// Every request of the table that the reader refuses gets the same answer however it is
// split into two reads (a head with bare LF line ends whose first read ends before its
// first LF, an HTTP/0.9 request line whose first read ends after its CR).
TEST(FakeReading, ARefusalIsTheSameHoweverTheRequestIsSplit) {
  int refusals = 0;
  for (const auto& e : exchanges) {
    const zuno_proc_fake::RequestLimits limits{.body = e.body_limit.value_or(1024 * 1024)};
    const Request whole = read_split(e.sent, 0, limits);
    if (whole.outcome != Request::Outcome::refused) continue;
    ++refusals;
    for (const std::size_t split : splits_of(e.sent.size())) {
      const Request parts = read_split(e.sent, split, limits);
      ASSERT_EQ(parts.outcome, Request::Outcome::refused) << e.name << " split at " << split;
      ASSERT_EQ(parts.status, whole.status) << e.name << " split at " << split;
    }
  }
  EXPECT_GE(refusals, 20) << "the table's refusals are what this reads";
}

// A chunked request reads the same in reads of every size down to one byte: the parser is
// never handed a piece of a last chunk's line it cannot take (an empty body as "0\r\n",
// "\r", "\n" stopped a build with assertions on), a byte after that line, then the end, is a
// request that never came whole, and a short line that is not a chunk line is refused as
// soon as it has come. Its bytes, the body joined in place as it came, are given back as
// they came, also where it ended inside a chunk.
TEST(FakeReading, AChunkedRequestReadsTheSameInReadsOfEverySize) {
  using Outcome = Request::Outcome;
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string chunks;
    Outcome outcome;
    std::string body;  // of a request taken whole
  } cases[] = {
      {"empty_body", "0\r\n\r\n", Outcome::complete, ""},
      {"one_chunk", "a\r\n0123456789\r\n0\r\n\r\n", Outcome::complete, "0123456789"},
      {"chunks_of_one_byte", "1\r\na\r\n1\r\n\n\r\n0\r\n\r\n", Outcome::complete, "a\n"},
      {"trailer", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", Outcome::complete, "abc"},
      {"extension", "3;x=1\r\nabc\r\n00\r\n\r\n", Outcome::complete, "abc"},
      {"a_byte_after_the_last_chunk_line", "0\r\n\xff", Outcome::ended, ""},
      {"the_last_line_without_its_end", "3\r\nabc\r\n0\r\n\r", Outcome::ended, ""},
      {"a_short_bad_chunk_line", "zz\r\n", Outcome::refused, ""},
      {"an_empty_line_after_a_chunk", "1\r\na\r\n\r\n", Outcome::refused, ""},
      {"sizes_with_zeros_and_extensions",
       "02;a=\"x;y\"\r\nab\r\n1;b\r\nc\r\n0a\r\n0123456789\r\n0;z\r\nX: 1\r\n\r\n",
       Outcome::complete, "abc0123456789"},
      {"ended_inside_a_chunk", "2\r\nab\r\n1\r\nc\r\n9\r\n0123", Outcome::ended, ""},
      {"ended_inside_the_second_chunk_line", "2\r\nab\r\n1", Outcome::ended, ""},
  };
  for (const auto& c : cases) {
    const std::string bytes = head + c.chunks;
    for (std::size_t size = 1; size <= bytes.size(); ++size) {
      std::vector<std::size_t> ends;
      for (std::size_t at = size; at < bytes.size(); at += size) ends.push_back(at);
      const Request request = read_in_parts(bytes, ends, {});
      ASSERT_EQ(request.outcome, c.outcome) << c.name << " in reads of " << size;
      if (c.outcome == Outcome::complete)
        EXPECT_EQ(request.body(), c.body) << c.name << " in reads of " << size;
      if (c.outcome == Outcome::refused)
        EXPECT_EQ(request.status, 400u) << c.name << " in reads of " << size;
      Request taken = request;
      EXPECT_EQ(taken.take_raw(), bytes) << c.name << " in reads of " << size;
    }
  }
}

// A connection that has sent nothing holds no buffer; its first byte gets it one.
TEST(FakeReading, AnIdleConnectionHoldsNoBuffer) {
  boost::asio::io_context io;
  Socket reader{io}, peer{io};
  boost::asio::local::connect_pair(reader, peer);
  Request request;
  boost::asio::co_spawn(io, zuno_proc_fake::read_request_into(request, reader, {}),
                        boost::asio::detached);
  io.poll();
  EXPECT_LE(request.raw.capacity(), std::string{}.capacity()) << "held before any byte";
  boost::asio::write(peer, boost::asio::buffer("P", 1));
  while (io.poll() > 0) {
  }
  EXPECT_TRUE(request.raw.starts_with("P"));
  EXPECT_GT(request.raw.capacity(), std::string{}.capacity()) << "no room for what comes";
  peer.close();
  io.run_for(5s);
  EXPECT_EQ(request.outcome, Request::Outcome::ended);
}

}  // namespace reading

namespace {

// What the server sends on `fd` until it holds `wanted` or the server closes; what came
// within 5 s.
std::string read_until(int fd, const std::string& wanted) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (char buffer[4096]; got.find(wanted) == std::string::npos;) {
    pollfd ready{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() >= until || ::poll(&ready, 1, 100) < 0) break;
    if (ready.revents == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// RFC 9110 §10.1.1: a head that asks for 100 Continue gets it at once where its body is
// to be taken, and the final answer at once where it is not.
TEST(FakeExpect, ContinueOrTheFinalAnswerAtOnce) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.start();
  const std::string body = status_call + "5}";
  const int fd = connect_to(fake.socket_path());
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n" + length_of(body) + "\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  EXPECT_EQ(read_until(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), ssize_t(body.size()));
  const std::string reply = read_until(fd, created_for("5"));
  EXPECT_TRUE(reply.starts_with(ok + "\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + created_for("5"))) << reply;
  ::close(fd);

  const int large = connect_to(fake.socket_path());
  ASSERT_GE(large, 0);
  const std::string too_large_head =
      "POST /rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2097152\r\n\r\n";
  ASSERT_EQ(::send(large, too_large_head.data(), too_large_head.size(), MSG_NOSIGNAL),
            ssize_t(too_large_head.size()));
  EXPECT_TRUE(read_until(large, "\r\n\r\n").starts_with(too_large + "\r\n"));
  ::close(large);
}

// A request is recorded as its own bytes: a second one sent after it on the same
// connection (which gets no answer, as each connection carries one) is not a part of it.
TEST(FakeRecord, ARequestHoldsNothingThatCameAfterIt) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.start();
  for (const std::string& first :
       {status_with_id("1"),
        request_with("Host: x\r\n" + chunked_framing, "3\r\n" + status_call.substr(0, 3) + "\r\n" +
                                                          chunked(status_call.substr(3) + "1}"))}) {
    const std::string reply = exchange_bytes(fake.socket_path(), first + status_with_id("2"));
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + created_for("1"))) << reply;
  }
  ASSERT_TRUE(fake.wait_for_connections(2));
  const auto connections = fake.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].raw, status_with_id("1"));
  EXPECT_TRUE(connections[1].raw.ends_with("\r\n0\r\n\r\n")) << connections[1].raw;
  EXPECT_EQ(connections[1].raw.find("\"id\":2"), std::string::npos) << connections[1].raw;
}

}  // namespace
