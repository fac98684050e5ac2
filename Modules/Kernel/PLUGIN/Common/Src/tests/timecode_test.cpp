/*
 * Checks time code conversion, frame durations and the time code counter against fixed values.
 * Times are ticks of 27,000,000 per second, and a duration is the ticks of one frame as a
 * fraction. The drop-frame table goes through each conversion route and must give the same digits,
 * so a route that counts differently shows up by its vector's text. The counter test depends on
 * call order, since each stamp continues from the one before.
 */
#include "tpi/timecode.h"

#include <gtest/gtest.h>

#include <string>

#include "qvtimecode/timecode.h"
#include "tpi/formats.h"

namespace {

FrameDuration Duration(int64_t num, int64_t den) {
  FrameDuration d;
  d.Set(num, den);
  return d;
}

// Left unreduced on purpose of the fraction: 2702700/3 is 900900 ticks, and 27000000/900900 gives
// 30000/1001 frames per second.
const FrameDuration kNtsc = Duration(2702700, 3);
const FrameDuration kPal = Duration(1080000, 1);

// Drop-frame skips numbers 00 and 01 at each minute not divisible by ten. Frame 1800 is therefore
// 00:01:00;02, and ten minutes hold 10 * 1800 - 9 * 2 = 17982 frames.
struct DropVector {
  int64_t frame;
  uint16_t h, m, s, f;
  const char* text;
};

// 29.97 drop-frame vectors: every one must agree as a frame number, a record, a BCD word and a
// text, whichever way it is converted.
const DropVector kDrop[] = {
    {0, 0, 0, 0, 0, "00:00:00;00"},      {1799, 0, 0, 59, 29, "00:00:59;29"},
    {1800, 0, 1, 0, 2, "00:01:00;02"},   {3598, 0, 2, 0, 2, "00:02:00;02"},
    {17982, 0, 10, 0, 0, "00:10:00;00"}, {107892, 1, 0, 0, 0, "01:00:00;00"},
    {16201, 0, 9, 0, 19, "00:09:00;19"}, {2589407, 23, 59, 59, 29, "23:59:59;29"},
};

TEST(TimeCode, DropFrameVectorsRoundTrip) {
  for (const DropVector& v : kDrop) {
    SCOPED_TRACE(v.text);
    TPITimeCode tc{};
    tc.SetFromTime(v.frame * 900900, kNtsc, true);
    EXPECT_EQ(+tc.hours, v.h);
    EXPECT_EQ(+tc.minutes, v.m);
    EXPECT_EQ(+tc.seconds, v.s);
    EXPECT_EQ(+tc.frames, v.f);
    EXPECT_TRUE(tc.IsDropFrame());
    EXPECT_EQ(tc.ToTime(kNtsc), v.frame * 900900);
    // Frame numbers of the media library agree.
    EXPECT_EQ(qvtimecode::GetNumberOfFrames(3, v.h, v.m, v.s, v.f, true, false), v.frame);
    // BCD carries the same digits.
    auto unit = qvtimecode::TimeCodeUnit::CreateInstance(v.h, v.m, v.s, v.f, true);
    // Each byte holds two decimal digits, so printing it in hex gives the digits back. The masks
    // strip flag bits: frames 29 with the drop bit 0x40 is 0x69, and 0x69 & 0x3F is 0x29 again.
    const uint32_t bcd = unit->GetBcd();
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02X:%02X:%02X;%02X", (bcd >> 24) & 0x3F,
                  (bcd >> 16) & 0x7F, (bcd >> 8) & 0x7F, bcd & 0x3F);
    EXPECT_STREQ(digits, v.text);
    EXPECT_EQ(bcd & 0x40, 0x40u);
    // And the texts.
    char text[16];
    EXPECT_STREQ(FrameCountToTimeCodeText(v.frame, text, 30000, 1001, 3), v.text);
    EXPECT_STREQ(FormatTimeCode(text, v.frame * 900900, kNtsc, true), v.text);
  }
}

TEST(TimeCode, NonDropAndOtherRates) {
  TPITimeCode tc{};
  tc.SetFromTime(27000000, kPal, false);
  EXPECT_EQ(+tc.seconds, 1);
  EXPECT_EQ(+tc.frames, 0);
  EXPECT_FALSE(tc.IsDropFrame());
  // The drop flag only counts at 29.97.
  tc.SetFromTime(27000000, kPal, true);
  EXPECT_FALSE(tc.IsDropFrame());
  // Without dropping, 1800 frames read as exactly one minute although they last 60.06 seconds.
  tc.SetFromTime(1800 * 900900, kNtsc, false);
  EXPECT_EQ(+tc.minutes, 1);
  EXPECT_EQ(+tc.frames, 0);
  // Unset durations give nothing.
  FrameDuration none;
  none.Clear();
  // tc still holds one minute from the step above, so a zero result shows that an unset duration
  // clears the old code.
  tc.SetFromTime(27000000, none, false);
  EXPECT_TRUE(tc.IsZero());
  EXPECT_EQ(tc.ToTime(none), 0);
  tc.hours = 1;
  // The int64_t operand is needed: 3600 * 27000000 is 97.2 billion, beyond 32 bits.
  EXPECT_EQ(tc.ToTime(kPal), int64_t{3600} * 27000000);
}

TEST(TimeCode, FormatTimeCodeAndFrameCountModes) {
  char text[16];
  EXPECT_STREQ(FormatTimeCode(text, -1, kPal, false), "--:--:--;--");
  EXPECT_STREQ(FormatTimeCode(text, 0, kPal, false), "00:00:00:00");
  EXPECT_STREQ(FormatTimeCode(text, 0, kPal, true), "00:00:00:00");  // no drop at 25
  EXPECT_STREQ(FormatTimeCode(text, 1800 * 900900, kNtsc, false), "00:01:00:00");
  TPITimeCode tc{};
  // A null output returns 6; a zero in either part of the rate, or a mode above 3, returns 3. The
  // text form reports such failures as null.
  EXPECT_EQ(FrameCountToTimeCode(0, nullptr, 25, 1, 0), 6);
  EXPECT_EQ(FrameCountToTimeCode(0, &tc, 0, 1, 0), 3);
  EXPECT_EQ(FrameCountToTimeCode(0, &tc, 25, 0, 0), 3);
  EXPECT_EQ(FrameCountToTimeCode(0, &tc, 25, 1, 4), 3);
  EXPECT_EQ(FrameCountToTimeCodeText(0, nullptr, 25, 1, 1), nullptr);
  EXPECT_EQ(FrameCountToTimeCodeText(0, text, 25, 1, 9), nullptr);
  EXPECT_STREQ(text, "");
  // Mode 0 picks drop-frame for 30000/1001, integer for whole rates, fractional otherwise.
  EXPECT_STREQ(FrameCountToTimeCodeText(1800, text, 30000, 1001, 0), "00:01:00;02");
  EXPECT_STREQ(FrameCountToTimeCodeText(1500, text, 25, 1, 0), "00:01:00:00");
  // The fractional mode counts 24 frames to the second at 24000/1001, so frame 24 is one second.
  EXPECT_STREQ(FrameCountToTimeCodeText(24, text, 24000, 1001, 0), "00:00:01;00");
  EXPECT_STREQ(FrameCountToTimeCodeText(60, text, 25, 1, 1), "00:00:02:10");
}

TEST(FrameDuration, ReduceCompareAndRate) {
  FrameDuration d = Duration(5405400, 6);
  EXPECT_EQ(d.Num(), 900900);
  EXPECT_EQ(d.Den(), 1);
  EXPECT_EQ(d.f[1].den, 1);
  EXPECT_EQ(d.f[3].den, 1);
  FrameDuration other = Duration(2702700, 3);
  EXPECT_TRUE(d.Equals(other));  // 900900/1 both
  EXPECT_TRUE(other.Equals(Duration(5405400, 6)));
  EXPECT_FALSE(other.Equals(kPal));
  uint32_t rate = 0, scale = 0;
  EXPECT_TRUE(kNtsc.ToFrameRate(&rate, &scale));
  EXPECT_EQ(rate, 30000u);
  EXPECT_EQ(scale, 1001u);
  EXPECT_TRUE(kPal.ToFrameRate(&rate, &scale));
  EXPECT_EQ(rate, 25u);
  EXPECT_EQ(scale, 1u);
  // Rates that would not fit in 32 bits are halved together.
  FrameDuration odd = Duration(7, 1000000007);
  EXPECT_TRUE(odd.ToFrameRate(&rate, &scale));
  EXPECT_LE(rate, 0xFFFFFFFFu);
  FrameDuration none;
  none.Clear();
  EXPECT_FALSE(none.ToFrameRate(&rate, &scale));
  // Negative or unit denominators stay as they are.
  int64_t n = 4, den = -2;
  // 4 and -2 share the factor 2, so unchanged values show that no reduction took place.
  ReduceFraction(n, den);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(den, -2);
}

TEST(TimeCodeCounter, StampsConsecutiveCodesAndFollowsCarriedOnes) {
  TPITimeCode start{};
  start.hours = 1;
  start.flags = TPITimeCode::kDropFrame;
  TPITimeCodeCounter counter;
  counter.Reset(kNtsc, start);
  ASSERT_TRUE(counter.IsStarted());
  TPISampleBuffer b{};
  char text[40];
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // Stamp sets the present flag itself. Left set, it would make the next call take the buffer's
    // old code as a carried one and the count would not advance.
    b.flags = 0;
    counter.Stamp(&b);
    EXPECT_EQ(+b.flags & TPISampleBuffer::kTimeCodePresent, 2u);
    TPITimeCode tc = b.time_code;
    std::snprintf(text, sizeof text, "%02d:%02d:%02d;%02d", tc.hours, tc.minutes, tc.seconds,
                  tc.frames);
    seen.push_back(text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"01:00:00;00", "01:00:00;01", "01:00:00;02"}));
  // A frame that carries its own code moves the counter there.
  b.flags = TPISampleBuffer::kTimeCodePresent;
  b.time_code = {};
  b.time_code.hours = 5;
  // The carried code replaces the drop-frame state too: its cleared flags make the next stamp a
  // non-drop 5 hours, frame 1.
  counter.Stamp(&b);
  b.flags = 0;
  counter.Stamp(&b);
  EXPECT_EQ(+b.time_code.hours, 5);
  EXPECT_EQ(+b.time_code.frames, 1);
  EXPECT_FALSE(b.time_code.IsDropFrame());
  // Without a duration the counter stays off.
  FrameDuration none;
  none.Clear();
  counter.Reset(none, start);
  b.flags = 0;
  counter.Stamp(&b);
  EXPECT_EQ(+b.flags, 0u);
}

}  // namespace
