/*
 * Tests the conversion of Tavik epoch seconds to a UTC date and time, its calendar limits, and the
 * text form of a three-phase interval record.
 */
#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"
#include "tavik_frame_protocol/epoch.hpp"
#include "tavik_frame_protocol/polyphase_interval_record.hpp"

namespace tavik_frame_protocol {
namespace {

TEST(TavikEpoch, SecondsCountFromTheStartOf2000InUtc) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "2000-01-01 00:00:00+00:00"},
      {767836800, "2024-05-01 00:00:00+00:00"},
      {-1, "1999-12-31 23:59:59+00:00"},
      {252455615999, "9999-12-31 23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavik_epoch_seconds_to_datetime(c.seconds).text(), c.text);
}

// 252455615999 is the last second of 9999, so one more leaves the calendar; the 64-bit extremes
// fail the same way.
TEST(TavikEpoch, SecondsBeyondTheCalendarFail) {
  EXPECT_THROW(tavik_epoch_seconds_to_datetime(252455616000), quarn_vorare::util::ValueError);
  EXPECT_THROW(tavik_epoch_seconds_to_datetime(INT64_MIN), quarn_vorare::util::ValueError);
  EXPECT_THROW(tavik_epoch_seconds_to_datetime(INT64_MAX), quarn_vorare::util::ValueError);
}

// Status prints as two hex digits and channel values as a tuple; a default record prints status
// 0x00 and an empty tuple.
TEST(TavikProfileThreePhaseIntervalRecord, PrettyPrintShowsStatusAndChannelValues) {
  EXPECT_EQ(tavik_profile_three_phase_interval_record_pretty_print({0x0a, {1, 4294967295u}}),
            "TavikProfileThreePhaseIntervalRecord(status=0x0a, channel_values=(1, 4294967295))");
  EXPECT_EQ(tavik_profile_three_phase_interval_record_pretty_print({}),
            "TavikProfileThreePhaseIntervalRecord(status=0x00, channel_values=())");
}

}  // namespace
}  // namespace tavik_frame_protocol
