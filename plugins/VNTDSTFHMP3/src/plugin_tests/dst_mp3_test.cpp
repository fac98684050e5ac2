// The MP3 target through the test host: identity and the one PCM input, the settings and
// their bit-rate lists, whole encodes of a sweep decoded by mpg123 and by ffmpeg, and the
// failures a user meets (a refused bit rate, a full disk).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tpi/config_list.h"
#include "tpi/dst_instance.h"
#include "tpi/plugin.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace {

using tpihost::Host;

// Sample i of channel c: a rising sweep (the right channel an octave up, half as loud), so
// one lag and only one lines the decode up with the source.
int16_t Sweep(int64_t i, int c, uint32_t rate) {
  const double t = double(i) / rate;
  const double f0 = 150.0 * (c + 1), k = 900.0 * (c + 1);
  const double phase = 2 * M_PI * (f0 * t + 0.5 * k * t * t);
  return static_cast<int16_t>(std::lround((c ? 0.25 : 0.5) * 32767 * std::sin(phase)));
}

// The engine's side: the sweep on request in blocks of `block` sample frames, and the status
// reports collected.
struct Feed {
  Host* host = nullptr;
  uint32_t rate = 48000, channels = 2, block = 1600;
  int64_t total = 0, sent = 0;
  int end = TPI_NO_MORE_SAMPLES;  // what the last pull answers
  std::mutex mutex;
  std::vector<int> errors;

  static int Sample(int stream, TPISample** sample, uintptr_t ctx) {
    return stream == 1 ? reinterpret_cast<Feed*>(ctx)->Audio(sample) : TPI_NO_MORE_SAMPLES;
  }
  static int Status(int type, int value, uintptr_t ctx) {
    auto* self = reinterpret_cast<Feed*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (type == TPI_STATUS_ERROR) self->errors.push_back(value);
    return 0;
  }
  int Audio(TPISample** sample) {
    std::lock_guard<std::mutex> lock(mutex);
    if (sent >= total) return end;
    TPIStreamFormat f{};
    f.Init(1);
    f.audio.sample_type = 1;
    f.audio.sample_rate = rate;
    f.audio.channels = channels;
    f.audio.bits_per_sample = 16;
    f.audio.sample_count = block;
    TPISample* s = host->AllocateSample(f);
    if (!s) return 2;
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(block, total - sent));
    auto* p = reinterpret_cast<int16_t*>(s->buffer->audio_data);
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < channels; ++c) p[i * channels + c] = Sweep(sent + i, c, rate);
    s->buffer->sample_count = n;
    s->start = sent * 27000000 / rate;
    s->end = (sent + n) * 27000000 / rate;
    sent += n;
    *sample = s;
    return 0;
  }
};

// The first frame header of a file, as the standard lays it out.
struct Header {
  bool ok = false;
  int version = 0;  // 3 MPEG-1, 2 MPEG-2
  int kbps = 0, rate = 0, mode = 0;
  bool priv = false, copyright = false, original = false;
};

Header ReadHeader(const std::vector<uint8_t>& b) {
  Header h;
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0 || ((b[1] >> 1) & 3) != 1) return h;
  static const int kMpeg1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kMpeg2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int kRates1[] = {44100, 48000, 32000};
  h.version = (b[1] >> 3) & 3;
  const int bi = b[2] >> 4, si = (b[2] >> 2) & 3;
  if (bi == 15 || si == 3 || (h.version != 3 && h.version != 2)) return h;
  h.kbps = h.version == 3 ? kMpeg1[bi] : kMpeg2[bi];
  h.rate = h.version == 3 ? kRates1[si] : kRates1[si] / 2;
  h.priv = b[2] & 1;
  h.mode = b[3] >> 6;
  h.copyright = (b[3] >> 3) & 1;
  h.original = (b[3] >> 2) & 1;
  h.ok = true;
  return h;
}

// Whole frames from the first byte to the last: their count, or -1 where a frame is cut or
// something else lies between them.
int64_t CountFrames(const std::vector<uint8_t>& b) {
  int64_t frames = 0;
  for (size_t at = 0; at < b.size(); ++frames) {
    const Header h =
        ReadHeader(std::vector<uint8_t>(b.begin() + at, b.begin() + std::min(b.size(), at + 4)));
    if (!h.ok) return -1;
    const size_t length =
        size_t((h.version == 3 ? 144 : 72) * h.kbps * 1000 / h.rate) + ((b[at + 2] >> 1) & 1);
    if (at + length > b.size()) return -1;
    at += length;
  }
  return frames;
}

// The start padding the header frame's encoder block states; -1 without a header frame.
int StartPadding(const std::vector<uint8_t>& b) {
  for (size_t at = 4; at + 4 + 144 <= b.size() && at < 64; ++at)
    if (std::memcmp(&b[at], "Xing", 4) == 0 || std::memcmp(&b[at], "Info", 4) == 0)
      return b[at + 141] << 4 | b[at + 142] >> 4;
  return -1;
}

// The sound's first frame header, after the header frame.
Header SoundHeader(const std::vector<uint8_t>& b) {
  const Header first = ReadHeader(b);
  if (!first.ok) return first;
  const size_t length =
      size_t((first.version == 3 ? 144 : 72) * first.kbps * 1000 / first.rate) + ((b[2] >> 1) & 1);
  if (length + 4 > b.size()) return Header{};
  return ReadHeader(std::vector<uint8_t>(b.begin() + length, b.begin() + length + 4));
}

std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// The lag (decoded sample = source sample lag frames earlier) where channel 0 of the decode
// matches the sweep best, and how well it matches there (normalised correlation).
std::pair<int, double> BestLag(const std::vector<int16_t>& decoded, int channels, uint32_t rate) {
  const int64_t frames = int64_t(decoded.size()) / channels;
  int best = -1;
  double best_score = -2;
  for (int lag = 0; lag <= 2400; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (int64_t i = lag + 2000; i < std::min<int64_t>(frames - 100, lag + 6000); i += 2) {
      const double x = decoded[i * channels], y = Sweep(i - lag, 0, rate);
      xy += x * y, xx += x * x, yy += y * y;
    }
    const double score = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (score > best_score) best_score = score, best = lag;
  }
  return {best, best_score};
}

class DstMP3 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(VNTDSTFHMP3_MODULE, &error)) << error;
    host_.SetTextNotification(TPI_HOST_OUTPUT_FILE_DONE);
    host_.SetTextNotification(TPI_HOST_OUTPUT_FILE_ADDED);
    ASSERT_EQ(host_.Initialize(), 0);
    feed_.host = &host_;
  }
  void TearDown() override {
    if (inst_) host_.DestroyInstance(inst_);
  }
  // A fresh instance writing into folder under the source name.
  void NewInstance(const std::string& folder, const std::string& source = "clip") {
    if (inst_) host_.DestroyInstance(inst_);
    int r = -1;
    inst_ = host_.CreateInstance(TPI_CMD_CREATE_TARGET_INSTANCE, &r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(inst_, 0u);
    host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg(folder.c_str()));
    char record[268] = {};
    std::strncpy(record, source.c_str(), 259);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_ADD_OUTPUT_FILE, Host::Arg(record)), 0);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SELECT_OUTPUT, 0), 0);
  }
  TPIConfigItem* Item(const char* key) { return host_.ConfigList(inst_)->FindKey(key); }
  int32_t Value(const char* key) { return *static_cast<int32_t*>(Item(key)->value); }
  int Set(const char* key, int32_t value) {
    TPIConfigItem* item = Item(key);
    EXPECT_NE(item, nullptr) << key;
    if (!item) return -1;
    *static_cast<int32_t*>(item->value) = value;
    return host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, Host::Arg(item));
  }
  std::vector<int32_t> BitRates() {
    TPIConfigItem* item = Item("bitrate");
    std::vector<int32_t> v;
    int n = 1;
    for (const char* p = item->list_texts; *p; ++p) n += *p == '\n';
    for (int i = 0; i < n; ++i) v.push_back(item->list_values[i]);
    return v;
  }
  TPIStreamFormat Wanted() {
    TPIStreamFormat f{};
    f.Init(1);
    EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 0, Host::Arg(&f)), 0);
    return f;
  }
  int Offer(TPIStreamFormat f) {
    return host_.Execute(inst_, TPI_CMD_SET_INPUT_FORMAT, 0, Host::Arg(&f));
  }
  // Start, wait for the worker, stop; the announced output.
  std::string Run(int64_t frames) {
    feed_.total = frames;
    feed_.sent = 0;
    feed_.errors.clear();
    host_.ClearRecords();
    EXPECT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_STATUS_CALLBACK, Host::Arg(&feed_),
                            reinterpret_cast<uintptr_t>(&Feed::Status)),
              0);
    EXPECT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_SAMPLE_CALLBACK, Host::Arg(&feed_),
                            reinterpret_cast<uintptr_t>(&Feed::Sample)),
              0);
    uint32_t record[8] = {};
    EXPECT_EQ(host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record)), 0);
    EXPECT_EQ(record[1], 2u);
    EXPECT_EQ(host_.Execute(inst_, TPI_CMD_STOP, 0, 0), 0);
    const auto added = host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_ADDED);
    return added.empty() ? std::string() : added[0];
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

TEST_F(DstMP3, IdentityAndTheOneInput) {
  TPIPluginInfo info{};
  ASSERT_EQ(host_.GetPluginInfo(&info), 0);
  EXPECT_EQ(info.kind, TPI_KIND_DESTINATION);
  EXPECT_EQ(info.version, 0x204u);
  EXPECT_EQ(info.flags, 0x20000000u);
  char guid[40];
  ASSERT_TRUE(CTPIPlugin::FormatGuid(info.guid, guid, sizeof guid));
  EXPECT_STREQ(guid, "{AA679FC9-17FF-438F-A715-F9E0451FC3B8}");
  std::string name, extensions, description;
  ASSERT_EQ(host_.GetPluginNames(&name, &extensions, &description), 0);
  EXPECT_EQ(extensions, "mp3");
  EXPECT_FALSE(name.empty());
  EXPECT_NE(host_.GetPluginInfo(&info, 2), 0);

  NewInstance(dir_.path());
  TPIStreamFormat f{};
  f.Init(0);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 0, Host::Arg(&f)), 2);  // no video
  f.Init(1);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_INPUT_FORMAT, 1, Host::Arg(&f)), 2);  // index 1
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_CURRENT_INPUT_FORMAT, 1, Host::Arg(&f)), 2);

  ASSERT_GE(Set("Samplerate", 44100), 0);
  ASSERT_GE(Set("Channels", 0), 0);  // dual channel
  TPIStreamFormat w = Wanted();
  EXPECT_EQ(uint32_t(w.audio.channels), 2u);
  EXPECT_EQ(uint32_t(w.audio.speaker_mask), 0u);
  EXPECT_EQ(uint32_t(w.audio.bits_per_sample), 16u);
  EXPECT_EQ(uint32_t(w.audio.sample_rate), 44100u);
  EXPECT_EQ(uint32_t(w.audio.flags), 0x71u);
  // A field whose flag is clear in the offer does not count; a set one must match.
  TPIStreamFormat offer = w;
  offer.audio.flags &= ~TPI_AF_SAMPLE_RATE;
  offer.audio.sample_rate = 8000;
  EXPECT_EQ(Offer(offer), 0);
  offer = w;
  offer.audio.channels = 1;
  EXPECT_EQ(Offer(offer), 2);
  ASSERT_EQ(Offer(w), 0);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_CURRENT_INPUT_FORMAT, 1, Host::Arg(&f)), 0);
  EXPECT_EQ(uint32_t(f.audio.sample_rate), 44100u);

  TPITargetStreamInfo s{};
  EXPECT_NE(host_.Execute(inst_, TPI_CMD_GET_TARGET_STREAM_INFO, 0, Host::Arg(&s)), 0);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_TARGET_STREAM_INFO, 1, Host::Arg(&s)), 0);
  EXPECT_STREQ(s.name, "MP3 Audio Stream");
  EXPECT_STREQ(s.description, "MPEG Layer 3 Audio Stream");
  EXPECT_EQ(s.valid, 1u);
  TPITargetInfo t;
  std::memset(&t, 0xAB, sizeof t);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_TARGET_INFO, 0, Host::Arg(&t)), 0);
  EXPECT_EQ(t.flags, 0u);
  EXPECT_EQ(t.split_limit, 0);
  EXPECT_EQ(t.segment_count, 1u);
  EXPECT_EQ(t.word44, 0u);
  // Callbacks without a function or a context are refused.
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_STATUS_CALLBACK, 0,
                          reinterpret_cast<uintptr_t>(&Feed::Status)),
            0x2F00002);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_SAMPLE_CALLBACK, Host::Arg(&feed_), 0), 0x2F00002);
}

TEST_F(DstMP3, SettingsFollowTheModeAndTheEncodersBitRates) {
  NewInstance(dir_.path());
  auto hidden = [&](const char* key) { return (Item(key)->state & TPI_STATE_LIST_PANE) != 0; };
  auto greyed = [&](const char* key) { return (Item(key)->state & TPI_STATE_DISABLED) != 0; };
  EXPECT_EQ(Value("bitrate_mode"), 1);
  EXPECT_FALSE(hidden("bitrate"));
  EXPECT_TRUE(hidden("max_bitrate"));
  EXPECT_TRUE(greyed("AudioQuality"));
  EXPECT_EQ(Value("audio_has_copyright_bit"), 1);
  EXPECT_EQ(Value("audio_has_original_bit"), 1);
  EXPECT_EQ(Value("bitrate"), 128000);

  EXPECT_EQ(Set("bitrate_mode", 0), TPI_CONFIG_CHANGED);
  EXPECT_TRUE(hidden("bitrate"));
  EXPECT_FALSE(hidden("max_bitrate"));
  EXPECT_FALSE(greyed("AudioQuality"));
  EXPECT_EQ(Set("bitrate_mode", 1), TPI_CONFIG_CHANGED);

  // Stereo at 44.1 kHz: two rates below the encoder's own list come first.
  EXPECT_EQ(Set("Samplerate", 44100), TPI_CONFIG_UNCHANGED);
  std::vector<int32_t> rates = BitRates();
  ASSERT_GE(rates.size(), 3u);
  EXPECT_EQ(rates[0], 48000);
  EXPECT_EQ(rates[1], 64000);
  ASSERT_GE(Set("Channels", 1), 0);
  rates = BitRates();
  EXPECT_NE(rates[0], 48000);
  ASSERT_GE(Set("Channels", 2), 0);

  // 256 kbit/s is not offered at 22.05 kHz: the default takes its place.
  ASSERT_GE(Set("Samplerate", 48000), 0);
  ASSERT_GE(Set("bitrate", 256000), 0);
  EXPECT_EQ(Set("Samplerate", 22050), TPI_CONFIG_UNCHANGED);
  rates = BitRates();
  EXPECT_EQ(rates[0], 32000);
  EXPECT_EQ(Value("bitrate"), 128000);
  EXPECT_LE(Value("max_bitrate"), Item("max_bitrate")->max.i);
  EXPECT_EQ(Item("max_bitrate")->max.i, 160);
  EXPECT_EQ(Set("audio_has_copyright_bit", 0), TPI_CONFIG_UNCHANGED);
}

// Encodes across rates, channel modes, bit-rate modes and odd lengths, into a file under a
// non-ASCII name: both decoders take it, the header says what was asked, the decode holds the
// input's samples exactly (the header frame states the coder's delay and the padding), and
// the sweep lines up at one lag per decoder.
TEST_F(DstMP3, EncodesWhatWasAskedAndKeepsTheLength) {
  struct Case {
    const char* what;
    int32_t rate, mode, kbps, cbr, copyright;
    int64_t frames;
    int header_mode;  // 1 joint stereo, 2 dual, 3 single
    const char* source;
  } cases[] = {
      {"44.1 kHz stereo 128", 44100, 2, 128, 1, 1, 44100, 1, "clip"},
      {"48 kHz dual 192", 48000, 0, 192, 1, 0, 30001, 2,
       "d\xc3\xbc"
       "al_\xe9\x9f\xb3"},
      {"32 kHz mono 64", 32000, 1, 64, 1, 1, 20000, 3, "mono"},
      {"22.05 kHz stereo 32", 22050, 2, 32, 1, 0, 22050, 1, "lsf"},
      {"16 kHz mono 24", 16000, 1, 24, 1, 1, 9999, 3, "lsf_mono"},
      {"48 kHz stereo VBR 256", 48000, 2, 256, 0, 0, 48000, 1, "vbr"},
  };
  std::map<std::string, int> lags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewInstance(dir_.path(), c.source);
    ASSERT_GE(Set("Samplerate", c.rate), 0);
    ASSERT_GE(Set("Channels", c.mode), 0);
    ASSERT_GE(Set("bitrate_mode", c.cbr), 0);
    if (c.cbr) {
      ASSERT_GE(Set("bitrate", c.kbps * 1000), 0);
    } else {
      ASSERT_GE(Set("max_bitrate", c.kbps), 0);
    }
    ASSERT_GE(Set("audio_has_copyright_bit", c.copyright), 0);
    ASSERT_EQ(Offer(Wanted()), 0);
    feed_.rate = static_cast<uint32_t>(c.rate);
    feed_.channels = c.mode == 1 ? 1 : 2;
    feed_.block = 1111;
    const std::string out = Run(c.frames);
    ASSERT_TRUE(Errors().empty()) << host_.ErrorText(inst_, Errors()[0]);
    ASSERT_EQ(out, dir_.File(std::string(c.source) + "_MP3.mp3"));
    EXPECT_EQ(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE), std::vector<std::string>{out});
    const std::vector<uint8_t> bytes = tv3test::ReadFile(out);
    const Header h = SoundHeader(bytes);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.rate, c.rate);
    EXPECT_EQ(h.version, c.rate >= 32000 ? 3 : 2);
    EXPECT_EQ(h.mode, c.header_mode);
    if (c.cbr) {
      EXPECT_EQ(h.kbps, c.kbps);
    }
    EXPECT_FALSE(h.priv);
    EXPECT_EQ(h.copyright, c.copyright != 0);
    EXPECT_TRUE(h.original);

    const int64_t f = c.rate < 32000 ? 576 : 1152;
    // A header frame leads; the frames hold the coder's delay (and a decoder's 529 samples)
    // before the sound, which the header's padding takes off again.
    const int start = StartPadding(bytes);
    ASSERT_GT(start, 0);
    EXPECT_EQ(CountFrames(bytes), (c.frames + start + 529 + f - 1) / f + 1);

    std::string info;
    tv3test::Run({"mpg123", "-t", "-v", out}, nullptr, &info);
    EXPECT_EQ(info.find("dual") != std::string::npos, c.header_mode == 2) << info;

    const int channels = c.mode == 1 ? 1 : 2;
    std::string raw, err;
    ASSERT_EQ(tv3test::Run({"mpg123", "-q", "-s", out}, &raw, &err), 0) << err;
    const std::vector<int16_t> by_mpg123 = Samples(raw);
    EXPECT_EQ(int64_t(by_mpg123.size()) / channels, c.frames);
    raw.clear();
    err.clear();
    ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-i", out, "-f", "s16le", "-ac",
                            std::to_string(channels), "-"},
                           &raw, &err),
              0)
        << err;
    const std::vector<int16_t> by_ffmpeg = Samples(raw);
    EXPECT_TRUE(err.empty()) << err;
    for (const auto& [decoder, pcm] :
         {std::pair<std::string, const std::vector<int16_t>*>{"mpg123", &by_mpg123},
          {"ffmpeg", &by_ffmpeg}}) {
      const auto [lag, score] = BestLag(*pcm, channels, static_cast<uint32_t>(c.rate));
      EXPECT_GT(score, 0.9) << decoder << " lag " << lag;
      if (!lags.count(decoder)) lags[decoder] = lag;
      EXPECT_EQ(lag, lags[decoder]) << decoder;
    }
  }
}

// A bit rate the encoder does not offer for the sample rate is refused at the start with the
// parameter's own words, and nothing is announced as done.
TEST_F(DstMP3, RefusedBitRateGivesTheParameterText) {
  NewInstance(dir_.path());
  ASSERT_GE(Set("Samplerate", 22050), 0);
  *static_cast<int32_t*>(Item("bitrate")->value) = 320000;  // as an old project might hold it
  ASSERT_EQ(Offer(Wanted()), 0);
  feed_.rate = 22050;
  Run(22050);
  const std::vector<int> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], 0x40005);
  const std::string text = host_.ErrorText(inst_, errors[0]);
  EXPECT_NE(text.find("MP3 bitrate"), std::string::npos) << text;
  EXPECT_NE(text.find("320000"), std::string::npos) << text;
  EXPECT_NE(text.find("160000"), std::string::npos) << text;
  EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).empty());
  EXPECT_TRUE(tv3test::ReadFile(dir_.File("clip_MP3.mp3")).empty());
  // Codes of this target without a row of their own have the general text.
  EXPECT_NE(host_.ErrorText(inst_, 0x2F00010), "");
  EXPECT_EQ(host_.ErrorText(inst_, 0x2F00010), host_.ErrorText(inst_, 0x7FFFF));
}

// A user's stop ends a run whose sound would go on for hours: the worker ends, and no file is
// left, neither under its name nor half-written beside it.
TEST_F(DstMP3, StopEndsTheRunAndKeepsNothing) {
  NewInstance(dir_.path());
  ASSERT_EQ(Offer(Wanted()), 0);
  feed_.total = int64_t{48000} * 3600 * 4;
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_STATUS_CALLBACK, Host::Arg(&feed_),
                          reinterpret_cast<uintptr_t>(&Feed::Status)),
            0);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_SAMPLE_CALLBACK, Host::Arg(&feed_),
                          reinterpret_cast<uintptr_t>(&Feed::Sample)),
            0);
  uint32_t record[8] = {};
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record)), 0);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_STOP, 2, 0), 0);  // returns once the worker ended
  EXPECT_TRUE(Errors().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// However the engine's stop and the end of the sound meet, a stopped run leaves an earlier
// file at the final name as it was and nothing beside it: the sound ended as stopped before
// the stop reached the instance, or ended whole just before the stop came.
TEST_F(DstMP3, AStopInAnyOrderKeepsTheEarlierFile) {
  struct Case {
    const char* what;
    int end;
    int stop_mode;
  } cases[] = {{"sound ended as stopped, then a normal stop", 0x10F08, 0},
               {"sound ended as stopped, then a user's stop", 0x10F08, 2},
               {"sound ended whole, then a user's stop", TPI_NO_MORE_SAMPLES, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewInstance(dir_.path());
    ASSERT_EQ(Offer(Wanted()), 0);
    const std::string final = dir_.File("clip_MP3.mp3");
    { std::ofstream(final, std::ios::binary) << "an earlier good file"; }
    feed_.total = 48000;
    feed_.sent = 0;
    feed_.end = c.end;
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_STATUS_CALLBACK, Host::Arg(&feed_),
                            reinterpret_cast<uintptr_t>(&Feed::Status)),
              0);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_SAMPLE_CALLBACK, Host::Arg(&feed_),
                            reinterpret_cast<uintptr_t>(&Feed::Sample)),
              0);
    uint32_t record[8] = {};
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record)), 0);
    // The worker has taken all the sound and written its file before the stop comes.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(feed_.mutex);
        if (feed_.sent >= feed_.total) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_STOP, c.stop_mode, 0), 0);
    EXPECT_TRUE(Errors().empty());
    const std::vector<uint8_t> kept = tv3test::ReadFile(final);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "an earlier good file");
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
    EXPECT_EQ(files, 1u);
    std::filesystem::remove(final);
  }
}

// A start before any input format was agreed: the encoder refuses a source without channels.
TEST_F(DstMP3, StartWithoutAFormatIsRefusedByName) {
  NewInstance(dir_.path());
  Run(1000);
  const std::vector<int> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], 0x40005);
  const std::string text = host_.ErrorText(inst_, errors[0]);
  EXPECT_NE(text.find("Number Of Audio Channels"), std::string::npos) << text;
  EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).empty());
}

// A disk that fills up while the file is written: the file writer's disk-full error, and no
// file that looks finished. The disk is a small tmpfs in a user namespace of the test's own.
TEST_F(DstMP3, FullDiskGivesTheWritersError) {
  const char* inside = std::getenv("VNTDSTFHMP3_FULL_DISK");
  if (!inside) {
    if (tv3test::Run({"unshare", "-Urm", "true"}) != 0)
      GTEST_SKIP() << "no user namespaces to mount a small file system in";
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string folder = dir_.File("small");
    std::filesystem::create_directories(folder);
    std::string out;
    const int rc = tv3test::Run({"env", "VNTDSTFHMP3_FULL_DISK=" + folder, "unshare", "-Urm", self,
                                 "--gtest_filter=DstMP3.FullDiskGivesTheWritersError"},
                                &out, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  const std::string folder = inside;
  const std::string mount = "mount -t tmpfs -o size=64k tmpfs " + folder;
  ASSERT_EQ(tv3test::Run({"sh", "-c", mount}), 0);
  NewInstance(folder);
  ASSERT_GE(Set("bitrate", 320000), 0);
  ASSERT_EQ(Offer(Wanted()), 0);
  feed_.rate = 48000;
  Run(48000 * 4);  // 160 kB of frames
  const std::vector<int> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], 0x40001) << host_.ErrorText(inst_, errors[0]);
  const std::string text = host_.ErrorText(inst_, errors[0]);
  EXPECT_NE(text.find("full"), std::string::npos) << text;
  EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
