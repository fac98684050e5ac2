// Fuzzes the DV parser over the DV codec module: the first input byte picks the cutting of the
// stream, the rest is the stream; every frame handed out is decoded into a picture of the size
// the parser reported.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "qvdv/dv_parser.h"

namespace {

// Cuts a borrowed buffer into consecutive units. Only the units copy their bytes, so the input
// must outlive the source.
class Bytes : public qvstream::ContinuousBufferSource {
 public:
  Bytes(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    // A null unit tells the reader that the stream has ended.
    unit = nullptr;
    if (at_ >= size_) return;
    // The last unit may be short: 2500 bytes with a chunk of 998 give units of 998, 998 and 504.
    const size_t n = std::min(chunk_, size_ - at_);
    unit = new Piece(data_ + at_, n);
    at_ += n;
  }

 private:
  struct Piece : qvstream::ContinuousBufferUnit {
    // A copy of exactly n bytes lets a sanitizer see reads that run past the unit, which would
    // otherwise land in the next one.
    Piece(const uint8_t* d, size_t n) : b(d, d + n) {}
    uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(b.data()); }
    uint32_t GetSize() const override { return uint32_t(b.size()); }
    std::vector<uint8_t> b;
  };
  const uint8_t* data_;
  size_t size_, chunk_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The module is loaded once per process, by the first input that is not empty. A failed load is
  // kept as well, so later inputs return at once.
  static std::unique_ptr<qvdv::XqedvhModule> module = [] {
    std::string error;
    return qvdv::XqedvhModule::Load(TV3_XQEDVH_PATH, &error);
  }();
  if (!module) return 0;
  // The added 1 keeps the chunk above zero, since a zero chunk would yield empty units without
  // end. First byte 0 gives 1 byte, 255 gives 254236.
  boost::intrusive_ptr<Bytes> source(new Bytes(data + 1, size - 1, size_t(data[0]) * 997 + 1));
  auto parser = qvdv::DvParser::CreateInstance(TV3_XQEDVH_PATH);
  parser->SetSource(source);
  try {
    source->SafeActivate();
    parser->SafeActivate();
    qvdv::DvUnitInfoPtr info = parser->GetInfo();
    if (info) {
      const uintptr_t w = uintptr_t(info->GetVmuInfo()->GetWidth());
      const uintptr_t h = uintptr_t(info->GetVmuInfo()->GetHeight());
      // Two bytes per pixel, matching the row stride of w * 2 passed to the decoder: 720 by 480
      // needs 691200 bytes.
      std::vector<uint8_t> picture(w * h * 2);
      for (int n = 0; n < 4; ++n) {
        qvdv::DvUnitPtr u = parser->NextTypedUnit();
        if (!u) break;
        module->dv_decode(0, reinterpret_cast<uintptr_t>(u->GetBuffer()),
                          reinterpret_cast<uintptr_t>(picture.data()), w * 2, 2,
                          qvdv::kXqedvhYuv422, u->GetSize(), picture.size());
      }
    }
  } catch (const std::exception&) {
  }
  // Standing after the catch, these calls also run when activation or decoding threw.
  parser->SafeInactivate();
  source->SafeInactivate();
  return 0;
}
