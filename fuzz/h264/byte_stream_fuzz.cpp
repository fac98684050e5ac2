// Byte-stream cutting and parameter-set / slice-header parsing of any input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvh264/parameter_sets.h"
#include "qvstream/media_unit.h"

namespace {
class Bytes : public qvstream::ContinuousBufferUnit {
 public:
  Bytes(const uint8_t* p, size_t n) : b_(p, p + n) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(b_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(b_.size()); }

 private:
  std::vector<uint8_t> b_;
};
class Source : public qvstream::ContinuousBufferSource {
 public:
  Source(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!n_) return;
    const size_t k = n_ < 61 ? n_ : 61;
    out = new Bytes(p_, k);
    p_ += k;
    n_ -= k;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::intrusive_ptr<Source> source(new Source(data, size));
  source->SafeActivate();
  qvh264::ByteStreamParserPtr parser = qvh264::ByteStreamParser::CreateInstance();
  parser->Connect(source);
  parser->SafeActivate();
  qvh264::SpsNalUnitPtr sps;
  qvh264::PpsNalUnitPtr pps;
  try {
    while (qvh264::NalUnitPtr nal = parser->NextTypedUnit()) {
      try {
        const int type = nal->GetNalUnitType();
        if (type == 7) sps = qvh264::SpsNalUnit::CreateInstance(nal);
        if (type == 8) pps = qvh264::PpsNalUnit::CreateInstance(nal);
        if ((type == 1 || type == 5) && sps && pps)
          qvh264::SliceNalUnit::CreateInstance(nal, sps, pps);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
