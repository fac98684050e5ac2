// The FLV and H.264 parameter packets.
#include "qvgridenc/param_packets.h"

#include <string>

#include "qvnet2/framing.h"

namespace qvgridenc::detail {
namespace {

constexpr uint32_t kMaxMarker = 128;  // short strings travel padded to 128 bytes

// The start or end string, checked; a wrong one is reported as a protocol failure.
bool Expect(qvnet2::StreamReader& reader, const char* marker, int32_t timeout_ms,
            qvnet2::ErrorListener& l) {
  const std::string text = qvnet2::DeserializeString(reader, timeout_ms, l, kMaxMarker);
  // A failed read has already left its error in the listener, so nothing is added; the message
  // below is for a string that arrived but differs.
  if (l.HasError()) return false;
  if (text != marker) {
    l.Report(qvnet2::kErrorOther,
             std::string("[ParamPacket] expected ") + marker + ", got " + text);
    return false;
  }
  return true;
}

}  // namespace

// No call is skipped after a failure and nothing is returned, so the caller has to look at the
// listener afterwards.
void FlvParam::Serialize(qvnet2::StreamWriter& writer, int32_t timeout_ms,
                         qvnet2::ErrorListener& l) const {
  qvnet2::SerializeString(writer, "FlvParamStart", timeout_ms, l);
  qvnet2::SerializeInt(writer, v1_, timeout_ms, l);
  qvnet2::SerializeInt(writer, v2_, timeout_ms, l);
  qvnet2::SerializeString(writer, "FlvParamEnd", timeout_ms, l);
}

boost::intrusive_ptr<FlvParam> FlvParam::Deserialize(qvnet2::StreamReader& reader,
                                                     int32_t timeout_ms, qvnet2::ErrorListener& l) {
  if (!Expect(reader, "FlvParamStart", timeout_ms, l)) return {};
  const int32_t v1 = qvnet2::DeserializeInt(reader, timeout_ms, l);
  const int32_t v2 = qvnet2::DeserializeInt(reader, timeout_ms, l);
  // The listener is tested before the end string is read, so a failed integer is not followed by
  // one more wait on the same stream.
  if (l.HasError() || !Expect(reader, "FlvParamEnd", timeout_ms, l)) return {};
  return new FlvParam(v1, v2);
}

// The wire order of the 44 slots of v_, shared by Serialize and Deserialize: the position in the
// list is the position in the packet, the number is the slot. The first integer sent is v_[21],
// the second v_[0]. Each slot from 0 to 43 has to appear exactly once, and both peers must use the
// same order, since the packet carries no slot numbers.
const std::array<int, 44>& H264Param::PacketOrder() {
  static const std::array<int, 44> order = {
      21, 0,  1,  2,  3,  4,  5,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24,
      25, 27, 28, 29, 30, 31, 32, 38, 39, 40, 41, 42, 43, 33, 34, 26, 6,  7,  8,  35, 36, 37};
  return order;
}

// The slots that both constructors reduce to 0 or 1. The numbers are indexes into v_, not
// positions in the packet.
bool H264Param::IsFlag(int getter) {
  switch (getter) {
    case 5:
    case 8:
    case 10:
    case 19:
    case 22:
    case 26:
    case 28:
    case 29:
    case 30:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 39:
    case 40:
      return true;
    default:
      return false;
  }
}

H264Param::H264Param(const qvh264::H264EncoderParam& p) {
  v_[1] = p.GetValue1();
  v_[2] = p.GetValue2();
  v_[3] = p.GetValue3();
  v_[4] = p.GetValue4();
  v_[5] = p.GetValue5();
  v_[6] = p.GetValue6();
  v_[7] = p.GetValue7();
  v_[8] = p.GetValue8();
  v_[9] = p.GetValue9();
  v_[10] = p.GetValue10();
  v_[11] = p.GetValue11();
  v_[12] = p.GetValue12();
  v_[13] = p.GetValue13();
  v_[14] = p.GetValue14();
  v_[15] = p.GetValue15();
  v_[16] = p.GetValue16();
  v_[17] = p.GetValue17();
  v_[18] = p.GetValue18();
  v_[19] = p.GetValue19();
  v_[20] = p.GetValue20();
  // One getter fills two slots: slot 0 has no getter of its own and takes the second value.
  p.GetValue21(v_[21], v_[0]);
  v_[22] = p.GetValue22();
  v_[23] = p.GetValue23();
  v_[24] = p.GetValue24();
  v_[25] = p.GetValue25();
  v_[26] = p.GetValue26();
  v_[27] = p.GetValue27();
  v_[28] = p.GetValue28();
  v_[29] = p.GetValue29();
  v_[30] = p.GetValue30();
  v_[31] = p.GetValue31();
  v_[32] = p.GetValue32();
  v_[33] = p.GetValue33();
  v_[34] = p.GetValue34();
  v_[35] = p.GetValue35();
  v_[36] = p.GetValue36();
  v_[37] = p.GetValue37();
  v_[38] = p.GetValue38();
  v_[39] = p.GetValue39();
  v_[40] = p.GetValue40();
  v_[41] = p.GetValue41();
  v_[42] = p.GetValue42();
  v_[43] = p.GetValue43();
  // Slot 0 is left out because it belongs to getter 21 and is no flag. A flag of 7 becomes 1.
  for (int k = 1; k <= 43; ++k)
    if (IsFlag(k)) v_[size_t(k)] = v_[size_t(k)] ? 1 : 0;
}

// Values off the wire get the same reduction, so a 255 received for slot 5 is kept as 1.
H264Param::H264Param(const Values& values) : v_(values) {
  for (int k = 1; k <= 43; ++k)
    if (IsFlag(k)) v_[size_t(k)] = v_[size_t(k)] ? 1 : 0;
}

void H264Param::Serialize(qvnet2::StreamWriter& writer, int32_t timeout_ms,
                          qvnet2::ErrorListener& l) const {
  qvnet2::SerializeString(writer, "H264ParamStart", timeout_ms, l);
  for (int getter : PacketOrder()) qvnet2::SerializeInt(writer, v_[size_t(getter)], timeout_ms, l);
  qvnet2::SerializeString(writer, "H264ParamEnd", timeout_ms, l);
}

boost::intrusive_ptr<H264Param> H264Param::Deserialize(qvnet2::StreamReader& reader,
                                                       int32_t timeout_ms,
                                                       qvnet2::ErrorListener& l) {
  if (!Expect(reader, "H264ParamStart", timeout_ms, l)) return {};
  Values v{};
  for (int getter : PacketOrder()) {
    v[size_t(getter)] = qvnet2::DeserializeInt(reader, timeout_ms, l);
    // Leaving at the first failed read keeps a half-filled set from becoming an object.
    if (l.HasError()) return {};
  }
  if (!Expect(reader, "H264ParamEnd", timeout_ms, l)) return {};
  return new H264Param(v);
}

}  // namespace qvgridenc::detail
