// Floating-point numbers, both ways: read from a reply's text as the nearest double, and
// written as the shortest text that reads back the same, whatever the rounding mode.
#include "zuno_rpc/json_read.hpp"
#include "zuno_rpc/json_write.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace zuno_rpc::json {
namespace {

struct Any {
  std::optional<boost::json::value> any;
  static constexpr std::string_view record_name = "Any";
  static constexpr auto fields() { return std::tuple{field("any", &Any::any)}; }
};

constexpr double max_double = std::numeric_limits<double>::max();

// What a number of a reply is read as: the double's text, or the reader's message.
std::string read_number(const std::string& number) {
  auto read = convert<Any>(R"({"any":)" + number + "}");
  if (!read) return read.error();
  if (!read->any || !read->any->is_double()) return "not a double";
  return format_double(read->any->get_double());
}

TEST(JsonNumbers, AreReadAsTheNearestDoubleAndOutOfRangeOnlyPastTheLargest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Zero, whatever its exponent.
      {"0e309", "0.0"},
      {"-0e400", "-0.0"},
      {"0.0e500", "0.0"},
      {"0e-400", "0.0"},
      {"-0.0", "-0.0"},
      // At the top: the text whose nearest double is the largest finite one, and past it.
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1.7976931348623158e308", "1.7976931348623157e+308"},
      {"1.7976931348623159e308", "number out of range"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      // At the bottom: the largest subnormal, the smallest normal, the smallest subnormal,
      // and what is too small to be anything but 0.
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"2.2250738585072012e-308", "2.2250738585072014e-308"},
      {"4.9406564584124654e-324", "5e-324"},
      {"2.4703282292062328e-324", "5e-324"},
      {"2.4703282292062327e-324", "0.0"},
      {"1e-400", "0.0"},
      // 14 digits and a large exponent.
      {"82108953897196e279", "8.2108953897196e+292"},
      {"95721207365042e273", "9.5721207365042e+286"},
      {"13685420085541e251", "1.3685420085541e+264"},
      // A decimal point, whatever the program's locale says one is.
      {"2.5", "2.5"},
      {"-0.125e1", "-1.25"},
      // Ordinary decimals that were off by one unit in the last place.
      {"913.0964449543487", "913.0964449543487"},
      {"92101.67210568853", "92101.67210568853"},
      // An integer beyond u64 is a double, read from all its digits.
      {"18446744073709551616", "18446744073709551616.0"},
      {"123456789012345683968", "123456789012345683968.0"},
  };
  for (const auto& [number, shown] : cases) EXPECT_EQ(read_number(number), shown) << number;
}

TEST(JsonNumbers, OutOfRangeFailsEvenInASkippedMemberAndZeroDoesNot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"other":0e309,"any":1})", ""},
      {R"({"other":[-0e400,{"x":0.0e500}],"any":1})", ""},
      {R"({"other":1e400,"any":1})", "number out of range"},
      {R"({"other":[{"x":-1e400}],"any":1})", "number out of range"},
  };
  for (const auto& [text, message] : cases) {
    auto read = convert<Any>(text);
    EXPECT_EQ(read ? "" : read.error(), message) << text;
  }
}

// 100,000 texts in one array: random doubles written two ways, and random decimals of 1
// to 17 digits: each element must be the double that libstdc++'s from_chars (correctly
// rounded, another implementation than the reader's) makes of the same text.
TEST(JsonNumbers, RandomDecimalsAreReadAsACorrectlyRoundedReaderReadsThem) {
  std::mt19937_64 random{20261221};
  std::vector<std::string> numbers;
  char buffer[64];
  while (numbers.size() < 100000) {
    const auto d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    // As printf's %.17g and %.15e would in the C locale; printf follows the program's.
    numbers.emplace_back(
        buffer,
        std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 17).ptr);
    if (numbers.back().find_first_of(".e") == std::string::npos) numbers.back() += ".0";
    numbers.emplace_back(
        buffer,
        std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific, 15).ptr);
    std::string digits = std::to_string(1 + random() % 9);
    for (auto more = random() % 17; more-- > 0;) digits += static_cast<char>('0' + random() % 10);
    const auto point = 1 + random() % digits.size();  // digits before the point
    const std::string decimal =
        point < digits.size() ? digits.substr(0, point) + '.' + digits.substr(point) : digits;
    // From far below the smallest subnormal to just below the largest finite double.
    const int exponent = static_cast<int>(random() % (649 - point)) - 340;
    numbers.push_back(decimal + "e" + std::to_string(exponent));
    numbers.push_back(decimal.find('.') == std::string::npos ? decimal + ".5" : decimal);
  }
  std::string text = R"({"any":[)";
  for (const auto& n : numbers) text += n + ",";
  text.back() = ']';
  text += '}';
  auto read = convert<Any>(text);
  ASSERT_TRUE(read) << read.error();
  const auto& array = read->any->as_array();
  ASSERT_EQ(array.size(), numbers.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    double expected = 0;
    const auto& n = numbers[i];
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), expected);
    // Only underflow is in these ranges.
    if (ec == std::errc::result_out_of_range) expected = n.front() == '-' ? -0.0 : 0.0;
    const double got = array[i].is_double() ? array[i].get_double() : -1;
    if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(expected) &&
        ++differ <= 5)
      ADD_FAILURE() << n << " read as " << format_double(got) << ", nearest is "
                    << format_double(expected);
  }
  EXPECT_EQ(differ, 0u) << "of " << numbers.size();
}

// The texts of error data and type errors: libstdc++'s shortest form, and ".0" on a whole
// number; the same under every rounding mode.
TEST(JsonNumbers, FormatsTheSameExactTextsUnderEveryRoundingMode) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666"},
      {913.0964449543487, "913.0964449543487"},
      {92101.67210568853, "92101.67210568853"},
      {0.001, "0.001"},
      {1e-4, "1e-04"},
      {1.5e-7, "1.5e-07"},
      {1e7, "1e+07"},
      {1e16, "1e+16"},
      {4.35e17, "4.35e+17"},
      {1e300, "1e+300"},
      {123456.0, "123456.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {0x1p70, "1180591620717411303424.0"},
      {1.2345678901234568e20, "123456789012345683968.0"},
      {1e21, "1e+21"},
      {max_double, "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  const int saved = std::fegetround();
  for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (const auto& [number, text] : cases)
      EXPECT_EQ(format_double(number), text) << "rounding mode " << mode;
  }
  std::fesetround(saved);
}

TEST(JsonNumbers, FormatsRandomDoublesAsLibstdcxxShortestToChars) {
  std::mt19937_64 random{1221};
  std::size_t differ = 0;
  for (int i = 0; i < 200000; ++i) {
    // Random bits, and whole numbers around 2^53 to 2^75 where fixed and scientific meet.
    const double d = i % 2 ? std::bit_cast<double>(random())
                           : std::ldexp(static_cast<double>(random() >> 11), 10 + i % 13);
    if (!std::isfinite(d)) continue;
    char buffer[64];
    std::string expected(buffer, std::to_chars(buffer, buffer + sizeof buffer, d).ptr);
    if (expected.find_first_of(".e") == std::string::npos) expected += ".0";
    if (format_double(d) != expected && ++differ <= 5)
      ADD_FAILURE() << format_double(d) << " for " << expected;
  }
  EXPECT_EQ(differ, 0u);
}

}  // namespace
}  // namespace zuno_rpc::json
