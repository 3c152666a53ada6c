#include "zuno_rpc/utf8.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

namespace zuno_rpc::utf8 {
namespace {

struct FaultCase {
  std::string name;
  std::string bytes;
  std::string fault;  // empty: valid
  std::string lossy;
  friend void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name << ": " << zuno_test::quoted(c.bytes) << " has fault "
         << zuno_test::quoted(c.fault);
  }
};

class Utf8Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Utf8Faults, FirstFaultAndLossyDecoding) {
  const auto& c = GetParam();
  const auto fault = first_fault(c.bytes);
  EXPECT_EQ(fault ? fault->describe() : "", c.fault);
  EXPECT_EQ(decode_lossy(c.bytes), c.lossy);
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Faults,
    testing::Values(
        FaultCase{"ascii", "plain {}", "", "plain {}"},
        FaultCase{"valid_multibyte", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA4", "",
                  "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA4"},
        FaultCase{"lone_ff", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0", R},
        FaultCase{"continuation_alone", "ab\x80z", "invalid utf-8 sequence of 1 bytes from index 2",
                  "ab" + R + "z"},
        FaultCase{"truncated_two_byte", "x\xC3", "incomplete utf-8 byte sequence from index 1",
                  "x" + R},
        FaultCase{"truncated_three_byte", "\xE2\x80", "incomplete utf-8 byte sequence from index 0",
                  R},
        // a lead byte whose next byte does not fit is a fault of one byte
        FaultCase{"lead_then_ascii", "\xE2(", "invalid utf-8 sequence of 1 bytes from index 0",
                  R + "("},
        FaultCase{"two_of_three_then_ascii", "\xE2\x80(",
                  "invalid utf-8 sequence of 2 bytes from index 0", R + "("},
        FaultCase{"three_of_four_then_ascii", "\xF0\x9F\x8E(",
                  "invalid utf-8 sequence of 3 bytes from index 0", R + "("},
        // overlong, surrogate and beyond U+10FFFF are refused at the second byte
        FaultCase{"overlong", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
        FaultCase{"overlong_three_byte", "\xE0\x80\xAF",
                  "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
        FaultCase{"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
                  R + R + R},
        FaultCase{"beyond_u10ffff", "\xF4\x90\x80\x80",
                  "invalid utf-8 sequence of 1 bytes from index 0", R + R + R + R},
        // F5 to FF never begin a character
        FaultCase{"lead_f5", "\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
                  R + R + R + R},
        FaultCase{"lead_f6", "a\xF6\x80", "invalid utf-8 sequence of 1 bytes from index 1",
                  "a" + R + R},
        FaultCase{"lead_f7", "\xF7\xBF\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0",
                  R + R + R + R},
        FaultCase{"two_bad_bytes", "ok\xFF\xFEok", "invalid utf-8 sequence of 1 bytes from index 2",
                  "ok" + R + R + "ok"}),
    zuno_test::RowName{});

// Long runs of ASCII are skipped many bytes at a time: a fault is still found at its own
// byte, wherever it falls in such a run, and a character after one is still whole.
TEST(Utf8, AFaultInsideALongAsciiRunIsFoundAtItsByte) {
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string bytes = std::string(at, 'a') + "\xFF" + std::string(37, 'b');
    const auto fault = first_fault(bytes);
    ASSERT_TRUE(fault) << at;
    EXPECT_EQ(fault->index, at);
    EXPECT_TRUE(is_valid(std::string(at, 'a') + "\xC3\xA9" + std::string(37, 'b'))) << at;
    EXPECT_FALSE(first_fault(std::string(at, 'a') + "\xC3")->length) << "cut short after " << at;
  }
}

// The lossy text is built run by run between faults: each run arrives whole, each fault as
// one replacement, wherever the faults fall against the sixteen-byte steps.
TEST(Utf8, LossyDecodingKeepsEveryRunBetweenFaults) {
  const std::string R = "\xEF\xBF\xBD";
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string a(at, 'a'), b(37, 'b');
    EXPECT_EQ(decode_lossy(a + "\xFF\xE2\x80(" + b + "\xC3\xA9" + b + "\xF0\x9F"),
              a + R + R + "(" + b + "\xC3\xA9" + b + R)
        << at;
  }
}

}  // namespace
}  // namespace zuno_rpc::utf8
