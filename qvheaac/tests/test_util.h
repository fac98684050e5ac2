// Helpers of the AAC decoder tests: a byte source over memory, media made with ffmpeg and
// pulling every PCM unit of a decoder.
#pragma once

#include <algorithm>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvpcm/pcm.h"
#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"
#include "tv3test/support.h"

namespace aactest {

class BytesUnit : public qvstream::ContinuousBufferUnit {
 public:
  BytesUnit(const uint8_t* p, size_t n) : bytes_(p, p + n) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

class BytesSource : public qvstream::ContinuousBufferSource {
 public:
  BytesSource(std::vector<uint8_t> bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { pos_ = 0; }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (pos_ >= bytes_.size()) return;
    const size_t n = std::min(chunk_, bytes_.size() - pos_);
    out = new BytesUnit(bytes_.data() + pos_, n);
    pos_ += n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

inline boost::intrusive_ptr<BytesSource> MakeSource(std::vector<uint8_t> bytes, size_t chunk) {
  boost::intrusive_ptr<BytesSource> s(new BytesSource(std::move(bytes), chunk));
  s->SafeActivate();
  return s;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  return tv3test::ReadFile(path);
}

// ffmpeg's own decode of a file to interleaved 16-bit PCM in its channel order.
inline std::vector<int16_t> ReferenceDecode(const std::string& media, const std::string& name) {
  const std::string raw =
      tv3test::EnsureMedia(name, {"-i", media, "-f", "s16le", "-c:a", "pcm_s16le"});
  const std::vector<uint8_t> s = tv3test::ReadFile(raw);
  std::vector<int16_t> v(s.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(s[2 * i] | (s[2 * i + 1] << 8));
  return v;
}

// Every sample of every unit, interleaved, and the number of units.
inline std::vector<int16_t> PullAll(qvpcm::IlvPcmSource& source, int* units = nullptr) {
  std::vector<int16_t> all;
  int n = 0;
  for (;;) {
    boost::intrusive_ptr<qvstream::MediaUnit> u = source.GetNextUnit();
    if (!u) break;
    auto* pcm = dynamic_cast<qvpcm::IlvPcmUnit*>(u.get());
    if (!pcm) break;
    ++n;
    const uint8_t* p = pcm->GetBuffer();
    for (uint32_t i = 0; i + 1 < pcm->GetSize(); i += 2)
      all.push_back(static_cast<int16_t>(p[i] | (p[i + 1] << 8)));
    if (n > 100000) break;
  }
  if (units) *units = n;
  return all;
}

inline int MaxDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

inline std::string CodecPath(const std::string& name) {
  return std::string(TV3_TEST_CODEC_DIR) + "/" + name;
}

// AAC in ADTS: a tone per channel so a swapped channel shows.
inline std::string MakeAac(const std::string& name, int rate, const std::string& layout,
                           int channels) {
  std::string expr;
  for (int c = 0; c < channels; ++c) {
    if (c) expr += "|";
    expr += "0.3*sin(" + std::to_string(220 + 110 * c) + "*2*PI*t)";
  }
  return tv3test::EnsureMedia(
      name, {"-f", "lavfi", "-i",
             "aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":c=" + layout + ":d=0.5", "-c:a",
             "aac", "-b:a", "128k", "-f", "adts"});
}

}  // namespace aactest
