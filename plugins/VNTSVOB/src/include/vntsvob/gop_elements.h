// Two pass-through elements on the coded video of a cell, for the joints between cells:
// FirstIPDistance measures the B pictures that open the cell (they refer to the cell before),
// GopStore keeps the pictures of the current GOP so the next cell's decoder can be given them
// first and decode those opening B pictures.
#pragma once

#include <deque>
#include <memory>

#include "qvmpeg/mpeg_video.h"

namespace vntsvob {

using GopUnits = std::deque<qvmpeg::MpegVideoUnitPtr>;
using GopUnitsPtr = std::shared_ptr<GopUnits>;

class FirstIPDistance : public qvmpeg::MpegVideoSource {
 public:
  static boost::intrusive_ptr<FirstIPDistance> CreateInstance() { return new FirstIPDistance; }

  void Connect(const qvmpeg::MpegVideoSourcePtr& source) { source_ = source; }
  // Fields of the B pictures between the first frame and the next I or P picture, as found
  // by the last activation.
  int32_t GetDistance() const { return distance_; }
  // The first picture follows the header of a closed GOP: a decoder shows the B pictures
  // after it even without the cell before.
  bool StartsClosedGop() const { return closed_; }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override;

 private:
  FirstIPDistance() = default;

  qvmpeg::MpegVideoSourcePtr source_;
  std::deque<qvmpeg::MpegVideoUnitPtr> ahead_;  // may end with a null unit: the end
  int32_t distance_ = 0;
  bool closed_ = false;
};
using FirstIPDistancePtr = boost::intrusive_ptr<FirstIPDistance>;

class GopStore : public qvmpeg::MpegVideoSource {
 public:
  static boost::intrusive_ptr<GopStore> CreateInstance() { return new GopStore; }

  void Connect(const qvmpeg::MpegVideoSourcePtr& source) { source_ = source; }
  // The stored length in frames (fields / 2); 0 without a store.
  int64_t GetStoredFrameCount() const;
  // The frames a decoder that begins with the store shows of it: the B pictures that open an
  // open GOP refer to the GOP before, which the decoder never saw, so it does not show them.
  int64_t GetDecodableFrameCount() const;
  // Hands the store over and keeps a new empty one.
  GopUnitsPtr GetStore();
  void SetStore(GopUnitsPtr store) { store_ = std::move(store); }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override;

 private:
  GopStore() = default;

  qvmpeg::MpegVideoSourcePtr source_;
  std::deque<qvmpeg::MpegVideoUnitPtr> replay_;
  GopUnitsPtr store_;
};
using GopStorePtr = boost::intrusive_ptr<GopStore>;

// True when the unit's picture follows a GOP header that marks the GOP closed or its link
// broken; false for an open GOP and for a picture without a GOP header.
bool IsClosedGop(const qvmpeg::MpegVideoUnit& unit);

}  // namespace vntsvob
