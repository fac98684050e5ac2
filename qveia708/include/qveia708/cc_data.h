// Line-21 captions carried as ATSC A/53 cc_data ("GA94" picture user data) in MPEG video:
// MpegVideoCCDataSource hands out the raw cc_data block of each display-order picture that
// has one; CCDataToEIA608Source turns its NTSC triplets into EIA-608 byte pairs.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <vector>

#include "qveia608/eia608.h"
#include "qvmpeg/mpeg_video.h"

namespace qveia708 {

class CCDataUnit : public qvstream::MediaUnit {
 public:
  virtual bool GetProcessCCDataFlag() const = 0;
  virtual bool GetAdditionalDataFlag() const = 0;
  virtual int GetCCCount() const = 0;
  // Triplet i, below GetCCCount.
  virtual bool IsCCValid(int i) const = 0;
  virtual int GetCCType(int i) const = 0;  // 0 field 1, 1 field 2, 2/3 DTVCC
  virtual uint8_t GetCCData1(int i) const = 0;
  virtual uint8_t GetCCData2(int i) const = 0;
};
using CCDataUnitPtr = boost::intrusive_ptr<CCDataUnit>;

class CCDataSource : public qvstream::MediaSource {
 public:
  boost::intrusive_ptr<CCDataUnit> NextTypedUnit() { return PullAs<CCDataUnit>(); }
};
using CCDataSourcePtr = boost::intrusive_ptr<CCDataSource>;

class MpegVideoCCDataSource : public CCDataSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegDisplayOrderVideoSource>& source) = 0;
  static boost::intrusive_ptr<MpegVideoCCDataSource> CreateInstance();
  // Pictures looked at per pull before the captions are taken to have ended.
  static constexpr int kMaxPictures = 40;
};
using MpegVideoCCDataSourcePtr = boost::intrusive_ptr<MpegVideoCCDataSource>;

class CCDataToEIA608Source : public qveia608::EIA608Source {
 public:
  virtual void Connect(const boost::intrusive_ptr<CCDataSource>& source) = 0;
  static boost::intrusive_ptr<CCDataToEIA608Source> CreateInstance();
};
using CCDataToEIA608SourcePtr = boost::intrusive_ptr<CCDataToEIA608Source>;

namespace detail {

// A copy of one cc_data() block from its flags byte on. Only the triplets the picture really
// held are kept, whatever cc_count announced.
class MpegVideoCCDataUnit : public qveia708::CCDataUnit {
 public:
  MpegVideoCCDataUnit(const uint8_t* block, uint32_t available);
  bool GetProcessCCDataFlag() const override { return (bytes_[0] & 0x40) != 0; }
  bool GetAdditionalDataFlag() const override { return (bytes_[0] & 0x20) != 0; }
  int GetCCCount() const override { return count_; }
  bool IsCCValid(int i) const override { return (bytes_[2 + 3 * i] & 4) != 0; }
  int GetCCType(int i) const override { return bytes_[2 + 3 * i] & 3; }
  uint8_t GetCCData1(int i) const override { return bytes_[3 + 3 * i]; }
  uint8_t GetCCData2(int i) const override { return bytes_[4 + 3 * i]; }
  const std::vector<uint8_t>& GetBytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int count_ = 0;
};

class BasicEIA608Unit : public qveia608::detail::BasicEIA608Unit {};

}  // namespace detail
}  // namespace qveia708
