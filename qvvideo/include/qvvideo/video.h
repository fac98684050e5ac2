// Decoded pictures as they move through the graphs. A video info answers only the facets its
// producer knows (frame mode, size, rate, aspect ratio); a consumer asks for the facet it needs
// and gets null when it is not known.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>
#include <cstdint>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace qvvideo {

using Rational = boost::rational<int32_t>;

struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// A frame size with the display aspect ratio chosen for it.
struct FrameAndAspect {
  int32_t width = 0;
  int32_t height = 0;
  int32_t aspect_numerator = 0;
  int32_t aspect_denominator = 0;
  bool operator==(const FrameAndAspect&) const = default;
};

// Four values handed from the decoder through every filter unchanged.
struct Region {
  int32_t values[4] = {0, 0, 0, 0};
  bool operator==(const Region&) const = default;
};
static_assert(sizeof(Region) == 16);

// The library's region records; decoded units of the MPEG layer carry the first.
inline constexpr Region kRegionRecords[4] = {
    {{3, 1, 2, 0}}, {{3, 0, 3, 0}}, {{4, 1, 2, 0}}, {{0, 0, 0, 1}}};
inline constexpr const Region& kMpegDecodedRegion = kRegionRecords[0];

class HasFrameMode;
class HasFrameRate;
class HasFrameSize;
class HasAspectRatio;

class VideoInfo : public virtual qvstream::Object {
 public:
  // Each yields the info itself when it implements the facet, else null.
  virtual void QueryFrameMode(boost::intrusive_ptr<HasFrameMode>& facet);
  virtual void QueryFrameRate(boost::intrusive_ptr<HasFrameRate>& facet);
  virtual void QueryFrameSize(boost::intrusive_ptr<HasFrameSize>& facet);
  virtual void QueryAspectRatio(boost::intrusive_ptr<HasAspectRatio>& facet);
};
using VideoInfoPtr = boost::intrusive_ptr<VideoInfo>;

class HasFrameMode : public virtual VideoInfo {
 public:
  // Picture structure: progressive or one of the two field orders (codes set by producers).
  virtual int32_t GetFrameMode() const = 0;
};

class HasFrameSize : public virtual VideoInfo {
 public:
  virtual FrameSize GetFrameSize() const = 0;
};

class HasFrameRate : public virtual VideoInfo {
 public:
  virtual Rational GetFrameRate() const = 0;  // frames per second, e.g. 30000/1001
};

class HasAspectRatio : public virtual VideoInfo {
 public:
  virtual Rational GetAspectRatio() const = 0;  // display aspect ratio, e.g. 16/9
};

// Reads the facets of one info; a getter whose facet is absent throws std::logic_error.
class VideoInfoAccess {
 public:
  explicit VideoInfoAccess(const VideoInfoPtr& info);

  bool IsFrameSizeKnown() const { return static_cast<bool>(frame_size_); }
  bool IsFrameRateKnown() const { return static_cast<bool>(frame_rate_); }
  bool IsFrameModeKnown() const { return static_cast<bool>(frame_mode_); }
  bool IsAspectRatioKnown() const { return static_cast<bool>(aspect_ratio_); }

  FrameSize GetFrameSize() const;
  Rational GetFrameRate() const;
  int32_t GetFrameMode() const;
  Rational GetAspectRatio() const;

 private:
  boost::intrusive_ptr<qvvideo::HasFrameSize> frame_size_;
  boost::intrusive_ptr<qvvideo::HasFrameRate> frame_rate_;
  boost::intrusive_ptr<qvvideo::HasFrameMode> frame_mode_;
  boost::intrusive_ptr<qvvideo::HasAspectRatio> aspect_ratio_;
};

class VideoUnit : public virtual qvstream::MediaUnit {
 public:
  virtual int32_t GetLineCount() const = 0;   // lines in the picture buffer
  virtual int32_t GetLineOffset() const = 0;  // lines above the active picture
  virtual uint8_t* GetData() const = 0;       // first active line
  virtual int32_t GetStride() const = 0;      // bytes from one line to the next
  virtual Region GetRegion() const = 0;
  virtual void GetInfo(boost::intrusive_ptr<VideoInfo>& info) const = 0;
  // A frame held as its decoder wrote it, planar 4:2:0 (the luma plane of GetLineCount()
  // rounded up to 32 lines, then the chroma planes of half the stride and half as many
  // lines): kPlanar420 when each chroma line belongs to one field, kPlanar420Progressive when
  // it serves two lines of the frame; kAsConfigured for the form its graph was set up for.
  enum Layout { kAsConfigured = 0, kPlanar420 = 1, kPlanar420Progressive = 2 };
  virtual Layout GetLayout() const { return kAsConfigured; }
};
using VideoUnitPtr = boost::intrusive_ptr<VideoUnit>;

class VideoSource : public virtual qvstream::MediaSource {
 public:
  virtual void GetInfo(boost::intrusive_ptr<VideoInfo>& info) = 0;
  VideoInfoPtr GetVideoInfo() {
    VideoInfoPtr info;
    GetInfo(info);
    return info;
  }
  // Null at the end, when inactive, and for a unit of another class.
  VideoUnitPtr NextTypedUnit() { return PullAs<VideoUnit>(); }
};
using VideoSourcePtr = boost::intrusive_ptr<VideoSource>;

// A source that can write its next picture straight into its consumer's memory (a host sample,
// say) instead of memory of its own that is then copied there.
class PictureMemoryHint {
 public:
  // Packed 4:2:2 of width x height, `stride` bytes a line (planar 4:2:0 in kPlanar420's
  // layout from a source set up to deliver that), for the picture the next pull hands out,
  // and for no other: that unit then shows this memory, and the consumer needs no copy. The
  // memory is the consumer's and must outlast the unit. Taken by that pull only.
  virtual void SetNextPictureMemory(uint8_t* data, int32_t stride, int32_t width,
                                    int32_t height) = 0;

 protected:
  ~PictureMemoryHint() = default;
};

// Maps coded MPEG frame sizes to the display raster (720 x 486 or 720 x 576); any other size
// comes back unchanged.
FrameSize NormalizeFrameSize(FrameSize size);

// The normalised size with the given display aspect ratio.
FrameAndAspect MakeAspectRatio(FrameSize size, int32_t aspect_numerator,
                               int32_t aspect_denominator);

// Chooses a display aspect ratio from the frame size and the pixel aspect ratio: square pixels
// give the frame's own ratio, sizes that come out at 4:3 or 16:9 keep those, anything else is
// worked out on the normalised raster. A zero height raises boost::bad_rational.
FrameAndAspect GuessAspectRatio(FrameSize size, Rational pixel_aspect);

// Time of `frames` frames in 27 MHz ticks; a frame lasts (den x 27000000) / num ticks,
// truncated. A frame rate that is not positive raises qverror::InvalidParameterException.
uint64_t FrameCountToTime(int64_t frames, Rational frame_rate);

}  // namespace qvvideo
