// Helpers of the AC-3 tests: the shared byte doubles and PCM checks, the codec folder, and
// AC-3 media made with ffmpeg.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "qvpcm/pcm.h"
#include "tv3test/pcm_checks.h"
#include "tv3test/stream_doubles.h"

namespace dolbytest {

using tv3test::BytesSource;
using tv3test::MakeSource;
using tv3test::MaxDifference;
using tv3test::PullAll;
using tv3test::ReferenceDecode;

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  return tv3test::ReadFile(path);
}

inline std::string CodecPath(const std::string& name) {
  return std::string(TV3_TEST_CODEC_DIR) + "/" + name;
}

// A tone per channel so a swapped channel shows.
inline std::string MakeAc3(const std::string& name, int rate, const std::string& layout,
                           int channels) {
  return tv3test::MakeToneMedia(name, rate, layout, channels, "ac3", "192k", "ac3");
}

// A unit of interleaved 16-bit PCM.
struct ToneUnit : qvpcm::PcmUnit {
  std::vector<int16_t> samples;  // interleaved
  int32_t count = 0;
  qvpcm::PcmInfoPtr info;
  uint8_t* GetChannelData(int32_t c) const override {
    return reinterpret_cast<uint8_t*>(const_cast<int16_t*>(samples.data()) + c);
  }
  int32_t GetChannelStep(int32_t) const override { return info->GetChannels(); }
  int32_t GetSampleCount() const override { return count; }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& i) const override { i = info; }
};

// Interleaved 16-bit tones, one frequency per channel, in units of a size that is no multiple
// of the AC-3 frame.
struct ToneSource : qvpcm::PcmSource {
  qvpcm::PcmInfoPtr info;
  std::vector<double> freqs;
  int total = 0, unit = 1000, done = 0;
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { done = 0; }
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& i) override { i = info; }
  void NextUnit(qvstream::MediaUnitPtr& u) override {
    u.reset();
    if (done >= total) return;
    boost::intrusive_ptr<ToneUnit> t(new ToneUnit);
    t->info = info;
    t->count = std::min(unit, total - done);
    const int ch = info->GetChannels();
    t->samples.resize(static_cast<size_t>(t->count) * ch);
    for (int i = 0; i < t->count; ++i)
      for (int c = 0; c < ch; ++c)
        t->samples[static_cast<size_t>(i) * ch + c] = static_cast<int16_t>(
            8000 * std::sin(2 * M_PI * freqs[c] * (done + i) / info->GetSampleRate()));
    done += t->count;
    u = t;
  }
};

// Goertzel power of one frequency in one channel.
inline double Power(const std::vector<int16_t>& s, int channels, int ch, double freq, int rate) {
  // Goertzel over the middle of the signal, clear of the encoder's start and end.
  const size_t n = s.size() / channels;
  const size_t from = n / 4, to = n * 3 / 4;
  const double w = 2 * M_PI * freq / rate, k = 2 * std::cos(w);
  double a = 0, b = 0;
  for (size_t i = from; i < to; ++i) {
    const double x = s[i * channels + ch] + k * a - b;
    b = a;
    a = x;
  }
  return a * a + b * b - k * a * b;
}

}  // namespace dolbytest
