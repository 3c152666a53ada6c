// The stand-in speaks the protocol its clients speak: only a POST to /rpc is a call, HTTP
// says what it refuses, JSON-RPC errors are JSON-RPC's own, and a reply carries the id as it
// was sent. Its log says what came and what went.
#include "chunk_metadata.hpp"
#include "fake_client.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

namespace {

using namespace fake_test;

struct Exchange {
  std::string name;
  std::string sent;
  std::string status_line;  // the reply's first line; empty: no reply, as nothing was asked
  std::string body;         // the reply's body
  bool stateful = true;     // the stateful mode on, with the service "svc" created
  std::optional<std::size_t> body_limit = std::nullopt;  // the default when none
  friend void PrintTo(const Exchange& e, std::ostream* out) {
    *out << e.name << ": " << zuno_test::quoted(e.sent.substr(0, 200));
  }
};

std::string rpc_error(int code, const std::string& message, const std::string& id) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"("},"id":)" + id + "}";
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
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), e.status_line);
  EXPECT_EQ(reply.substr(head_end + 4), e.body);
  if (e.status_line.starts_with("HTTP/1.1 405")) {
    EXPECT_NE(reply.find("\r\nAllow: POST\r\n"), std::string::npos) << reply;
  }
  if (e.status_line.starts_with("HTTP/1.1 204")) {
    EXPECT_EQ(reply, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  }
}

const std::string ok = "HTTP/1.1 200 OK";
const std::string too_large = "HTTP/1.1 413 Payload Too Large";
const std::string head_too_large = "HTTP/1.1 431 Request Header Fields Too Large";
const std::string bad_request = "HTTP/1.1 400 Bad Request";
const std::string version_refused = "HTTP/1.1 505 HTTP Version Not Supported";
const std::string status_call =
    R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":)";
const std::string created =
    R"("result":{"current_run_id":0,"name":"svc","restarts":0,"state":"created"})";

std::string created_for(const std::string& id) {
  return R"({"jsonrpc":"2.0",)" + created + R"(,"id":)" + id + "}";
}

// The call's status reply to this id, sent as written.
std::string status_with_id(const std::string& id) {
  return post(status_call + id + "}");
}

// A POST of `body` with these header lines (each ending in CRLF) after the request line.
std::string request_with(const std::string& lines, const std::string& body = status_call + "1}") {
  return "POST /rpc HTTP/1.1\r\n" + lines + "\r\n" + body;
}

std::string length_of(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// The call posted with this version in its request line.
std::string post_as(const std::string& version) {
  return "POST /rpc " + version + "\r\nHost: x\r\n" + length_of(status_call + "1}") + "\r\n" +
         status_call + "1}";
}

// A POST of `body` whose head, its final empty line included, is `size` bytes: a padding
// header makes up the rest.
std::string post_with_head_of(std::size_t size, const std::string& body,
                              const std::string& framing) {
  const std::string fixed = "POST /rpc HTTP/1.1\r\nHost: x\r\n" + framing + "X-Pad: \r\n\r\n";
  return "POST /rpc HTTP/1.1\r\nHost: x\r\n" + framing +
         "X-Pad: " + std::string(size - fixed.size(), 'p') + "\r\n\r\n" + body;
}

// `body` as one chunk, then the last chunk with this trailer.
std::string chunked(const std::string& body, const std::string& trailer = "") {
  char size[20];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n" + trailer + "\r\n";
}

const std::string chunked_framing = "Transfer-Encoding: chunked\r\n";
// The call, padded with spaces to exactly 1 MiB.
const std::string call_of_1_MiB = [] {
  const std::string call = status_call + "2}";
  return call + std::string(1024 * 1024 - call.size(), ' ');
}();

INSTANTIATE_TEST_SUITE_P(
    Table, FakeProtocol,
    testing::Values(
        // HTTP
        Exchange{"call", status_with_id("7"), ok, created_for("7")},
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
        Exchange{"no_host", request_with(length_of(status_call + "1}")), bad_request,
                 "Bad Request\n"},
        Exchange{"two_hosts",
                 request_with("Host: x\r\nHost: y\r\n" + length_of(status_call + "1}")),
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
        Exchange{"body_past_the_limit", post(call_of_1_MiB + " "), too_large,
                 "Payload Too Large\n"},
        Exchange{"chunked_call",
                 request_with("Host: x\r\n" + chunked_framing,
                              "5\r\n" + status_call.substr(0, 5) + "\r\n" +
                                  chunked(status_call.substr(5) + "8}")),
                 ok, created_for("8")},
        Exchange{"head_of_64_KiB_and_chunked_body_of_the_limit",
                 post_with_head_of(65536, chunked(call_of_1_MiB), chunked_framing), ok,
                 created_for("2")},
        Exchange{"chunked_body_past_the_limit",
                 request_with("Host: x\r\n" + chunked_framing, chunked(call_of_1_MiB + " ")),
                 too_large, "Payload Too Large\n"},
        Exchange{
            "trailer_past_64_KiB",
            request_with("Host: x\r\n" + chunked_framing,
                         chunked(status_call + "1}", "X-T: " + std::string(70000, 't') + "\r\n")),
            head_too_large, "Request Header Fields Too Large\n"},
        Exchange{
            "trailer_of_a_line_past_the_field_size",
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
        Exchange{
            "gzip_without_chunked",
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
            post(
                R"({ "id" : 12 ,"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"}})"),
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
                 rpc_error(-32602, "Invalid params", "5")}),
    zuno_test::RowName{});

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
    EXPECT_EQ(status_and_body(exchange_bytes(fake.socket_path(), sent(limit))),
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
  std::ofstream{script} << "service.restart error -32000 busy\n* stateful\n";
  zuno_test::Child fake{ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--script", script}, {}};
  expect_listening(fake, socket);
  EXPECT_EQ(call(socket, request("service.status", 1, R"({"name":"svc"})")),
            rpc_error(-32000, "service not found: svc", "1"));
  EXPECT_EQ(call(socket, request("service.set", 2,
                                 R"({"config":{"context_name":"c","service":{"name":"svc"}}})")),
            R"({"jsonrpc":"2.0","result":{"ok":true},"id":2})");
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
  expect_listening(fake, socket);
  const std::string sent = post(status_call + "9}");
  exchange_bytes(socket, sent);
  exchange_bytes(socket, post("{}", "/elsewhere"));
  exchange_bytes(socket, post(R"({"jsonrpc":"2.0","method":"service.stop","id":1})"));
  exchange_bytes(socket, post(R"({"jsonrpc":"2.0","method":"service.status"})"));
  EXPECT_EQ(fake.stop(SIGTERM), 0);

  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 5u) << "the probe that saw it listen, and four requests";
  std::vector<boost::json::object> entries;
  for (const auto& line : lines) entries.push_back(boost::json::parse(line).as_object());
  std::vector<std::string> keys;
  for (const auto& member : entries[1]) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "raw", "method", "params", "status", "reply"}));
  const std::regex utc_to_the_microsecond{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"};
  for (const auto& entry : entries) {
    const std::string at{entry.at("at").as_string()};
    EXPECT_TRUE(std::regex_match(at, utc_to_the_microsecond)) << at;
  }

  EXPECT_EQ(boost::json::serialize(entries[0]).substr(36),
            R"("raw":"","method":"","params":null,"status":null,"reply":null})")
      << "a connection that sent nothing and got nothing";
  EXPECT_EQ(entries[1].at("raw"), sent.c_str());
  EXPECT_EQ(entries[1].at("method"), "service.status");
  EXPECT_EQ(boost::json::serialize(entries[1].at("params")), R"({"name":"svc"})");
  EXPECT_EQ(entries[1].at("status"), 200);
  EXPECT_EQ(entries[1].at("reply"), (R"({"jsonrpc":"2.0",)" + created + R"(,"id":9})").c_str());
  EXPECT_EQ(entries[2].at("status"), 404);
  EXPECT_EQ(entries[2].at("reply"), "Not Found\n");
  EXPECT_EQ(entries[3].at("status"), 503);
  EXPECT_EQ(entries[3].at("reply"), "busy") << "the scripted bytes after their head";
  EXPECT_EQ(entries[4].at("status"), 204) << "a notification";
  EXPECT_EQ(entries[4].at("reply"), "");
}

// A log that cannot be written ends the run with the reason and status 1.
TEST(FakeLog, ALogThatCannotBeWrittenIsAnError) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  std::thread client{[&] { wait_until_served(socket); }};
  const auto exit = zuno_test::run_process(ZUNO_PROC_FAKE_EXE,
                                           {"--socket", socket, "--stateful", "--log", "/dev/full"},
                                           {}, 1500ms, SIGTERM);
  client.join();
  EXPECT_EQ(exit.err, "zuno_proc_fake: cannot write log /dev/full: No space left on device\n");
  EXPECT_EQ(exit.status, 1);
}

}  // namespace
