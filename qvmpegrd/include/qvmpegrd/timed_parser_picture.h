// The coding fields of a wrapped picture, passed through unchanged by the wrappers that only
// retime or trim it.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <utility>

#include "qvmpeg/mpeg_video.h"

namespace qvmpegrd {
namespace detail {

// Base holds the wrapped picture in `unit_`.
template <class Base>
class PictureFieldsForward : public Base {
 public:
  using Base::Base;
  bool IsFrameStart() const override { return this->unit_->IsFrameStart(); }
  bool IsFrameEnd() const override { return this->unit_->IsFrameEnd(); }
  bool HasSequenceEndCode() const override { return this->unit_->HasSequenceEndCode(); }
  int GetSequenceHeaderOffset() const override { return this->unit_->GetSequenceHeaderOffset(); }
  int GetSequenceExtensionOffset() const override {
    return this->unit_->GetSequenceExtensionOffset();
  }
  int GetGopHeaderOffset() const override { return this->unit_->GetGopHeaderOffset(); }
  int GetPictureHeaderOffset() const override { return this->unit_->GetPictureHeaderOffset(); }
  int GetPictureCodingExtensionOffset() const override {
    return this->unit_->GetPictureCodingExtensionOffset();
  }
  int GetPictureCodingType() const override { return this->unit_->GetPictureCodingType(); }
  int GetDisplayFieldCount() const override { return this->unit_->GetDisplayFieldCount(); }
  int GetPictureStructure() const override { return this->unit_->GetPictureStructure(); }
};

// The plainest such Base: the wrapped picture alone.
class WrappedPicture : public qvmpeg::MpegVideoUnit {
 public:
  explicit WrappedPicture(boost::intrusive_ptr<qvmpeg::MpegVideoUnit> unit)
      : unit_(std::move(unit)) {}
  const boost::intrusive_ptr<qvmpeg::MpegVideoUnit>& GetWrappedUnit() const { return unit_; }

 protected:
  boost::intrusive_ptr<qvmpeg::MpegVideoUnit> unit_;
};

}  // namespace detail
}  // namespace qvmpegrd
