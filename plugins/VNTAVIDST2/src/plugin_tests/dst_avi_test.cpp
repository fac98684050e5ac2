// The AVI target through the test host: identity, the settings and their rules, and whole
// writes of made-up pictures and sound along each encoding road, read back by ffprobe and
// decoded by ffmpeg: frame count, size, tags, exact upright RGB, MPEG-4 quality, sound length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tpi/config_list.h"
#include "tpi/dst_instance.h"
#include "tpi/plugin.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace {

using tpihost::Host;
namespace fs = std::filesystem;

// Pixel (x, y) of frame n, top-down, in B, G, R.
uint8_t Blue(int x, int, int, int w) {
  return static_cast<uint8_t>(x * 255 / (w - 1));
}
uint8_t Green(int, int y, int, int h) {
  return static_cast<uint8_t>(y * 255 / (h - 1));
}
uint8_t Red(int x, int y, int n) {
  return static_cast<uint8_t>(((x / 16 + y / 16 + n) % 2) * 200);
}
int16_t Tone(int64_t i, int c) {
  return static_cast<int16_t>(
      std::lround((c ? 6000 : 12000) * std::sin(2 * M_PI * 440 * i / 48000.0)));
}

// The engine's side: pictures and sound on request.
struct Feed {
  Host* host = nullptr;
  int width = 320, height = 240;
  uint32_t pixel_type = TPI_PIXEL_BGR24;
  int64_t frames = 0, sent_frames = 0;
  int64_t ticks = 1080000;  // 25 fps
  uint32_t rate = 48000, channels = 2;
  int64_t samples = 0, sent_samples = 0;
  int odd_width = 0;       // from frame 5 on, pictures of this width instead
  uint32_t overclaim = 0;  // sound blocks claim this many sample frames more than they hold
  int noise_bits = 0;      // pictures with this much noise, which costs the bits a rate allows
  std::mutex mutex;
  std::vector<int> errors;

  static int Sample(int stream, TPISample** sample, uintptr_t ctx) {
    auto* self = reinterpret_cast<Feed*>(ctx);
    return stream == 0 ? self->Video(sample) : self->Audio(sample);
  }
  static int Status(int type, int value, uintptr_t ctx) {
    auto* self = reinterpret_cast<Feed*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (type == TPI_STATUS_ERROR) self->errors.push_back(value);
    return 0;
  }
  int Video(TPISample** sample) {
    std::lock_guard<std::mutex> lock(mutex);
    if (sent_frames >= frames) return TPI_NO_MORE_SAMPLES;
    TPIStreamFormat f{};
    f.Init(0);
    f.video.width = odd_width && sent_frames >= 5 ? odd_width : width;
    f.video.height = height;
    f.video.SetPixelType(pixel_type);
    TPISample* s = host->AllocateSample(f);
    if (!s) return 2;
    TPISampleBuffer* b = s->buffer;
    const int n = static_cast<int>(sent_frames);
    uint32_t seed = 12345u + uint32_t(n);
    for (int y = 0; y < height; ++y) {
      uint8_t* row = b->data + size_t(y) * size_t(b->stride);
      for (int x = 0; x < b->width; ++x) {
        if (pixel_type == TPI_PIXEL_BGR24) {
          row[3 * x] = Blue(x, y, n, width);
          row[3 * x + 1] = Green(x, y, n, height);
          row[3 * x + 2] = Red(x, y, n);
        } else {
          row[2 * x] = static_cast<uint8_t>(16 + (Blue(x, y, n, width) + Red(x, y, n)) * 219 / 510);
          row[2 * x + 1] = x % 2 ? 110 : 150;
        }
        if (noise_bits) {
          seed = seed * 1664525u + 1013904223u;
          row[pixel_type == TPI_PIXEL_BGR24 ? 3 * x + 1 : 2 * x] ^=
              uint8_t(seed >> (32 - noise_bits));
        }
      }
    }
    s->start = sent_frames * ticks;
    s->end = s->start + ticks;
    ++sent_frames;
    *sample = s;
    return 0;
  }
  int Audio(TPISample** sample) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!sample || !*sample) return 2;
    TPISampleBuffer* b = (*sample)->buffer;
    if (sent_samples >= samples) return TPI_NO_MORE_SAMPLES;
    const uint32_t n =
        static_cast<uint32_t>(std::min<int64_t>(b->capacity, samples - sent_samples));
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < channels; ++c) {
        const int16_t v = Tone(sent_samples + i, int(c));
        if (b->bits_per_sample == 8)
          b->audio_data[i * channels + c] = static_cast<uint8_t>(128 + v / 256);
        else
          reinterpret_cast<int16_t*>(b->audio_data)[i * channels + c] = v;
      }
    b->sample_count = n + overclaim;
    (*sample)->start = sent_samples * 27000000 / rate;
    sent_samples += n;
    (*sample)->end = sent_samples * 27000000 / rate;
    return 0;
  }
};

// ffprobe's answers for one stream: key -> value.
std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& which) {
  std::string out;
  std::map<std::string, std::string> m;
  if (tv3test::Run(
          {"ffprobe", "-v", "error", "-count_frames", "-select_streams", which, "-show_entries",
           "stream=codec_name,codec_tag_string,width,height,nb_read_frames,sample_rate,"
           "channels,sample_aspect_ratio,r_frame_rate,duration,profile",
           "-of", "default=noprint_wrappers=1", path},
          &out) != 0)
    return m;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (size_t eq = line.find('='); eq != std::string::npos)
      m[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  return m;
}

std::string Decode(const std::vector<std::string>& args) {
  std::string out;
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-threads", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (tv3test::Run(argv, &out) != 0) return {};
  return out;
}

class DstAVI : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(VNTAVIDST2_MODULE, &error)) << error;
    host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTAVIDST2_CODEC_DIR);
    host_.SetTextNotification(TPI_HOST_OUTPUT_FILE_ADDED);
    ASSERT_EQ(host_.Initialize(), 0);
    feed_.host = &host_;
  }
  void TearDown() override {
    if (inst_) host_.DestroyInstance(inst_);
  }
  void NewInstance(const std::string& folder) {
    if (inst_) host_.DestroyInstance(inst_);
    int r = -1;
    inst_ = host_.CreateInstance(TPI_CMD_CREATE_TARGET_INSTANCE, &r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(inst_, 0u);
    host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg(folder.c_str()));
    char record[268] = {};
    std::strncpy(record, "clip", 259);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_ADD_OUTPUT_FILE, Host::Arg(record)), 0);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SELECT_OUTPUT, 0), 0);
  }
  TPIConfigItem* Item(const char* key) { return host_.ConfigList(inst_)->FindKey(key); }
  int32_t Value(const char* key) {
    TPIConfigItem* i = Item(key);
    EXPECT_NE(i, nullptr) << key;
    return i ? *static_cast<int32_t*>(i->value) : -999;
  }
  bool Hidden(const char* key) { return (Item(key)->state & TPI_STATE_LIST_PANE) != 0; }
  bool Disabled(const char* key) { return (Item(key)->state & TPI_STATE_DISABLED) != 0; }
  std::vector<int32_t> ListValues(const char* key) {
    TPIConfigItem* item = Item(key);
    std::vector<int32_t> v;
    if (!item || !item->list_texts || !item->list_values) return v;
    int n = 1;
    for (const char* p = item->list_texts; *p; ++p) n += *p == '\n';
    if (!*item->list_texts) n = 0;
    for (int i = 0; i < n; ++i) v.push_back(item->list_values[i]);
    return v;
  }
  int Set(const char* key, int32_t value) {
    TPIConfigItem* item = Item(key);
    EXPECT_NE(item, nullptr) << key;
    if (!item) return -1;
    *static_cast<int32_t*>(item->value) = value;
    return host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, Host::Arg(item));
  }
  int SetFloat(const char* key, float value) {
    TPIConfigItem* item = Item(key);
    if (!item) return -1;
    *static_cast<float*>(item->value) = value;
    return host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, Host::Arg(item));
  }
  int32_t Encoder(const std::string& name) { return std::max(0, Named("video_encoder", name)); }
  // The value of the list entry with that text; -1 when absent.
  int32_t Named(const char* key, const std::string& name) {
    TPIConfigItem* item = Item(key);
    std::string texts = item->list_texts;
    int i = 0;
    size_t at = 0;
    while (at <= texts.size()) {
      size_t end = texts.find('\n', at);
      if (end == std::string::npos) end = texts.size();
      if (texts.substr(at, end - at) == name) return item->list_values[i];
      at = end + 1, ++i;
    }
    return -1;
  }
  // Negotiates both formats as the engine does.
  void Negotiate(bool video, bool audio) {
    for (int kind : {0, 1}) {
      if ((kind == 0 && !video) || (kind == 1 && !audio)) {
        host_.Execute(inst_, TPI_CMD_SET_INPUT_STREAM, static_cast<uintptr_t>(kind), 0);
        continue;
      }
      TPIStreamFormat f{};
      f.Init(kind);
      ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 0, Host::Arg(&f)), 0) << kind;
      ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_INPUT_FORMAT, 0, Host::Arg(&f)), 0) << kind;
      host_.Execute(inst_, TPI_CMD_SET_INPUT_STREAM, static_cast<uintptr_t>(kind), Host::Arg(&f));
      if (kind == 0) {
        feed_.width = f.video.width, feed_.height = f.video.height;
        feed_.pixel_type = f.video.pixel_type;
        feed_.ticks = f.video.duration.Num() / std::max<int64_t>(1, f.video.duration.Den());
      } else {
        feed_.rate = f.audio.sample_rate, feed_.channels = f.audio.channels;
      }
    }
  }
  // Starts, lets the graph pull everything and stops; the start's result.
  int Run(int64_t frames, int64_t samples) {
    feed_.frames = frames, feed_.sent_frames = 0;
    feed_.samples = samples, feed_.sent_samples = 0;
    feed_.errors.clear();
    host_.Execute(inst_, TPI_CMD_DST_SET_STATUS_CALLBACK, Host::Arg(&feed_),
                  reinterpret_cast<uintptr_t>(&Feed::Status));
    host_.Execute(inst_, TPI_CMD_DST_SET_SAMPLE_CALLBACK, Host::Arg(&feed_),
                  reinterpret_cast<uintptr_t>(&Feed::Sample));
    uint32_t record[8] = {};
    const int r = host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record));
    if (r == 0) {
      EXPECT_EQ(record[1], 2u);
    }
    EXPECT_EQ(host_.Execute(inst_, TPI_CMD_STOP, 0, 0), 0);
    return r;
  }
  std::vector<std::string> Avis(const std::string& folder) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".avi") v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
  Host host_;
  Feed feed_;
  uintptr_t inst_ = 0;
};

TEST_F(DstAVI, IdentityFormatsAndTargetAnswers) {
  TPIPluginInfo info{};
  ASSERT_EQ(host_.GetPluginInfo(&info), 0);
  EXPECT_EQ(info.kind, TPI_KIND_DESTINATION);
  EXPECT_EQ(info.version, 0x202u);
  EXPECT_EQ(info.reserved, 0x00010000u);
  EXPECT_EQ(info.flags, 0u);
  char guid[40];
  ASSERT_TRUE(CTPIPlugin::FormatGuid(info.guid, guid, sizeof guid));
  EXPECT_STREQ(guid, "{4247D9B0-5E89-4397-B2C3-6B2E4771BC4C}");
  EXPECT_NE(host_.GetPluginInfo(&info, 2), 0);
  std::string name, extensions, description;
  ASSERT_EQ(host_.GetPluginNames(&name, &extensions, &description), 0);
  EXPECT_EQ(extensions, "avi");

  NewInstance(dir_.path());
  TPIStreamFormat f{};
  f.Init(0);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 0, Host::Arg(&f)), 0);
  EXPECT_EQ(int64_t(f.video.pixel_type), TPI_PIXEL_BGR24);  // uncompressed RGB
  EXPECT_EQ(int64_t(f.video.width), 320);
  EXPECT_EQ(int64_t(f.video.height), 240);
  EXPECT_EQ(f.video.duration.Num(), 1800000);  // 15 fps, the default
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 1, Host::Arg(&f)), 2);

  TPITargetInfo t{};
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_TARGET_INFO, 0, Host::Arg(&t)), 0);
  int64_t preroll = 0;
  std::memcpy(&preroll, &t.words[0], 8);
  EXPECT_EQ(preroll, 81000000);
  EXPECT_EQ(t.segment_count, 1u);
  EXPECT_EQ(t.split_limit, 0);
  EXPECT_TRUE(t.flags & 0x100000);

  // Splitting: off and greyed at first; on, a restored 2 minutes becomes 3.
  EXPECT_EQ(Value("VNT_P_SplitTime"), 10);
  EXPECT_TRUE(Disabled("VNT_P_SplitTime"));
  *static_cast<int32_t*>(Item("VNT_P_SplitTime")->value) = 2;
  EXPECT_EQ(Set("VNT_P_SplitSelection", 1), TPI_CONFIG_UNCHANGED);
  EXPECT_FALSE(Disabled("VNT_P_SplitTime"));
  EXPECT_EQ(Value("VNT_P_SplitTime"), 3);
  EXPECT_EQ(Item("VNT_P_SplitTime")->max.i, 360);
  Set("VNT_P_SplitTime", 10);
  t = TPITargetInfo{};
  host_.Execute(inst_, TPI_CMD_GET_TARGET_INFO, 0, Host::Arg(&t));
  EXPECT_EQ(t.split_limit, 16200000000LL);

  // Used streams: three modes, "use when present" chosen; "do not use" refuses the stream.
  EXPECT_EQ(ListValues("UsedStreamVideo"), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(Value("UsedStreamVideo"), 1);
  TPITargetStreamInfo s{};
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_TARGET_STREAM_INFO, 0, Host::Arg(&s)), 0);
  Set("UsedStreamVideo", 2);
  EXPECT_EQ(Value("use_video_stream"), 0);
  s = TPITargetStreamInfo{};
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_TARGET_STREAM_INFO, 0, Host::Arg(&s)), 2);
  EXPECT_TRUE(Hidden("video_encoder"));
  Set("UsedStreamVideo", 0);
  s = TPITargetStreamInfo{};
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_TARGET_STREAM_INFO, 0, Host::Arg(&s)), 0);
  EXPECT_EQ(s.flags & 2, 2u);

  // The messages of the codes.
  EXPECT_NE(host_.ErrorText(inst_, 0x2700002).find("MP3 encoder"), std::string::npos);
  EXPECT_NE(host_.ErrorText(inst_, 0x270000D).find("disk is full"), std::string::npos);
}

TEST_F(DstAVI, SettingsFollowTheCompressorAndTheEncoderType) {
  NewInstance(dir_.path());
  // Uncompressed: RGB24 only, and no rate or quality settings.
  EXPECT_EQ(Value("video_encoder"), 0);
  EXPECT_EQ(ListValues("video_color_format"), (std::vector<int32_t>{0}));
  for (const char* key : {"video_bitrate", "video_quality", "video_keyframe_interval",
                          "video_pframe_rate", "video_is_default_quality_used"}) {
    EXPECT_TRUE(Hidden(key)) << key;
    EXPECT_TRUE(Disabled(key)) << key;
  }
  // Every compressor of the build is offered; the names the lists refuse are not.
  for (const char* n :
       {"MPEG-4 ASP Video Encoder", "MS-MPEG-4 V2 Video Encoder", "MJPEG Video Encoder",
        "DV Video Encoder", "Huffyuv Video Encoder", "Ut Video Encoder", "FFV1 Video Encoder",
        "YUY2 Uncompressed", "UYVY Uncompressed", "RGB32 Uncompressed"})
    EXPECT_GE(Encoder(n), 1024) << n;

  // MPEG-4: the three colour choices, automatic first; a key-frame interval to set.
  ASSERT_GE(Set("video_encoder", Encoder("MPEG-4 ASP Video Encoder")), 0);
  EXPECT_EQ(ListValues("video_color_format"), (std::vector<int32_t>{2, 0, 1}));
  EXPECT_EQ(Value("video_color_format"), 2);
  EXPECT_FALSE(Hidden("video_bitrate"));
  ASSERT_GE(Set("video_is_default_keyframe_used", 0), 0);
  EXPECT_FALSE(Hidden("video_keyframe_interval"));
  for (int32_t bad : {0, 5001}) {
    *static_cast<int32_t*>(Item("video_keyframe_interval")->value) = bad;
    Set("video_is_default_pframe_used", 1);
    EXPECT_EQ(Value("video_keyframe_interval"), 250) << bad;
  }
  TPIStreamFormat f{};
  f.Init(0);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 0, Host::Arg(&f)), 0);
  EXPECT_EQ(int64_t(f.video.pixel_type), TPI_PIXEL_YUY2);  // the compressor prefers YCbCr

  // DV: 720 x 480 at 29.97 bottom field first only.
  ASSERT_GE(Set("video_encoder", Encoder("DV Video Encoder")), 0);
  EXPECT_EQ(ListValues("video_frame_rate_code"), (std::vector<int32_t>{14}));
  EXPECT_EQ(ListValues("video_interlace_mode"), (std::vector<int32_t>{1}));
  EXPECT_EQ(Value("VNT_V_SizeX"), 720);
  EXPECT_EQ(Value("VNT_V_SizeY"), 480);

  // A new frame size keeps the display aspect: 4:3 pixels at 320 x 240 are 16:9 pictures,
  // which at 640 x 240 need 2:3 pixels.
  ASSERT_GE(Set("video_encoder", 0), 0);
  Set("VNT_V_SizeX", 320);
  Set("VNT_V_SizeY", 240);
  Set("PixelAspect_X", 4);
  Set("PixelAspect_Y", 3);
  Set("VNT_V_SizeX", 640);
  EXPECT_EQ(Value("PixelAspect_X"), 2);
  EXPECT_EQ(Value("PixelAspect_Y"), 3);

  // Interleave never offers "none": a restored 0 becomes 0.5 s.
  EXPECT_EQ(ListValues("mux_interleave"), (std::vector<int32_t>{1, 2, 3, 4}));
  *static_cast<int32_t*>(Item("mux_interleave")->value) = 0;
  host_.Execute(inst_, TPI_CMD_APPLY_CONFIG, 0, 0);
  EXPECT_EQ(Value("mux_interleave"), 2);

  // ACM: drivers, their tags without PCM, and the formats of the chosen tag; format 0 makes no
  // sound format.
  ASSERT_GE(Set("audio_encoder_type", 3), 0);
  EXPECT_FALSE(Hidden("audio_acm_driver"));
  EXPECT_GE(ListValues("audio_acm_driver").size(), 3u);
  for (int32_t tag : ListValues("audio_acm_format_tag")) EXPECT_NE(tag, 1);
  EXPECT_FALSE(ListValues("audio_acm_format").empty());
  *static_cast<int32_t*>(Item("audio_acm_format")->value) = 0;
  f.Init(1);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 0, Host::Arg(&f)), 2);
  // MP3: single channel is the one choice that changes the input.
  ASSERT_GE(Set("audio_encoder_type", 1), 0);
  EXPECT_TRUE(Hidden("audio_acm_driver"));
  EXPECT_EQ(Value("audio_mp3_sample_rate"), 48000);
  EXPECT_EQ(Value("audio_mp3_bitrate"), 128);
  Set("audio_mp3_channels", 3);
  f.Init(1);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 0, Host::Arg(&f)), 0);
  EXPECT_EQ(uint32_t(f.audio.channels), 1u);
  EXPECT_EQ(uint32_t(f.audio.speaker_mask), 4u);
  EXPECT_EQ(uint32_t(f.audio.sample_count), 6000u);
}

TEST_F(DstAVI, StoredCompressorThatIsGoneFailsTheApply) {
  NewInstance(dir_.path());
  auto* type = static_cast<uint8_t*>(Item("video_encoder_type")->value);
  std::memset(type, 0x5A, 16);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_APPLY_CONFIG, 0, 0), 0x2700008);
  std::memset(type, 0, 16);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_APPLY_CONFIG, 0, 0), 0);
  // A restored codec state larger than its block is not taken.
  auto* state = static_cast<int32_t*>(Item("video_encoder_state")->value);
  EXPECT_EQ(Item("video_encoder_state")->value_size, 4100u);
  *state = 5000;
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_APPLY_CONFIG, 0, 0), 0);
  EXPECT_EQ(*state, 0);
  // The stored choice is found again by its subtype and name.
  ASSERT_GE(Set("video_encoder", Encoder("FFV1 Video Encoder")), 0);
  const int32_t ffv1 = Value("video_encoder");
  EXPECT_STREQ(static_cast<char*>(Item("video_encoder_name")->value), "FFV1 Video Encoder");
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_APPLY_CONFIG, 0, 0), 0);
  EXPECT_EQ(Value("video_encoder"), ffv1);
}

// The compressors with settings of their own offer their dialog's button; the state the dialog
// leaves in the project is what they code with. A state of another compressor leaves the
// defaults, a damaged one of this compressor refuses the start.
TEST_F(DstAVI, TheCodecsOwnStateReachesTheFile) {
  NewInstance(dir_.path());
  for (const auto& [name, has] :
       std::vector<std::pair<std::string, bool>>{{"H.264 Video Encoder", true},
                                                 {"MPEG-4 ASP Video Encoder", true},
                                                 {"MJPEG Video Encoder", false},
                                                 {"FFV1 Video Encoder", false},
                                                 {"", false}}) {
    SCOPED_TRACE(name);
    const int32_t value = name.empty() ? 0 : Encoder(name);
    if (!name.empty() && value == 0) continue;
    ASSERT_GE(Set("video_encoder", value), 0);
    EXPECT_FALSE(Hidden("video_encoder_option"));
    EXPECT_EQ(Disabled("video_encoder_option"), !has);
  }
  struct Case {
    const char* encoder;
    const char* code;
    std::vector<uint32_t> values;  // empty: no state
    const char* profile;           // null: the start is refused
  } cases[] = {
      {"H.264 Video Encoder", "H264", {0, 0}, "Constrained Baseline"},
      {"H.264 Video Encoder", "H264", {2, 1}, "Main"},
      {"H.264 Video Encoder", "XVID", {1, 1}, "High"},
      {"H.264 Video Encoder", "H264", {9, 0}, nullptr},
      {"MPEG-4 ASP Video Encoder", "XVID", {1, 0}, "Advanced Simple Profile"},
      {"MPEG-4 ASP Video Encoder", "XVID", {}, "Simple Profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + c.code + " " + std::to_string(c.values.size()));
    const std::string folder = dir_.File(std::to_string(&c - cases));
    fs::create_directories(folder);
    NewInstance(folder);
    if (Encoder(c.encoder) == 0) continue;
    ASSERT_GE(Set("video_encoder", Encoder(c.encoder)), 0);
    Set("VNT_V_SizeX", 160);
    Set("VNT_V_SizeY", 120);
    Set("audio_encoder_type", 0);
    auto* state = static_cast<uint8_t*>(Item("video_encoder_state")->value);
    // The compressor's code, the count of values, the values; little-endian words.
    std::vector<uint8_t> bytes;
    auto word = [&bytes](uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    };
    if (!c.values.empty()) {
      bytes.assign(c.code, c.code + 4);
      word(uint32_t(c.values.size()));
      for (uint32_t v : c.values) word(v);
    }
    const int32_t size = int32_t(bytes.size());
    std::memcpy(state, &size, 4);
    if (!bytes.empty()) std::memcpy(state + 4, bytes.data(), bytes.size());
    Negotiate(true, false);
    const int r = Run(10, 0);
    if (!c.profile) {
      EXPECT_EQ(r, 0x2700001);
      continue;
    }
    ASSERT_EQ(r, 0);
    const std::vector<std::string> files = Avis(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ProbeStream(files[0], "v:0")["profile"], c.profile);
  }
}

// The DirectShow sound encoders take every PCM format the list offers, 8-bit ones widened,
// at every rate their format has; the others are refused at the start with the text that says
// to change the rate.
TEST_F(DstAVI, TheDirectShowEncodersTakeEveryPcmFormatAtTheirRates) {
  struct Encoder {
    const char* name;
    const char* codec;
    std::vector<uint32_t> refused;
  } encoders[] = {{"MPEG Layer-2 Audio Encoder", "mp2", {8000}},
                  {"AC-3 Audio Encoder", "ac3", {16000, 8000}}};
  // The list's formats: for 16 then 8 bits, stereo then mono, these rates.
  const uint32_t rates[] = {48000, 44100, 32000, 16000, 8000};
  for (const Encoder& e : encoders) {
    for (int32_t format = 0; format < 20; ++format) {
      const uint32_t rate = rates[format % 5];
      const uint32_t channels = format % 10 < 5 ? 2 : 1;
      SCOPED_TRACE(std::string(e.name) + " " + std::to_string(rate) + " Hz, " +
                   std::to_string(channels) + " ch, " + (format < 10 ? "16" : "8") + " bits");
      const std::string folder = dir_.File(std::string(e.codec) + std::to_string(format));
      fs::create_directories(folder);
      NewInstance(folder);
      Set("audio_encoder_type", 2);
      const int32_t value = Named("audio_ds_encoder", e.name);
      ASSERT_GE(value, 1024);
      Set("audio_ds_encoder", value);
      Set("audio_uc_format", format);
      Negotiate(false, true);
      const bool refused = std::find(e.refused.begin(), e.refused.end(), rate) != e.refused.end();
      const int r = Run(0, rate);
      if (refused) {
        EXPECT_EQ(r, 0x2700006);
        EXPECT_TRUE(Avis(folder).empty());
        continue;
      }
      ASSERT_EQ(r, 0);
      const std::vector<std::string> files = Avis(folder);
      ASSERT_EQ(files.size(), 1u);
      auto a = ProbeStream(files[0], "a:0");
      EXPECT_EQ(a["codec_name"], e.codec);
      EXPECT_EQ(a["sample_rate"], std::to_string(rate));
      EXPECT_EQ(a["channels"], std::to_string(channels));
      // A second of sound, in whole frames of the coder.
      const size_t bytes =
          Decode({"-i", files[0], "-map", "0:a", "-ac", "1", "-f", "s16le", "-"}).size();
      EXPECT_NEAR(double(bytes) / 2 / rate, 1.0, 0.1);
    }
  }
}

// Each road through the graph gives the file its settings ask for.
TEST_F(DstAVI, WritesEachRoadAsAsked) {
  struct Case {
    const char* what;
    const char* encoder;  // nullptr: uncompressed RGB
    int32_t audio_type;   // 0 PCM, 1 MP3, 2 DirectShow encoder, 3 ACM
    const char* audio;    // the DirectShow encoder's name, or the ACM driver's
    int32_t acm_tag;
    const char* video_codec;
    const char* tag;
    const char* audio_codec;
    double min_psnr;  // of the luma; 0 for RGB, compared byte for byte
  } cases[] = {
      {"RGB24 and PCM", nullptr, 0, nullptr, 0, "rawvideo", "[0][0][0][0]", "pcm_s16le", 0},
      {"MPEG-4 and MP3", "MPEG-4 ASP Video Encoder", 1, nullptr, 0, "mpeg4", "XVID", "mp3", 35},
      {"YUY2 and IMA ADPCM", "YUY2 Uncompressed", 3, "IMA ADPCM", 0x11, "rawvideo", "YUY2",
       "adpcm_ima_wav", 60},
      {"H.264 and A-law", "H.264 Video Encoder", 3, "CCITT G.711", 0x6, "h264", "H264", "pcm_alaw",
       35},
      {"YUY2 and MS ADPCM", "YUY2 Uncompressed", 3, "MS-ADPCM", 0x2, "rawvideo", "YUY2", "adpcm_ms",
       60},
      {"MJPEG and MP2", "MJPEG Video Encoder", 2, "MPEG Layer-2 Audio Encoder", 0, "mjpeg", "MJPG",
       "mp2", 35},
      {"FFV1 and AC-3", "FFV1 Video Encoder", 2, "AC-3 Audio Encoder", 0, "ffv1", "FFV1", "ac3",
       60},
      // Their decoders need the compressor's own data from the stream format.
      {"Huffyuv and PCM", "Huffyuv Video Encoder", 0, nullptr, 0, "huffyuv", "HFYU", "pcm_s16le",
       60},
      {"Ut Video and PCM", "Ut Video Encoder", 0, nullptr, 0, "utvideo", "ULY2", "pcm_s16le", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir_.File(std::to_string(&c - cases));
    fs::create_directories(folder);
    NewInstance(folder);
    if (c.encoder) {
      ASSERT_GE(Encoder(c.encoder), 1024);
      ASSERT_GE(Set("video_encoder", Encoder(c.encoder)), 0);
    }
    Set("video_frame_rate_code", 13);
    Set("audio_encoder_type", c.audio_type);
    if (c.audio_type == 3) {
      const int32_t driver = Named("audio_acm_driver", c.audio);
      ASSERT_GE(driver, 0);
      Set("audio_acm_driver", driver);
      Set("audio_acm_format_tag", c.acm_tag);
      // 44.1 kHz stereo of the tag's formats.
      const std::vector<int32_t> formats = ListValues("audio_acm_format");
      ASSERT_EQ(formats.size(), 8u);
      Set("audio_acm_format", formats[7]);
    }
    if (c.audio_type == 2) {
      const int32_t e = Named("audio_ds_encoder", c.audio);
      ASSERT_GE(e, 1024);
      Set("audio_ds_encoder", e);
      Set("audio_uc_format", 0);
    }
    if (!c.encoder) {
      // Pixels four wide to three high reach the file's video properties.
      EXPECT_EQ(Set("PixelAspect_X", 4), 0x10F02);
      EXPECT_EQ(Set("PixelAspect_Y", 3), 0x10F02);
    }
    if (c.encoder && !Hidden("video_is_default_quality_used")) {
      Set("video_is_default_quality_used", 0);
      SetFloat("video_quality", 0.95f);
    }
    Negotiate(true, true);
    const int frames = 40;
    const int64_t samples = int64_t(frames) * feed_.rate / 25;
    ASSERT_EQ(Run(frames, samples), 0);
    EXPECT_TRUE(feed_.errors.empty());
    const std::vector<std::string> files = Avis(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).filename(), "clip_AVI.avi");
    auto v = ProbeStream(files[0], "v:0");
    EXPECT_EQ(v["codec_name"], c.video_codec);
    EXPECT_EQ(v["codec_tag_string"], c.tag);
    EXPECT_EQ(v["width"], "320");
    EXPECT_EQ(v["height"], "240");
    EXPECT_EQ(v["nb_read_frames"], std::to_string(frames));
    EXPECT_EQ(v["r_frame_rate"], "25/1");
    EXPECT_EQ(v["sample_aspect_ratio"], c.encoder ? "1:1" : "4:3");
    auto a = ProbeStream(files[0], "a:0");
    EXPECT_EQ(a["codec_name"], c.audio_codec);
    EXPECT_EQ(a["channels"], "2");
    // The sound lasts as long as the pictures (an encoder's last frame may pad it).
    const std::string pcm = Decode({"-i", files[0], "-map", "0:a", "-f", "s16le", "-ac", "2", "-"});
    const double seconds = double(pcm.size()) / (4.0 * std::stoi(a["sample_rate"]));
    EXPECT_NEAR(seconds, frames / 25.0, 0.06);
    // Players time the sound by the file's headers: its last packet ends where the sound does.
    EXPECT_NEAR(tv3test::StreamEndByHeaders(files[0], "a:0"), seconds, 0.03);

    // RGB as it was stored; compressed pictures as 4:2:0, whose first plane is the luma.
    const std::string raw = Decode({"-i", files[0], "-map", "0:v", "-f", "rawvideo", "-pix_fmt",
                                    c.encoder ? "yuv420p" : "bgr24", "-"});
    ASSERT_FALSE(raw.empty());
    if (!c.encoder) {
      // Exact and upright: frame 7 as it was fed.
      const size_t frame = size_t(320) * 240 * 3;
      ASSERT_EQ(raw.size(), frame * frames);
      const auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + frame * 7;
      int wrong = 0;
      for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
          const uint8_t* q = p + (size_t(y) * 320 + x) * 3;
          wrong +=
              q[0] != Blue(x, y, 7, 320) || q[1] != Green(x, y, 7, 240) || q[2] != Red(x, y, 7);
        }
      EXPECT_EQ(wrong, 0);
    } else {
      // Luma against what was fed: exact for YUY2, at least 35 dB for MPEG-4.
      const size_t frame = size_t(320) * 240 * 3 / 2;
      ASSERT_EQ(raw.size(), frame * frames);
      double err = 0;
      for (int n = 0; n < frames; ++n)
        for (int y = 0; y < 240; ++y)
          for (int x = 0; x < 320; ++x) {
            const int want = 16 + (Blue(x, y, n, 320) + Red(x, y, n)) * 219 / 510;
            const int got = static_cast<uint8_t>(raw[size_t(n) * frame + size_t(y) * 320 + x]);
            err += double(want - got) * (want - got);
          }
      const double mse = err / (double(320) * 240 * frames);
      const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
      EXPECT_GE(psnr, c.min_psnr);
    }
  }
}

// Uncompressed RGB goes from the host's pictures to the file as they are: every picture
// stored bottom-up as the file's header says, each row made up to four bytes with zeros, at
// sizes whose rows need no padding and need some, and with more rows than one write takes.
TEST_F(DstAVI, UncompressedPicturesAreStoredExactlyBottomUpWithTheirRowsPadded) {
  for (const auto& [width, height] : {std::pair{320, 240}, {322, 300}, {718, 600}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const std::string folder = dir_.File(std::to_string(width));
    fs::create_directories(folder);
    NewInstance(folder);
    Set("video_frame_rate_code", 13);
    Set("audio_encoder_type", 0);
    Set("VNT_V_SizeX", width);
    Set("VNT_V_SizeY", height);
    Negotiate(true, true);
    ASSERT_EQ(feed_.width, width);
    ASSERT_EQ(feed_.height, height);
    const int frames = 6;
    ASSERT_EQ(Run(frames, int64_t(frames) * feed_.rate / 25), 0);
    EXPECT_TRUE(feed_.errors.empty());
    const std::vector<std::string> files = Avis(folder);
    ASSERT_EQ(files.size(), 1u);
    // The stored bytes of each picture, as the file holds them.
    const std::string stored =
        Decode({"-i", files[0], "-map", "0:v", "-c", "copy", "-f", "rawvideo", "-"});
    const size_t row = size_t(width) * 3, stride = (row + 3) & ~size_t(3);
    ASSERT_EQ(stored.size(), stride * height * frames);
    int wrong = 0, dirty = 0;
    for (int n = 0; n < frames; ++n)
      for (int r = 0; r < height; ++r) {
        const auto* q =
            reinterpret_cast<const uint8_t*>(stored.data()) + (size_t(n) * height + r) * stride;
        const int y = height - 1 - r;
        for (int x = 0; x < width; ++x)
          wrong += q[3 * x] != Blue(x, y, n, width) || q[3 * x + 1] != Green(x, y, n, height) ||
                   q[3 * x + 2] != Red(x, y, n);
        for (size_t k = row; k < stride; ++k) dirty += q[k] != 0;
      }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(dirty, 0);
  }
}

// The data rate asked for is the rate of the file, for the compressors that keep one.
TEST_F(DstAVI, TheVideoBitRateDrivesTheCompressor) {
  struct Case {
    const char* encoder;
    int32_t kbps;
    // Enough detail that the rate is spent: x264 held by its rate buffer leaves fainter noise
    // uncoded at the lower rate.
    int noise_bits;
  } cases[] = {{"MPEG-4 ASP Video Encoder", 500, 2},
               {"MPEG-4 ASP Video Encoder", 4000, 3},
               {"H.264 Video Encoder", 500, 8},
               {"H.264 Video Encoder", 4000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " at " + std::to_string(c.kbps));
    const std::string folder = dir_.File(std::to_string(&c - cases));
    fs::create_directories(folder);
    NewInstance(folder);
    ASSERT_GE(Set("video_encoder", Encoder(c.encoder)), 0);
    Set("video_frame_rate_code", 13);
    ASSERT_GE(Set("video_bitrate", c.kbps), 0);
    Set("VNT_V_SizeX", 720);
    Set("VNT_V_SizeY", 480);
    Set("audio_encoder_type", 0);
    Negotiate(true, false);
    feed_.noise_bits = c.noise_bits;
    const int frames = 100;
    ASSERT_EQ(Run(frames, 0), 0);
    feed_.noise_bits = 0;
    EXPECT_TRUE(feed_.errors.empty());
    const std::vector<std::string> files = Avis(folder);
    ASSERT_EQ(files.size(), 1u);
    const std::string coded =
        Decode({"-i", files[0], "-map", "0:v", "-c", "copy", "-f", "data", "-"});
    const double kbps = coded.size() * 8.0 / (frames / 25.0) / 1000;
    EXPECT_NEAR(kbps, c.kbps, c.kbps * 0.15);
  }
}

// Split by time: each file starts at a multiple of the split length and the files together
// hold every frame and every sound sample.
TEST_F(DstAVI, SplitsByTimeIntoNumberedFiles) {
  // Each part starts with a key frame, also where the compressor's own interval would not
  // give one, and holds exactly the sound of its pictures.
  for (const char* encoder : {static_cast<const char*>(nullptr), "MPEG-4 ASP Video Encoder"}) {
    SCOPED_TRACE(encoder ? encoder : "uncompressed");
    const std::string folder = dir_.File(encoder ? "mpeg4" : "raw");
    fs::create_directories(folder);
    NewInstance(folder);
    if (encoder) {
      ASSERT_GE(Set("video_encoder", Encoder(encoder)), 0);
    }
    Set("VNT_P_SplitSelection", 1);
    Set("VNT_P_SplitTime", 3);
    Set("video_frame_rate_code", 0);  // 1 fps keeps 3 min 10 s small
    Set("VNT_V_SizeX", 64);
    Set("VNT_V_SizeY", 48);
    Set("audio_encoder_type", 0);
    Set("audio_uc_format", 19);  // 8-bit mono 8 kHz
    Negotiate(true, true);
    const int frames = 190;
    ASSERT_EQ(Run(frames, int64_t(frames) * 8000), 0);
    const std::vector<std::string> files = Avis(folder);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::path(files[0]).filename(), "clip_AVI_1.avi");
    EXPECT_EQ(fs::path(files[1]).filename(), "clip_AVI_2.avi");
    EXPECT_EQ(ProbeStream(files[0], "v:0")["nb_read_frames"], "180");
    EXPECT_EQ(ProbeStream(files[1], "v:0")["nb_read_frames"], "10");
    for (const std::string& f : files) {
      std::string out;
      tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                    "-show_entries", "frame=key_frame", "-of", "default=nw=1:nk=1", f},
                   &out);
      EXPECT_EQ(out.substr(0, 1), "1") << f;
    }
    // The sound of each part is that of its pictures, to the sample: 180 s and 10 s at 8 kHz.
    EXPECT_EQ(Decode({"-i", files[0], "-map", "0:a", "-f", "u8", "-"}).size(), 180u * 8000);
    EXPECT_EQ(Decode({"-i", files[1], "-map", "0:a", "-f", "u8", "-"}).size(), 10u * 8000);
  }
}

}  // namespace

// What the engine hands over is checked before it is copied: a picture of another size ends
// the run with an error (and its file), a sound block claiming more than its buffer holds is cut to
// it.
TEST_F(DstAVI, SamplesThatDoNotFitAreNotCopiedPastTheirBuffers) {
  struct Case {
    const char* what;
    int odd_width;
    uint32_t overclaim;
    bool fails;
  } cases[] = {{"a narrower picture", 160, 0, true},
               {"a wider picture", 640, 0, true},
               {"a sound block claiming too much", 0, 100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir_.File(std::to_string(&c - cases));
    fs::create_directories(folder);
    NewInstance(folder);
    Set("audio_encoder_type", 0);
    Negotiate(true, true);
    feed_.odd_width = c.odd_width;
    feed_.overclaim = c.overclaim;
    ASSERT_EQ(Run(20, 20 * 48000 / 15), 0);
    feed_.odd_width = 0, feed_.overclaim = 0;
    std::lock_guard<std::mutex> lock(feed_.mutex);
    EXPECT_EQ(!feed_.errors.empty(), c.fails);
    const std::vector<std::string> files = Avis(folder);
    // A failed run leaves nothing that looks finished, nor anything half-written beside it.
    if (c.fails) {
      EXPECT_TRUE(fs::is_empty(folder));
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ProbeStream(files[0], "v:0")["nb_read_frames"], "20");
  }
}

// What the analysis of an encoder found is kept per user by encoder name: an entry marked
// unusable keeps that encoder off the list, a damaged one is analysed again.
TEST_F(DstAVI, EncoderAnalysisIsCachedByName) {
  namespace reg = platform::registry;
  host_.SetConfigString(TPI_CFGCHAR_SETTINGSREGKEY, "Software\\Test\\AVI");
  const std::string base = "Software\\Test\\AVI\\codec_data_base\\";
  ASSERT_TRUE(reg::SetDword(reg::Root::CurrentUser, base + "MJPEG Video Encoder", "is_usable", 0));
  ASSERT_TRUE(reg::SetDword(reg::Root::CurrentUser, base + "FFV1 Video Encoder", "is_usable", 1));
  NewInstance(dir_.path());
  EXPECT_EQ(Encoder("MJPEG Video Encoder"), 0);
  EXPECT_GE(Encoder("FFV1 Video Encoder"), 1024);
  EXPECT_GE(Encoder("MPEG-4 ASP Video Encoder"), 1024);
  // Analysed and written: usable, YCbCr preferred, the output's four-character code.
  for (const char* name : {"MPEG-4 ASP Video Encoder", "FFV1 Video Encoder"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reg::GetDword(reg::Root::CurrentUser, base + name, "is_usable"), 1u);
    EXPECT_EQ(reg::GetDword(reg::Root::CurrentUser, base + name, "color_format"), 1u);
    const auto subtype = reg::GetBinary(reg::Root::CurrentUser, base + name, "sub_type");
    ASSERT_TRUE(subtype && subtype->size() == 16);
  }
  const auto subtype =
      reg::GetBinary(reg::Root::CurrentUser, base + "MPEG-4 ASP Video Encoder", "sub_type");
  EXPECT_EQ(std::string(subtype->begin(), subtype->begin() + 4), "XVID");
}

// The failures a user meets at the start, each with its own code: a folder that is not there,
// the MP3 filter or the ACM wrapper missing from the codec folder, the source filters missing.
TEST_F(DstAVI, MissingPiecesFailWithTheirCodes) {
  const std::string codecs = dir_.File("codecs");
  fs::create_directories(codecs);
  fs::create_symlink(std::string(VNTAVIDST2_CODEC_DIR) + "/vntdssrc.ax", codecs + "/vntdssrc.ax");
  host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, codecs);
  struct Case {
    const char* what;
    int32_t audio_type;
    bool folder_exists;
    int code;
  } cases[] = {{"no MP3 filter", 1, true, 0x2700002},
               {"no ACM wrapper", 3, true, 0x2700008},
               {"no output folder", 0, false, 0x270000F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewInstance(c.folder_exists ? dir_.path() : dir_.File("no/such/folder"));
    Set("audio_encoder_type", c.audio_type);
    Negotiate(true, true);
    EXPECT_EQ(Run(3, 4800), c.code);
    EXPECT_FALSE(host_.ErrorText(inst_, c.code).empty());
  }
  // Without the source filters no instance can be made (a module once loaded stays loaded:
  // another folder stands for the missing one).
  fs::create_directories(dir_.File("empty"));
  host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, dir_.File("empty"));
  host_.DestroyInstance(inst_);
  inst_ = 0;
  int r = -1;
  const uintptr_t inst = host_.CreateInstance(TPI_CMD_CREATE_TARGET_INSTANCE, &r);
  EXPECT_EQ(r, 2);
  if (inst) host_.DestroyInstance(inst);
}
