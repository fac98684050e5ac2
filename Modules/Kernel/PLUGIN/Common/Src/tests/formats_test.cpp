/*
 * Checks the format records and the picture and sound helpers around them: filling formats from
 * sample buffers, writing silence, working out pixel shapes and display rectangles, and copying
 * attributes between samples. Most tests run a table of inputs with expected numbers. Many fields
 * are read with a unary plus, which makes a temporary value, because a packed field cannot be
 * bound to the references that the test macros take.
 */
#include "tpi/formats.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/text.h"

namespace {

TEST(Formats, AudioFormatFromBuffer) {
  TPISampleBuffer b{};
  b.capacity = 4800;
  b.sample_type = 1;
  b.sample_rate = 48000;
  b.channels = 6;
  b.bits_per_sample = 24;
  b.speaker_mask = DefaultSpeakerMask(6);
  TPIAudioFormat a{};
  a.SetFromBuffer(b);
  EXPECT_EQ(+a.size, 37u);
  EXPECT_EQ(+a.channels, 6u);
  EXPECT_EQ(+a.speaker_mask, 0x3Fu);
  EXPECT_EQ(+a.bits_per_sample, 24u);
  EXPECT_EQ(+a.sample_rate, 48000u);
  // The count comes from the buffer's capacity; its own sample_count is still 0 here.
  EXPECT_EQ(+a.sample_count, 4800u);
  EXPECT_EQ(+a.flags, 0x79u);
  // Six channels of 4 bytes each.
  EXPECT_EQ(b.GetBlockAlign(), 24u);  // 24-bit samples count as 32
  b.channels = 2;
  b.bits_per_sample = 16;
  EXPECT_EQ(b.GetBlockAlign(), 4u);
  b.bits_per_sample = 8;
  b.channels = 1;
  EXPECT_EQ(b.GetBlockAlign(), 1u);
  // Each non-zero mask has one bit per channel, for example 0x63F has eight. Channel counts
  // without a default layout, such as 3 and 12, give 0.
  const struct {
    uint32_t channels, mask;
  } masks[] = {{1, 0x4}, {2, 0x3}, {3, 0}, {4, 0x33}, {6, 0x3F}, {8, 0x63F}, {12, 0}};
  for (auto m : masks) EXPECT_EQ(DefaultSpeakerMask(+m.channels), m.mask) << +m.channels;
}

// Silence never runs past the buffer, whichever of its sizes is the smaller, and the
// sample's end follows what was written.
TEST(Formats, SilenceStaysInsideItsBuffer) {
  // A frame is 4 bytes here: two channels of 16 bits. In the third case 4003 bytes hold 1000 whole
  // frames, and the 3 bytes left over must stay untouched.
  const struct {
    int64_t asked;
    uint32_t capacity;
    size_t bytes;
    uint32_t written;
  } cases[] = {{100, 4800, 4800 * 4, 100},
               {10000, 4800, 4800 * 4, 4800},
               {10000, 4800, 1000 * 4 + 3, 1000},
               {0, 4800, 4800 * 4, 0},
               {-5, 4800, 4800 * 4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // The 0xAB pattern and 8 spare bytes reveal any write past the expected end.
    std::vector<uint8_t> data(4800 * 4 + 8, 0xAB);
    TPISampleBuffer b{};
    b.capacity = c.capacity;
    b.audio_bytes = c.bytes;
    b.audio_data = data.data();
    // A marker value that shows whether the call changed the count.
    b.sample_count = 7;
    b.sample_rate = 48000;
    b.channels = 2;
    b.bits_per_sample = 16;
    TPISample s{};
    s.buffer = &b;
    s.start = 27000000;
    s.end = 0;
    EXPECT_EQ(TPIFillSilence(&s, c.asked), c.written);
    if (c.written == 0) {
      EXPECT_EQ(b.sample_count, 7u);  // nothing asked: the sample is left as it was
      continue;
    }
    EXPECT_EQ(b.sample_count, c.written);
    // The end is the start plus the length written: 100 frames at 48000 Hz add 56250 ticks.
    EXPECT_EQ(s.end, 27000000 + int64_t{c.written} * 27000000 / 48000);
    for (size_t i = 0; i < data.size(); ++i)
      ASSERT_EQ(data[i], i < size_t{c.written} * 4 ? 0 : 0xAB) << "byte " << i;
  }
  // A sample without a buffer and a null sample both write nothing.
  TPISample none{};
  EXPECT_EQ(TPIFillSilence(&none, 10), 0u);
  EXPECT_EQ(TPIFillSilence(nullptr, 10), 0u);
}

TEST(Formats, VideoFormatAndPixelTypes) {
  // Indexed by pixel type; types 4 to 7 report 0 bits but still get the pixel type flag.
  const uint32_t bits[] = {16, 32, 32, 24, 0, 0, 0, 0};
  for (uint32_t t = 0; t < 8; ++t) {
    TPIVideoFormat v{};
    v.SetPixelType(t);
    EXPECT_EQ(+v.bits_per_pixel, bits[t]) << t;
    EXPECT_EQ(+v.flags & TPI_VF_PIXEL_TYPE, TPI_VF_PIXEL_TYPE);
  }
  TPISampleBuffer b{};
  b.width = 720;
  b.height = 576;
  b.pixel_type = TPI_PIXEL_BGR24;
  TPIVideoFormat v{};
  v.SetFromBuffer(b);
  EXPECT_EQ(+v.flags, 3u);
  EXPECT_EQ(+v.bits_per_pixel, 24u);
  // A field order set in the buffer adds flag 0x10, and the value 6 arrives in the format as 2.
  b.field_order = 6;
  v.SetFromBuffer(b);
  EXPECT_EQ(+v.flags, 0x13u);
  EXPECT_EQ(+v.field_order, 2u);
  TPIStreamFormat f;
  // Kind 3 is refused with 2, while kind 1 is accepted and used for audio below.
  EXPECT_EQ(f.Init(3), 2);
  EXPECT_EQ(f.Init(1), 0);
  EXPECT_EQ(+f.kind, 1);
  TPIAudioFormat a{};
  a.sample_rate = 44100;
  f.SetAudio(a, 0x10);
  EXPECT_EQ(+f.audio.sample_rate, 44100u);
  EXPECT_EQ(+f.audio_flag, 0x10);
}

// Floating-point ratios become small whole fractions: 0.9 gives 9/10, a value as near to one as
// 1.0028 becomes 1/1, and a zero ratio falls back to 1/1 too.
TEST(Formats, RatioToFraction) {
  const struct {
    float a, b;
    int32_t num, den;
  } cases[] = {{0.9f, 1, 9, 10}, {1.0028f, 1, 1, 1}, {4, 3, 4, 3},    {1.125f, 1, 9, 8},
               {16, 15, 16, 15}, {0, 1, 1, 1},       {10, 11, 10, 11}};
  for (auto c : cases) {
    int32_t f[2];
    RatioToFraction(c.a, c.b, f);
    EXPECT_EQ(f[0], c.num) << c.a << "/" << c.b;
    EXPECT_EQ(f[1], c.den) << c.a << "/" << c.b;
  }
  TPIVideoFormat v{};
  v.SetPixelAspect(4, 3);
  EXPECT_EQ(+v.aspect_num, 4);
  EXPECT_EQ(+v.aspect_den, 3);
  EXPECT_EQ(+v.flags & TPI_VF_PIXEL_ASPECT, TPI_VF_PIXEL_ASPECT);
}

TEST(Formats, PixelAspectOfCommonRasters) {
  FrameDuration ntsc, pal;
  ntsc.Set(2702700, 3);
  pal.Set(1080000, 1);
  const struct {
    int32_t w, h;
    const FrameDuration* d;
    // Left, top, width and height of the picture area. At 512 and 608 lines the area starts after
    // the extra 26 or 32 lines and ends with the raster; at 480 lines with the 29.97 duration, it
    // starts 2 lines above the raster and is taller than it. The last row has the same raster with
    // the 25 fps duration, which gives the full raster but still 9/10.
    int32_t area[4];
    // The shapes agree across widths: 720 * 16/15 and 480 * 8/5 both give 768 square pixels.
    int32_t num, den;
  } cases[] = {
      {720, 480, &ntsc, {0, -2, 720, 486}, 9, 10},  {720, 576, &pal, {0, 0, 720, 576}, 16, 15},
      {352, 240, &ntsc, {0, 0, 352, 240}, 10, 11},  {352, 288, &pal, {0, 0, 352, 288}, 12, 11},
      {480, 576, &pal, {0, 0, 480, 576}, 8, 5},     {1440, 1080, &pal, {0, 0, 1440, 1080}, 4, 3},
      {1920, 1080, &pal, {0, 0, 1920, 1080}, 1, 1}, {720, 512, &ntsc, {0, 26, 720, 486}, 9, 10},
      {720, 608, &pal, {0, 32, 720, 576}, 16, 15},  {720, 480, &pal, {0, 0, 720, 480}, 9, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    int32_t area[4], aspect[2];
    GetPixelAspectRatio(c.w, c.h, *c.d, area, aspect);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(area[i], c.area[i]);
    EXPECT_EQ(aspect[0], c.num);
    EXPECT_EQ(aspect[1], c.den);
  }
}

TEST(Formats, LetterboxRectangle) {
  int32_t r[4];
  // Pixels of 16:15 make the picture 768 by 576, which scales to 480 by 360 and leaves 80 on each
  // side. The rectangle holds left, top, right and bottom edges, not a size.
  CalcLetterboxRect(720, 576, 16, 15, 640, 360, r, false);
  EXPECT_EQ(r[0], 80);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 560);
  EXPECT_EQ(r[3], 360);
  CalcLetterboxRect(1920, 1080, 1, 1, 720, 720, r, false);  // wider: bars top and bottom
  EXPECT_EQ(r[0], 0);
  // The scaled height is 405, so each bar would be 157.5 lines and is rounded down to 157.
  EXPECT_EQ(r[1], 157);
  EXPECT_EQ(r[2], 720);
  EXPECT_EQ(r[3], 720 - 157);
  CalcLetterboxRect(320, 240, 1, 1, 640, 480, r, true);  // centred, unscaled
  EXPECT_EQ(r[0], 160);
  EXPECT_EQ(r[1], 120);
  EXPECT_EQ(r[2], 480);
  EXPECT_EQ(r[3], 360);
  CalcLetterboxRect(0, 0, 0, 0, 640, 480, r, false);  // degenerate input, no division by 0
  EXPECT_EQ(r[2] - r[0], 640);
}

TEST(Formats, CopyAttributesAndAnnotations) {
  TPISampleBuffer vb{}, ab{};
  TPISample video{}, audio{}, other{};
  video.stream_kind = 0;
  video.buffer = &vb;
  audio.stream_kind = 1;
  audio.buffer = &ab;
  vb.flags = 3;
  vb.field_order = 2;
  vb.caption = 0x1234;
  vb.time_code.hours = 7;
  video.start = 10;
  video.end = 20;
  video.flags = 2;
  video.annotations.SetText("vntMarkerName", "Scene 1");
  video.annotations.SetText("vntMarkerName", "Scene 2");  // replaces
  video.annotations.SetWideText(u"other", u"x");
  // Names are looked up as UTF-16 even when the entry was set from narrow text.
  ASSERT_NE(video.annotations.Find(u"vntMarkerName"), nullptr);
  EXPECT_EQ(std::u16string(video.annotations.Find(u"vntMarkerName")), u"Scene 2");
  // Between kinds: times, flags and annotations only.
  ab.capacity = 99;
  audio.CopyAttributes(video);
  EXPECT_EQ(audio.start, 10);
  EXPECT_EQ(audio.end, 20);
  EXPECT_EQ(+audio.flags, 2u);
  // The source buffer's capacity is 0, so the surviving 99 shows that the audio buffer was not
  // overwritten.
  EXPECT_EQ(ab.capacity, 99u);
  EXPECT_EQ(std::u16string(audio.annotations.Find(u"other")), u"x");
  // Same kind: the buffer attributes too.
  TPISampleBuffer ob{};
  other.stream_kind = 0;
  other.buffer = &ob;
  other.CopyAttributes(video);
  EXPECT_EQ(+ob.flags, 3u);
  EXPECT_EQ(+ob.field_order, 2u);
  EXPECT_EQ(ob.caption, 0x1234u);
  EXPECT_EQ(+ob.time_code.hours, 7);
  // Each list owns its nodes.
  video.annotations.Clear();
  // The copy still holds its text after the source list was cleared.
  EXPECT_EQ(std::u16string(other.annotations.Find(u"vntMarkerName")), u"Scene 2");
  other.annotations.Clear();
  audio.annotations.Clear();
}

}  // namespace
