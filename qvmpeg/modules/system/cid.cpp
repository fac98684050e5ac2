// Stream identifier: text form and the identifier of a program-stream PES packet.
#include "qvmpeg/cid.h"

#include "platform/strings.h"

namespace qvmpeg {

std::string CID::ToString() const {
  std::string s;
  if (pid_ != 0) s = platform::Format("0x%04x:", pid_);
  if (sub_stream_id_ != 0)
    s += platform::Format("0x%02x:0x%02x", stream_id_, sub_stream_id_);
  else
    s += platform::Format("0x%02x:0x00", stream_id_);
  return s;
}

namespace {

// private_stream_2: DVD navigation packets keep their first data byte; the ancillary-audio
// and VBI payloads of program-stream ancillary data are told apart by their first bytes.
uint16_t PrivateStream2SubId(const uint8_t* p, uint32_t size) {
  if (size < 7) return 0;
  const uint8_t c = p[6];
  const int hi = c >> 4, lo = c & 0x0F;
  if (hi == 1 && lo >= 1 && lo <= 5) {
    if (size < 9) return 0;
    const uint8_t d = p[7];
    const int dhi = d >> 4, dlo = d & 0x0F;
    if (dhi >= 1 && dhi <= 4 && dlo >= 1 && dlo <= 4) return 0x10 | (p[8] & 0x0F);
    return 0;
  }
  if (hi == 2 && lo != 0) return 0x20;
  if (hi == 3 && lo != 0) return 0x30;
  return (c == 0 || c == 1) ? c : 0;
}

}  // namespace

CID CID::FromPesPacket(const uint8_t* p, uint32_t size) {
  if (size < 4) return CID();
  const uint8_t stream_id = p[3];
  uint16_t sub = 0;
  if (stream_id == 0xBD) {
    if (size >= 9) {
      const uint32_t at = 9u + p[8];
      if (at < size) sub = p[at];
    }
  } else if (stream_id == 0xBF) {
    sub = PrivateStream2SubId(p, size);
  }
  return CID(0, stream_id, sub);
}

}  // namespace qvmpeg
