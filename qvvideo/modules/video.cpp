// Facet queries, facet access and the frame geometry shared by the plug-ins.
#include "qvvideo/video.h"

#include <cstdint>
#include <stdexcept>

#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvvideo {

namespace {
// The cast has to be dynamic because the facets derive virtually from VideoInfo, and static_cast
// cannot go down from a virtual base. A failed cast resets the pointer to null, so whatever the
// caller's pointer held before is dropped.
template <class Facet>
void QueryFacet(VideoInfo* info, boost::intrusive_ptr<Facet>& facet) {
  facet.reset(dynamic_cast<Facet*>(info));
}
}  // namespace

// The four queries go by the dynamic type of the object, so an info class gains a facet just by
// deriving from it.
void VideoInfo::QueryFrameMode(boost::intrusive_ptr<HasFrameMode>& facet) {
  QueryFacet(this, facet);
}
void VideoInfo::QueryFrameRate(boost::intrusive_ptr<HasFrameRate>& facet) {
  QueryFacet(this, facet);
}
void VideoInfo::QueryFrameSize(boost::intrusive_ptr<HasFrameSize>& facet) {
  QueryFacet(this, facet);
}
void VideoInfo::QueryAspectRatio(boost::intrusive_ptr<HasAspectRatio>& facet) {
  QueryFacet(this, facet);
}

// The facets are looked up once and kept as counted references, which keep the info alive as long
// as this object. A null info leaves all four null, so it acts like an info that knows nothing.
VideoInfoAccess::VideoInfoAccess(const VideoInfoPtr& info) {
  if (!info) return;
  info->QueryFrameSize(frame_size_);
  info->QueryFrameRate(frame_rate_);
  info->QueryFrameMode(frame_mode_);
  info->QueryAspectRatio(aspect_ratio_);
}

FrameSize VideoInfoAccess::GetFrameSize() const {
  if (!frame_size_)
    throw std::logic_error("[VideoInfoAccess::GetFrameSize] frame size is not available.");
  return frame_size_->GetFrameSize();
}

Rational VideoInfoAccess::GetFrameRate() const {
  if (!frame_rate_)
    throw std::logic_error("[VideoInfoAccess::GetFrameRate] frame rate is not available.");
  return frame_rate_->GetFrameRate();
}

int32_t VideoInfoAccess::GetFrameMode() const {
  if (!frame_mode_)
    throw std::logic_error("[VideoInfoAccess::GetFrameMode] frame mode is not available.");
  return frame_mode_->GetFrameMode();
}

Rational VideoInfoAccess::GetAspectRatio() const {
  if (!aspect_ratio_)
    throw std::logic_error("[VideoInfoAccess::GetAspectRatio] aspect ratio is not available.");
  return aspect_ratio_->GetAspectRatio();
}

// Matches exact pairs only: 704 x 480 becomes 720 x 486, while 704 x 576 and 720 x 500 come back
// as they are.
FrameSize NormalizeFrameSize(FrameSize size) {
  const int32_t w = size.width, h = size.height;
  const FrameSize ntsc{720, 486}, pal{720, 576};
  switch (w) {
    case 720:
      if (h == 480 || h == 512) return ntsc;
      if (h == 608) return pal;
      break;
    case 711:  // occurs in coded streams; treated like 720
    case 704:
      if (h == 480 || h == 486 || h == 512) return ntsc;
      if (h == 608) return pal;
      break;
    case 352:
      if (h == 240) return ntsc;
      break;
    default:
      break;
  }
  return size;
}

FrameAndAspect MakeAspectRatio(FrameSize size, int32_t aspect_numerator,
                               int32_t aspect_denominator) {
  const FrameSize n = NormalizeFrameSize(size);
  return {n.width, n.height, aspect_numerator, aspect_denominator};
}

FrameAndAspect GuessAspectRatio(FrameSize size, Rational pixel_aspect) {
  // Built before any case is chosen, so a zero height throws whatever the pixel ratio is. The
  // rational also reduces itself: 720 x 480 gives 3/2.
  const Rational frame(size.width, size.height);
  if (pixel_aspect == Rational(1, 1))
    return {size.width, size.height, frame.numerator(), frame.denominator()};
  const Rational display = frame * pixel_aspect;
  // The comparison is exact, and a match keeps the coded size: 704 x 480 at 10/11 is 4:3 and stays
  // 704 x 480.
  if (display == Rational(4, 3)) return {size.width, size.height, 4, 3};
  if (display == Rational(16, 9)) return {size.width, size.height, 16, 9};
  // Products of a large raster and a fine pixel ratio can pass 32 bits before reduction.
  const FrameSize n = NormalizeFrameSize(size);
  // For 720 x 480 at 10/11 the raster is 720 x 486, and 7200/5346 reduces to 400/297.
  const boost::rational<int64_t> aspect(
      static_cast<int64_t>(n.width) * pixel_aspect.numerator(),
      static_cast<int64_t>(n.height) * pixel_aspect.denominator());
  return {n.width, n.height, static_cast<int32_t>(aspect.numerator()),
          static_cast<int32_t>(aspect.denominator())};
}

uint64_t FrameCountToTime(int64_t frames, Rational frame_rate) {
  // boost::rational keeps its denominator positive, so the numerator alone carries the sign; the
  // test also rules out a division by zero below.
  if (frame_rate.numerator() <= 0)
    throw qverror::InvalidParameterException(
        "frame rate", platform::Format("%d/%d", frame_rate.numerator(), frame_rate.denominator()),
        "[FrameCountToTime] frame rate must be positive.", "qvvideo\\modules\\video.cpp", __LINE__);
  // Widened before multiplying, since 1001 x 27000000 does not fit in 32 bits. At 30000/1001 a
  // frame lasts 900900 ticks.
  const int64_t ticks_per_frame =
      static_cast<int64_t>(frame_rate.denominator()) * 27000000 / frame_rate.numerator();
  // The truncation happens per frame and so adds up: 7 frames at 7 per second give 7 x 3857142 =
  // 26999994 ticks, not 27000000.
  return static_cast<uint64_t>(ticks_per_frame * frames);
}

}  // namespace qvvideo
