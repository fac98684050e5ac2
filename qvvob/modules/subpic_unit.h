// A whole sub-picture unit gathered from payloads: its bytes, its time and the stream's info.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "qvmpeg/elementary.h"
#include "qvvob/vob.h"

namespace qvvob {
namespace detail {

// Carries one gathered sub-picture from the parser to its consumer. It is the sole owner of the
// bytes, while the info object is shared with the parser and its other units.
class GatheredSubPicUnit : public qvvob::SubPicUnit {
 public:
  GatheredSubPicUnit(int64_t time, uint32_t size, std::unique_ptr<uint8_t[]> bytes,
                     boost::intrusive_ptr<qvvob::SubPicInfo> info)
      : time_(time), size_(size), bytes_(std::move(bytes)), info_(std::move(info)) {}
  // The pointer stays owned by the unit, so a caller must hold the unit for as long as it uses the
  // bytes.
  uint8_t* GetBuffer() const override { return bytes_.get(); }
  uint32_t GetSize() const override { return size_; }
  int GetTimeFlags() const override { return qvmpeg::kTimePTS | qvmpeg::kTimeDTS; }
  int64_t GetPTS() const override { return time_; }
  // Same value as GetPTS: a unit has one time, reported under both flags.
  int64_t GetDTS() const override { return time_; }
  int64_t GetPTT() const override { return 0; }
  boost::intrusive_ptr<qvvob::SubPicInfo> GetInfo() const override { return info_; }

 private:
  int64_t time_;
  uint32_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
  boost::intrusive_ptr<qvvob::SubPicInfo> info_;
};

}  // namespace detail
}  // namespace qvvob
