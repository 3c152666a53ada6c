/*
 * Checks the JSON writer and the typed reader by comparing exact text, both the values they
 * produce and the messages they fail with. A record type describes itself with a record_name and a
 * fields() tuple of keys and member pointers, and convert fills the record from those or returns a
 * message. The reader's plain kinds are checked through read_kinds, which turns a result or an
 * error into one string, so good and bad input share a table. The last test calls read_text
 * directly, because its errors also carry a position.
 */
#include "zuno_rpc/json_read.hpp"
#include "zuno_rpc/json_write.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace zuno_rpc::json {
namespace {

TEST(JsonWriter, EscapesExactlyTheControlCharactersQuoteAndBackslash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\t\tc\x01", R"("q\"b\\t\tc\u0001")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x1f\x0b", R"("\u001f\u000b")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"\xC3\xA9\xE2\x80\x94", "\"\xC3\xA9\xE2\x80\x94\""},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    escape_into(out, text);
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonWriter, SortsObjectMembersByBytesAtEveryDepth) {
  const auto value =
      boost::json::parse(R"({"b":{"z":1,"a":[{"y":null,"x":true}]},"a":"\u00e9","B":-1.5})");
  std::string out;
  Writer{out}.value_sorted(value);
  EXPECT_EQ(out, "{\"B\":-1.5,\"a\":\"\xC3\xA9\",\"b\":{\"a\":[{\"x\":true,\"y\":null}],\"z\":1}}");
}

TEST(JsonWriter, FormatsDoublesReadably) {
  // The .0 keeps a whole double distinct from an integer; a number with an exponent, such as
  // 1e+300, gets none.
  EXPECT_EQ(format_double(1.0), "1.0");
  EXPECT_EQ(format_double(1.5), "1.5");
  EXPECT_EQ(format_double(-0.25), "-0.25");
  EXPECT_EQ(format_double(1e300), "1e+300");
}

struct Inner {
  std::optional<std::int64_t> n;
  // Error messages quote this name, as in "expected struct Inner".
  static constexpr std::string_view record_name = "Inner";
  static constexpr auto fields() { return std::tuple{field("n", &Inner::n)}; }
};

struct Outer {
  // The one member that is not optional: a text without it fails with "missing field `s`", while
  // inner and any may be absent.
  std::string s;
  std::optional<Inner> inner;
  std::optional<boost::json::value> any;
  static constexpr std::string_view record_name = "Outer";
  static constexpr auto fields() {
    // An array can stand for the record, its elements taken in this order: ["a",null,null,1] fails
    // only for its fourth element.
    return std::tuple{field("s", &Outer::s), field("inner", &Outer::inner),
                      field("any", &Outer::any)};
  }
};

TEST(JsonReader, ReadsNestedRecordsAndGenericValues) {
  // The keys come in another order than fields() lists them, and the unknown key x is skipped with
  // everything nested in it.
  auto read = convert<Outer>(
      R"({"any":{"k":[1,"x",{"d":2.5}]},"x":[{"deep":[[]]}],"inner":{"n":-7},"s":"v"})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->s, "v");
  EXPECT_EQ(read->inner->n, -7);
  // Boost's serializer writes 2.5 as 2.5E0, unlike the Writer above.
  EXPECT_EQ(boost::json::serialize(*read->any), R"({"k":[1,"x",{"d":2.5E0}]})");
}

TEST(JsonReader, ReportsTheFirstFaultInTextOrder) {
  // In the first text both n and s have the wrong type, and n is reported because it comes first.
  // A missing field shows only at the object's end, so the second text reports 1.0 instead. An
  // empty object is a valid Inner but an empty array is not, although n is optional.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"inner":{"n":"x"},"s":1})", R"(invalid type: string "x", expected i64)"},
      {R"({"inner":{"n":1.0}})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"inner":{}})", "missing field `s`"},
      {R"({"s":"a","inner":{"n":1,"n":2}})", "duplicate field `n`"},
      {R"({"s":"a","inner":5})", "invalid type: integer `5`, expected struct Inner"},
      {R"({"s":"a","inner":[]})", "invalid length 0, expected struct Inner with 1 element"},
      {R"({"s":{"a":1}})", "invalid type: map, expected a string"},
      {R"(["a",null,null,1])", "invalid length 4, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct Outer"},
  };
  for (const auto& [text, message] : cases) {
    auto read = convert<Outer>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
}

// One optional field of each plain kind, written back to show what was read.
struct Kinds {
  // An empty optional is left out when written, so a null and an absent key both show as {}.
  std::optional<bool> on;
  std::optional<std::int64_t> n;
  std::optional<std::uint64_t> u;
  std::optional<std::string> s;
  static constexpr std::string_view record_name = "Kinds";
  static constexpr auto fields() {
    return std::tuple{field("on", &Kinds::on), field("n", &Kinds::n), field("u", &Kinds::u),
                      field("s", &Kinds::s)};
  }
};

// The same, and a free-form value.
struct KindsAndAny {
  std::optional<bool> on;
  std::optional<std::int64_t> n;
  std::optional<std::uint64_t> u;
  std::optional<std::string> s;
  // A null directly under this key leaves the optional empty; nulls deeper inside the value are
  // kept.
  std::optional<boost::json::value> any;
  static constexpr std::string_view record_name = "Kinds";
  static constexpr auto fields() {
    return std::tuple{field("on", &KindsAndAny::on), field("n", &KindsAndAny::n),
                      field("u", &KindsAndAny::u), field("s", &KindsAndAny::s),
                      field("any", &KindsAndAny::any)};
  }
};

// What a text reads as: the fields written back as JSON, then `any` in its sorted form; or
// the converter's message.
std::string read_kinds(const std::string& text) {
  auto read = convert<KindsAndAny>(text);
  if (!read) return read.error();
  // Kinds is filled by position, so its members must keep this order: swapping n and u there would
  // still compile, as one optional converts to the other.
  std::string shown = to_json(Kinds{read->on, read->n, read->u, read->s});
  if (read->any) {
    shown += " any=";
    // The writer appends to what shown already holds, so {"any":-5} gives {} any=-5.
    Writer{shown}.value_sorted(*read->any);
  }
  return shown;
}

// Strings and keys with escapes reach the reader in pieces, a plain long one in one; each
// kind of field refuses the others' values; a free-form value keeps whatever came.
TEST(JsonReader, ReadsStringsScalarsAndFreeFormValuesAsSent) {
  const std::string long_text(5000, 'x');
  // The doubled backslash puts a JSON escape, not a line feed, between the two runs; the writer
  // escapes it again, so input and expected text match.
  const std::string pieces = std::string(2500, 'y') + "\\n" + std::string(2500, 'z');
  // Both integer limits are accepted. One past the u64 maximum is read as floating point and so
  // fails by type, while -1 for u64 is an integer and fails by value. The bad byte ff is at index
  // 6, after the six bytes that open the string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"s":"a\nb\"c\\d\/\u00e9\ud83d\ude00"})",
       "{\"s\":\"a\\nb\\\"c\\\\d/\xC3\xA9\xF0\x9F\x98\x80\"}"},
      {R"({"\u0073":"by an escaped key"})", R"({"s":"by an escaped key"})"},
      {R"({"s":"a","\u0073":"b"})", "duplicate field `s`"},
      {R"({"any":{"k\ney":"v\tw","\u0062":["\u0041\r"]}})",
       R"({} any={"b":["A\r"],"k\ney":"v\tw"})"},
      {R"({"s":")" + long_text + R"("})", R"({"s":")" + long_text + R"("})"},
      {R"({"s":")" + pieces + R"("})", R"({"s":")" + pieces + R"("})"},
      {R"({"on":true,"n":-9223372036854775808,"u":18446744073709551615})",
       R"({"on":true,"n":-9223372036854775808,"u":18446744073709551615})"},
      {R"({"on":null,"n":null,"u":null,"s":null,"any":null})", "{}"},
      {R"({"on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"on":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"on":[]})", "invalid type: sequence, expected a boolean"},
      {R"({"n":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"n":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"n":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"n":"1"})", R"(invalid type: string "1", expected i64)"},
      {R"({"u":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"u":false})", "invalid type: boolean `false`, expected u64"},
      {R"({"u":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"u":{}})", "invalid type: map, expected u64"},
      {R"({"any":true})", "{} any=true"},
      {R"({"any":false})", "{} any=false"},
      {R"({"any":18446744073709551615})", "{} any=18446744073709551615"},
      {R"({"any":-5})", "{} any=-5"},
      {R"({"any":913.0964449543487})", "{} any=913.0964449543487"},
      {R"({"any":0e309})", "{} any=0.0"},
      {R"({"any":"x\ny"})", R"({} any="x\ny")"},
      {R"({"any":[null,true,1,-1,2.5,"s",{},[]]})", R"({} any=[null,true,1,-1,2.5,"s",{},[]])"},
      {"{\"s\":\"\xff\"}", "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 6"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(read_kinds(text), shown) << text;
}

TEST(JsonReader, PositionsCountLinesAndBytesUpToTheLastByteRead) {
  Outer target;
  // One reader and one target serve the whole table, so a read must start afresh: the s of the
  // fourth text must not make the s of the fifth a duplicate.
  json::detail::TypedReader<Outer> reader{&target, json::detail::Mode::body};
  // Columns count from 1, and 0 means nothing was read. In the third text, two spaces, "s", the
  // colon and a space fill columns 1 to 7, so true ends at 11. White space after the value is
  // accepted, but the x is not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "incomplete JSON at line 1 column 0"},
      {"{}", "missing field `s` at line 1 column 2"},
      {"{\n  \"s\": true\n}",
       "invalid type: boolean `true`, expected a string at line 2 column 11"},
      {"{\"s\":\"a\"} x", "trailing characters at line 1 column 11"},
      {"{\"s\":\"a\"}\n\r\t ", ""},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_text(text, reader);
    EXPECT_EQ(read ? "" : read.error().with_position(), message) << text;
  }
}

}  // namespace
}  // namespace zuno_rpc::json
