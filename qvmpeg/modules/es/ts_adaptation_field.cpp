// PCR reader of transport-stream adaptation fields, used by the PCR clock getter and the
// transport rate finder.
#include "qvmpeg/ts_adaptation_field.h"

namespace qvmpeg {
namespace detail {

class MpegTSAdaptationFieldParser : public qvmpeg::MpegTSAdaptationFieldParser {
 public:
  void Parse(const uint8_t* field) override {
    pcr_ = -1;
    pcr_flag_ = false;
    if (!field) {
      present_ = false;
      return;
    }
    present_ = true;
    // A length byte beyond the packet is corrupt: never read past the 183 bytes that can
    // follow it inside one 188-byte packet.
    unsigned length = field[0];
    if (length > 183) length = 183;
    if (length == 0) return;
    const uint8_t* p = field + 1;
    pcr_flag_ = (p[0] & 0x10) != 0;
    // The flags byte and the six PCR bytes must all lie in the field; a shorter field has
    // no readable PCR.
    if (!pcr_flag_ || length < 7) return;
    const uint64_t base = (uint64_t(p[1]) << 25) | (uint64_t(p[2]) << 17) | (uint64_t(p[3]) << 9) |
                          (uint64_t(p[4]) << 1) | (p[5] >> 7);
    const uint64_t ext = (uint64_t(p[5] & 0x01) << 8) | p[6];
    pcr_ = static_cast<int64_t>(base * 300 + ext);
  }

  int64_t GetPCR() const override { return present_ && pcr_flag_ ? pcr_ : -1; }

 private:
  bool present_ = false;
  int64_t pcr_ = -1;
  bool pcr_flag_ = false;
};

}  // namespace detail

MpegTSAdaptationFieldParser* MpegTSAdaptationFieldParser::CreateInstance() {
  return new detail::MpegTSAdaptationFieldParser();
}

}  // namespace qvmpeg
