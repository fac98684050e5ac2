// The audio path on real SMPTE 302M streams: counter, in/out filter, combiner and interleaver,
// checked against ffmpeg's own decode.
#include <gtest/gtest.h>

#include "media.h"
#include "qvpcm/pcm_to_ilv_pcm.h"
#include "vntsrc302/audio_in_out_filter.h"

namespace {

using namespace importtest;
using vntsrc302::AudioInOutFilter;
using vntsrc302::Smpte302mAudioInOutCounter;

struct Path {
  Path(const std::string& file, const std::vector<uint16_t>& pids, Settings* settings,
       int64_t in = 0, int64_t out = -1)
      : ts(file) {
    combiner = new vntsrc302::AudioStreamCombiner;
    for (uint16_t pid : pids) {
      auto parser = ts.Smpte302m(pid);
      boost::intrusive_ptr<Smpte302mAudioInOutCounter> c(new Smpte302mAudioInOutCounter(settings));
      c->SetInPoint(in);
      c->SetOutPoint(out);
      c->Connect(parser);
      ts.graph->Register(c);
      counters.push_back(c);
      boost::intrusive_ptr<AudioInOutFilter> f(new AudioInOutFilter);
      f->Connect(c);
      ts.graph->Register(f);
      combiner->AddSource(f);
    }
    ts.graph->Register(combiner);
    ilv = qvpcm::PcmToIlvPcm::CreateInstance();
    ilv->Connect(combiner);
    ts.graph->Register(ilv);
    ts.graph->Activate();
  }
  // Every unit's sample count, and the interleaved bytes.
  std::vector<int32_t> Drain(std::vector<uint8_t>* bytes = nullptr) {
    std::vector<int32_t> counts;
    while (auto u = ilv->NextTypedUnit()) {
      counts.push_back(u->GetSampleCount());
      if (bytes) bytes->insert(bytes->end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    }
    return counts;
  }
  TsGraph ts;
  std::vector<boost::intrusive_ptr<Smpte302mAudioInOutCounter>> counters;
  vntsrc302::AudioStreamCombinerPtr combiner;
  qvpcm::PcmToIlvPcmPtr ilv;
};

int64_t Total(const std::vector<int32_t>& counts) {
  int64_t n = 0;
  for (int32_t c : counts) n += c;
  return n;
}

TEST(ImportAudioPath, BitExactAgainstFfmpegWithEqualSampleCount) {
  struct Case {
    int channels, bits;
  } cases[] = {{8, 24}, {2, 16}, {6, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
    const std::string ts = Smpte302mTs(
        "import_302m_" + std::to_string(c.channels) + "ch_" + std::to_string(c.bits) + ".ts",
        c.channels, c.bits, 2);
    ASSERT_FALSE(ts.empty());
    const std::vector<uint8_t> expected = FfmpegPcm(ts, c.bits, "0:a:0");
    ASSERT_FALSE(expected.empty());
    Settings settings;
    Path path(ts, {0x100}, &settings);
    std::vector<uint8_t> got;
    const int64_t n = Total(path.Drain(&got));
    const int container = c.bits == 16 ? 2 : 4;
    EXPECT_EQ(n, int64_t(expected.size() / (c.channels * container)));
    EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
  }
}

TEST(ImportAudioPath, InAndOutPointsCutExactly) {
  const std::string ts = Smpte302mTs("import_302m_2ch_16_7s.ts", 2, 16, 7);
  ASSERT_FALSE(ts.empty());
  const std::vector<uint8_t> all = FfmpegPcm(ts, 16, "0:a:0");
  int64_t first = 0;
  {
    Settings settings;
    Path probe(ts, {0x100}, &settings);
    first = probe.counters[0]->GetFirstTimeStamp();
  }
  struct Case {
    int64_t in, out;  // seconds after the first time stamp (ticks), -1 none
    int64_t skip, samples;
  } cases[] = {
      {0, 5 * 27000000LL, 0, 240000},              // out point at 5 s
      {27000000, 5 * 27000000LL, 48000, 192000},   // in point on a packet boundary
      {27000000 + 27000000 / 100, -1, 48480, -1},  // in point inside a packet
      {0, 0, 0, 0},                                // out point at the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in " << c.in << " out " << c.out);
    Settings settings;
    Path path(ts, {0x100}, &settings, first + c.in, c.out < 0 ? -1 : first + c.out);
    EXPECT_EQ(path.counters[0]->GetSkipSamples(), c.skip);
    std::vector<uint8_t> got;
    const int64_t n = Total(path.Drain(&got));
    const int64_t want = c.samples < 0 ? int64_t(all.size() / 4) - c.skip : c.samples;
    EXPECT_EQ(n, want);
    ASSERT_LE(size_t(c.skip * 4 + got.size()), all.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + c.skip * 4));
  }
}

TEST(ImportAudioPath, HoleBecomesSilenceOfAtMostOneSecondPerUnit) {
  const std::string ts =
      Smpte302mTs("import_302m_hole.ts", 2, 16, 4, "asetpts='if(gte(T\\,1)\\,PTS+2.5/TB\\,PTS)'");
  ASSERT_FALSE(ts.empty());
  Settings settings;
  Path path(ts, {0x100}, &settings);
  std::vector<uint8_t> bytes;
  const std::vector<int32_t> counts = path.Drain(&bytes);
  std::vector<int32_t> odd;
  size_t at = 0;
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i] != 1920) {
      if (odd.empty()) at = i;
      odd.push_back(counts[i]);
    }
  EXPECT_EQ(odd, (std::vector<int32_t>{48000, 48000, 24000}));
  // The silence is zeros and comes after one second of sound.
  EXPECT_EQ(at, 25u);
  for (size_t i = 25 * 1920 * 4; i < (25 * 1920 + 120000) * 4; ++i) ASSERT_EQ(bytes[i], 0) << i;

  // Free run passes the units as they come: no silence.
  Settings free_run;
  free_run.mode = 2;
  Path path2(ts, {0x100}, &free_run);
  for (int32_t n : path2.Drain()) EXPECT_EQ(n, 1920);
}

TEST(ImportAudioPath, CombinerLaysStreamsSideBySide) {
  const std::string ts = tv3test::EnsureMedia(
      "import_302m_two.ts",
      {"-f",          "lavfi",
       "-i",          "aevalsrc=0.5*sin(300*2*PI*t)|0.5*sin(400*2*PI*t):s=48000:d=1",
       "-f",          "lavfi",
       "-i",          "aevalsrc=0.3*sin(500*2*PI*t)|0.3*sin(600*2*PI*t):s=48000:d=2",
       "-map",        "0:a",
       "-map",        "1:a",
       "-af",         "asetnsamples=n=1920:p=1",
       "-c:a",        "s302m",
       "-strict",     "-2",
       "-sample_fmt", "s16",
       "-f",          "mpegts"});
  ASSERT_FALSE(ts.empty());
  const std::vector<uint8_t> a = FfmpegPcm(ts, 16, "0:a:0"), b = FfmpegPcm(ts, 16, "0:a:1");
  Settings settings;
  Path path(ts, {0x100, 0x101}, &settings);
  qvpcm::PcmInfoPtr info = path.combiner->GetPcmInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetChannels(), 4);
  EXPECT_EQ(info->GetChannelMask(), 0);
  EXPECT_EQ(info->GetSampleRate(), 48000);
  std::vector<uint8_t> got;
  const int64_t n = Total(path.Drain(&got));
  // The combined stream ends with the shorter source.
  EXPECT_EQ(n, int64_t(a.size() / 4));
  ASSERT_EQ(got.size(), size_t(n) * 8);
  for (int64_t f = 0; f < n; ++f) {
    ASSERT_EQ(std::memcmp(&got[f * 8], &a[f * 4], 4), 0) << f;
    ASSERT_EQ(std::memcmp(&got[f * 8 + 4], &b[f * 4], 4), 0) << f;
  }
}

// The second of two combined streams has a 2.5 s hole after its first second: its channels
// carry the hole as silence of the hole's length, and the first stream's channels run on
// untouched.
TEST(ImportAudioPath, CombinedStreamWithAHoleKeepsItsPlace) {
  const std::string ts = tv3test::EnsureMedia(
      "import_302m_two_hole.ts",
      {"-f",          "lavfi",
       "-i",          "aevalsrc=0.5*sin(300*2*PI*t)|0.5*sin(400*2*PI*t):s=48000:d=4",
       "-f",          "lavfi",
       "-i",          "aevalsrc=0.3*sin(500*2*PI*t)|0.3*sin(600*2*PI*t):s=48000:d=1.5",
       "-map",        "0:a",
       "-map",        "1:a",
       "-filter:a:0", "asetnsamples=n=1920:p=1",
       "-filter:a:1", "asetnsamples=n=1920:p=1,asetpts='if(gte(T\\,1)\\,PTS+2.5/TB\\,PTS)'",
       "-c:a",        "s302m",
       "-strict",     "-2",
       "-sample_fmt", "s16",
       "-f",          "mpegts"});
  ASSERT_FALSE(ts.empty());
  const std::vector<uint8_t> a = FfmpegPcm(ts, 16, "0:a:0"), b = FfmpegPcm(ts, 16, "0:a:1");
  ASSERT_EQ(a.size(), size_t(4 * 48000 * 4));
  ASSERT_GE(b.size(), size_t(72000 * 4));  // the last packet is filled up
  Settings settings;
  Path path(ts, {0x100, 0x101}, &settings);
  std::vector<uint8_t> got;
  const int64_t n = Total(path.Drain(&got));
  EXPECT_EQ(n, 4 * 48000);
  ASSERT_EQ(got.size(), size_t(n) * 8);
  const uint8_t zero[4] = {};
  for (int64_t f = 0; f < n; ++f) {
    ASSERT_EQ(std::memcmp(&got[f * 8], &a[f * 4], 4), 0) << f;
    const uint8_t* want = f < 48000 ? &b[f * 4] : f < 168000 ? zero : &b[(f - 120000) * 4];
    ASSERT_EQ(std::memcmp(&got[f * 8 + 4], want, 4), 0) << f;
  }
}

}  // namespace

namespace {

class Block : public qvpcm::IlvPcmUnit {
 public:
  Block(int channels, int32_t count, uint8_t value)
      : info_(new qvpcm::BasicPcmInfo(48000, 16, 2, channels, 0, 1)),
        count_(count),
        bytes_(size_t(count) * channels * 2, value) {}
  uint8_t* GetChannelData(int32_t c) const override {
    return const_cast<uint8_t*>(bytes_.data()) + c * 2;
  }
  int32_t GetChannelStep(int32_t) const override { return info_->GetChannels(); }
  int32_t GetSampleCount() const override { return count_; }
  void GetInfo(qvpcm::PcmInfoPtr& info) const override { info = info_; }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return uint32_t(bytes_.size()); }

 private:
  qvpcm::PcmInfoPtr info_;
  int32_t count_;
  std::vector<uint8_t> bytes_;
};

// Units whose 16-bit samples hold their position in the source's stream (low byte) and the
// source's mark (high byte), so a dropped or repeated sample shows as a break in the count.
class Blocks : public qvpcm::PcmSource {
 public:
  Blocks(int channels, std::vector<int32_t> counts, uint8_t mark)
      : channels_(channels), counts_(std::move(counts)), mark_(mark) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(qvpcm::PcmInfoPtr& info) override {
    info = new qvpcm::BasicPcmInfo(48000, 16, 2, channels_, 0, 1);
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (next_ >= counts_.size()) return;
    boost::intrusive_ptr<Block> b(new Block(channels_, counts_[next_++], mark_));
    for (int32_t f = 0; f < b->GetSampleCount(); ++f, ++position_)
      for (int c = 0; c < channels_; ++c)
        b->GetChannelData(c)[f * channels_ * 2] = uint8_t(position_);
    out = b;
  }

 private:
  int channels_;
  std::vector<int32_t> counts_;
  uint8_t mark_;
  size_t next_ = 0;
  int64_t position_ = 0;
};

// Units of unequal length: no combined unit reads past any of its parts, and what a longer
// unit has left goes into the next combined unit, so every source keeps all its samples in
// order until the first source ends.
TEST(ImportAudioPath, CombinerCarriesTheRestOfLongerUnits) {
  struct Case {
    std::vector<int32_t> a, b;
    std::vector<int32_t> counts;
  } cases[] = {
      {{1920, 1920, 1000}, {1920, 1600, 1920, 50}, {1920, 1600, 320, 1000}},
      // A 2.5 s hole in the second stream arrives as long units of silence.
      {{1920, 1920, 1920, 1920}, {1920, 48000, 1920}, {1920, 1920, 1920, 1920}},
      {{48000, 1920}, {1920, 1920, 1920, 1920}, {1920, 1920, 1920, 1920}},
      // An empty unit is passed over.
      {{1920, 0, 1920}, {960, 960, 1920}, {960, 960, 1920}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with " << c.counts.size() << " units");
    vntsrc302::AudioStreamCombinerPtr combiner(new vntsrc302::AudioStreamCombiner);
    boost::intrusive_ptr<Blocks> a(new Blocks(2, c.a, 0x11));
    boost::intrusive_ptr<Blocks> b(new Blocks(1, c.b, 0x22));
    a->SafeActivate();
    b->SafeActivate();
    combiner->AddSource(a);
    combiner->AddSource(b);
    combiner->SafeActivate();
    auto ilv = qvpcm::PcmToIlvPcm::CreateInstance();
    ilv->Connect(combiner);
    ilv->SafeActivate();
    std::vector<int32_t> counts;
    int64_t frame = 0;
    while (auto u = ilv->NextTypedUnit()) {
      counts.push_back(u->GetSampleCount());
      ASSERT_EQ(u->GetSize(), uint32_t(u->GetSampleCount()) * 3 * 2);
      const uint8_t* p = u->GetBuffer();
      for (int32_t f = 0; f < u->GetSampleCount(); ++f, ++frame) {
        ASSERT_EQ(p[f * 6 + 0], uint8_t(frame)) << frame;
        ASSERT_EQ(p[f * 6 + 1], 0x11) << frame;
        ASSERT_EQ(p[f * 6 + 2], uint8_t(frame)) << frame;
        ASSERT_EQ(p[f * 6 + 4], uint8_t(frame)) << frame;
        ASSERT_EQ(p[f * 6 + 5], 0x22) << frame;
      }
    }
    EXPECT_EQ(counts, c.counts);
  }
}

// Sample counts past 2^31: more than twelve hours at 48 kHz.
TEST(ImportAudioPath, OutSampleCountBeyondTwelveHours) {
  const std::string ts = importtest::Smpte302mTs("import_302m_2ch_16_7s.ts", 2, 16, 7);
  ASSERT_FALSE(ts.empty());
  importtest::Settings settings;
  int64_t first = 0;
  {
    Path probe(ts, {0x100}, &settings);
    first = probe.counters[0]->GetFirstTimeStamp();
  }
  Path path(ts, {0x100}, &settings, first, first + 13LL * 3600 * 27000000);
  EXPECT_EQ(path.counters[0]->GetOutSampleCount(), 13LL * 3600 * 48000);
  // Free run with a minute's offset (beyond 16 bits of milliseconds) shortens the audio by it.
  settings.mode = 2;
  settings.offset = 60000;
  EXPECT_EQ(path.counters[0]->GetOutSampleCount(), 13LL * 3600 * 48000 - 60LL * 48000);
}

}  // namespace
