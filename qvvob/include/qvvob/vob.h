// DVD-Video payloads of private stream 1: AC-3 payloads lose their 4-byte sub-stream header,
// so the AC-3 parser sees one continuous byte stream; sub-picture units (SPUs) that span
// several packets are gathered whole, each stamped with the PTS of its first packet.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvmpeg/elementary.h"
#include "qvmpeg/system_units.h"

namespace qvvob {

class VOBPayloadToAc3 : public qvstream::ContinuousBufferSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) = 0;
  static boost::intrusive_ptr<VOBPayloadToAc3> CreateInstance();
};
using VOBPayloadToAc3Ptr = boost::intrusive_ptr<VOBPayloadToAc3>;

class SubPicInfo : public virtual qvmpeg::MpegElmInfo {
 public:
  // 16 entries of red, green, blue: 48 bytes.
  virtual const uint8_t* GetPalette() const = 0;
};
using SubPicInfoPtr = boost::intrusive_ptr<SubPicInfo>;

class SubPicUnit : public qvmpeg::MpegElmUnit {
 public:
  virtual boost::intrusive_ptr<SubPicInfo> GetInfo() const = 0;
};
using SubPicUnitPtr = boost::intrusive_ptr<SubPicUnit>;

class SubPicSource : public qvmpeg::MpegElmSource {
 public:
  virtual void GetSubPicInfo(boost::intrusive_ptr<SubPicInfo>& info) = 0;
  boost::intrusive_ptr<SubPicInfo> GetSubPicInfo() {
    boost::intrusive_ptr<SubPicInfo> info;
    GetSubPicInfo(info);
    return info;
  }
  boost::intrusive_ptr<SubPicUnit> NextSubPicUnit() { return PullAs<SubPicUnit>(); }
};
using SubPicSourcePtr = boost::intrusive_ptr<SubPicSource>;

class SubPicParser : public SubPicSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) = 0;
  static boost::intrusive_ptr<SubPicParser> CreateInstance();
};
using SubPicParserPtr = boost::intrusive_ptr<SubPicParser>;

}  // namespace qvvob
