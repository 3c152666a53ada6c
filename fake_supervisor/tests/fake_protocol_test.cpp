// The stand-in speaks the protocol its clients speak: only a POST to /rpc is a call, HTTP
// says what it refuses, JSON-RPC errors are JSON-RPC's own, and a reply carries the id as it
// was sent. Its log says what came and what went.
#include "fake_client.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace {

using namespace fake_test;

struct Exchange {
  std::string name;
  std::string sent;
  std::string status_line;  // the reply's first line
  std::string body;         // the reply's body
  friend void PrintTo(const Exchange& e, std::ostream* out) {
    *out << e.name << ": " << zuno_test::quoted(e.sent.substr(0, 200));
  }
};

std::string rpc_error(int code, const std::string& message, const std::string& id) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"("},"id":)" + id + "}";
}

class FakeProtocol : public testing::TestWithParam<Exchange> {};

TEST_P(FakeProtocol, AnswersWhatWasAskedInItsOwnTerms) {
  const auto& e = GetParam();
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.start();
  const std::string reply = exchange_bytes(fake.socket_path(), e.sent);
  const auto head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << "no whole reply: " << zuno_test::quoted(reply);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), e.status_line);
  EXPECT_EQ(reply.substr(head_end + 4), e.body);
  if (e.status_line.starts_with("HTTP/1.1 405")) {
    EXPECT_NE(reply.find("\r\nAllow: POST\r\n"), std::string::npos) << reply;
  }
}

const std::string ok = "HTTP/1.1 200 OK";
const std::string status_call =
    R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":)";
const std::string created =
    R"("result":{"current_run_id":0,"name":"svc","restarts":0,"state":"created"})";

INSTANTIATE_TEST_SUITE_P(
    Table, FakeProtocol,
    testing::Values(
        Exchange{"call", post(status_call + "7}"), ok,
                 R"({"jsonrpc":"2.0",)" + created + R"(,"id":7})"},
        Exchange{"string_id_echoed", post(status_call + R"("abc"})"), ok,
                 R"({"jsonrpc":"2.0",)" + created + R"(,"id":"abc"})"},
        Exchange{"negative_id_echoed", post(status_call + "-1}"), ok,
                 R"({"jsonrpc":"2.0",)" + created + R"(,"id":-1})"},
        Exchange{"other_target", post(status_call + "1}", "/whatever", "DELETE"),
                 "HTTP/1.1 404 Not Found", "Not Found\n"},
        Exchange{"other_method", post(status_call + "1}", "/rpc", "PUT"),
                 "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
        Exchange{"get", "GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
                 "Method Not Allowed\n"},
        Exchange{"not_json", post("{\"jsonrpc\":"), ok, rpc_error(-32700, "Parse error", "null")},
        Exchange{"not_utf8", post("{\"jsonrpc\":\"\xff\"}"), ok,
                 rpc_error(-32700, "Parse error", "null")},
        Exchange{"an_array", post("[1,2]"), ok, rpc_error(-32600, "Invalid Request", "null")},
        Exchange{"no_method", post(R"({"jsonrpc":"2.0","id":"abc"})"), ok,
                 rpc_error(-32600, "Invalid Request", R"("abc")")},
        Exchange{"old_version", post(R"({"jsonrpc":"1.0","method":"service.status","id":3})"), ok,
                 rpc_error(-32600, "Invalid Request", "3")},
        Exchange{"unknown_method_without_params",
                 post(R"({"jsonrpc":"2.0","method":"service.nothing","id":4})"), ok,
                 rpc_error(-32601, "Method not found", "4")},
        Exchange{"known_method_without_params",
                 post(R"({"jsonrpc":"2.0","method":"service.status","id":5})"), ok,
                 rpc_error(-32602, "Invalid params", "5")},
        Exchange{"head_past_64_KiB",
                 "POST /rpc HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
                 "HTTP/1.1 431 Request Header Fields Too Large",
                 "Request Header Fields Too Large\n"},
        Exchange{
            "body_past_the_limit",
            "POST /rpc HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + std::string(1048577, ' '),
            "HTTP/1.1 413 Payload Too Large", "Payload Too Large\n"},
        Exchange{"chunked_body_past_the_limit",
                 "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
                     std::string(0x100000, ' ') + "\r\n1\r\n \r\n0\r\n\r\n",
                 "HTTP/1.1 413 Payload Too Large", "Payload Too Large\n"},
        Exchange{"endless_chunk_extension",
                 "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
                     std::string(2 * 1024 * 1024, 'x'),
                 "HTTP/1.1 413 Payload Too Large", "Payload Too Large\n"},
        Exchange{"chunked_call",
                 "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" +
                     status_call.substr(0, 5) + "\r\n" +
                     [] {
                       const std::string rest = status_call.substr(5) + "8}";
                       char size[16];
                       std::snprintf(size, sizeof size, "%zx", rest.size());
                       return std::string(size) + "\r\n" + rest + "\r\n0\r\n\r\n";
                     }(),
                 ok, R"({"jsonrpc":"2.0",)" + created + R"(,"id":8})"},
        Exchange{"not_http", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n"}),
    zuno_test::RowName{});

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

// Each line: when, what came (every byte) and the call in it, and what went back.
TEST(FakeLog, SaysWhatCameAndWhatWentBack) {
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock"), log = dir.file("log");
  zuno_test::Child fake{
      ZUNO_PROC_FAKE_EXE, {"--socket", socket, "--state", "svc=created", "--log", log}, {}};
  expect_listening(fake, socket);
  const std::string sent = post(status_call + "9}");
  exchange_bytes(socket, sent);
  exchange_bytes(socket, post("{}", "/elsewhere"));
  EXPECT_EQ(fake.stop(SIGTERM), 0);

  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 3u) << "the probe that saw it listen, and two requests";
  std::vector<boost::json::object> entries;
  for (const auto& line : lines) entries.push_back(boost::json::parse(line).as_object());
  std::vector<std::string> keys;
  for (const auto& member : entries[1]) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "raw", "method", "params", "status", "reply"}));
  const std::string at{entries[1].at("at").as_string()};
  EXPECT_EQ(at.size(), 27u) << at;  // 2026-12-21T05:58:01.123456Z
  EXPECT_TRUE(at.ends_with('Z')) << at;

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
