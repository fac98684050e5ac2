// Strips the 4-byte private-stream-1 header (sub-stream id, frame count, first access unit
// pointer) from every AC-3 payload; the bytes stay in the payload, which the unit keeps.
#include "qvvob/vob.h"

namespace qvvob {
namespace detail {
namespace {
constexpr uint32_t kHeader = 4;
}

class VOBAc3Unit : public qvstream::ContinuousBufferUnit {
 public:
  explicit VOBAc3Unit(boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload)
      : payload_(std::move(payload)),
        data_(payload_->GetBuffer() + kHeader),
        size_(payload_->GetSize() - kHeader) {}
  uint8_t* GetBuffer() const override { return data_; }
  uint32_t GetSize() const override { return size_; }

 private:
  boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload_;
  uint8_t* data_;
  uint32_t size_;
};

class VOBPayloadToAc3 : public qvvob::VOBPayloadToAc3 {
 public:
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!source_) return;
    for (;;) {
      boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload = source_->NextTypedUnit();
      if (!payload) return;
      // A payload too short for its own header carries no AC-3 bytes.
      if (payload->GetSize() < kHeader) continue;
      out = new VOBAc3Unit(std::move(payload));
      return;
    }
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegPayloadSource> source_;
};

}  // namespace detail

boost::intrusive_ptr<VOBPayloadToAc3> VOBPayloadToAc3::CreateInstance() {
  return new detail::VOBPayloadToAc3();
}

}  // namespace qvvob
