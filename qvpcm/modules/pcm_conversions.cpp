// Precision relabelling and 16-bit word swapping.
#include "qvpcm/pcm_conversions.h"

#include <cstring>

namespace qvpcm {

void SamplePrecisionChanger::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void SamplePrecisionChanger::Activate() {
  PcmInfoPtr info;
  if (source_) source_->GetInfo(info);
  // Without an upstream format there is nothing to relabel; the pulls give null then.
  info_ = info ? PcmInfoPtr(new Info(info, precision_)) : PcmInfoPtr();
}

void SamplePrecisionChanger::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!source_) return;
  IlvPcmUnitPtr in = source_->IlvPcmSource::NextTypedUnit();
  if (!in) return;
  PcmInfoPtr info = info_;
  if (!info) {
    PcmInfoPtr own;
    in->GetInfo(own);
    if (own) info = info_ = new Info(own, precision_);
  }
  unit = new Unit(in, info);
}

void EndianConverter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void EndianConverter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!source_) return;
  boost::intrusive_ptr<qvstream::ContinuousBufferUnit> in = source_->NextTypedUnit();
  if (!in) return;
  const uint32_t size = in->GetSize();
  const uint8_t* src = in->GetBuffer();
  std::unique_ptr<uint8_t[]> out(new uint8_t[size ? size : 1]);
  const uint32_t words = src ? size / 2 : 0;
  for (uint32_t i = 0; i < words; ++i) {
    out[2 * i] = src[2 * i + 1];
    out[2 * i + 1] = src[2 * i];
  }
  // An odd last byte has no partner; keep it as it came.
  if (src && (size & 1)) out[size - 1] = src[size - 1];
  if (!src) std::memset(out.get(), 0, size);
  unit = new NewUnit(std::move(out), size);
}

}  // namespace qvpcm
