/*
 * Checks both directions of a JSON-RPC exchange as exact text: encode_request, which builds a
 * request body from a method name and a params record, and decode_response, which turns a reply
 * body into a record or a TransportError. Named and StopOutput are the sample records, and their
 * fields() lists tie JSON member names to struct members. The encoding tests pass a shared atomic
 * counter that gives each request its id. The decoding tests run from a table: each DecodeCase
 * body goes through outcome_of, which flattens success or failure into one string. Error wording
 * is compared whole, so rewording a message means changing the rows here.
 */
#include "zuno_rpc/envelope.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zuno_rpc {
namespace {

using json::field;

// Params record for the encoding tests. Its two optional members let one type show both an absent
// member and a present one.
struct Named {
  std::string name;
  std::optional<std::string> context;
  std::optional<bool> flag;
  static constexpr auto fields() {
    // The order of this list is the order of the members in the written JSON, so moving an entry
    // changes the texts expected below.
    return std::tuple{field("name", &Named::name), field("context", &Named::context),
                      field("flag", &Named::flag)};
  }
};

// Result record for the decoding tests. Both members are required: a default value does not stand
// in for a missing one, as the result_missing_field row shows.
struct StopOutput {
  std::int64_t cancelled = 0;
  bool ok = false;
  // Appears in type errors as "expected struct StopOutput", so the result_not_an_object row
  // depends on this text.
  static constexpr std::string_view record_name = "StopOutput";
  static constexpr auto fields() {
    return std::tuple{field("cancelled", &StopOutput::cancelled), field("ok", &StopOutput::ok)};
  }
};

// Compares whole bodies, so member order, the lack of spaces and the place of the id after the
// params are all fixed by it.
TEST(EncodeRequest, MembersInOrderCompactAndAbsentOptionalsLeftOut) {
  std::atomic<std::uint64_t> next_id{1};
  // An empty optional leaves out its key altogether instead of writing null: only "name" remains
  // in the params.
  EXPECT_EQ(
      encode_request(next_id, "service.status", Named{"zuno_voice", std::nullopt, std::nullopt})
          .value(),
      R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"zuno_voice"},"id":1})");
  EXPECT_EQ(
      encode_request(next_id, "m", Named{"q\"\\\t\x01\xC3\xA9", "c", false}).value(),
      "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"name\":\"q\\\"\\\\\\t\\u0001\xC3\xA9\","
      "\"context\":\"c\",\"flag\":false},\"id\":2}");
  // The counter holds the next id to hand out: it starts at 1 and two requests have been encoded,
  // which leaves 3.
  EXPECT_EQ(next_id.load(), 3u);
}

// JSON text is UTF-8: a text that is not fails the writer, which names the member and the
// byte; the id is still taken.
TEST(EncodeRequest, TextThatIsNotUtf8IsTheWritersFailure) {
  std::atomic<std::uint64_t> next_id{1};
  // The bytes b, a, d take indexes 0 to 2, so the fault is at index 3. 0xFF cannot lead a
  // sequence, which makes the fault one byte long, and the search stops there without reporting
  // 0xFE.
  const auto bad_value = encode_request(next_id, "m", Named{"ok", "bad\xff\xfe", {}});
  // An ASSERT, not an EXPECT, because the lines below call error(), which needs a failed result.
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().kind(), TransportError::Kind::Serialization);
  EXPECT_EQ(bad_value.error().display(),
            "Serialization error: invalid UTF-8 in the value of \"context\": invalid utf-8 "
            "sequence of 1 bytes from index 3");
  // 0xC3 leads a two-byte sequence but the text ends after it, so the fault is incomplete and has
  // no length. It also shows that the method name is checked just as the params are.
  const auto cut_short = encode_request(next_id, "m\xc3", Named{"ok", {}, {}});
  ASSERT_FALSE(cut_short);
  EXPECT_EQ(cut_short.error().display(),
            "Serialization error: invalid UTF-8 in the value of \"method\": incomplete utf-8 byte "
            "sequence from index 1");
  // Two failed calls still moved the counter from 1 to 3, so a failure leaves a gap in the ids.
  EXPECT_EQ(next_id.load(), 3u);
}

// Four threads encode through one counter with no lock around the calls, so two requests would
// share an id if taking one were not a single atomic step.
TEST(EncodeRequest, IdsAreDistinctAcrossThreads) {
  std::atomic<std::uint64_t> next_id{1};
  std::vector<std::thread> threads;
  // Sized before a thread starts, so the outer vector never reallocates while threads run and each
  // thread appends only to its own inner list.
  std::vector<std::vector<std::string>> seen(4);
  // The index t is captured by value because the loop changes it while earlier threads are
  // running; the rest is shared by reference and outlives the joins.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i)
        seen[t].push_back(encode_request(next_id, "m", Named{"n", {}, {}}).value());
    });
  // The lists may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  // The requests differ in nothing but their id, so 4 * 250 = 1000 distinct texts mean 1000
  // distinct ids.
  EXPECT_EQ(all.size(), 1000u);
  // No id was skipped either: 1 + 1000 = 1001.
  EXPECT_EQ(next_id.load(), 1001u);
}

// One row of the decoding table. PrintTo shows the row's name, body and expected outcome in place
// of a raw dump of the struct.
struct DecodeCase {
  std::string name;
  std::string body;
  std::string outcome;  // "ok <cancelled> <ok>" or the error's display text
  friend void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name << ": body " << zuno_test::quoted(c.body) << " gives "
         << zuno_test::quoted(c.outcome);
  }
};

// Folds both outcomes into one string so that a single comparison covers them: cancelled 2 with ok
// true gives "ok 2 true", and a failure gives its display text.
std::string outcome_of(std::string_view body) {
  auto decoded = decode_response<StopOutput>(body);
  if (!decoded) return decoded.error().display();
  return "ok " + std::to_string(decoded->cancelled) + " " + (decoded->ok ? "true" : "false");
}

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, BodyToRecordOrError) {
  EXPECT_EQ(outcome_of(GetParam().body), GetParam().outcome);
}

// Prefix for faults found while reading the envelope; these messages end with a line and column.
const std::string parse = "Deserialization error: Failed to parse response: ";
// Prefix for a well-formed envelope whose result does not fit the record; these messages carry no
// position.
const std::string convert = "Deserialization error: Failed to deserialize result: ";

// Columns count bytes from 1: in missing_id the closing brace is byte 52, where the missing field
// is reported. The envelope is judged before the result, so negative_id fails on its id although 1
// is no StopOutput either. A null error or result counts as absent. The array form is read in the
// order jsonrpc, result, error, id. The version text and the id's value are not compared with
// anything: "1.0" and id 9 both decode.
INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    testing::Values(
        DecodeCase{"object", R"({"jsonrpc":"2.0","result":{"cancelled":2,"ok":true},"id":1})",
                   "ok 2 true"},
        DecodeCase{"members_in_any_order",
                   R"({"id":9,"result":{"ok":false,"cancelled":-1},"jsonrpc":"1.0"})",
                   "ok -1 false"},
        DecodeCase{"trailing_newline",
                   "{\"jsonrpc\":\"2.0\",\"result\":{\"cancelled\":0,\"ok\":true},\"id\":1}\n",
                   "ok 0 true"},
        DecodeCase{"id_zero", R"({"jsonrpc":"2.0","result":{"cancelled":0,"ok":true},"id":0})",
                   "ok 0 true"},
        DecodeCase{"null_error",
                   R"({"jsonrpc":"2.0","error":null,"result":{"cancelled":0,"ok":true},"id":1})",
                   "ok 0 true"},
        DecodeCase{
            "unknown_members_skipped",
            R"({"jsonrpc":"2.0","x":{"a":[1,{"b":null}]},"result":{"cancelled":0,"ok":true,"y":[[]]},"id":1,"z":"w"})",
            "ok 0 true"},
        DecodeCase{"array_form", R"(["2.0",{"cancelled":3,"ok":true},null,1])", "ok 3 true"},
        // error objects win over everything after the parse
        DecodeCase{
            "error_wins_over_result",
            R"({"jsonrpc":"2.0","result":{"cancelled":0,"ok":true},"error":{"code":-32000,"message":"no"},"id":1})",
            "RPC error -32000: no"},
        DecodeCase{
            "error_object_with_extra_and_null_data",
            R"({"jsonrpc":"2.0","error":{"message":"x","code":1,"data":null,"extra":5},"id":1})",
            "RPC error 1: x"},
        DecodeCase{"error_array_with_data",
                   R"({"jsonrpc":"2.0","error":[5,"m",{"b":2,"a":1}],"id":1})",
                   R"(RPC error 5: m (data: {"a":1,"b":2}))"},
        DecodeCase{"error_array_and_junk_result",
                   R"({"jsonrpc":"2.0","error":[5,"m"],"result":"junk","id":1})", "RPC error 5: m"},
        DecodeCase{"null_result", R"({"jsonrpc":"2.0","result":null,"id":1})",
                   "Invalid response: Response contains neither result nor error"},
        DecodeCase{"no_result_no_error", R"({"jsonrpc":"2.0","id":1})",
                   "Invalid response: Response contains neither result nor error"},
        // the result's own faults, without a position
        DecodeCase{"result_missing_field", R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})",
                   convert + "missing field `cancelled`"},
        DecodeCase{"result_not_an_object", R"({"jsonrpc":"2.0","result":"ok","id":1})",
                   convert + R"(invalid type: string "ok", expected struct StopOutput)"},
        DecodeCase{"result_duplicate_field",
                   R"({"jsonrpc":"2.0","result":{"cancelled":1,"ok":true,"ok":true},"id":1})",
                   convert + "duplicate field `ok`"},
        DecodeCase{"result_array_too_long", R"({"jsonrpc":"2.0","result":[1,true,3],"id":1})",
                   convert + "invalid length 3, expected fewer elements in array"},
        // faults of the body, with a position
        DecodeCase{"empty_body", "", parse + "incomplete JSON at line 1 column 0"},
        DecodeCase{"invalid_utf8", "\xFF",
                   "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of "
                   "1 bytes from index 0"},
        DecodeCase{"incomplete_utf8", "{\"a\":\"\xC3",
                   "Deserialization error: Response is not valid UTF-8: incomplete utf-8 byte "
                   "sequence from index 6"},
        DecodeCase{"missing_id", R"({"jsonrpc":"2.0","result":{"cancelled":0,"ok":true}})",
                   parse + "missing field `id` at line 1 column 52"},
        DecodeCase{"missing_jsonrpc", R"({"result":{"cancelled":0,"ok":true}})",
                   parse + "missing field `jsonrpc` at line 1 column 36"},
        DecodeCase{"negative_id", R"({"jsonrpc":"2.0","result":1,"id":-1})",
                   parse + "invalid value: integer `-1`, expected u64 at line 1 column 35"},
        DecodeCase{"fractional_id", R"({"jsonrpc":"2.0","result":1,"id":1.5})",
                   parse + "invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
        DecodeCase{"string_id", R"({"jsonrpc":"2.0","result":1,"id":"1"})",
                   parse + R"(invalid type: string "1", expected u64 at line 1 column 36)"},
        DecodeCase{"jsonrpc_not_a_string", R"({"jsonrpc":2,"result":1,"id":1})",
                   parse + "invalid type: integer `2`, expected a string at line 1 column 12"},
        DecodeCase{"duplicate_id", R"({"jsonrpc":"2.0","id":1,"id":2})",
                   parse + "duplicate field `id` at line 1 column 28"},
        DecodeCase{"array_too_short", R"(["2.0"])",
                   parse + "invalid length 1, expected struct JsonRpcResponse with 4 "
                           "elements at line 1 column 7"},
        DecodeCase{"array_too_long", R"(["2.0",null,null,1,2])",
                   parse + "trailing characters at line 1 column 20"},
        DecodeCase{
            "body_not_an_object", R"("text")",
            parse +
                R"(invalid type: string "text", expected struct JsonRpcResponse at line 1 column 6)"},
        DecodeCase{"error_without_message", R"({"jsonrpc":"2.0","error":{"code":1},"id":1})",
                   parse + "missing field `message` at line 1 column 35"},
        DecodeCase{"error_without_code", R"({"jsonrpc":"2.0","error":{},"id":1})",
                   parse + "missing field `code` at line 1 column 27"},
        DecodeCase{"error_array_too_short", R"({"jsonrpc":"2.0","error":[1],"id":1})",
                   parse + "invalid length 1, expected struct JsonRpcError with 3 elements at line "
                           "1 column 28"},
        DecodeCase{
            "error_code_beyond_i64",
            R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"m"},"id":1})",
            parse +
                "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
        DecodeCase{"second_value", R"({"jsonrpc":"2.0","result":1,"id":1} {})",
                   parse + "trailing characters at line 1 column 37"},
        DecodeCase{"syntax_fault_at_its_byte", R"({"jsonrpc":"2.0","result":1,"id":1x})",
                   parse + "syntax error at line 1 column 35"},
        DecodeCase{"syntax_fault_on_a_later_line", "{\n\"jsonrpc\":\"2.0\",\n  x}",
                   parse + "syntax error at line 3 column 3"},
        DecodeCase{"unfinished_object", R"({"jsonrpc":"2.0",)",
                   parse + "incomplete JSON at line 1 column 17"},
        // a number beyond a double's range is malformed text wherever it stands
        DecodeCase{"result_number_beyond_a_double",
                   R"({"jsonrpc":"2.0","result":{"cancelled":1e400,"ok":true},"id":1})",
                   parse + "number out of range at line 1 column 44"},
        DecodeCase{"error_data_beyond_a_double",
                   R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":-1e400},"id":1})",
                   parse + "number out of range at line 1 column 62"},
        // numbers in the data as they were sent; a zero is a zero whatever its exponent
        DecodeCase{
            "error_data_double_as_sent",
            R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":913.0964449543487},"id":1})",
            "RPC error 1: m (data: 913.0964449543487)"},
        DecodeCase{
            "error_data_object_of_doubles_as_sent",
            R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":{"t":92101.67210568853,"z":0e309}},"id":1})",
            R"(RPC error 1: m (data: {"t":92101.67210568853,"z":0.0}))"},
        DecodeCase{
            "skipped_zeros_with_large_exponents",
            R"({"jsonrpc":"2.0","skipped":[0e309,-0e400,0.0e500],"result":{"cancelled":1,"ok":true},"id":1})",
            "ok 1 true"},
        DecodeCase{"skipped_number_beyond_a_double",
                   R"({"jsonrpc":"2.0","skipped":[1e999],"result":1,"id":1})",
                   parse + "number out of range at line 1 column 33"}),
    zuno_test::RowName{});

}  // namespace
}  // namespace zuno_rpc
