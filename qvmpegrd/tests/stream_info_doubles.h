// Stand-in stream descriptions for the timing tests: zero in every field but those a test
// sets.
#pragma once

#include "qvmpeg/ac3.h"
#include "qvmpeg/mpeg_video.h"
#include "tv3test/mpeg_doubles.h"

namespace qvmpegrdtest {

// Progressive 4:2:0 video of the given picture size and rate.
struct VideoInfoDouble : qvmpeg::MpegVideoInfo {
  qvvideo::Rational rate{25, 1};
  qvvideo::FrameSize size{720, 480};
  int stream_type = 2;
  int GetStreamType() const override { return stream_type; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  qvvideo::FrameSize GetFrameSize() const override { return size; }
  qvvideo::Rational GetFrameRate() const override { return rate; }
  int GetAspectRatioCode() const override { return 2; }
  int GetVbvBufferSize() const override { return 0; }
  bool IsVariableBitRate() const override { return false; }
  int GetProfileAndLevel() const override { return 0; }
  int GetFrameMode() const override { return 2; }
  int GetChromaFormat() const override { return 0; }
};

// The coding fields of a stand-in frame picture; Base gives its bytes and times.
template <class Base>
struct PictureDouble : Base {
  using Base::Base;
  int coding_type = 2;
  int fields = 2;
  int gop_offset = -1;
  int picture_offset = 0;
  bool IsFrameStart() const override { return true; }
  bool IsFrameEnd() const override { return true; }
  bool HasSequenceEndCode() const override { return false; }
  int GetSequenceHeaderOffset() const override { return -1; }
  int GetSequenceExtensionOffset() const override { return -1; }
  int GetGopHeaderOffset() const override { return gop_offset; }
  int GetPictureHeaderOffset() const override { return picture_offset; }
  int GetPictureCodingExtensionOffset() const override { return -1; }
  int GetPictureCodingType() const override { return coding_type; }
  int GetDisplayFieldCount() const override { return fields; }
  int GetPictureStructure() const override { return 3; }
};

// Stereo AC-3 of the given sample-rate code.
using Ac3InfoDouble = tv3test::Ac3InfoDouble;

}  // namespace qvmpegrdtest
