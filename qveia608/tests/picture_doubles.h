// Picture units and sources for the caption tests: bytes of one picture with or without a
// GOP header, handed out in order by a coded-order or a display-order source.
#pragma once

#include <deque>
#include <vector>

#include "qvmpeg/mpeg_video.h"

namespace cctest {

// A picture whose answers are fixed, with all times 0, apart from its bytes and whether it claims
// a GOP header.
class Picture : public qvmpeg::MpegVideoUnit {
 public:
  Picture(std::vector<uint8_t> bytes, bool gop) : bytes_(std::move(bytes)), gop_(gop) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  int GetTimeFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  bool IsFrameStart() const override { return true; }
  bool IsFrameEnd() const override { return true; }
  bool HasSequenceEndCode() const override { return false; }
  int GetSequenceHeaderOffset() const override { return -1; }
  int GetSequenceExtensionOffset() const override { return -1; }
  // The flag decides and the bytes are not looked at, so even an empty picture can claim a GOP
  // header at offset 0.
  int GetGopHeaderOffset() const override { return gop_ ? 0 : -1; }
  int GetPictureHeaderOffset() const override { return 0; }
  int GetPictureCodingExtensionOffset() const override { return -1; }
  int GetPictureCodingType() const override { return 1; }
  int GetDisplayFieldCount() const override { return 2; }
  int GetPictureStructure() const override { return 3; }

 private:
  std::vector<uint8_t> bytes_;
  bool gop_;
};
using PicturePtr = boost::intrusive_ptr<Picture>;

// The queue is the same for both orders; Base only settles which source interface it is offered
// under.
template <class Base>
class PictureList : public Base {
 public:
  explicit PictureList(std::deque<PicturePtr> units) : units_(std::move(units)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  // Each picture is handed out once and activation does not refill the queue. When it is empty the
  // result is null and the pull is not counted.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (units_.empty()) return;
    ++pulled;
    out = units_.front();
    units_.pop_front();
  }
  // Number of pictures handed out so far, open for tests to read.
  int pulled = 0;

 private:
  std::deque<PicturePtr> units_;
};

class CodedList : public PictureList<qvmpeg::MpegVideoSource> {
 public:
  using PictureList::PictureList;
  // There are no stream facts to give, so the caller's pointer is cleared.
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info.reset(); }
};

class DisplayList : public PictureList<qvmpeg::MpegDisplayOrderVideoSource> {
 public:
  using PictureList::PictureList;
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegVideoInfo>& info) override { info.reset(); }
};

// Builds the source and activates it, so the caller can connect it without a further step.
template <class S>
boost::intrusive_ptr<S> Activated(std::deque<PicturePtr> units) {
  boost::intrusive_ptr<S> s(new S(std::move(units)));
  s->SafeActivate();
  return s;
}

}  // namespace cctest
