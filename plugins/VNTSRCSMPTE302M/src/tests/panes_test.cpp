// The import's property panes through the test host: the items and values a file shows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "ffmpeg_args.h"
#include "host_fixture.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace {

// Two seconds of video and six-channel AC-3, shared by the label and decoder list tests under one
// media name. The ilme and ildct flags together with top 1 make the pictures interlaced with the
// top field first, which is what Ac3DecoderList expects to read back as video_frame_mode 1.
std::string Ac3AndMpegTs() {
  return tv3test::EnsureMedia(
      "import_panes_ac3.ts",
      {"-f",   "lavfi",      "-i",     "testsrc=size=176x144:rate=30000/1001:duration=2",
       "-f",   "lavfi",      "-i",     "sine=f=440:d=2",
       "-map", "0:v",        "-map",   "1:a",
       "-c:v", "mpeg2video", "-flags", "+ilme+ildct",
       "-top", "1",          "-ac",    "6",
       "-c:a", "ac3",        "-f",     "mpegts"});
}

std::string Smpte302mTs() {
  // Eight tones joined by bars give eight channels, which the pane shows as 7.1; a tone added or
  // removed changes that expected text.
  const std::string tones =
      "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t)|0.3*sin(700*2*PI*t)|"
      "0.2*sin(900*2*PI*t)|0.1*sin(1100*2*PI*t)|0.1*sin(1300*2*PI*t)|0.1*sin(1500*2*PI*t)|"
      "0.1*sin(1700*2*PI*t):s=48000:d=2";
  const std::string video = "testsrc=size=176x144:rate=25:duration=2";
  // The 32 asks for 32-bit samples, yet the pane is expected to show 24 bits per sample for this
  // file.
  return tv3test::EnsureMedia(
      "import_panes_302m.ts",
      importtest::VideoSmpte302mTsArgs(video, tones, {"-c:v", "mpeg2video"}, 32));
}

// Each test gets its own host, because gtest builds the fixture anew for every test. A test calls
// Open first, since Item, Text, Value and Disabled all read through list_, which is null until
// then.
class ImportPanesHost : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(importtest::LoadImport(host_)); }
  // Can run more than once on the same host, provided the previous instance has been destroyed:
  // inst_ and list_ are simply overwritten.
  void Open(const std::string& file) {
    ASSERT_EQ(host_.Initialize(), 0);
    inst_ = host_.CreateInstance();
    ASSERT_NE(inst_, 0u);
    ASSERT_EQ(host_.OpenSource(inst_, file), 0);
    list_ = host_.ConfigList(inst_);
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override {
    // inst_ is 0 when no instance was made or when the test has already destroyed it.
    if (inst_) host_.DestroyInstance(inst_);
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. A missing key therefore
  // fails the test but still returns null, which the helpers below check for.
  TPIConfigItem* Item(const char* key) {
    TPIConfigItem* item = list_->FindKey(key);
    EXPECT_NE(item, nullptr) << key;
    return item;
  }
  std::string Text(const char* key) {
    TPIConfigItem* item = Item(key);
    return item && item->value ? std::string(static_cast<const char*>(item->value)) : "";
  }
  int32_t Value(const char* key) {
    TPIConfigItem* item = Item(key);
    // The fallback is a number no test expects, so a missing item or value cannot pass for a real
    // 0.
    return item && item->value ? *static_cast<const int32_t*>(item->value) : -12345;
  }
  bool Disabled(const char* key) {
    TPIConfigItem* item = Item(key);
    // Either of the bits 0x1 and 0x4 counts as disabled: a state of 0x4 gives true, 0x2 gives
    // false.
    return item && (item->state & 0x5);
  }
  tpihost::Host host_;
  uintptr_t inst_ = 0;
  TPIConfigList* list_ = nullptr;
};

TEST_F(ImportPanesHost, Smpte302mFileShowsItsFacts) {
  const std::string ts = Smpte302mTs();
  ASSERT_FALSE(ts.empty());
  Open(ts);
  EXPECT_EQ(Text("basic_filename"), ts);
  EXPECT_EQ(Text("basic_stream_type"), "MPEG-2 transport stream");
  EXPECT_EQ(Value("transport_program_number"), 1);
  EXPECT_FALSE(Disabled("transport_program_number"));
  EXPECT_EQ(Value("video_stream_id"), 0x100);
  EXPECT_STREQ(Item("video_stream_id")->list_texts, "PID: 0x0100");
  EXPECT_EQ(Value("audio_stream_id"), 0x101);
  EXPECT_EQ(Text("video_frame_size"), "176 x 144");
  EXPECT_EQ(Text("video_frame_rate"), "25.000");
  EXPECT_EQ(Text("audio_stream_type"), "SMPTE 302m Audio Stream");
  EXPECT_EQ(Text("audio_sample_rate"), "48.000");
  EXPECT_EQ(Text("audio_sample_size"), "24");
  EXPECT_EQ(Text("audio_channels"), "7.1");
  EXPECT_EQ(Value("video_frame_mode"), 0);  // progressive
  EXPECT_EQ(Value("video_use_force_24p"), 0);
  EXPECT_TRUE(Disabled("video_use_force_24p"));
  EXPECT_EQ(Value("basic_timing_mode"), 0);
  EXPECT_TRUE(Disabled("basic_timing_offset"));
  // Compares only hours, minutes and seconds; whatever follows the first eight characters is left
  // open.
  EXPECT_EQ(Text("basic_stream_length").substr(0, 8), "00:00:02");
  // Not AC-3: that pane is off.
  EXPECT_TRUE(Disabled("ac3dec_index"));

  // The operator picks free run: the host is told to read the list again and the offset
  // becomes available; an unchanged item reports no change.
  TPIConfigItem* mode = Item("basic_timing_mode");
  ASSERT_NE(mode, nullptr);
  // Nothing has been written to the item since the open, so its value is still 0 and no change may
  // be reported.
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(mode)),
            TPI_CONFIG_UNCHANGED);
  *static_cast<int32_t*>(mode->value) = 2;
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(mode)),
            TPI_CONFIG_CHANGED);
  EXPECT_FALSE(Disabled("basic_timing_offset"));
  bool refresh = false;
  // The request may stand anywhere among the recorded notifications, and more than one is
  // accepted.
  for (const auto& n : host_.Notifications()) refresh = refresh || n.id == TPI_HOST_REFRESH_CONFIG;
  EXPECT_TRUE(refresh);
  // The value is still 2, which the previous call already took over, so announcing it again is no
  // change.
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(mode)),
            TPI_CONFIG_UNCHANGED);
}

// Every item of every pane carries its category, label and help, each its own.
TEST_F(ImportPanesHost, EveryItemIsLabelled) {
  const std::string ts = Ac3AndMpegTs();
  ASSERT_FALSE(ts.empty());
  Open(ts);
  std::map<std::string, std::string> labels;
  for (int i = 0; i < list_->Count(); ++i) {
    const TPIConfigItem* item = list_->Item(i);
    SCOPED_TRACE(item->key);
    // These checks come before the strings are built, as constructing a std::string from a null
    // pointer is undefined.
    ASSERT_NE(item->label, nullptr);
    ASSERT_NE(item->help, nullptr);
    ASSERT_NE(item->category, nullptr);
    EXPECT_STRNE(item->help, "");
    labels[item->key] = std::string(item->category) + "|" + item->label;
  }
  const std::map<std::string, std::string> expected = {
      {"ac3dec_index", "Audio|AC-3 decoder"},
      {"ac3dec_name", "Audio|AC-3 decoder"},
      {"ac3dec_property_page", "Audio|AC-3 decoder settings"},
      {"audio_bitrate", "Audio|Audio bit rate (kbps)"},
      {"audio_stream_id", "Audio|Audio stream"},
      {"audio_sample_size", "Audio|Bits per sample"},
      {"audio_channels", "Audio|Channels"},
      {"audio_combine_streams", "Audio|Combine audio streams"},
      {"audio_flags", "Audio|Flags"},
      {"audio_sample_rate", "Audio|Sample rate (kHz)"},
      {"audio_mode", "Audio|Stereo/mono mode"},
      {"audio_stream_type", "Audio|Stream type"},
      {"basic_filename", "Basic|Input file"},
      {"basic_stream_length", "Basic|Length"},
      {"transport_program_number", "Basic|Program number"},
      {"basic_stream_type", "Basic|Stream type"},
      {"basic_timing_offset", "Basic|Time offset (ms)"},
      {"basic_timing_mode", "Basic|Time stamp mode"},
      {"video_chroma_format", "Video|Colour format"},
      {"video_use_force_24p", "Video|Force film decode"},
      {"video_frame_rate", "Video|Frame rate"},
      {"video_frame_size", "Video|Frame size"},
      {"video_frame_mode", "Video|Interlace"},
      {"video_aspect_ratio_information", "Video|MPEG aspect ratio"},
      {"video_profile_level", "Video|Profile and level"},
      {"video_stream_type", "Video|Stream type"},
      {"video_vbv_buffer_size", "Video|VBV buffer size (KB)"},
      {"video_bitrate", "Video|Video bit rate"},
      {"video_stream_id", "Video|Video stream"},
  };
  // Comparing whole maps makes a missing key, an extra key and a changed label all fail, while the
  // order of the list does not matter.
  EXPECT_EQ(labels, expected);
}

TEST_F(ImportPanesHost, Ac3DecoderList) {
  const std::string ts = Ac3AndMpegTs();
  ASSERT_FALSE(ts.empty());
  struct Case {
    int32_t own;  // host answer for the own decoder; -1 none
    int32_t index;
    bool disabled;
  } cases[] = {{-1, 30000, false}, {0, 0, false}};  // 0: the program's own filter
  // Both rounds share host_, so the round without an answer has to come first: a value set in the
  // host would still be there for a later round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own);
    tv3test::ScopedRegistry registry;
    // Set ahead of Open so that the answer is in place when the import opens the file.
    if (c.own >= 0) host_.SetConfigValue(TPI_CFGBOOL_OWNAC3DECODER, c.own);
    Open(ts);
    EXPECT_EQ(Text("audio_stream_type"), "ATSC AC-3");
    EXPECT_EQ(Value("ac3dec_index"), c.index);
    EXPECT_EQ(Disabled("ac3dec_index"), c.disabled);
    EXPECT_TRUE(Disabled("ac3dec_property_page"));
    // Interlaced top field first, marked as the stream's own order.
    EXPECT_EQ(Value("video_frame_mode"), 1);
    // The std::string ends at the first null character, so the text has to stand before it.
    EXPECT_NE(std::string(Item("video_frame_mode")->list_texts).find("Top field first (default)"),
              std::string::npos);
    host_.DestroyInstance(inst_);
    // Cleared so that TearDown does not destroy the last round's instance a second time.
    inst_ = 0;
  }
}

}  // namespace
