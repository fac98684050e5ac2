// TS to PES: PES packets of one PID are cut at payload_unit_start_indicator. An empty unit
// (a start packet without payload) is skipped, since null would read as the end of stream.
// The upstream is read in runs of packets under one hold of its locks; a packet is used only
// when the reassembly reaches it, so what is handed out is what pulling one by one gives.

#include "qverror/exceptions.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_to_pes.h"
#include "ts_packet_run.h"

namespace qvmpeg {
namespace detail {

class MpegTStoPES : public qvmpeg::MpegTStoPES {
 public:
  void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) override {
    source_ = source;
    stage_.SetSource(source_.get());
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {
    pending_.reset();
    end_reached_ = false;
    stage_.Drop();
    if (!source_) throw std::logic_error("[MpegTStoPES::Activate] Connect() is not called?");
    for (;;) {
      boost::intrusive_ptr<MpegTSPacketUnit> packet = NextPacket();
      if (!packet)
        throw qverror::InvalidStreamException(
            "failed to find TS packet which has payload_unit_start_indicator.",
            "qvmpeg\\modules\\mpeg_ts_to_pes", __LINE__);
      if (StartsUnit(*packet)) {
        pending_ = packet;
        return;
      }
    }
  }
  void Inactivate() override {}

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (end_reached_) {
      end_reached_ = false;
      return;
    }
    for (;;) {
      boost::intrusive_ptr<PESinTSPacket> pes = new PESinTSPacket();
      bool oversized = false;
      if (pending_) Append(*pes, *pending_);
      for (;;) {
        boost::intrusive_ptr<MpegTSPacketUnit> packet = source_ ? NextPacket() : nullptr;
        if (!packet) {
          pending_.reset();
          end_reached_ = true;
          break;
        }
        if (StartsUnit(*packet)) {
          pending_ = std::move(packet);
          break;
        }
        if (oversized) continue;
        Append(*pes, *packet);
        if (pes->GetSize() > kMaxPesBytes) {
          // No further start on this PID: drop the runaway packet rather than grow it.
          oversized = true;
          pes = new PESinTSPacket(0);
        }
      }
      if (!oversized && pes->GetSize() > 0) {
        unit = std::move(pes);
        return;
      }
      if (end_reached_) {
        end_reached_ = false;
        return;
      }
    }
  }

 private:
  static void Append(PESinTSPacket& pes, const MpegTSPacketUnit& packet) {
    if (const ParsedMpegTSPacketUnit* parsed = AsParsed(packet))
      AppendPayload(pes, parsed->GetPayloadOffset(), parsed->GetBuffer());
    else
      AppendPayload(pes, packet.GetPayloadOffset(), packet.GetBuffer());
  }
  static void AppendPayload(PESinTSPacket& pes, int32_t offset, const uint8_t* b) {
    if (offset <= 0 || offset >= static_cast<int32_t>(kTSPacketSize)) return;
    pes.AppendBytes(b + offset, b + kTSPacketSize);
  }

  boost::intrusive_ptr<MpegTSPacketUnit> NextPacket() { return stage_.Next(); }

  boost::intrusive_ptr<MpegTSPacketSource> source_;
  boost::intrusive_ptr<MpegTSPacketUnit> pending_;
  bool end_reached_ = false;
  PacketStage stage_;
};

}  // namespace detail

boost::intrusive_ptr<MpegTStoPES> MpegTStoPES::CreateInstance() {
  return new detail::MpegTStoPES();
}

}  // namespace qvmpeg
