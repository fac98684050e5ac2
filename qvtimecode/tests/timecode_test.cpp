/*
 * Checks the conversion between time codes and frame numbers in both directions, along with the
 * BCD form. Fixed rows pin drop-frame results around minute, ten-minute, hour and day boundaries,
 * and a sweep over a day then compares the two directions with each other. The remaining cases
 * cover one-way mappings, the other rate kinds, rejected kinds and the unit object.
 */
#include "qvtimecode/timecode.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct Vector {
  int h, m, s, f;
  bool drop;
  int64_t number;
};

// 29.97 drop-frame numbering and the plain 30 count.
const Vector kKind3[] = {
    {0, 1, 0, 2, true, 1800},   {0, 10, 0, 0, true, 17982},  {1, 0, 0, 0, true, 107892},
    {0, 0, 59, 29, true, 1799}, {0, 2, 0, 2, true, 3598},    {23, 59, 59, 29, true, 2589407},
    {0, 1, 0, 0, false, 1800},  {1, 0, 0, 0, false, 108000},
};

TEST(QvTimeCode, Kind3RoundTripsThroughFrameNumbers) {
  for (const Vector& v : kKind3) {
    SCOPED_TRACE(::testing::Message() << v.h << ":" << v.m << ":" << v.s << ";" << v.f);
    EXPECT_EQ(qvtimecode::GetNumberOfFrames(3, v.h, v.m, v.s, v.f, v.drop, false), v.number);
    int h, m, s, f;
    qvtimecode::GetTimeCode(3, v.number, v.drop, &h, &m, &s, &f);
    EXPECT_EQ(h, v.h);
    EXPECT_EQ(m, v.m);
    EXPECT_EQ(s, v.s);
    EXPECT_EQ(f, v.f);
  }
}

// A day has 24 * 107892 = 2589408 numbers. The step of 7 shares no factor with the 17982-frame
// block, so every position within a block is still visited once per seven blocks.
TEST(QvTimeCode, EveryDropFrameNumberOfADayRoundTrips) {
  for (int64_t n = 0; n < 2589408; n += 7) {
    int h, m, s, f;
    qvtimecode::GetTimeCode(3, n, true, &h, &m, &s, &f);
    ASSERT_FALSE(s == 0 && f < 2 && m % 10 != 0) << n;  // skipped numbers never appear
    ASSERT_EQ(qvtimecode::GetNumberOfFrames(3, h, m, s, f, true, false), n) << n;
  }
}

// One way only, hence not a table row: 1799 converts back to 0:00:59;29.
TEST(QvTimeCode, SkippedDropCodeMapsToTheFrameBefore) {
  EXPECT_EQ(qvtimecode::GetNumberOfFrames(3, 0, 1, 0, 0, true, false), 1799);
}

TEST(QvTimeCode, OtherKinds) {
  EXPECT_EQ(qvtimecode::GetNumberOfFrames(1, 1, 0, 0, 0, false, false), 86400);
  EXPECT_EQ(qvtimecode::GetNumberOfFrames(2, 0, 0, 2, 3, false, false), 53);
  EXPECT_EQ(qvtimecode::GetNumberOfFrames(4, 0, 0, 1, 0, false, true), 51);
  EXPECT_EQ(qvtimecode::GetNumberOfFrames(5, 0, 0, 1, 0, false, false), 60);
  int h, m, s, f;
  qvtimecode::GetTimeCode(4, 51, false, &h, &m, &s, &f);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(f, 0);
  // Hours wrap at 24: the frames of the whole day go.
  qvtimecode::GetTimeCode(2, int64_t{25} * 3600 * 25 + 7, false, &h, &m, &s, &f);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(f, 7);
}

TEST(QvTimeCode, KindOutsideRangeThrows) {
  try {
    qvtimecode::GetNumberOfFrames(6, 0, 0, 0, 0, false, false);
    // Reached only if nothing was thrown; the try block is there to check the text, which
    // EXPECT_THROW does not.
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Invalid Param");
  }
  EXPECT_THROW(qvtimecode::GetNumberOfFrames(0, 0, 0, 0, 0, false, false), std::logic_error);
  int h;
  // One variable can serve for all four outputs because the kind is checked before anything is
  // written.
  EXPECT_THROW(qvtimecode::GetTimeCode(6, 0, false, &h, &h, &h, &h), std::logic_error);
}

TEST(QvTimeCode, UnitAnswersAndPacksBcd) {
  auto u = qvtimecode::TimeCodeUnit::CreateInstance(12, 34, 56, 29, true);
  // The low byte is frame 29 as 0x29 plus the drop flag 0x40, giving 0x69.
  EXPECT_EQ(u->GetBcd(), 0x12345669u);
  EXPECT_TRUE(u->IsSecondField());
  EXPECT_TRUE(u->IsDropFrame());
  EXPECT_EQ(qvtimecode::GetUnitNumberOfFrames(*u, 3, false),
            qvtimecode::GetNumberOfFrames(3, 12, 34, 56, 29, true, false));
  auto plain = qvtimecode::TimeCodeUnit::CreateInstance(1, 2, 3, 4, false);
  EXPECT_EQ(plain->GetBcd(), 0x01020304u);
}

}  // namespace
