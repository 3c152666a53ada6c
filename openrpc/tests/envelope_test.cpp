#include "zuno_rpc/envelope.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zuno_rpc {
namespace {

using json::field;

struct Named {
  std::string name;
  std::optional<std::string> context;
  std::optional<bool> flag;
  static constexpr auto fields() {
    return std::tuple{field("name", &Named::name), field("context", &Named::context),
                      field("flag", &Named::flag)};
  }
};

struct StopOutput {
  std::int64_t cancelled = 0;
  bool ok = false;
  static constexpr std::string_view record_name = "StopOutput";
  static constexpr auto fields() {
    return std::tuple{field("cancelled", &StopOutput::cancelled), field("ok", &StopOutput::ok)};
  }
};

TEST(EncodeRequest, MembersInOrderCompactAndAbsentOptionalsLeftOut) {
  std::atomic<std::uint64_t> next_id{1};
  EXPECT_EQ(
      encode_request(next_id, "service.status", Named{"zuno_voice", std::nullopt, std::nullopt}),
      R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"zuno_voice"},"id":1})");
  EXPECT_EQ(
      encode_request(next_id, "m", Named{"q\"\\\t\x01\xC3\xA9", "c", false}),
      "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"name\":\"q\\\"\\\\\\t\\u0001\xC3\xA9\","
      "\"context\":\"c\",\"flag\":false},\"id\":2}");
  EXPECT_EQ(next_id.load(), 3u);
}

TEST(EncodeRequest, IdsAreDistinctAcrossThreads) {
  std::atomic<std::uint64_t> next_id{1};
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> seen(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i)
        seen[t].push_back(encode_request(next_id, "m", Named{"n", {}, {}}));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(next_id.load(), 1001u);
}

struct DecodeCase {
  std::string body;
  std::string outcome;  // "ok <cancelled> <ok>" or the error's display text
};

std::string outcome_of(std::string_view body) {
  auto decoded = decode_response<StopOutput>(body);
  if (!decoded) return decoded.error().display();
  return "ok " + std::to_string(decoded->cancelled) + " " + (decoded->ok ? "true" : "false");
}

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, BodyToRecordOrError) {
  EXPECT_EQ(outcome_of(GetParam().body), GetParam().outcome);
}

const std::string parse = "Deserialization error: Failed to parse response: ";
const std::string convert = "Deserialization error: Failed to deserialize result: ";

INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    testing::Values(
        DecodeCase{R"({"jsonrpc":"2.0","result":{"cancelled":2,"ok":true},"id":1})", "ok 2 true"},
        DecodeCase{R"({"id":9,"result":{"ok":false,"cancelled":-1},"jsonrpc":"1.0"})",
                   "ok -1 false"},
        DecodeCase{"{\"jsonrpc\":\"2.0\",\"result\":{\"cancelled\":0,\"ok\":true},\"id\":1}\n",
                   "ok 0 true"},
        DecodeCase{R"({"jsonrpc":"2.0","error":null,"result":{"cancelled":0,"ok":true},"id":1})",
                   "ok 0 true"},
        DecodeCase{
            R"({"jsonrpc":"2.0","x":{"a":[1,{"b":null}]},"result":{"cancelled":0,"ok":true,"y":[[]]},"id":1,"z":"w"})",
            "ok 0 true"},
        DecodeCase{R"(["2.0",{"cancelled":3,"ok":true},null,1])", "ok 3 true"},
        // error objects win over everything after the parse
        DecodeCase{
            R"({"jsonrpc":"2.0","result":{"cancelled":0,"ok":true},"error":{"code":-32000,"message":"no"},"id":1})",
            "RPC error -32000: no"},
        DecodeCase{
            R"({"jsonrpc":"2.0","error":{"message":"x","code":1,"data":null,"extra":5},"id":1})",
            "RPC error 1: x"},
        DecodeCase{R"({"jsonrpc":"2.0","error":[5,"m",{"b":2,"a":1}],"id":1})",
                   R"(RPC error 5: m (data: {"a":1,"b":2}))"},
        DecodeCase{R"({"jsonrpc":"2.0","error":[5,"m"],"result":"junk","id":1})", "RPC error 5: m"},
        DecodeCase{R"({"jsonrpc":"2.0","result":null,"id":1})",
                   "Invalid response: Response contains neither result nor error"},
        DecodeCase{R"({"jsonrpc":"2.0","id":1})",
                   "Invalid response: Response contains neither result nor error"},
        // the result's own faults, without a position
        DecodeCase{R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})",
                   convert + "missing field `cancelled`"},
        DecodeCase{R"({"jsonrpc":"2.0","result":"ok","id":1})",
                   convert + R"(invalid type: string "ok", expected struct StopOutput)"},
        DecodeCase{R"({"jsonrpc":"2.0","result":{"cancelled":1,"ok":true,"ok":true},"id":1})",
                   convert + "duplicate field `ok`"},
        DecodeCase{R"({"jsonrpc":"2.0","result":[1,true,3],"id":1})",
                   convert + "invalid length 3, expected fewer elements in array"},
        // faults of the body, with a position
        DecodeCase{"", parse + "incomplete JSON at line 1 column 0"},
        DecodeCase{"\xFF",
                   "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of "
                   "1 bytes from index 0"},
        DecodeCase{"{\"a\":\"\xC3",
                   "Deserialization error: Response is not valid UTF-8: incomplete utf-8 byte "
                   "sequence from index 6"},
        DecodeCase{R"({"jsonrpc":"2.0","result":{"cancelled":0,"ok":true}})",
                   parse + "missing field `id` at line 1 column 52"},
        DecodeCase{R"({"result":{"cancelled":0,"ok":true}})",
                   parse + "missing field `jsonrpc` at line 1 column 36"},
        DecodeCase{R"({"jsonrpc":"2.0","result":1,"id":-1})",
                   parse + "invalid value: integer `-1`, expected u64 at line 1 column 35"},
        DecodeCase{R"({"jsonrpc":"2.0","result":1,"id":1.5})",
                   parse + "invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
        DecodeCase{R"({"jsonrpc":"2.0","result":1,"id":"1"})",
                   parse + R"(invalid type: string "1", expected u64 at line 1 column 36)"},
        DecodeCase{R"({"jsonrpc":2,"result":1,"id":1})",
                   parse + "invalid type: integer `2`, expected a string at line 1 column 12"},
        DecodeCase{R"({"jsonrpc":"2.0","id":1,"id":2})",
                   parse + "duplicate field `id` at line 1 column 28"},
        DecodeCase{R"(["2.0"])", parse + "invalid length 1, expected struct JsonRpcResponse with 4 "
                                         "elements at line 1 column 7"},
        DecodeCase{R"(["2.0",null,null,1,2])", parse + "trailing characters at line 1 column 20"},
        DecodeCase{
            R"("text")",
            parse +
                R"(invalid type: string "text", expected struct JsonRpcResponse at line 1 column 6)"},
        DecodeCase{R"({"jsonrpc":"2.0","error":{"code":1},"id":1})",
                   parse + "missing field `message` at line 1 column 35"},
        DecodeCase{R"({"jsonrpc":"2.0","error":{},"id":1})",
                   parse + "missing field `code` at line 1 column 27"},
        DecodeCase{R"({"jsonrpc":"2.0","error":[1],"id":1})",
                   parse + "invalid length 1, expected struct JsonRpcError with 3 elements at line "
                           "1 column 28"},
        DecodeCase{
            R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"m"},"id":1})",
            parse +
                "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
        DecodeCase{R"({"jsonrpc":"2.0","result":1,"id":1} {})",
                   parse + "trailing characters at line 1 column 37"},
        DecodeCase{R"({"jsonrpc":"2.0",)", parse + "incomplete JSON at line 1 column 17"},
        // a number beyond a double's range is malformed text wherever it stands
        DecodeCase{R"({"jsonrpc":"2.0","result":{"cancelled":1e400,"ok":true},"id":1})",
                   parse + "number out of range at line 1 column 44"},
        DecodeCase{R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":-1e400},"id":1})",
                   parse + "number out of range at line 1 column 62"},
        DecodeCase{R"({"jsonrpc":"2.0","skipped":[1e999],"result":1,"id":1})",
                   parse + "number out of range at line 1 column 33"}));

}  // namespace
}  // namespace zuno_rpc
