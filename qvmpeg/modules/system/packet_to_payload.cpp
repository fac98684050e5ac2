// Packet to payload: one payload unit per PES packet, pointing into the packet.
#include "qvmpeg/packet_to_payload.h"

namespace qvmpeg {
namespace detail {

// Pulls one packet from the connected source for each NextUnit call and wraps it in a payload unit
// built from that packet. Nothing is buffered here, and QueryCapability is answered by the source,
// or with false when none is connected.
class MpegPacketToPayload : public qvmpeg::MpegPacketToPayload {
 public:
  void Connect(const boost::intrusive_ptr<MpegPacketSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {}
  void Inactivate() override {}
  bool QueryCapability() override { return source_ ? source_->QueryCapability() : false; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    // Cleared first, so a missing source and a null packet both leave the caller with null.
    unit.reset();
    if (!source_) return;
    boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet = source_->NextTypedUnit();
    if (packet) unit = new detail::MpegPayloadUnit(packet);
  }

 private:
  boost::intrusive_ptr<MpegPacketSource> source_;
};

}  // namespace detail

boost::intrusive_ptr<MpegPacketToPayload> MpegPacketToPayload::CreateInstance() {
  return new detail::MpegPacketToPayload();
}

}  // namespace qvmpeg
