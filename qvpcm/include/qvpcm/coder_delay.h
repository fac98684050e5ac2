// The sound coders' delays, one table for every target, and the element that leaves a delay's
// samples out in front of a coder. A decoder hands out the coder's delay (its filter banks'
// latency) before the first sample the coder took in; the files these coders write say nothing
// of it, so a target either stamps the frames that much earlier or does not code those samples.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvpcm/pcm.h"

namespace qvpcm {

enum class SoundCoder { kPcm, kMpegLayer2, kAc3 };

// Samples per channel a decoder's output lags the coder's input, whatever the sample rate.
constexpr int32_t CoderDelay(SoundCoder coder) {
  switch (coder) {
    case SoundCoder::kMpegLayer2:
      return 481;  // the analysis and the synthesis filter bank together
    case SoundCoder::kAc3:
      return 256;  // its first 512-sample transform starts a block ahead of the input
    case SoundCoder::kPcm:
      break;
  }
  return 0;
}

// Passes its interleaved source on without the first `samples` sample frames; the units after
// the cut are the source's own, unchanged.
class LeadingSampleCutter : public IlvPcmSource {
 public:
  explicit LeadingSampleCutter(int32_t samples)
      : samples_(samples > 0 ? samples : 0), left_(samples_) {}
  void Connect(const IlvPcmSourcePtr& source) { source_ = source; }

  void GetInfo(boost::intrusive_ptr<PcmInfo>& info) override;
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override { left_ = samples_; }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  int64_t samples_;
  int64_t left_;
  IlvPcmSourcePtr source_;
};
using LeadingSampleCutterPtr = boost::intrusive_ptr<LeadingSampleCutter>;

}  // namespace qvpcm
