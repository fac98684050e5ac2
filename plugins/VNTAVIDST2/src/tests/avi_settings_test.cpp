// The AVI target's settings reader, its split and used-stream options and the encoder name
// rules, on their own.
#include <gtest/gtest.h>

#include "avidst/dst_avi.h"

namespace {

using namespace avidst;

// Pins exact results for setting codes, derived times, encoder name rules and option handlers. A
// Param answers from the AviParamBlock attached to it, so the tests write a field and query again
// without a refresh. The option handlers add their items to one TPIConfigList and are edited
// through the addresses they hand out; OnChange runs before the limits and enabled states are
// checked.
TEST(AviParam, Mp3QualityCodesAtTheirEdges) {
  AviParamBlock block{};
  Param p;
  p.Attach(&block, true);
  // The rows straddle the steps: 0.65 still gives 1 while 0.66 gives 2, and 0.32 gives 0 while
  // 0.33 gives 1. A negative slider gives 2, not the lowest code.
  struct Case {
    float slider;
    int32_t code;
  } cases[] = {{0.75f, 2}, {0.66f, 2}, {0.65f, 1}, {0.33f, 1}, {0.32f, 0}, {0.01f, 0}, {-0.5f, 2}};
  for (const Case& c : cases) {
    block.audio_mp3_quality = c.slider;
    EXPECT_EQ(p.Mp3QualityCode(), c.code) << c.slider;
  }
}

TEST(AviParam, ResetValuesAndDerivedTimes) {
  AviParamBlock block{};
  // Attaching with true must overwrite this value, so reading 320 below shows that the reset ran.
  block.size_x = 99;
  Param p;
  p.Attach(&block, true);
  EXPECT_EQ(block.size_x, 320);
  EXPECT_EQ(block.size_y, 200);
  EXPECT_EQ(block.audio_encoder_type, 3);
  EXPECT_EQ(block.video_color_format, 2);
  EXPECT_EQ(p.KeyFrameRate(), -1);  // the default box is set
  EXPECT_EQ(p.PFramesPerKey(), -1);
  block.video_is_default_keyframe_used = 0;
  block.video_keyframe_interval = 12;
  EXPECT_EQ(p.KeyFrameRate(), 12);
  // Interleave times in 100 ns; one frame at 29.97 is 900900 ticks.
  block.video_frame_rate_code = 14;
  // Setting 1 is one frame: 900900 ticks at 27 MHz are 333666.67 units of 100 ns, cut to 333666.
  // Settings 2 to 4 are half a second, one second and two seconds.
  const std::pair<int32_t, int64_t> interleave[] = {{0, 0},        {1, 333666},   {2, 5000000},
                                                    {3, 10000000}, {4, 20000000}, {5, 0}};
  for (auto [setting, time] : interleave) {
    block.mux_interleave = setting;
    EXPECT_EQ(p.InterleaveTime(), time) << setting;
  }
  EXPECT_EQ(Param::FrameTicksOf(9), 1801800);
  EXPECT_EQ(Param::FrameTicksOf(16), 0);
  const auto& pcm = Param::PcmTable();
  ASSERT_EQ(pcm.size(), 20u);
  EXPECT_EQ(pcm[0].text, "PCM 48000 Hz, 16 bits, 2 ch");
  EXPECT_EQ(pcm[19].text, "PCM 8000 Hz, 8 bits, 1 ch");
}

TEST(AviNames, RulesAndRefusalsByNamePrefix) {
  EXPECT_FALSE(IsAcceptableName("acelp.NET encoder"));
  EXPECT_FALSE(IsAcceptableName("WM-AUDIO 9"));
  EXPECT_FALSE(IsAcceptableName("InterVideo MP3 Encoder 2"));
  EXPECT_TRUE(IsAcceptableName("IMA ADPCM"));

  const NameRules dv = NameRulesOf("dv video encoder");
  EXPECT_EQ(dv.width_min, 720);
  EXPECT_EQ(dv.height_max, 480);
  EXPECT_EQ(dv.field_flags, 0x4);
  EXPECT_EQ(dv.rate_flags, 0x1);
  // DVCPRO50 is matched before the shorter DVCPRO rule.
  EXPECT_EQ(NameRulesOf("Matrox DVCPRO50 x").height_max, 576);
  EXPECT_EQ(NameRulesOf("Matrox M-JPEG").height_step, 90);
  const NameRules huff = NameRulesOf("Huffyuv Video Encoder");
  EXPECT_EQ(huff.width_step, 4);
  EXPECT_EQ(huff.width_max, 4096);
  // The fallback case: rate_flags has four bits set here, while the DV name above is held to one.
  const NameRules plain = NameRulesOf("FFV1 Video Encoder");
  EXPECT_EQ(plain.width_def, 320);
  EXPECT_EQ(plain.height_def, 240);
  EXPECT_EQ(plain.rate_flags, 0xF);
}

TEST(AviOptions, SplitterAndUsedStreams) {
  TPIConfigList list;
  CDestSplitterHandler split;
  EXPECT_EQ(split.SplitLength(), 0);
  split.Register(list);
  TPIConfigItem* time = list.FindKey("VNT_P_SplitTime");
  TPIConfigItem* selection = list.FindKey("VNT_P_SplitSelection");
  ASSERT_TRUE(time && selection);
  EXPECT_EQ(split.Minutes(), 10u);
  EXPECT_TRUE(time->state & TPI_STATE_DISABLED);
  *split.MinutesAddress() = 2;
  *split.SelectionAddress() = 1;
  EXPECT_EQ(split.OnChange(selection), TPI_CONFIG_UNCHANGED);
  EXPECT_FALSE(time->state & TPI_STATE_DISABLED);
  // The 2 written above has been raised to the minimum of 3.
  EXPECT_EQ(split.Minutes(), 3u);
  *split.MinutesAddress() = 10;
  // 10 minutes * 60 seconds * 27,000,000 ticks.
  EXPECT_EQ(split.SplitLength(), 16200000000LL);
  *split.MinutesAddress() = 361;
  split.OnChange(time);
  EXPECT_EQ(split.Minutes(), 360u);

  CDestUsedStreamHandler video(0);
  video.Register(list);
  EXPECT_EQ(video.GetMode(), 1);
  EXPECT_EQ(video.IsOwnItem(list.FindKey("UsedStreamVideo")), TPI_CONFIG_UNCHANGED);
  // The splitter's item sits in the same list, so a handler must answer 0 for items it did not
  // register.
  EXPECT_EQ(video.IsOwnItem(time), 0);
  // Taking "use when present" away moves the default to "always".
  EXPECT_EQ(video.Allow(false, 1), 0);
  EXPECT_EQ(video.DefaultMode(), 0);
}

}  // namespace
