// What the stand-in records of a call and answers at the JSON-RPC level: params and ids as
// the client wrote them, whatever their numbers; JSON as deep as the client reads it; the
// stateful model only where it was asked for, with the states it was given.
#include "fake_client.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <zuno_rpc/json_read.hpp>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using namespace fake_test;

// The reply's status line and body, or "(no reply)".
struct Answer {
  std::string status_line;
  std::string body;
};

Answer answer_to(const std::string& socket, const std::string& body) {
  const std::string reply = exchange_bytes(socket, post(body));
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return {"(no reply)", reply};
  return {reply.substr(0, reply.find("\r\n")), reply.substr(head_end + 4)};
}

std::string status_call(const std::string& params, const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"service.status","params":)" + params + R"(,"id":)" + id +
         "}";
}

std::string created_for(const std::string& id) {
  return R"({"jsonrpc":"2.0","result":{"current_run_id":0,"name":"svc","restarts":0,)"
         R"("state":"created"},"id":)" +
         id + "}";
}

std::string rpc_error(int code, const std::string& message, const std::string& id) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"("},"id":)" + id + "}";
}

class FakeParams : public testing::TestWithParam<std::string> {};

// A number in the params is recorded as its own text, in Connection::params and in the
// log, and, not being a field of the call, changes nothing of its answer: a double would
// round the first, make the second 0, the next two infinite and the zeros NaN, and Boost.JSON
// cannot read the huge exponents at all.
TEST_P(FakeParams, KeepTheirNumbersAsSentAndAnswerAsWithout) {
  const std::string& number = GetParam();
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.log_to(dir.file("log"));
  fake.start();
  const std::string sent = "{ \"name\" : \"svc\",\n \"x\" : [ " + number + " , \"a b\" ] }";
  const std::string compact = R"({"name":"svc","x":[)" + number + R"(,"a b"]})";
  const Answer answer = answer_to(fake.socket_path(), status_call(sent, "1"));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, created_for("1"));
  ASSERT_TRUE(fake.wait_for_connections(1));
  fake.stop();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].params, compact);

  const auto lines = lines_of(dir.file("log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(,"method":"service.status","params":)" + compact +
                          R"(,"status":200,"reply":)"),
            std::string::npos)
      << lines[0];
  boost::system::error_code ec;
  boost::json::parse(number, ec);
  if (!ec) {
    EXPECT_NO_THROW(boost::json::parse(lines[0])) << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Numbers, FakeParams,
                         testing::Values("913.0964449543487", "2.4703282292062328e-324",
                                         "1.7976931348623158e308", "0e309", "-0e400", "1e400",
                                         "-1E-400", "1e999999999999999999999999999999",
                                         "123456789012345678901234567890", "-0.0e+0"));

struct IdCase {
  std::string name;
  std::string body;
  std::string id;                          // as the reply carries it
  std::optional<std::uint64_t> id_number;  // as Connection::id has it
  friend void PrintTo(const IdCase& c, std::ostream* out) {
    *out << c.name << ": " << zuno_test::quoted(c.body);
  }
};

class FakeIds : public testing::TestWithParam<IdCase> {};

// The reply carries the id as its very text, of the last "id" member (the one a parser
// keeps), with its escapes; Connection::id holds it when it is a whole number from 0.
TEST_P(FakeIds, AreEchoedAsTheirOwnText) {
  const auto& c = GetParam();
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.start();
  const Answer answer = answer_to(fake.socket_path(), c.body);
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, created_for(c.id));
  ASSERT_TRUE(fake.wait_for_connections(1));
  fake.stop();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].id, c.id_number);
}

const std::string params = R"({"name":"svc"})";

INSTANTIATE_TEST_SUITE_P(
    Table, FakeIds,
    testing::Values(
        IdCase{"exponent_past_any_int", status_call(params, "1e999999999999999999999999999999"),
               "1e999999999999999999999999999999", std::nullopt},
        IdCase{"exponent_past_any_int_below", status_call(params, "-1E-999999999999999999999"),
               "-1E-999999999999999999999", std::nullopt},
        IdCase{"zero_with_every_part", status_call(params, "-0.0e+0"), "-0.0e+0", std::nullopt},
        IdCase{"string_with_an_escaped_quote", status_call(params, R"("a\"b")"), R"("a\"b")",
               std::nullopt},
        IdCase{"string_ending_in_a_backslash", status_call(params, R"("a\\")"), R"("a\\")",
               std::nullopt},
        IdCase{
            "second_of_two_numbers",
            R"({"id":1,"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":2})",
            "2", 2},
        IdCase{
            "number_after_a_string",
            R"({"id":"first","jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":7})",
            "7", 7},
        IdCase{
            "string_after_a_number",
            R"({"id":7,"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":"last"})",
            R"("last")", std::nullopt},
        IdCase{"after_a_string_that_holds_an_id",
               status_call(R"({"name":"svc","note":"\"id\":9,"})", "3"), "3", 3}),
    zuno_test::RowName{});

// Any JSON value, read by our client's reader.
struct Any {
  std::optional<boost::json::value> any;
  static constexpr std::string_view record_name = "Any";
  static constexpr auto fields() { return std::tuple{zuno_rpc::json::field("any", &Any::any)}; }
};

// Our client reads a reply nested as deep as zuno_rpc::json::max_depth (128), the
// outermost object counted, and no deeper; the stand-in takes a request to the same depth.
TEST(FakeJson, TakesJsonAsDeepAsTheClientReads) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.script("deep", {zuno_proc_fake::Behaviour::result("true")});
  fake.start();
  for (std::size_t depth : {32u, 33u, 127u, 128u, 129u, 200u}) {
    SCOPED_TRACE("nested " + std::to_string(depth) + " deep");
    // The object around it is one level.
    const std::string nested = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    const bool client_reads = zuno_rpc::json::convert<Any>(R"({"any":)" + nested + "}").has_value();
    EXPECT_EQ(client_reads, depth <= 128);
    const Answer answer =
        answer_to(fake.socket_path(),
                  R"({"jsonrpc":"2.0","method":"deep","params":)" + nested + R"(,"id":1})");
    EXPECT_EQ(answer.body, client_reads ? R"({"jsonrpc":"2.0","result":true,"id":1})"
                                        : rpc_error(-32700, "Parse error", "null"));
  }
  fake.stop();
}

// A notification is carried out as the script says, and answered 204 without a body,
// whatever the script's reply: JSON-RPC gives it none.
TEST(FakeScript, ANotificationToAScriptedReplyGetsNoContent) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.script("m",
              {zuno_proc_fake::Behaviour::result("1"), zuno_proc_fake::Behaviour::result("2")});
  fake.script("e", {zuno_proc_fake::Behaviour::error(-32000, "busy")});
  fake.start();
  // The head alone, its Date left out (the protocol tests check that field).
  const auto undated = [](const std::string& reply) {
    static const std::regex date{"\r\nDate: [^\r\n]*"};
    return std::regex_replace(reply, date, "");
  };
  const std::string no_content = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(undated(exchange_bytes(fake.socket_path(), post(R"({"jsonrpc":"2.0","method":"m"})"))),
            no_content);
  EXPECT_EQ(undated(exchange_bytes(fake.socket_path(),
                                   post(R"({"jsonrpc":"2.0","method":"e","params":[]})"))),
            no_content);
  EXPECT_EQ(answer_to(fake.socket_path(), R"({"jsonrpc":"2.0","method":"m","id":5})").body,
            R"({"jsonrpc":"2.0","result":2,"id":5})")
      << "the notification took the first line";
  fake.stop();
}

// A script line "stateful" answers its own method from the model, with the delays given;
// a method without a line is -32601 as without --stateful, through the program and the
// library alike.
TEST(FakeScript, AStatefulLineTakesOnlyItsOwnMethod) {
  const std::string set_service =
      request("service.set", 1, R"({"config":{"context_name":"c","service":{"name":"svc"}}})");
  const std::string restart = request("service.restart", 2, R"({"name":"svc"})");
  const std::string status = request("service.status", 3, R"({"name":"svc"})");
  const std::string stop = request("service.stop", 4, R"({"name":"svc"})");
  zuno_test::TempDir dir;
  const std::string script = dir.file("script"), socket = dir.file("rpc.sock");
  std::ofstream{script} << "service.set stateful\nservice.restart stateful\n"
                        << "service.status stateful\n";
  zuno_test::Child program{ZUNO_PROC_FAKE_EXE,
                           {"--socket", socket, "--script", script, "--start-delay-ms", "60000"},
                           {}};
  expect_listening(program, socket);
  EXPECT_EQ(call(socket, set_service), R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})");
  EXPECT_EQ(call(socket, restart), R"({"jsonrpc":"2.0","result":{"job_id":1,"ok":true},"id":2})");
  EXPECT_NE(call(socket, status).find(R"("state":"starting")"), std::string::npos)
      << "the delay given";
  EXPECT_EQ(call(socket, stop), rpc_error(-32601, "Method not found", "4"));
  EXPECT_EQ(program.stop(SIGTERM), 0);

  zuno_proc_fake::FakeSupervisor library{dir.file("lib.sock")};
  library.script("action.set", {zuno_proc_fake::Behaviour::stateful()});
  library.start();
  EXPECT_EQ(call(library.socket_path(),
                 request("action.set", 5, R"({"spec":{"name":"a","script":"true"}})")),
            R"({"jsonrpc":"2.0","result":{"ok":true},"id":5})");
  EXPECT_EQ(call(library.socket_path(), stop), rpc_error(-32601, "Method not found", "4"));
  library.stop();
}

// A state given at the start is the state read back until a call moves the service, even
// one that a call would move on by itself ("starting", "stopping").
TEST(FakeStateful, KeepsTheStateItWasGiven) {
  const std::vector<std::string> states = {"created",  "starting", "running",
                                           "stopping", "exited",   "failed"};
  zuno_test::TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  std::vector<std::string> args = {"--socket", socket};
  for (const auto& state : states) {
    args.push_back("--state");
    args.push_back(state + "=" + state);
  }
  zuno_test::Child program{ZUNO_PROC_FAKE_EXE, args, {}};
  expect_listening(program, socket);
  std::uint64_t id = 1;
  for (const auto& state : states) {
    const std::string pid = state == "running" ? R"("pid":4242,)" : "";
    EXPECT_EQ(call(socket, request("service.status", id, R"({"name":")" + state + R"("})")),
              R"({"jsonrpc":"2.0","result":{"current_run_id":0,"name":")" + state + R"(",)" + pid +
                  R"("restarts":0,"state":")" + state + R"("},"id":)" + std::to_string(id) + "}");
    ++id;
  }
  // Moved by a call, with no delay: a restart is running at once.
  call(socket, request("service.restart", id++, R"({"name":"stopping"})"));
  EXPECT_NE(call(socket, request("service.status", id++, R"({"name":"stopping"})"))
                .find(R"("state":"running")"),
            std::string::npos);
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

// A kept connection holds its bytes at their own size, not the room its body had while it
// was read (for a chunked body the most its request may take, 256 MiB under a 300 MiB
// limit): 20 small chunked calls leave the address space much as it was.
TEST(FakeRecords, AKeptConnectionHoldsItsBytesAtTheirOwnSize) {
  const auto address_space_kib = [] {
    std::ifstream status{"/proc/self/status"};
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
    return -1L;
  };
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.set_state("svc", "created");
  fake.limit_body(300 * 1024 * 1024);
  fake.start();
  const std::string call = status_call(R"({"name":"svc"})", "1");
  const std::string chunked =
      "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
      (std::ostringstream{} << std::hex << call.size()).str() + "\r\n" + call + "\r\n0\r\n\r\n";
  ASSERT_NE(exchange_bytes(fake.socket_path(), chunked).find("\"created\""), std::string::npos);
  const long before = address_space_kib();
  for (int i = 0; i < 20; ++i)
    ASSERT_NE(exchange_bytes(fake.socket_path(), chunked).find("\"created\""), std::string::npos)
        << "call " << i;
  ASSERT_TRUE(fake.wait_for_connections(21));
  const long after = address_space_kib();
  EXPECT_LT(after - before, 256 * 1024)
      << "address space KiB " << before << " before, " << after << " after 20 kept chunked calls";
  EXPECT_EQ(fake.connections().back().raw, chunked);
  fake.stop();
}

}  // namespace
