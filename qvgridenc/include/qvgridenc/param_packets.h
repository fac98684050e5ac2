// The encoder parameter packets a remote encoder reads beside the MPEG-2 one: FLV and H.264
// parameters as framed blocks of the grid's byte streams, each between its start and end
// strings, and the classes that hold a copy of the values.
#pragma once

#include <array>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvgridenc/encoder_params.h"
#include "qvnet2/streams.h"

namespace qvgridenc::detail {

class FlvParam : public qvflash::FLVEncoderParam2 {
 public:
  explicit FlvParam(const qvflash::FLVEncoderParam2& p) : v1_(p.GetValue1()), v2_(p.GetValue2()) {}
  FlvParam(int32_t v1, int32_t v2) : v1_(v1), v2_(v2) {}
  int32_t GetValue1() const override { return v1_; }
  int32_t GetValue2() const override { return v2_; }
  // "FlvParamStart", the two values, "FlvParamEnd"; failures go to the listener.
  void Serialize(qvnet2::StreamWriter& writer, int32_t timeout_ms,
                 qvnet2::ErrorListener& listener) const;
  // The encoder's side; empty with the failure in the listener.
  static boost::intrusive_ptr<FlvParam> Deserialize(qvnet2::StreamReader& reader,
                                                    int32_t timeout_ms,
                                                    qvnet2::ErrorListener& listener);

 private:
  int32_t v1_, v2_;
};

class H264Param : public qvh264::H264EncoderParam {
 public:
  // Slot k holds getter k; slot 0 the second value of the pair getter 21 gives.
  using Values = std::array<int32_t, 44>;
  explicit H264Param(const qvh264::H264EncoderParam& p);
  explicit H264Param(const Values& values);
  int32_t GetValue1() const override { return v_[1]; }
  int32_t GetValue2() const override { return v_[2]; }
  int32_t GetValue3() const override { return v_[3]; }
  int32_t GetValue4() const override { return v_[4]; }
  int32_t GetValue5() const override { return v_[5]; }
  int32_t GetValue6() const override { return v_[6]; }
  int32_t GetValue7() const override { return v_[7]; }
  int32_t GetValue8() const override { return v_[8]; }
  int32_t GetValue9() const override { return v_[9]; }
  int32_t GetValue10() const override { return v_[10]; }
  int32_t GetValue11() const override { return v_[11]; }
  int32_t GetValue12() const override { return v_[12]; }
  int32_t GetValue13() const override { return v_[13]; }
  int32_t GetValue14() const override { return v_[14]; }
  int32_t GetValue15() const override { return v_[15]; }
  int32_t GetValue16() const override { return v_[16]; }
  int32_t GetValue17() const override { return v_[17]; }
  int32_t GetValue18() const override { return v_[18]; }
  int32_t GetValue19() const override { return v_[19]; }
  int32_t GetValue20() const override { return v_[20]; }
  void GetValue21(int32_t& first, int32_t& second) const override {
    first = v_[21], second = v_[0];
  }
  int32_t GetValue22() const override { return v_[22]; }
  int32_t GetValue23() const override { return v_[23]; }
  int32_t GetValue24() const override { return v_[24]; }
  int32_t GetValue25() const override { return v_[25]; }
  int32_t GetValue26() const override { return v_[26]; }
  int32_t GetValue27() const override { return v_[27]; }
  int32_t GetValue28() const override { return v_[28]; }
  int32_t GetValue29() const override { return v_[29]; }
  int32_t GetValue30() const override { return v_[30]; }
  int32_t GetValue31() const override { return v_[31]; }
  int32_t GetValue32() const override { return v_[32]; }
  int32_t GetValue33() const override { return v_[33]; }
  int32_t GetValue34() const override { return v_[34]; }
  int32_t GetValue35() const override { return v_[35]; }
  int32_t GetValue36() const override { return v_[36]; }
  int32_t GetValue37() const override { return v_[37]; }
  int32_t GetValue38() const override { return v_[38]; }
  int32_t GetValue39() const override { return v_[39]; }
  int32_t GetValue40() const override { return v_[40]; }
  int32_t GetValue41() const override { return v_[41]; }
  int32_t GetValue42() const override { return v_[42]; }
  int32_t GetValue43() const override { return v_[43]; }
  // "H264ParamStart", 44 integer blocks in the packet's order, "H264ParamEnd".
  void Serialize(qvnet2::StreamWriter& writer, int32_t timeout_ms,
                 qvnet2::ErrorListener& listener) const;
  static boost::intrusive_ptr<H264Param> Deserialize(qvnet2::StreamReader& reader,
                                                     int32_t timeout_ms,
                                                     qvnet2::ErrorListener& listener);
  // Getter numbers in the order the packet carries them (0: the pair's second value).
  static const std::array<int, 44>& PacketOrder();
  static bool IsFlag(int getter);

 private:
  Values v_{};
};

}  // namespace qvgridenc::detail
