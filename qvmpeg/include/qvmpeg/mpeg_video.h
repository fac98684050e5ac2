// MPEG-1/2 video: the stream info, the coded-order and display-order sources, and the
// elements over them: parser, timer, profile/level patcher, sequence-header inserter and
// the two reorderers.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvmpeg/elementary.h"
#include "qvvideo/video.h"

namespace qvmpeg {

// Besides the generic info: frame size and rate through the video facets (frame mode and
// aspect queries answer null).
class MpegVideoInfo : public virtual MpegElmInfo,
                      public virtual qvvideo::HasFrameSize,
                      public virtual qvvideo::HasFrameRate {
 public:
  virtual int GetAspectRatioCode() const = 0;  // aspect_ratio_information, unconverted
  virtual int GetVbvBufferSize() const = 0;    // bytes
  virtual bool IsVariableBitRate() const = 0;  // first vbv_delay was 0xFFFF
  virtual int GetProfileAndLevel() const = 0;  // 0-12 known, 13 MPEG-1, 14 other
  virtual int GetFrameMode() const = 0;        // 0 progressive, 1 bottom first, 2 top first
  virtual int GetChromaFormat() const = 0;     // 0 4:2:0, 1 4:2:2, 2 4:4:4
};
using MpegVideoInfoPtr = boost::intrusive_ptr<MpegVideoInfo>;

// Coded-order pictures.
class MpegVideoSource : public virtual MpegElmSource {
 public:
  using MpegElmSource::GetInfo;
  void GetInfo(boost::intrusive_ptr<MpegVideoInfo>& info) { info = GetVideoInfo(); }
  boost::intrusive_ptr<MpegVideoInfo> GetVideoInfo() { return InfoAs<MpegVideoInfo>(*this); }
  boost::intrusive_ptr<MpegVideoUnit> NextTypedUnit() { return PullAs<MpegVideoUnit>(); }
};
using MpegVideoSourcePtr = boost::intrusive_ptr<MpegVideoSource>;

// Pictures in display order (not an elementary-stream source of its own).
class MpegDisplayOrderVideoSource : public virtual qvstream::ContinuousBufferSource {
 public:
  virtual void GetInfo(boost::intrusive_ptr<MpegVideoInfo>& info) = 0;
  boost::intrusive_ptr<MpegVideoInfo> GetVideoInfo() {
    boost::intrusive_ptr<MpegVideoInfo> info;
    GetInfo(info);
    return info;
  }
  boost::intrusive_ptr<MpegVideoUnit> NextTypedUnit() { return PullAs<MpegVideoUnit>(); }
};
using MpegDisplayOrderVideoSourcePtr = boost::intrusive_ptr<MpegDisplayOrderVideoSource>;

// Cuts a video elementary byte stream into one unit per coded picture.
class MpegVideoParser : public MpegVideoSource {
 public:
  // A multiplexed system-stream source is refused with std::logic_error.
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  // A sequence header (and extension) for streams that carry it only elsewhere.
  virtual void SetSequenceHeader(const uint8_t* data, uint32_t size) = 0;
  static boost::intrusive_ptr<MpegVideoParser> CreateInstance();
  // Test hook: every start-code search steps byte by byte, as the plain reference form does.
  static void UsePlainScanForTesting(bool plain);
};
using MpegVideoParserPtr = boost::intrusive_ptr<MpegVideoParser>;

// Gives every picture DTS, PTS and PTT on a time line that starts at the first I picture.
class MpegVideoTimer : public MpegVideoSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegVideoSource>& source) = 0;
  static boost::intrusive_ptr<MpegVideoTimer> CreateInstance();
};
using MpegVideoTimerPtr = boost::intrusive_ptr<MpegVideoTimer>;

// Announces 4:2:2 at High level for streams with an unknown profile and level, rewriting the
// indication in every sequence extension.
class MpegVideoPLPatcher : public MpegVideoSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegVideoSource>& source) = 0;
  static boost::intrusive_ptr<MpegVideoPLPatcher> CreateInstance();
};
using MpegVideoPLPatcherPtr = boost::intrusive_ptr<MpegVideoPLPatcher>;

// Puts a stored sequence header in front of a first I or P picture that lacks one.
class SequenceHeaderInserter : public MpegVideoSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegVideoSource>& source) = 0;
  virtual void SetSequenceHeader(const uint8_t* data, uint32_t length) = 0;
  static boost::intrusive_ptr<SequenceHeaderInserter> CreateInstance();
};
using SequenceHeaderInserterPtr = boost::intrusive_ptr<SequenceHeaderInserter>;

class MpegEncodeToDisplayOrder : public MpegDisplayOrderVideoSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegVideoSource>& source) = 0;
  static boost::intrusive_ptr<MpegEncodeToDisplayOrder> CreateInstance();
};
using MpegEncodeToDisplayOrderPtr = boost::intrusive_ptr<MpegEncodeToDisplayOrder>;

class MpegDisplayToEncodeOrder : public MpegVideoSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegDisplayOrderVideoSource>& source) = 0;
  static boost::intrusive_ptr<MpegDisplayToEncodeOrder> CreateInstance();
};
using MpegDisplayToEncodeOrderPtr = boost::intrusive_ptr<MpegDisplayToEncodeOrder>;

// Profile and level code (0 to 14) of a profile_and_level_indication, and back (0 for codes
// outside the table).
int ProfileAndLevelCode(uint8_t indication);
uint8_t ProfileAndLevelIndication(int code);

}  // namespace qvmpeg
