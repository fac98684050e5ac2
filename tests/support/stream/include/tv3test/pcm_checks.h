// PCM checks shared by the decoder and encoder tests: tone media made by ffmpeg, ffmpeg's own
// decode of a file, every sample a PCM source delivers, and the largest difference.
#pragma once

#include <algorithm>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvpcm/pcm.h"
#include "tv3test/support.h"

namespace tv3test {

// ffmpeg's decode of a file to interleaved 16-bit PCM in its channel order.
inline std::vector<int16_t> ReferenceDecode(const std::string& media, const std::string& name) {
  const std::string raw = EnsureMedia(name, {"-i", media, "-f", "s16le", "-c:a", "pcm_s16le"});
  const std::vector<uint8_t> s = ReadFile(raw);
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

// Half a second of a tone per channel (220 Hz, 330 Hz, ...) so a swapped channel shows,
// encoded by ffmpeg with `codec` at `bitrate` into container `format`.
inline std::string MakeToneMedia(const std::string& name, int rate, const std::string& layout,
                                 int channels, const std::string& codec, const std::string& bitrate,
                                 const std::string& format) {
  std::string expr;
  for (int c = 0; c < channels; ++c) {
    if (c) expr += "|";
    expr += "0.3*sin(" + std::to_string(220 + 110 * c) + "*2*PI*t)";
  }
  return EnsureMedia(
      name, {"-f", "lavfi", "-i",
             "aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":c=" + layout + ":d=0.5", "-c:a",
             codec, "-b:a", bitrate, "-f", format});
}

}  // namespace tv3test
