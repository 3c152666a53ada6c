#include "reply_plan.hpp"
#include "body_storage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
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
// grow eightfold beyond it.
TEST(ReplyPlan, CapacityStepsByEightTowardTheEndAndPastIt) {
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
      {0, 1, max64, true, 512 * K - 1},
      {0, 1, half64 - 1, true, 256 * K - 1},
      {half64 / 4, half64 / 4 + 1, max64, true, max64},  // eight times saturates
      // A length announced and never sent: eight times what came, no more.
      {64 * K, 64 * K + 1, max64, true, 512 * K},
      // A chunk's end is a step's end too.
      {0, 1, 64 * M, false, 128 * K},
      {128 * K, 128 * K + 1, 64 * M, false, M},
      {64 * M, 64 * M + 1, 64 * M + 1, false, 512 * M},
      // Chunks of 1 MiB: the end is always near, and storage grows eightfold past it.
      {M, M + 1, 2 * M, false, 8 * M},
      {2 * M, 2 * M + 1, 3 * M, false, 16 * M},
      {64 * M, 64 * M + 1, 65 * M, false, 512 * M},
      // Ended by the close: what came is all that is known.
      {15, 64 * K, 64 * K, false, 64 * K},
      {64 * K, 64 * K + 1, 64 * K + 1, false, 512 * K},
      {half64 / 4 - 1, half64 / 4, half64 / 4, false, max64 - 7},
      {half64 / 4, half64 / 4 + 1, half64 / 4 + 1, false, max64},  // eight times saturates
  };
  for (const auto& c : cases)
    EXPECT_EQ(planned_capacity(c.capacity, c.needed, c.expected, c.bounded), c.planned)
        << "capacity " << c.capacity << ", needed " << c.needed << ", expected " << c.expected
        << (c.bounded ? ", bounded" : "");
}

struct RoomCase {
  std::uint64_t chunk_left;
  std::size_t held, limit, piece, room;
};

// A read brings at most the metadata limit past the chunk's end, and at most a piece; never
// nothing, whatever size the chunk announced.
TEST(ReplyPlan, ChunkedReadRoomEndsAtTheMetadataLimitPastTheChunk) {
  const std::vector<RoomCase> cases = {
      // chunk_left, held, limit, piece -> room
      {0, 0, 64 * K, 64 * K, 64 * K},
      {0, 64 * K - 1, 64 * K, 64 * K, 1},
      {0, 1, 64 * K, M, 64 * K - 1},
      {10, 5, 64 * K, M, 64 * K + 5},
      {M, 0, 64 * K, M, M},
      {1, 0, 1, 1, 1},
      {half64 - 1, 0, 64 * K, M, M},
      {max64 - 64 * K + 1, 0, 64 * K, M, M},
      {max64 - 64 * K, 0, 64 * K, M, M},
      {max64 - 4095, 0, 64 * K, M, M},
      {max64, 0, 64 * K, M, M},
      {max64, 64 * K - 1, 64 * K, M, M},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chunked_read_room(c.chunk_left, c.held, c.limit, c.piece), c.room)
        << "chunk_left " << c.chunk_left << ", held " << c.held << ", piece " << c.piece;
}

// Reads that fill their room double the piece up to 1 MiB; a read that does not keeps it.
TEST(ReplyPlan, PiecesDoubleWhileReadsFillThem) {
  std::size_t piece = first_piece;
  std::vector<std::size_t> pieces;
  for (int read = 0; read < 6; ++read) pieces.push_back(piece = next_piece(piece, piece, piece));
  EXPECT_EQ(pieces, (std::vector<std::size_t>{128 * K, 256 * K, 512 * K, M, M, M}));
  EXPECT_EQ(next_piece(256 * K, 256 * K - 1, 256 * K), 256 * K);
  EXPECT_EQ(next_piece(256 * K, 0, 256 * K), 256 * K);
  // A room narrowed by the chunk's end, filled: the socket had more to give.
  EXPECT_EQ(next_piece(256 * K, 10, 10), 512 * K);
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

// The copy that hands the old storage's pages back: every byte arrives, wherever the source
// starts within a page and whatever its length against the pieces it is copied in.
TEST(BodyStorage, CopyReleasingCopiesEveryByte) {
  auto byte_at = [](std::size_t i) { return static_cast<char>(i * 7 + i / 4099); };
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, 2 * M - 1, 2 * M, 2 * M + 1, 5 * M + 4097}) {
    for (const std::size_t offset : {std::size_t{0}, std::size_t{13}}) {
      std::string from(offset + size, '\0');
      for (std::size_t i = 0; i < size; ++i) from[offset + i] = byte_at(i);
      std::string to(size, '\0');
      copy_releasing(from.data() + offset, to.data(), size);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < size; ++i) wrong += to[i] != byte_at(i);
      EXPECT_EQ(wrong, 0u) << size << " bytes from offset " << offset;
    }
  }
}

}  // namespace
}  // namespace zuno_rpc
