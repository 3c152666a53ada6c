/*
 * Checks how convert turns JSON text into the result records of the supervisor's calls, and the
 * exact wording of its errors. outcome runs one conversion and, on success, hands the record to
 * the show overload for its type; on failure it puts "error: " before the converter's message.
 * Both results are strings, so a test compares one text whether the input is good or bad. The
 * first test walks through a table for the record whose fields are optional, the second checks
 * records with required fields.
 */
#include "zuno_proc_sdk/records.hpp"

#include <zuno_rpc/json_read.hpp>

#include <gtest/gtest.h>

namespace zuno_proc_sdk {
namespace {

using zuno_rpc::json::convert;

// An absent value becomes a dash, so a missing field, a JSON null and a text of "-" look alike in
// the expected strings.
std::string opt(const std::optional<Int>& v) {
  return v ? std::to_string(*v) : "-";
}
std::string opt(const std::optional<Text>& v) {
  return v ? *v : "-";
}

std::string show(const ActionSetOutput& r) {
  return r.ok ? "ok=true" : "ok=false";
}
std::string show(const ServiceSetOutput& r) {
  return r.ok ? "ok=true" : "ok=false";
}
std::string show(const ServiceStopOutput& r) {
  return "cancelled=" + std::to_string(r.cancelled) + (r.ok ? " ok=true" : " ok=false");
}
std::string show(const ServiceRestartOutput& r) {
  return "job_id=" + std::to_string(r.job_id) + (r.ok ? " ok=true" : " ok=false");
}
std::string show(const ServiceStatusOutput& r) {
  // The order here matches the array form in the cases, where [7,"zuno_voice",1234,0,"running"]
  // shows as 7 zuno_voice 1234 0 running.
  return opt(r.current_run_id) + " " + opt(r.name) + " " + opt(r.pid) + " " + opt(r.restarts) +
         " " + opt(r.state);
}

template <class T>
std::string outcome(const std::string& result) {
  auto converted = convert<T>(result);
  return converted ? show(*converted) : "error: " + converted.error();
}

TEST(ResultConversion, StatusOutput) {
  // 9223372036854775808 is 2^63, one more than an i64 holds, so it is an integer out of range;
  // 18446744073709551616 is 2^64, too large even unsigned, and is reported as floating point. In
  // [1,2,3,4,5,6] the 2 in the place of the name is reported before the surplus element.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "- - - - -"},
      {R"({"current_run_id":7,"name":"svc","pid":9,"restarts":2,"state":"ok"})", "7 svc 9 2 ok"},
      {R"({"state":null,"pid":null})", "- - - - -"},
      {R"({"state":"running","pid":-5,"extra":{"nested":[1,{"a":null}]}})", "- - -5 - running"},
      {R"([7,"zuno_voice",1234,0,"running"])", "7 zuno_voice 1234 0 running"},
      {"[null,null,null,null,null]", "- - - - -"},
      {"[7,null,1,0]",
       "error: invalid length 4, expected struct ServiceStatusOutput with 5 elements"},
      {"[1,2,3,4,5,6]", R"(error: invalid type: integer `2`, expected a string)"},
      {"[1,null,3,4,null,6]", "error: invalid length 6, expected fewer elements in array"},
      {R"({"pid":1.0})", "error: invalid type: floating point `1.0`, expected i64"},
      {R"({"pid":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"pid":18446744073709551616})",
       "error: invalid type: floating point `18446744073709551616.0`, expected i64"},
      {R"({"pid":-9223372036854775808})", "- - -9223372036854775808 - -"},
      {R"({"pid":"1"})", R"(error: invalid type: string "1", expected i64)"},
      {R"({"state":"a","state":"b"})", "error: duplicate field `state`"},
      {R"({"state":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"name":["x"]})", "error: invalid type: sequence, expected a string"},
      {"null", "error: invalid type: null, expected struct ServiceStatusOutput"},
  };
  for (const auto& [result, expected] : cases)
    EXPECT_EQ(outcome<ServiceStatusOutput>(result), expected) << result;
}

TEST(ResultConversion, RecordsWithRequiredFields) {
  EXPECT_EQ(outcome<ActionSetOutput>(R"({"ok":false})"), "ok=false");
  EXPECT_EQ(outcome<ActionSetOutput>("[true]"), "ok=true");
  EXPECT_EQ(outcome<ActionSetOutput>("[]"),
            "error: invalid length 0, expected struct ActionSetOutput with 1 element");
  EXPECT_EQ(outcome<ActionSetOutput>("[true,1]"),
            "error: invalid length 2, expected fewer elements in array");
  EXPECT_EQ(outcome<ActionSetOutput>(R"({"ok":"yes"})"),
            R"(error: invalid type: string "yes", expected a boolean)");
  EXPECT_EQ(outcome<ServiceSetOutput>(R"({"ok":null})"),
            "error: invalid type: null, expected a boolean");
  EXPECT_EQ(outcome<ServiceSetOutput>("{}"), "error: missing field `ok`");
  EXPECT_EQ(outcome<ServiceStopOutput>(R"({"ok":true})"), "error: missing field `cancelled`");
  // Both fields are missing here, and cancelled is the one named.
  EXPECT_EQ(outcome<ServiceStopOutput>("{}"), "error: missing field `cancelled`");
  EXPECT_EQ(outcome<ServiceStopOutput>(R"("ok")"),
            R"(error: invalid type: string "ok", expected struct ServiceStopOutput)");
  EXPECT_EQ(outcome<ServiceStopOutput>("[2,true]"), "cancelled=2 ok=true");
  EXPECT_EQ(outcome<ServiceStopOutput>("[2]"),
            "error: invalid length 1, expected struct ServiceStopOutput with 2 elements");
  EXPECT_EQ(outcome<ServiceRestartOutput>(R"({"ok":true,"job_id":null})"),
            "error: invalid type: null, expected i64");
  EXPECT_EQ(outcome<ServiceRestartOutput>(R"({"ok":true,"job_id":-3})"), "job_id=-3 ok=true");
  // 1e2 is a whole number, yet its exponent makes it floating point, so it does not pass for an
  // i64, just as 1.0 does not.
  EXPECT_EQ(outcome<ServiceRestartOutput>(R"({"job_id":1e2,"ok":true})"),
            "error: invalid type: floating point `100.0`, expected i64");
}

}  // namespace
}  // namespace zuno_proc_sdk
