// MediaStream VBI lines: one unit per private_stream_2 payload with PS2_ID 2 (720-byte line)
// or 3 (900-byte line), with the line header's field, mode and line number. The line bytes
// stay in the payload; a payload shorter than its line is refused when the line is read.
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmediastream/ancillary.h"

namespace qvmediastream {
namespace detail {
namespace {
const char kModule[] = "qvmediastream\\modules\\ancillary_vbi.cpp";
// Every refusal here except the missing time stamp shares this text, so the __LINE__ passed with
// it is what tells them apart.
const char kNotVbi[] = "VBIUnit: data received is not valid VBI unit";
constexpr uint32_t kTimeStamp = 5;
constexpr uint32_t kLineHeader = 2;
}  // namespace

class AncillaryVBIElmInfo : public qvmpeg::MpegElmInfo {
 public:
  int GetStreamType() const override { return qvmpeg::kStreamPrivateData; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
};

// Decodes the header once, in the constructor, and holds the payload as long as the unit lives,
// because GetBuffer returns a pointer into it. A throw from the constructor leaves the caller no
// unit.
class MyVBIUnit : public qvmediastream::VBIUnit {
 public:
  explicit MyVBIUnit(boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload)
      : payload_(std::move(payload)) {
    const uint8_t* p = payload_->GetBuffer();
    const uint32_t size = payload_->GetSize();
    if (size == 0) throw qverror::InvalidStreamTypeException("VBI", kNotVbi, kModule, __LINE__);
    switch (p[0] >> 4) {
      case 2:
        line_format_ = 0;
        break;
      case 3:
        line_format_ = 1;
        break;
      default:
        throw qverror::InvalidStreamTypeException("VBI", kNotVbi, kModule, __LINE__);
    }
    type_code_ = p[0] & 15;
    // Stuffing makes the header's length vary, so the later offsets are counted from here. With
    // 0x25 and one 0xFF, at is 2 and the line bytes start at 2 + 5 + 2 = 9.
    const uint8_t* t = SkipPs2Header(p, size);
    const uint32_t at = uint32_t(t - p);
    // The time stamp and the two line-header bytes must be in the payload.
    if (at + kTimeStamp + kLineHeader > size)
      throw qverror::InvalidStreamTypeException("VBI", kNotVbi, kModule, __LINE__);
    // Only prefix 2 sets the flag; with another non-zero prefix the flags are 0, though pts_ is
    // still decoded.
    flags_ = (t[0] >> 4) == 2 ? qvmpeg::kTimePTS : 0;
    // Joins the 33-bit value from pieces of 3, 8, 7, 8 and 7 bits, dropping the marker bits, then
    // scales 90 kHz ticks to 27 MHz. The hex bytes 21 00 01 46 51 give 70 << 7 | 40 = 9000, and
    // times 300 that is 2700000.
    pts_ = (int64_t((t[0] >> 1) & 7) << 30 | int64_t(t[1]) << 22 | int64_t(t[2] >> 1) << 15 |
            int64_t(t[3]) << 7 | (t[4] >> 1)) *
           300;
    if ((t[0] >> 4) == 0)
      throw qverror::InvalidStreamException(
          "No PTS is found. Current implementation requires PTS value for every payload.", kModule,
          __LINE__);
    const uint8_t a = t[kTimeStamp];
    if ((a >> 4) > 1) throw qverror::InvalidStreamTypeException("VBI", kNotVbi, kModule, __LINE__);
    field_ = a >> 4;
    mode_ = (a & 15) == 1 ? 0 : 1;
    line_ = t[kTimeStamp + 1] + 7;
    data_offset_ = at + kTimeStamp + kLineHeader;
  }
  int GetTimeFlags() const override { return flags_; }
  int64_t GetPTS() const override { return pts_; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  int GetTypeCode() const override { return type_code_; }
  int GetLineFormat() const override { return line_format_; }
  int GetFieldFlag() const override { return field_; }
  int GetModeFlag() const override { return mode_; }
  int GetLineNumber() const override { return line_; }
  uint32_t GetSize() const override {
    const uint32_t line = line_format_ == 0 ? 720 : 900;
    // The constructor has checked that data_offset_ lies within the payload, so this unsigned
    // subtraction does not wrap. Bytes beyond the line are left out of the size.
    if (payload_->GetSize() - data_offset_ < line)
      throw qverror::InvalidStreamTypeException("VBI", kNotVbi, kModule, __LINE__);
    return line;
  }
  uint8_t* GetBuffer() const override {
    // Called only for its throw, so that no pointer to a cut line is handed out.
    GetSize();
    return payload_->GetBuffer() + data_offset_;
  }

 private:
  int flags_ = 0;
  int64_t pts_ = 0;
  boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload_;
  int line_format_ = 0;
  int field_ = 0;
  int mode_ = 0;
  int line_ = 0;
  int type_code_ = 0;
  uint32_t data_offset_ = 0;
};

class AncillaryVBIParser : public qvmediastream::AncillaryVBIParser {
 public:
  AncillaryVBIParser() : info_(new AncillaryVBIElmInfo()) {}
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info = info_; }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    // A null result means no source or no more payloads. The payload is taken before the unit is
    // built, so one that is refused is already gone and the next pull moves on.
    out.reset();
    if (!source_) return;
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload = source_->NextTypedUnit();
    if (!payload) return;
    out = new MyVBIUnit(std::move(payload));
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegPayloadSource> source_;
  boost::intrusive_ptr<qvmpeg::MpegElmInfo> info_;
};

}  // namespace detail

boost::intrusive_ptr<AncillaryVBIParser> AncillaryVBIParser::CreateInstance() {
  return new detail::AncillaryVBIParser();
}

}  // namespace qvmediastream
