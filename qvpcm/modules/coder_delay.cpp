// The cut of a coder's delay in front of it.
#include "qvpcm/coder_delay.h"

namespace qvpcm {

namespace {

// The tail of an interleaved unit from sample `from` on; shares its memory.
class TailUnit : public IlvPcmUnit {
 public:
  // from must lie below the input's sample count, or GetSampleCount would not be positive.
  // NextUnit ensures this by building a tail only when the unit has more samples than are left to
  // cut.
  TailUnit(const IlvPcmUnitPtr& input, int32_t from, int32_t container, int32_t channels)
      : input_(input), from_(from), container_(container), frame_bytes_(container * channels) {}
  uint8_t* GetChannelData(int32_t channel) const override {
    uint8_t* p = input_->GetChannelData(channel);
    // The step counts samples, so it is multiplied by the container size. In 16-bit stereo a cut
    // of 481 moves each channel on by 481 x 2 x 2 = 1924 bytes.
    return p ? p + static_cast<ptrdiff_t>(from_) * input_->GetChannelStep(channel) * container_
             : nullptr;
  }
  int32_t GetChannelStep(int32_t channel) const override { return input_->GetChannelStep(channel); }
  int32_t GetSampleCount() const override { return input_->GetSampleCount() - from_; }
  void GetInfo(boost::intrusive_ptr<PcmInfo>& info) const override { input_->GetInfo(info); }
  uint8_t* GetBuffer() const override {
    return input_->GetBuffer() + static_cast<ptrdiff_t>(from_) * frame_bytes_;
  }
  uint32_t GetSize() const override {
    // The sizes are unsigned, so the comparison keeps a cut longer than the block from wrapping to
    // a huge size.
    const uint64_t size = input_->GetSize(), cut = uint64_t(from_) * uint64_t(frame_bytes_);
    return size > cut ? static_cast<uint32_t>(size - cut) : 0;
  }

 private:
  IlvPcmUnitPtr input_;
  int32_t from_;
  int32_t container_;
  int32_t frame_bytes_;
};

}  // namespace

void LeadingSampleCutter::GetInfo(boost::intrusive_ptr<PcmInfo>& info) {
  info.reset();
  if (source_) source_->GetInfo(info);
}

void LeadingSampleCutter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

// Pulls units until the cut is used up. With 481 samples to drop and units of 200, two units
// vanish and leave 81; the third goes out as a tail of 119 samples. From then on left_ is 0 and
// units pass as they are.
void LeadingSampleCutter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!source_) return;
  for (;;) {
    IlvPcmUnitPtr in = source_->IlvPcmSource::NextTypedUnit();
    if (!in || left_ == 0) {
      unit = in;
      return;
    }
    PcmInfoPtr info;
    in->GetInfo(info);
    const int32_t count = in->GetSampleCount();
    const int32_t container = info ? info->GetContainerSize() : 0;
    const int32_t channels = info ? info->GetChannels() : 0;
    // Without a format the samples cannot be found: the coder behind refuses such a unit.
    if (container <= 0 || channels <= 0) {
      unit = in;
      return;
    }
    // A unit exactly as long as the rest of the cut is dropped whole, so no empty tail is handed
    // out. A negative count must not make left_ grow.
    if (count <= left_) {
      left_ -= count > 0 ? count : 0;
      continue;
    }
    // Fits 32 bits, as left_ is below count here.
    const int32_t from = static_cast<int32_t>(left_);
    left_ = 0;
    unit = new TailUnit(in, from, container, channels);
    return;
  }
}

}  // namespace qvpcm
