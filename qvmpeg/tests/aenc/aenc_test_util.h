// Test doubles of the audio encoder tests: PCM units over a sample block with any channel
// layout, a PCM source handing out a list of them, and the ffmpeg-made tone they carry.
#pragma once

#include <algorithm>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "qvpcm/pcm.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace aenctest {

// A unit over `bytes`: channel c starts at sample `first[c]` and steps `step` samples.
class BlockUnit : public qvpcm::PcmUnit {
 public:
  BlockUnit(std::vector<uint8_t> bytes, qvpcm::PcmInfoPtr info, int32_t frames,
            std::vector<int32_t> first, int32_t step)
      : bytes_(std::move(bytes)),
        info_(std::move(info)),
        frames_(frames),
        first_(std::move(first)),
        step_(step) {}
  uint8_t* GetChannelData(int32_t c) const override {
    return const_cast<uint8_t*>(bytes_.data()) + size_t(first_.at(c)) * info_->GetContainerSize();
  }
  int32_t GetChannelStep(int32_t) const override { return step_; }
  int32_t GetSampleCount() const override { return frames_; }
  void GetInfo(qvpcm::PcmInfoPtr& info) const override { info = info_; }

 private:
  std::vector<uint8_t> bytes_;
  qvpcm::PcmInfoPtr info_;
  int32_t frames_;
  std::vector<int32_t> first_;
  int32_t step_;
};

// Interleaved samples (container-size little-endian words) as one interleaved unit.
inline boost::intrusive_ptr<BlockUnit> Interleaved(const std::vector<uint8_t>& bytes,
                                                   const qvpcm::PcmInfoPtr& info) {
  const int32_t n = info->GetChannels();
  const int32_t frames =
      static_cast<int32_t>(bytes.size() / (size_t(n) * info->GetContainerSize()));
  std::vector<int32_t> first(n);
  for (int32_t c = 0; c < n; ++c) first[c] = c;
  return new BlockUnit(bytes, info, frames, first, n);
}

// The same samples stored planar, channel after channel.
inline boost::intrusive_ptr<BlockUnit> Planar(const std::vector<uint8_t>& interleaved,
                                              const qvpcm::PcmInfoPtr& info) {
  const size_t n = size_t(info->GetChannels()), size = size_t(info->GetContainerSize());
  const size_t frames = interleaved.size() / (n * size);
  std::vector<uint8_t> planar(interleaved.size());
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < n; ++c)
      std::memcpy(&planar[(c * frames + f) * size], &interleaved[(f * n + c) * size], size);
  std::vector<int32_t> first(n);
  for (size_t c = 0; c < n; ++c) first[c] = static_cast<int32_t>(c * frames);
  return new BlockUnit(planar, info, static_cast<int32_t>(frames), first, 1);
}

class UnitSource : public tv3test::ListSource<qvpcm::PcmSource, qvpcm::PcmUnit> {
 public:
  UnitSource(qvpcm::PcmInfoPtr info, std::deque<qvpcm::PcmUnitPtr> units)
      : ListSource(std::move(units)), info_(std::move(info)) {}
  void GetInfo(qvpcm::PcmInfoPtr& info) override { info = info_; }

 private:
  qvpcm::PcmInfoPtr info_;
};

// A unit source over `units`, already activated.
inline boost::intrusive_ptr<UnitSource> Source(qvpcm::PcmInfoPtr info,
                                               std::deque<qvpcm::PcmUnitPtr> units) {
  boost::intrusive_ptr<UnitSource> s(new UnitSource(std::move(info), std::move(units)));
  s->SafeActivate();
  return s;
}

// Interleaved bytes cut into planar units of `frames` sample frames.
inline boost::intrusive_ptr<UnitSource> PlanarSource(const std::vector<uint8_t>& interleaved,
                                                     const qvpcm::PcmInfoPtr& info, size_t frames) {
  const size_t frame = size_t(info->GetChannels()) * info->GetContainerSize();
  std::deque<qvpcm::PcmUnitPtr> units;
  for (size_t at = 0; at < interleaved.size(); at += frames * frame) {
    const size_t end = std::min(interleaved.size(), at + frames * frame);
    units.push_back(
        Planar(std::vector<uint8_t>(interleaved.begin() + at, interleaved.begin() + end), info));
  }
  boost::intrusive_ptr<UnitSource> s(new UnitSource(info, std::move(units)));
  s->SafeActivate();
  return s;
}

inline qvpcm::PcmInfoPtr Format(int32_t rate, int32_t channels, int32_t bits, int32_t container,
                                int32_t tag = 1) {
  return new qvpcm::BasicPcmInfo(rate, bits, container, channels, channels == 1 ? 4 : 3, tag);
}

// ffmpeg's sine tones as raw little-endian PCM (`sample_fmt` s16le or s32le), one frequency
// per channel.
inline std::vector<uint8_t> Tone(const std::string& name, int rate, const std::string& freqs,
                                 int channels, double seconds, const std::string& sample_fmt) {
  std::string expr;
  std::string f = freqs;
  for (int c = 0; c < channels; ++c) {
    const size_t comma = f.find(',');
    const std::string hz = f.substr(0, comma);
    if (comma != std::string::npos) f = f.substr(comma + 1);
    if (c) expr += "|";
    expr += "0.5*sin(" + hz + "*2*PI*t)";
  }
  const std::string path = tv3test::EnsureMedia(
      name, {"-f", "lavfi", "-i",
             "aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds),
             "-f", sample_fmt, "-c:a", "pcm_" + sample_fmt});
  return tv3test::ReadFile(path);
}

}  // namespace aenctest
