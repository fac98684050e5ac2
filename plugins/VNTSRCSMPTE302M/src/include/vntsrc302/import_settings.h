// What the elements of the import's graphs ask of the import configuration: timing, the
// fallback sample rate, the AC-3 decoder choice and the codec module paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvdolby/dshow_ac3_decoder.h"
#include "tpiimport/target.h"

namespace vntsrc302 {

// AC-3 decoder index values besides the positions of the installed decoder list.
inline constexpr int32_t kOwnAc3Decoder = 30000;
inline constexpr int32_t kNoAc3Decoder = 30001;

class ImportSettings : public tpiimport::ImportTiming {
 public:
  // Sample rate of the selected audio stream's PCM format; 0 without one.
  virtual int32_t GetAudioSampleRate() const = 0;
  virtual int32_t GetAc3DecoderIndex() const = 0;
  virtual const std::vector<qvdolby::DShowFilterPtr>& GetAc3DecoderList() const = 0;
  virtual std::string GetMpegCodecPath() const = 0;
  virtual std::string GetAc3CodecPath() const = 0;
  virtual std::string GetAacCodecPath() const = 0;
};

}  // namespace vntsrc302
