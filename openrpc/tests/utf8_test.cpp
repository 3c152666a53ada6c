#include "zuno_rpc/utf8.hpp"

#include <gtest/gtest.h>

namespace zuno_rpc::utf8 {
namespace {

struct FaultCase {
  std::string bytes;
  std::string fault;  // empty: valid
  std::string lossy;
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
        FaultCase{"plain {}", "", "plain {}"},
        FaultCase{"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA4", "",
                  "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA4"},
        FaultCase{"\xFF", "invalid utf-8 sequence of 1 bytes from index 0", R},
        FaultCase{"ab\x80z", "invalid utf-8 sequence of 1 bytes from index 2", "ab" + R + "z"},
        FaultCase{"x\xC3", "incomplete utf-8 byte sequence from index 1", "x" + R},
        FaultCase{"\xE2\x80", "incomplete utf-8 byte sequence from index 0", R},
        // a lead byte whose next byte does not fit is a fault of one byte
        FaultCase{"\xE2(", "invalid utf-8 sequence of 1 bytes from index 0", R + "("},
        FaultCase{"\xE2\x80(", "invalid utf-8 sequence of 2 bytes from index 0", R + "("},
        FaultCase{"\xF0\x9F\x8E(", "invalid utf-8 sequence of 3 bytes from index 0", R + "("},
        // overlong, surrogate and beyond U+10FFFF are refused at the second byte
        FaultCase{"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
        FaultCase{"\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
        FaultCase{"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
        FaultCase{"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
                  R + R + R + R},
        FaultCase{"ok\xFF\xFEok", "invalid utf-8 sequence of 1 bytes from index 2",
                  "ok" + R + R + "ok"}));

}  // namespace
}  // namespace zuno_rpc::utf8
