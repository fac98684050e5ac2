// The DVD destination through the test host: identity, format negotiation, outputs by format,
// the encode job's error reports, and whole encodes of a test pattern with a tone checked by
// pack layout, ffprobe and ffmpeg's decode.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(VNTDSTDVD_TEST_VOB)
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/ifo_types.h>
#endif

#include "platform/registry.h"
#include "tpi/config_list.h"
#include "tpi/dst_instance.h"
#include "tpi/plugin.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace {

using tpihost::Host;

constexpr int64_t kFrame = 900900;  // 29.97 Hz in 27 MHz ticks

// Sample i of the 1 kHz tone the feed delivers.
int16_t Tone(int64_t i, uint32_t rate) {
  const double t = double(i) / rate;
  return static_cast<int16_t>(std::lround(0.4 * 32767 * std::sin(2 * M_PI * 1000 * t)));
}

// The engine's side of a destination: pictures of a moving test pattern and a 1 kHz tone,
// handed out on request, and the status reports collected.
struct Feed {
  Host* host = nullptr;
  int frames = 0;
  int64_t audio_frames = 0;
  uint32_t rate = 48000, channels = 2, bits = 16;
  int width = 720, height = 480;
  int64_t frame_ticks = kFrame;
  std::atomic<int> sent_frames{0};
  std::mutex mutex;
  int64_t sent_audio = 0;
  std::vector<int> errors;
  int fail_at = -1;  // the picture the engine answers fail_code for instead
  int fail_code = 0;

  // Ready for another run of n pictures and audio_n sample frames.
  void Rewind(int n, int64_t audio_n) {
    frames = n;
    audio_frames = audio_n;
    sent_frames = 0;
    sent_audio = 0;
  }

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
    const int n = sent_frames.load();
    if (n >= frames) return TPI_NO_MORE_SAMPLES;
    if (n == fail_at) return fail_code;
    TPIStreamFormat f{};
    f.Init(0);
    f.video.width = width;
    f.video.height = height;
    f.video.pixel_type = TPI_PIXEL_YUY2;
    TPISample* s = host->AllocateSample(f);
    if (!s) return 2;
    // Vertical bars that move two pixels a frame, over a luma ramp.
    TPISampleBuffer* b = s->buffer;
    for (int y = 0; y < height; ++y) {
      uint8_t* line = b->data + static_cast<size_t>(y) * b->stride;
      for (int x = 0; x < width; x += 2) {
        const int bar = ((x + 2 * n) / 90) % 8;
        line[2 * x] = static_cast<uint8_t>(16 + bar * 27);
        line[2 * x + 1] = static_cast<uint8_t>(128 + (bar - 4) * 20);
        line[2 * x + 2] = static_cast<uint8_t>(16 + (y * 219) / height);
        line[2 * x + 3] = static_cast<uint8_t>(128 - (bar - 4) * 20);
      }
    }
    s->start = n * frame_ticks;
    s->end = s->start + frame_ticks;
    *sample = s;
    sent_frames = n + 1;
    return 0;
  }
  int Audio(TPISample** sample) {
    std::lock_guard<std::mutex> lock(mutex);
    if (sent_audio >= audio_frames) return TPI_NO_MORE_SAMPLES;
    TPIStreamFormat f{};
    f.Init(1);
    f.audio.sample_type = 1;
    f.audio.sample_rate = rate;
    f.audio.channels = channels;
    f.audio.bits_per_sample = bits;
    f.audio.sample_count = 1600;
    TPISample* s = host->AllocateSample(f);
    if (!s) return 2;
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(1600, audio_frames - sent_audio));
    const uint32_t bytes = bits > 16 ? 4 : 2;
    for (uint32_t i = 0; i < n; ++i) {
      const double t = double(sent_audio + i) / rate;
      const int32_t v =
          static_cast<int32_t>(std::lround(0.4 * 32767 * std::sin(2 * M_PI * 1000 * t)));
      for (uint32_t c = 0; c < channels; ++c) {
        uint8_t* p = s->buffer->audio_data + (size_t{i} * channels + c) * bytes;
        const int32_t w = bytes == 4 ? v * 65536 : v;
        std::memcpy(p, &w, bytes);
      }
    }
    s->buffer->sample_count = n;
    s->start = sent_audio * 27000000 / rate;
    sent_audio += n;
    *sample = s;
    return 0;
  }
};

class DstDVD : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two slots in this process, whatever the machine: the grid's other kinds of encoder are
    // proven through the program by the end-to-end grid tests.
    ASSERT_TRUE(platform::registry::SetDword(platform::registry::Root::LocalMachine,
                                             "SOFTWARE\\Veltrane\\Transvue 3\\Grid",
                                             "local_encoders", 2));
    std::string error;
    ASSERT_TRUE(host_.Load(VNTDSTDVD_MODULE, &error)) << error;
    host_.SetTextNotification(TPI_HOST_OUTPUT_FILE_DONE);
    host_.SetTextNotification(TPI_HOST_OUTPUT_FILE_ADDED);
    host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTDSTDVD_CODEC_DIR);
    host_.SetConfigValue(TPI_CFGBOOL_4136, 1);  // the AC-3 encoder is offered
    ASSERT_EQ(host_.Initialize(), 0);
    int r = -1;
    inst_ = host_.CreateInstance(TPI_CMD_CREATE_TARGET_INSTANCE, &r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(inst_, 0u);
    host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg(dir_.path().c_str()));
    char source[268] = "clip";
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_ADD_OUTPUT_FILE, Host::Arg(source)), 0);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SELECT_OUTPUT, 0), 0);
    feed_.host = &host_;
  }
  void TearDown() override {
    if (inst_) host_.DestroyInstance(inst_);
  }

  int Set(const char* key, int32_t value) {
    TPIConfigItem* item = host_.ConfigList(inst_)->FindKey(key);
    EXPECT_NE(item, nullptr) << key;
    if (!item) return -1;
    *static_cast<int32_t*>(item->value) = value;
    return host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, Host::Arg(item));
  }
  TPIStreamFormat Wanted(int kind) {
    TPIStreamFormat f{};
    f.Init(kind);
    EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 0, Host::Arg(&f)), 0);
    return f;
  }
  int Offer(TPIStreamFormat f) {
    return host_.Execute(inst_, TPI_CMD_SET_INPUT_FORMAT, 0, Host::Arg(&f));
  }
  // Takes the wanted formats as the engine would after its conversions.
  void AcceptWanted() {
    ASSERT_EQ(Offer(Wanted(0)), 0);
    ASSERT_EQ(Offer(Wanted(1)), 0);
  }
  // The feed answers the job's sample requests and takes its status reports.
  void SetCallbacks() {
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_STATUS_CALLBACK, Host::Arg(&feed_),
                            reinterpret_cast<uintptr_t>(&Feed::Status)),
              0);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_SAMPLE_CALLBACK, Host::Arg(&feed_),
                            reinterpret_cast<uintptr_t>(&Feed::Sample)),
              0);
  }
  // Start, wait for the job to take every sample (or fail), stop.
  void Run(int stop_mode = 0) {
    ASSERT_NO_FATAL_FAILURE(SetCallbacks());
    uint32_t record[8] = {};
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record)), 0);
    EXPECT_EQ(record[1], 2u);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_STOP, stop_mode, 0), 0);  // waits for the job
  }
  // A run with no pictures: the output names the start announces.
  std::vector<std::string> AnnouncedOutputs() {
    host_.ClearRecords();
    feed_.frames = 0;
    Run();
    return host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_ADDED);
  }
  std::vector<int> Errors() {
    std::lock_guard<std::mutex> lock(feed_.mutex);
    return feed_.errors;
  }

  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
  Host host_;
  Feed feed_;
  uintptr_t inst_ = 0;
};

TEST_F(DstDVD, Identity) {
  TPIPluginInfo info{};
  ASSERT_EQ(host_.GetPluginInfo(&info), 0);
  EXPECT_EQ(info.kind, 0x20058u);
  EXPECT_EQ(info.version, 0x202u);
  uint8_t bytes[32];
  std::memcpy(bytes, &info, 32);
  EXPECT_EQ(bytes[8] | bytes[9] << 8, 0);
  EXPECT_EQ(bytes[10] | bytes[11] << 8, 1);
  char guid[40];
  ASSERT_TRUE(CTPIPlugin::FormatGuid(info.guid, guid, sizeof guid));
  EXPECT_STREQ(guid, "{26BAAA01-8093-4D3C-A07F-608D23162457}");
  std::string name, ext, description;
  ASSERT_EQ(host_.GetPluginNames(&name, &ext, &description), 0);
  EXPECT_EQ(name, "DVD target for preview");
  EXPECT_EQ(ext, "mpeg");
  EXPECT_FALSE(description.empty());
  // Index 2 is not this module's.
  EXPECT_EQ(host_.GetPluginInfo(&info, 2), 2);
  EXPECT_EQ(host_.GetPluginNames(&name, &ext, &description, 1024, 2), 2);
}

TEST_F(DstDVD, WantedFormats) {
  ASSERT_GE(Set("audio_type", 0), 0);
  const TPIStreamFormat v = Wanted(0);
  EXPECT_EQ(+v.video.width, 720);
  EXPECT_EQ(+v.video.height, 480);
  EXPECT_EQ(+v.video.area[2], 720);
  EXPECT_EQ(+v.video.area[3], 486);
  EXPECT_EQ(+v.video.field_order, 2u);
  EXPECT_EQ(+v.video.pixel_type, TPI_PIXEL_YUY2);
  // Through locals: the record is packed.
  const int64_t num = v.video.duration.f[0].num, den = v.video.duration.f[0].den;
  EXPECT_EQ(num, 900900);
  EXPECT_EQ(den, 1);
  EXPECT_EQ(+v.video.flags, 0x7Bu);
  const TPIStreamFormat a = Wanted(1);
  EXPECT_EQ(+a.audio.sample_rate, 48000u);
  EXPECT_EQ(+a.audio.channels, 2u);
  EXPECT_EQ(+a.audio.speaker_mask, 3u);
  EXPECT_EQ(+a.audio.bits_per_sample, 16u);
  // AC-3 3/2 with and without the low-frequency channel.
  ASSERT_GE(Set("audio_type", 2), 0);
  struct Case {
    int acm;
    uint32_t channels, mask;
  } cases[] = {{4, 6, 0x3F}, {3, 5, 0x607}, {2, 2, 0x3}, {0, 1, 0x4}, {1, 2, 0}};
  for (const Case& c : cases) {
    // Written as stored settings are: 3/2 without the low-frequency channel is not a choice
    // of the list.
    *static_cast<int32_t*>(host_.ConfigList(inst_)->FindKey("ac3_acm")->value) = c.acm;
    const TPIStreamFormat w = Wanted(1);
    EXPECT_EQ(+w.audio.channels, c.channels) << c.acm;
    EXPECT_EQ(+w.audio.speaker_mask, c.mask) << c.acm;
  }
  TPIStreamFormat other{};
  other.Init(2);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 1, Host::Arg(&other)), 2);
}

TEST_F(DstDVD, MismatchingOffersAreRefused) {
  ASSERT_GE(Set("audio_type", 1), 0);  // PCM at 48 kHz
  TPIStreamFormat offer = Wanted(1);
  offer.audio.sample_rate = 44100;
  EXPECT_NE(Offer(offer), 0);
  TPIStreamFormat current{};
  current.Init(1);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_CURRENT_INPUT_FORMAT, 0, Host::Arg(&current)), 0);
  EXPECT_EQ(+current.audio.sample_rate, 0u);
  EXPECT_EQ(Offer(Wanted(1)), 0);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_CURRENT_INPUT_FORMAT, 0, Host::Arg(&current)), 0);
  EXPECT_EQ(+current.audio.sample_rate, 48000u);

  struct VideoCase {
    const char* what;
    void (*change)(TPIVideoFormat&);
  } cases[] = {
      {"size", [](TPIVideoFormat& v) { v.height = 576; }},
      {"field order", [](TPIVideoFormat& v) { v.field_order = 1; }},
      {"rate", [](TPIVideoFormat& v) { v.duration.Set(1080000, 1); }},
      {"no rate", [](TPIVideoFormat& v) { v.flags &= ~TPI_VF_FRAME_DURATION; }},
  };
  for (const VideoCase& c : cases) {
    TPIStreamFormat v = Wanted(0);
    c.change(v.video);
    EXPECT_NE(Offer(v), 0) << c.what;
  }
  // A pixel type that differs in type but not in bits still matches.
  TPIStreamFormat v = Wanted(0);
  v.video.pixel_type = 7;
  EXPECT_EQ(Offer(v), 0);
}

// Output names as the start announces them.
std::vector<std::string> Extensions(const std::vector<std::string>& names) {
  std::vector<std::string> ext;
  for (const std::string& n : names) {
    const size_t dot = n.rfind('.');
    const size_t slash = n.rfind('/');
    ext.push_back(dot == std::string::npos || (slash != std::string::npos && dot < slash)
                      ? ""
                      : n.substr(dot + 1));
  }
  return ext;
}

TEST_F(DstDVD, OutputsFollowTheFormat) {
  struct Case {
    int format, audio;
    std::vector<std::string> ext;
  } cases[] = {{2, 1, {"m2v", "wav"}},
               {2, 2, {"m2v", "ac3"}},
               {2, 0, {"m2v", "m2a"}},
               {1, 0, {"mpg"}},
               {0, 0, {""}}};
  feed_.frames = 0;
  for (const Case& c : cases) {
    host_.ClearRecords();
    ASSERT_GE(Set("format", c.format), 0);
    ASSERT_GE(Set("audio_type", c.audio), 0);
    Run();
    EXPECT_EQ(Extensions(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_ADDED)), c.ext)
        << c.format << " " << c.audio;
  }
}

TEST_F(DstDVD, MissingCodecFolder) {
  host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, "");
  ASSERT_GE(Set("format", 1), 0);
  AcceptWanted();
  feed_.frames = 10;
  Run();
  ASSERT_EQ(Errors(), std::vector<int>{0x2E00000});
  EXPECT_EQ(feed_.sent_frames.load(), 0);  // nothing was started
  const std::string text = host_.ErrorText(inst_, 0x2E00000);
  EXPECT_NE(text.find("Failed to access TPI_CFGCHAR_PLUGINDIR config string"), std::string::npos)
      << text;
  EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).empty());
}

// The settings tree offers no AC-3 for a program stream, but stored settings can still hold
// the pair.
TEST_F(DstDVD, ProgramStreamRefusesAc3) {
  ASSERT_GE(Set("format", 2), 0);
  ASSERT_GE(Set("audio_type", 2), 0);
  AcceptWanted();
  *static_cast<int32_t*>(host_.ConfigList(inst_)->FindKey("format")->value) = 1;
  feed_.frames = 10;
  Run();
  const std::vector<int> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  const std::string text = host_.ErrorText(inst_, errors[0]);
  EXPECT_NE(text.find("AC-3"), std::string::npos) << text;
  EXPECT_EQ(feed_.sent_frames.load(), 0);
  EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).empty());
}

TEST_F(DstDVD, MissingVideoInputIsAnError) {
  ASSERT_GE(Set("format", 1), 0);
  ASSERT_EQ(Offer(Wanted(1)), 0);  // audio only
  feed_.audio_frames = 48000;
  Run();
  const std::vector<int> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(host_.ErrorText(inst_, errors[0]).empty());
}

// ---------------------------------------------------------------------------------------
// Whole encodes.

std::string Probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(tv3test::Run(argv, &out), 0);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> v;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ',') line.pop_back();
    if (!line.empty()) v.push_back(line);
  }
  return v;
}

double Span(const std::string& path, const std::string& select) {
  std::istringstream in(Probe({"-select_streams", select, "-show_entries",
                               "packet=pts_time,duration_time", "-of", "csv=p=0", path}));
  double first = 1e30, last = -1e30;
  for (std::string line; std::getline(in, line);) {
    double pts = 0, dur = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &dur) < 1) continue;
    first = std::min(first, pts);
    last = std::max(last, pts + dur);
  }
  return last - first;
}

void ExpectProgramStream(const std::string& path, const std::string& audio_id, double seconds) {
  const std::vector<uint8_t> b = tv3test::ReadFile(path);
  ASSERT_FALSE(b.empty()) << path;
  EXPECT_EQ(b.size() % 2048, 0u);
  for (size_t i = 0; i < b.size(); i += 2048)
    ASSERT_TRUE(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA) << i;
  EXPECT_EQ(Lines(Probe({"-show_entries", "stream=id", "-of", "csv=p=0", path})),
            (std::vector<std::string>{"0x1e0", audio_id}));
  const double video = Span(path, "v"), audio = Span(path, "a");
  EXPECT_NEAR(video, audio, 1001.0 / 30000);
  EXPECT_NEAR(video, seconds, 0.1);
  std::string err;
  EXPECT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, nullptr, &err),
            0);
  EXPECT_EQ(err, "");
}

TEST_F(DstDVD, ProgramStreamWithMpegAudioAndWithLpcm) {
  struct Case {
    int audio;
    const char* id;
  } cases[] = {{0, "0x1c0"}, {1, "0xa0"}};
  ASSERT_GE(Set("format", 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    host_.ClearRecords();
    ASSERT_GE(Set("audio_type", c.audio), 0);
    AcceptWanted();
    feed_.Rewind(900, int64_t{900} * 1001 * 48000 / 30000);  // 30 s
    Run();
    EXPECT_TRUE(Errors().empty());
    const std::vector<std::string> done = host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE);
    ASSERT_EQ(done.size(), 1u);
    ExpectProgramStream(done[0], c.id, 30.0);
  }
}

// 625-line material at 25 frames a second, and film at 23.976 coded with 2-3 pulldown.
TEST_F(DstDVD, ProgramStreamOtherRates) {
  struct Case {
    const char* what;
    int frame_size, frame_rate, height;
    int64_t ticks;
    int frames;
    const char* probe;
  } cases[] = {{"625/25", 1, 1, 576, 1080000, 75, "720,576"},
               {"film", 0, 0, 480, 1126125, 72, "720,480"}};
  ASSERT_GE(Set("format", 1), 0);
  ASSERT_GE(Set("audio_type", 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.ClearRecords();
    feed_.errors.clear();
    ASSERT_GE(Set("frame_size", c.frame_size), 0);
    ASSERT_GE(Set("frame_rate", c.frame_rate), 0);
    const TPIStreamFormat v = Wanted(0);
    EXPECT_EQ(+v.video.height, c.height);
    const int64_t num = v.video.duration.f[0].num;
    EXPECT_EQ(num, c.ticks);
    AcceptWanted();
    feed_.width = 720, feed_.height = c.height, feed_.frame_ticks = c.ticks;
    feed_.Rewind(c.frames, c.frames * c.ticks * 48000 / 27000000);
    Run();
    EXPECT_TRUE(Errors().empty());
    const std::vector<std::string> done = host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE);
    ASSERT_EQ(done.size(), 1u);
    ExpectProgramStream(done[0], "0x1c0", double(c.frames * c.ticks) / 27000000);
    EXPECT_EQ(Lines(Probe({"-select_streams", "v", "-show_entries", "stream=width,height", "-of",
                           "csv=p=0", done[0]}))[0],
              c.probe);
  }
}

TEST_F(DstDVD, ElementaryStreams) {
  struct Case {
    int audio;
    const char* codec;
  } cases[] = {{0, "mp2"}, {1, "pcm_s16le"}, {2, "ac3"}};
  ASSERT_GE(Set("format", 2), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    host_.ClearRecords();
    ASSERT_GE(Set("audio_type", c.audio), 0);
    AcceptWanted();
    feed_.Rewind(60, int64_t{60} * 1001 * 48000 / 30000);
    Run();
    EXPECT_TRUE(Errors().empty());
    const std::vector<std::string> done = host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(Lines(Probe({"-count_frames", "-show_entries", "stream=codec_name,nb_read_frames",
                           "-of", "csv=p=0", done[0]}))[0],
              "mpeg2video,60");
    EXPECT_EQ(Lines(Probe({"-show_entries", "stream=codec_name", "-of", "csv=p=0", done[1]}))[0],
              c.codec);
    EXPECT_NEAR(Span(done[1], "a"), 2.0, 0.05);
    if (c.audio == 1) {
      // The WAVE file holds the samples exactly as the engine gave them.
      const std::string raw = dir_.File("pcm.raw");
      ASSERT_EQ(tv3test::Run({"ffmpeg", "-y", "-v", "error", "-i", done[1], "-f", "s16le", raw}),
                0);
      const std::vector<uint8_t> b = tv3test::ReadFile(raw);
      ASSERT_EQ(b.size(), size_t(feed_.audio_frames) * 4);
      int wrong = 0;
      for (int64_t i = 0; i < feed_.audio_frames; ++i)
        for (int ch = 0; ch < 2; ++ch) {
          const size_t at = size_t(i * 2 + ch) * 2;
          wrong += static_cast<int16_t>(b[at] | b[at + 1] << 8) != Tone(i, 48000);
        }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// How many encoders the codec module set up: the parameter dump gets one setup record per
// encoder activated.
int SetupRecords(const std::string& dump) {
  const std::vector<uint8_t> b = tv3test::ReadFile(dump);
  const std::string text(b.begin(), b.end());
  int n = 0;
  for (size_t at = text.find("[MVE_SETUP("); at != std::string::npos;
       at = text.find("[MVE_SETUP(", at + 1))
    ++n;
  return n;
}

// On two cores or more the video is coded on the grid, segments side by side on encoders in
// this process (segments of 90 pictures here: 300 pictures make four), on one core by one
// encoder; either way the same stream of pictures in the same timing.
TEST_F(DstDVD, GridOnSeveralCoresOneEncoderOnOne) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) cores.push_back(cpu);
  using platform::registry::Root;
  const std::string dump = dir_.File("param-dump.txt");
  ASSERT_TRUE(platform::registry::SetString(Root::LocalMachine, "SOFTWARE\\Debug\\dqlib",
                                            "param_dump_file", dump));
  ASSERT_TRUE(platform::registry::SetDword(Root::LocalMachine, "Software\\Quorvik",
                                           "GridTestingAutomation", 1));
  ASSERT_GE(Set("format", 1), 0);
  ASSERT_GE(Set("audio_type", 0), 0);
  struct Case {
    const char* what;
    size_t cores;  // 0: all this process may use
    int encoders;  // setup records
  } cases[] = {{"all cores", 0, 4}, {"two cores", 2, 4}, {"one core", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t n = c.cores == 0 ? cores.size() : c.cores;
    if (n > cores.size()) continue;
    host_.ClearRecords();
    feed_.errors.clear();
    std::filesystem::remove(dump);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < n; ++i) CPU_SET(cores[i], &some);
    // The job and the threads it starts take this thread's cores; the later tests get all back.
    struct Restore {
      cpu_set_t* all;
      ~Restore() { sched_setaffinity(0, sizeof(*all), all); }
    } restore{&all};
    ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
    AcceptWanted();
    feed_.Rewind(300, int64_t{300} * 1001 * 48000 / 30000);
    Run();
    EXPECT_TRUE(Errors().empty());
    const std::vector<std::string> done = host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(SetupRecords(dump), n > 1 ? c.encoders : 1);
    ExpectProgramStream(done[0], "0x1c0", 300 * 1001.0 / 30000);
    EXPECT_EQ(Lines(Probe({"-select_streams", "v", "-count_frames", "-show_entries",
                           "stream=nb_read_frames,field_order,r_frame_rate", "-of", "csv=p=0",
                           done[0]}))[0],
              "tt,30000/1001,300");
  }
}

#if defined(VNTDSTDVD_TEST_VOB)
double BcdSeconds(const dvd_time_t& t) {
  auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 15); };
  const double fps = (t.frame_u >> 6) == 3 ? 30000.0 / 1001 : 25.0;
  return bcd(t.hour) * 3600 + bcd(t.minute) * 60 + bcd(t.second) + bcd(t.frame_u & 0x3F) / fps;
}

// 30 s as a VOB set with each audio type, read back through libdvdread and ffprobe.
TEST_F(DstDVD, VobSet) {
  struct Case {
    int audio;
    int dvd_audio_format;  // 0 AC-3, 2 MPEG-1 audio, 4 LPCM
    const char* id;
  } cases[] = {{0, 2, "0x1c0"}, {1, 4, "0xa0"}, {2, 0, "0x80"}};
  ASSERT_GE(Set("format", 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    host_.ClearRecords();
    feed_.errors.clear();
    ASSERT_GE(Set("audio_type", c.audio), 0);
    AcceptWanted();
    feed_.Rewind(900, int64_t{900} * 1001 * 48000 / 30000);
    Run();
    ASSERT_TRUE(Errors().empty()) << host_.ErrorText(inst_, Errors()[0]);
    const std::vector<std::string> done = host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE);
    ASSERT_EQ(done.size(), 1u);
    const std::string video_ts = done[0] + "/VIDEO_TS";
    dvd_reader_t* dvd = DVDOpen(done[0].c_str());
    ASSERT_NE(dvd, nullptr) << done[0];
    ifo_handle_t* vmg = ifoOpen(dvd, 0);
    ASSERT_NE(vmg, nullptr);
    ASSERT_NE(vmg->tt_srpt, nullptr);
    EXPECT_EQ(vmg->tt_srpt->nr_of_srpts, 1);
    EXPECT_GE(vmg->tt_srpt->title[0].nr_of_ptts, 1);
    ifo_handle_t* vts = ifoOpen(dvd, 1);
    ASSERT_NE(vts, nullptr);
    EXPECT_EQ(vts->vtsi_mat->nr_of_vts_audio_streams, 1);
    EXPECT_EQ(vts->vtsi_mat->vts_audio_attr[0].audio_format, c.dvd_audio_format);
    ASSERT_NE(vts->vts_pgcit, nullptr);
    EXPECT_NEAR(BcdSeconds(vts->vts_pgcit->pgci_srp[0].pgc->playback_time), 30.0, 0.5);
    ifoClose(vts);
    ifoClose(vmg);
    DVDClose(dvd);
    const std::string vob = video_ts + "/VTS_01_1.VOB";
    const std::vector<uint8_t> b = tv3test::ReadFile(vob);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.size() % 2048, 0u);
    // The navigation packs' private stream 2, the video and the one audio stream.
    EXPECT_EQ(Lines(Probe({"-show_entries", "stream=id", "-of", "csv=p=0", vob})),
              (std::vector<std::string>{"0x1bf", "0x1e0", c.id}));
  }
}
#endif

// Where a run writes an output until it is whole: a hidden name beside the final one.
std::string PartialName(const std::string& final) {
  const size_t slash = final.rfind('/');
  return final.substr(0, slash + 1) + "." + final.substr(slash + 1) + ".partial";
}

// A full disk fails the job with the disk-full text, and the file is not announced as done.
TEST_F(DstDVD, FullDiskFailsTheJob) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ASSERT_GE(Set("format", 1), 0);
  ASSERT_GE(Set("audio_type", 0), 0);
  AcceptWanted();
  // The output name, made to lead to a device that is always full.
  const std::vector<std::string> added = AnnouncedOutputs();
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(::symlink("/dev/full", PartialName(added[0]).c_str()), 0);
  host_.ClearRecords();
  feed_.errors.clear();
  feed_.Rewind(90, 3 * 48000);
  Run();
  const std::vector<int> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], 0x40001) << host_.ErrorText(inst_, errors[0]);  // disk full
  EXPECT_FALSE(host_.ErrorText(inst_, errors[0]).empty());
  EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).empty());
  EXPECT_FALSE(std::filesystem::exists(added[0]));  // nothing that looks finished
}

// A target folder that cannot take files fails the start itself, before a single sample is asked
// for and before any output is announced, with the file writer's text naming the folder.
TEST_F(DstDVD, UnwritableFolderFailsTheStart) {
  ASSERT_TRUE(tv3test::WriteFile(dir_.File("plain"), "x", 1));
  const std::string locked = dir_.File("locked");
  ASSERT_TRUE(std::filesystem::create_directory(locked));
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  struct Case {
    std::string folder;
    int format;
    int code;  // the writer's: 0x40000 access refused, 0x40003 any other file error
  };
  const Case cases[] = {
      {dir_.File("plain/out"), 0, 0x40003},
      {dir_.File("plain/out"), 1, 0x40003},
      {dir_.File("plain/out"), 2, 0x40003},
      {"/proc/transvue-out", 0, 0x40003},
      {locked, 1, 0x40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " format " + std::to_string(c.format));
    if (c.code == 0x40000 && geteuid() == 0) continue;  // root writes anywhere
    ASSERT_GE(Set("format", c.format), 0);
    ASSERT_GE(Set("audio_type", 0), 0);
    AcceptWanted();
    host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg(c.folder.c_str()));
    ASSERT_NO_FATAL_FAILURE(SetCallbacks());
    host_.ClearRecords();
    feed_.Rewind(30, 48000);
    uint32_t record[8] = {};
    const int r = host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record));
    EXPECT_EQ(r, c.code);
    const std::string text = host_.ErrorText(inst_, r);
    EXPECT_NE(text.find(c.folder), std::string::npos) << text;
    EXPECT_EQ(feed_.sent_frames.load(), 0);
    EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_ADDED).empty());
    EXPECT_EQ(host_.Execute(inst_, TPI_CMD_STOP, 2, 0), 0);
    EXPECT_TRUE(Errors().empty());
  }
  ::chmod(locked.c_str(), 0700);
  EXPECT_TRUE(std::filesystem::is_empty(locked));
  EXPECT_FALSE(std::filesystem::exists("/proc/transvue-out"));
}

// The engine ending a stream with an error in the middle fails the job with a text that names
// the code; the half-length outputs are neither announced as done nor put in place.
TEST_F(DstDVD, EngineErrorInTheMiddleFailsTheJob) {
  struct Case {
    int format;
    int code;
    const char* text;
  } cases[] = {{1, 0x10F0A, "0x10F0A"}, {1, 5, "0x00005"}, {2, 0x10F0A, "0x10F0A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + c.text);
    ASSERT_GE(Set("format", c.format), 0);
    ASSERT_GE(Set("audio_type", 0), 0);
    AcceptWanted();
    const std::vector<std::string> added = AnnouncedOutputs();
    ASSERT_FALSE(added.empty());
    host_.ClearRecords();
    feed_.errors.clear();
    feed_.fail_at = 150;
    feed_.fail_code = c.code;
    feed_.Rewind(300, int64_t{300} * 1001 * 48000 / 30000);
    Run();
    feed_.fail_at = -1;
    const std::vector<int> errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(host_.ErrorText(inst_, errors[0]).find(c.text), std::string::npos)
        << host_.ErrorText(inst_, errors[0]);
    EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).empty());
    for (const std::string& name : added) EXPECT_FALSE(std::filesystem::exists(name)) << name;
  }
}

// A failing audio writer ends only its own puller: the video is written to its end, the one
// failure is reported after both have ended, and neither output is put in place.
TEST_F(DstDVD, FailingSinkLeavesTheOtherToItsEnd) {
  ASSERT_GE(Set("format", 2), 0);
  ASSERT_GE(Set("audio_type", 1), 0);
  AcceptWanted();
  const std::vector<std::string> added = AnnouncedOutputs();
  ASSERT_EQ(added.size(), 2u);
  // The WAVE file leads to a device that is always full: its writes fail while it is pulled.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(::symlink("/dev/full", PartialName(added[1]).c_str()), 0);
  host_.ClearRecords();
  feed_.errors.clear();
  feed_.Rewind(60, int64_t{60} * 1001 * 48000 / 30000);
  Run();
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).empty());
  EXPECT_EQ(feed_.sent_frames.load(), 60);
  for (const std::string& name : added) {
    EXPECT_FALSE(std::filesystem::exists(name)) << name;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(PartialName(name))))
        << name;
  }
}

// A second start while a job runs ends and joins the first; a stop during a job cancels it.
TEST_F(DstDVD, StartWhileRunningAndStopCancels) {
  ASSERT_GE(Set("format", 1), 0);
  ASSERT_GE(Set("audio_type", 0), 0);
  AcceptWanted();
  feed_.frames = 1 << 30;  // endless
  feed_.audio_frames = int64_t{1} << 40;
  ASSERT_NO_FATAL_FAILURE(SetCallbacks());
  uint32_t record[8] = {};
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record)), 0);
  while (feed_.sent_frames.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record)), 0);
  const int before = feed_.sent_frames.load();
  while (feed_.sent_frames.load() < before + 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_STOP, 2, 0), 0);
  EXPECT_TRUE(Errors().empty());
  EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).empty());
  // A stopped run leaves nothing that looks finished, and nothing half-made beside it.
  const std::vector<std::string> added = host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_ADDED);
  ASSERT_FALSE(added.empty());
  EXPECT_FALSE(std::filesystem::exists(added.back()));
  EXPECT_FALSE(std::filesystem::exists(PartialName(added.back())));
}

}  // namespace
