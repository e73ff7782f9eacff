/*
 * Tests that a PolyphaseIntervals block converts its meter epoch seconds to a DateTime while
 * keeping the duration, channel count, channel ids and interval records as given. They also check
 * that text() renders the block in a fixed form, with each channel id as lowercase hex bytes and
 * each record by its own print. A start outside years 1 to 9999 must make the constructor throw
 * util::ValueError naming the seconds as passed.
 */
#include "quarn_vorare/dto/polyphase_intervals.hpp"

#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::dto {
namespace {

using tavik_frame_protocol::TavikProfileThreePhaseIntervalRecord;

constexpr std::int64_t kMay2024 = 767836800;  // 2024-05-01 00:00:00 UTC in meter epoch seconds

TEST(PolyphaseIntervals, ConstructionConvertsTheStartAndKeepsTheRest) {
  // A count of 5 with one channel id, to show that num_channel_ids is kept as given.
  const PolyphaseIntervals block(kMay2024, 30, 5, {{0x01}}, {{1, {2}}});
  EXPECT_EQ(block.block_start_time, util::DateTime::parse_iso("2024-05-01T00:00:00+00:00"));
  EXPECT_EQ(block.interval_duration, 30);
  // Kept as passed, not derived from channel_ids.size(), which is 1 here.
  EXPECT_EQ(block.num_channel_ids, 5);
  EXPECT_EQ(block.channel_ids, std::vector<ChannelId>{{0x01}});
  EXPECT_EQ(block.intervals, (std::vector<TavikProfileThreePhaseIntervalRecord>{{1, {2}}}));
}

TEST(PolyphaseIntervals, TextFormListsChannelIdsInHexAndIntervalsByTheirPrettyPrint) {
  struct Case {
    std::int64_t num_channel_ids;
    std::vector<ChannelId> channel_ids;
    std::vector<TavikProfileThreePhaseIntervalRecord> intervals;
    const char* tail;  // the text after num_channel_ids=
  };
  // Each id byte prints as two lowercase hex digits, so {0x0a, 0xff} becomes "0aff" and {0xAB,
  // 0xCD} becomes "abcd". An empty id leaves nothing between its separators, and a count of 7
  // beside three ids prints unchanged.
  const Case cases[] = {
      {2, {{0x01, 0x02}, {0x0a, 0xff}}, {}, "2, channel_ids=(0102, 0aff), intervals=())"},
      {0, {}, {}, "0, channel_ids=(), intervals=())"},
      {7, {{0x00}, {}, {0xAB, 0xCD}}, {}, "7, channel_ids=(00, , abcd), intervals=())"},
      {1,
       {{0x01}},
       {{0, {10, 20}}, {0x80, {}}},
       "1, channel_ids=(01), intervals=(TavikProfileThreePhaseIntervalRecord(status=0x00, channel_values=(10, 20)), "
       "TavikProfileThreePhaseIntervalRecord(status=0x80, channel_values=())))"},
  };
  for (const auto& c : cases) {
    const PolyphaseIntervals block(kMay2024, 30, c.num_channel_ids, c.channel_ids, c.intervals);
    EXPECT_EQ(block.text(),
              std::string("TavikProfilePolyphaseIntervalsBlockHeader(block_start_time=2024-05-01 00:00:00+00:00, "
                          "interval_duration=30, num_channel_ids=") +
                  c.tail);
  }
}

// The start converts only within the years 1 to 9999; a count far outside
// them is refused as it stands, never wrapped into that range first.
TEST(PolyphaseIntervals, StartOutsideYearsOneTo9999FailsTheConstructionUnwrapped) {
  constexpr std::int64_t kFirst = -63082281600;  // 0001-01-01 00:00:00
  constexpr std::int64_t kLast = 252455615999;   // 9999-12-31 23:59:59
  // 2^32 days plus 100 seconds is 371085174374500 seconds. If its day count were cut to 32 bits,
  // it would land 100 seconds after the meter epoch, well inside the range, so a refusal shows
  // that no such wrapping happened.
  constexpr std::int64_t kWrapsDays = (std::int64_t{1} << 32) * 86400 + 100;
  struct Case {
    std::int64_t seconds;
    const char* start;  // the converted start, or none when refused
  };
  // The two bounds convert, one second beyond either is refused, and the wrapping counts and the
  // int64 extremes are refused too.
  const Case cases[] = {
      {kFirst, "0001-01-01T00:00:00+00:00"},
      {kLast, "9999-12-31T23:59:59+00:00"},
      {kFirst - 1, nullptr},
      {kLast + 1, nullptr},
      {kWrapsDays, nullptr},
      {-kWrapsDays, nullptr},
      {INT64_MAX, nullptr},
      {INT64_MIN, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    if (c.start != nullptr) {
      EXPECT_EQ(PolyphaseIntervals(c.seconds, 30, 0, {}, {}).block_start_time, util::DateTime::parse_iso(c.start));
      continue;
    }
    // Any exception other than util::ValueError escapes the loop and fails the test.
    try {
      PolyphaseIntervals(c.seconds, 30, 0, {}, {});
      ADD_FAILURE() << "converted";
    } catch (const util::ValueError& error) {
      // The message carries the count as passed, for example 371085174374500 for kWrapsDays, not a
      // wrapped value.
      EXPECT_EQ(error.message(), "meter epoch seconds out of range: " + std::to_string(c.seconds));
    }
  }
}

}  // namespace
}  // namespace quarn_vorare::dto
