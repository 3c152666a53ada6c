#include "reply_plan.hpp"
#include "body_storage.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zuno_rpc {
namespace {

constexpr std::uint64_t K = 1024, M = K * K;
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t half64 = std::uint64_t{1} << 63;

struct PlanCase {
  std::size_t capacity, needed;
  std::uint64_t expected;
  bool bounded;
  std::uint64_t planned;
};

// Length-framed bodies (bounded) step by eight toward their length and land on it; bodies
// whose end is unknown past what the framing says step by eight toward the chunk's end and
// double beyond it, never below the least capacity.
TEST(ReplyPlan, CapacityStepsByEightTowardTheEndAndDoublesPastIt) {
  const std::vector<PlanCase> cases = {
      // capacity, needed, expected, bounded -> planned
      {0, 0, 0, true, 0},
      {0, 1, 1, true, 1},
      {0, 1, 64 * K, true, 64 * K},
      {0, 1, 512 * K - 1, true, 512 * K - 1},  // the first step is never below 64 KiB
      {0, 1, 512 * K, true, 64 * K},
      {0, 1, 512 * K + 1, true, 64 * K},
      {0, 1, 64 * M, true, 128 * K},
      {0, 1, 64 * M + 63, true, 128 * K},
      {128 * K, 128 * K + 1, 64 * M, true, M},
      {M, M + 1, 64 * M, true, 8 * M},
      {8 * M, 8 * M + 1, 64 * M, true, 64 * M},
      {M, M + 1, 2 * M, true, 2 * M},  // eight times the capacity would pass the length
      {M - 1, M, M, true, M},
      {M, M + 1, M + 1, true, M + 1},
      {0, 1, max64, true, 512 * K - 1},
      {0, 1, half64 - 1, true, 256 * K - 1},
      {half64 / 4, half64 / 4 + 1, max64, true, max64},  // eight times saturates
      {half64 - 1, half64, max64, true, max64},
      {max64 - 1, max64, max64, true, max64},
      // A length announced and never sent: eight times what came, no more.
      {64 * K, 64 * K + 1, max64, true, 512 * K},
      // A chunk's end is a step's end too.
      {0, 1, 64 * M, false, 128 * K},
      {128 * K, 128 * K + 1, 64 * M, false, M},
      {64 * M, 64 * M + 1, 64 * M + 1, false, 128 * M},
      // Chunks of 1 MiB: the end is always near, and storage doubles past it.
      {M, M + 1, 2 * M, false, 2 * M},
      {2 * M, 2 * M + 1, 3 * M, false, 4 * M},
      {64 * M, 64 * M + 1, 65 * M, false, 128 * M},
      // A small chunk, or a body ended by the close: what came is all that is known.
      {0, 1, 1, false, 4 * K},
      {4 * K, 4 * K + 1, 4 * K + 1, false, 8 * K},
      {8 * K, 8 * K + 1, 8 * K + 1, false, 16 * K},
      {15, 64 * K, 64 * K, false, 64 * K},
      {64 * K, 64 * K + 1, 64 * K + 1, false, 128 * K},
      {M - 1, M, M, false, 2 * M - 2},
      {M, M + 1, M + 1, false, 2 * M},
      {half64 / 2 - 1, half64 / 2, half64 / 2, false, half64 - 2},
      {half64 - 1, half64, half64, false, max64 - 1},
      {half64, half64 + 1, half64 + 1, false, max64},  // twice saturates
      {max64 - 1, max64, max64, false, max64},
  };
  for (const auto& c : cases)
    EXPECT_EQ(planned_capacity(c.capacity, c.needed, c.expected, c.bounded), c.planned)
        << "capacity " << c.capacity << ", needed " << c.needed << ", expected " << c.expected
        << (c.bounded ? ", bounded" : "");
}

// A mapping holds whole pages; a length past the last whole page saturates.
TEST(ReplyPlan, AMappingIsWholePages) {
  constexpr std::uint64_t page = 4096;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 0},
      {1, page},
      {page, page},
      {page + 1, 2 * page},
      {mapped_from - 1, mapped_from},
      {mapped_from, mapped_from},
      {mapped_from + 1, mapped_from + page},
      {half64 - 1, half64},
      {half64, half64},
      {max64 - page + 1, max64 - page + 1},  // the last whole page
      {max64 - page + 2, max64},
      {max64, max64},
  };
  for (const auto& [capacity, length] : cases)
    EXPECT_EQ(mapping_length(capacity, page), length) << "capacity " << capacity;
}

// A try that memory refuses is followed by one halfway down to what is needed, and ends
// there.
TEST(ReplyPlan, ARefusedTryIsHalvedDownToWhatIsNeeded) {
  struct TryCase {
    std::size_t capacity, needed, next;
  };
  const std::vector<TryCase> cases = {
      {0, 0, 0},
      {1, 0, 0},
      {1, 1, 1},
      {2, 0, 1},
      {mapped_from + 1, mapped_from, mapped_from},
      {2 * mapped_from, mapped_from, mapped_from + mapped_from / 2},
      {half64 - 1, 1, half64 / 2},
      {max64, 0, half64 - 1},
      {max64, max64 - 1, max64 - 1},
      {max64, max64, max64},
  };
  for (const auto& c : cases)
    EXPECT_EQ(smaller_try(c.capacity, c.needed), c.next)
        << "capacity " << c.capacity << ", needed " << c.needed;
}

TEST(ReplyPlan, SumsSaturate) {
  EXPECT_EQ(saturating_add(max64 - 1, 1), max64);
  EXPECT_EQ(saturating_add(max64, 1), max64);
  EXPECT_EQ(saturating_add(half64, half64), max64);
  EXPECT_EQ(saturating_add(half64 - 1, half64), max64);
  EXPECT_EQ(saturating_mul(half64, 2), max64);
  EXPECT_EQ(saturating_mul(half64 - 1, 2), max64 - 1);
  EXPECT_EQ(saturating_mul(0, max64), 0u);
}

// Storage that grows from the heap into a mapping, and the mapping as it grows: every byte
// stays, and the capacity is what was planned, in whole pages once mapped.
TEST(BodyStorage, GrowingKeepsEveryByte) {
  auto byte_at = [](std::size_t i) { return static_cast<char>(i * 7 + i / 4099); };
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ReplyBytes body;
  // needed, bounded end -> capacity
  const std::vector<std::pair<std::size_t, std::size_t>> steps = {
      {1, 1},
      {1000, 1000},
      {mapped_from - 1, mapped_from - 1},
      {mapped_from, mapped_from},
      {mapped_from + 1, mapped_from + page},
      {5 * mapped_from + 4097, 5 * mapped_from + 2 * page},
      {12 * mapped_from + 63, 12 * mapped_from + page},
  };
  for (const auto& [needed, capacity] : steps) {
    ASSERT_TRUE(BodyStorage::make_room(body, needed, needed, true)) << needed;
    EXPECT_EQ(body.capacity(), capacity) << "room for " << needed;
    std::string more;
    for (std::size_t i = body.size(); i < needed; ++i) more.push_back(byte_at(i));
    BodyStorage::append(body, more.data(), more.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < body.size(); ++i) wrong += body.data()[i] != byte_at(i);
    EXPECT_EQ(wrong, 0u) << "after growing to " << needed << " bytes";
  }
  ReplyBytes moved = std::move(body);
  EXPECT_EQ(body.size(), 0u);
  EXPECT_EQ(moved.size(), 12 * mapped_from + 63);
  EXPECT_EQ(moved.view().back(), byte_at(12 * mapped_from + 62));
  // Past an unknown end storage doubles; once the body is whole, what it does not reach goes.
  ASSERT_TRUE(BodyStorage::make_room(moved, moved.capacity() + 1, moved.capacity() + 1, false));
  EXPECT_EQ(moved.capacity(), 24 * mapped_from + 2 * page);
  BodyStorage::fit(moved);
  EXPECT_EQ(moved.capacity(), 12 * mapped_from + page);
  EXPECT_EQ(moved.view().back(), byte_at(12 * mapped_from + 62));
}

// A mapping fitted to a small body stays a mapping when it grows again: its pages never go
// to the heap's functions.
TEST(BodyStorage, AFittedMappingGrowsAsAMapping) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ReplyBytes body;
  ASSERT_TRUE(BodyStorage::make_room(body, mapped_from, mapped_from, true));
  BodyStorage::append(body, "fitted", 6);
  BodyStorage::fit(body);
  ASSERT_EQ(body.capacity(), page);
  ASSERT_TRUE(BodyStorage::make_room(body, page + 1, page + 1, false));
  EXPECT_GE(body.capacity(), page + 1);
  EXPECT_EQ(body.capacity() % page, 0u) << "whole pages: still a mapping";
  EXPECT_EQ(body.view(), "fitted");
}

}  // namespace
}  // namespace zuno_rpc
