// Video sink: bounded row copies into the host buffer, caption bytes by field order, repeats.
#include "vntsrc302/video_target.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "tpi/plugin.h"
#include "tpiimport/host_picture_store.h"

namespace vntsrc302 {

namespace {
constexpr const char* kSource = "src\\video_target";
}  // namespace

std::shared_ptr<qvmpeg::PictureStore> VideoTarget::MakePictureStore() {
  if (!format_) return nullptr;
  store_ = std::make_shared<tpiimport::HostPictureStore>(*format_);
  return store_;
}

void VideoTarget::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (video_) sources.push_back(video_);
  if (captions_) sources.push_back(captions_);
  if (subpic_) sources.push_back(subpic_);
}

void VideoTarget::Activate() {
  current_ = counter_ ? counter_->GetStartTime() : 0;
  ended_ = false;
  in_gap_ = false;
  previous_.reset();
  const int32_t skip = counter_ ? counter_->GetSkipFields() : 0;
  // One caption unit and one time code belong to one frame (two fields).
  for (int32_t n = skip; n > 0 && captions_; n -= 2)
    if (!captions_->GetNextUnit()) captions_.reset();
  if (subpic_) first_subpic_ = subpic_->NextTypedUnit();
  for (int32_t n = skip; n > 0 && timecode_; n -= 2) {
    current_tc_ = timecode_->NextTypedUnit();
    if (!current_tc_) timecode_.reset();
  }
  if (timing_ && timing_->GetTimingMode() == tpiimport::kTimingFreeRun &&
      timing_->GetTimingOffset() < 0)
    current_ -= int64_t{timing_->GetTimingOffset()} * tpiimport::kTicksPerMs;
}

bool VideoTarget::NextSample(TPISample** sample, bool allocate) {
  if (ended_ || !video_) return false;
  if (in_gap_ && gap_end_ <= current_) in_gap_ = false;
  if (!in_gap_ && counter_ && counter_->HasGap()) {
    std::tie(gap_start_, gap_end_) = counter_->PopGap();
    in_gap_ = true;
  }
  qvvideo::VideoUnitPtr frame;
  const bool repeat = in_gap_ && gap_start_ <= current_ && previous_;
  if (repeat) {
    frame = previous_;
  } else {
    frame = video_->NextTypedUnit();
    if (!frame) {
      ended_ = true;
      return false;
    }
  }
  // A frame decoded into one of our host samples goes on as that sample (the unit keeps its
  // own reference); a repeat gets a sample of its own, with its own times.
  TPISample* in_place = nullptr;
  TPISample* held = store_ ? store_->HeldSample(*frame) : nullptr;
  if (allocate && !repeat) in_place = held;
  // Planar 4:2:0 is the decoder's own memory, as it wrote it; the frames it made up itself
  // come as planar 4:2:2 instead, and a repeat of a 4:2:0 frame is its sample copied.
  const qvvideo::VideoUnit::Layout layout = frame->GetLayout();
  const bool as_decoded = layout != qvvideo::VideoUnit::kAsConfigured;
  bool copied = false;
  if (in_place) {
    in_place->AddRef();
    *sample = in_place;
  } else if (allocate) {
    *sample = nullptr;
    CTPIPlugin* plugin = CTPIPlugin::Get();
    if (!format_ || !plugin) return false;
    if (as_decoded) {
      if (!held || !plugin->CloneSample(held, sample) || !*sample) return false;
      copied = true;
    } else if (format_->video.pixel_type == TPI_PIXEL_I420) {
      TPIStreamFormat planar422 = *format_;
      planar422.video.SetPixelType(TPI_PIXEL_I422);
      if (!plugin->AllocateSample(&planar422, sample) || !*sample) return false;
    } else if (!plugin->AllocateSample(format_, sample) || !*sample) {
      return false;
    }
  }
  TPISample* s = sample ? *sample : nullptr;
  TPISampleBuffer* b = s ? s->GetBuffer() : nullptr;
  if (!b || !b->data) return false;
  // Only a sample holding the frame's own memory (or its copy) takes a 4:2:0 frame.
  if (as_decoded != (b->pixel_type == TPI_PIXEL_I420) || (as_decoded && !in_place && !copied))
    return false;
  if (as_decoded) {
    if (layout == qvvideo::VideoUnit::kPlanar420Progressive)
      b->flags |= TPISampleBuffer::kProgressiveChroma;
    else
      b->flags &= ~TPISampleBuffer::kProgressiveChroma;
  }

  qvvideo::VideoInfoPtr info;
  frame->GetInfo(info);
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  boost::intrusive_ptr<qvvideo::HasFrameMode> mode;
  if (info) {
    info->QueryFrameSize(size);
    info->QueryFrameMode(mode);
  }
  // A frame of another size than the host asked for fails the conversion instead of ending
  // its video short.
  if (size && (size->GetFrameSize().width != b->width || size->GetFrameSize().height != b->height))
    throw qverror::InvalidStreamParamException(
        "frame_size",
        platform::Format("%dx%d", size->GetFrameSize().width, size->GetFrameSize().height),
        platform::Format("%dx%d", b->width, b->height),
        platform::Format("[VideoTarget::NextSample] a decoded frame of %dx%d does not fit the "
                         "host frame of %dx%d.",
                         size->GetFrameSize().width, size->GetFrameSize().height, b->width,
                         b->height),
        kSource, 80);
  // Rows and bytes stay inside both the frame and the host buffer, also without a size facet.
  const int64_t rows = std::min<int64_t>(size ? size->GetFrameSize().height : b->height,
                                         std::min<int64_t>(b->height, frame->GetLineCount()));
  const bool planar = b->pixel_type == TPI_PIXEL_I422;
  const int64_t row_bytes =
      std::min<int64_t>({planar ? int64_t{b->width} : int64_t{2} * b->width,
                         std::abs(int64_t{frame->GetStride()}), std::abs(int64_t{b->stride})});
  const uint8_t* src = in_place || copied ? nullptr : frame->GetData();
  for (int64_t y = 0; y < rows && src && row_bytes > 0; ++y)
    std::memcpy(b->data + y * b->stride, src + y * frame->GetStride(), size_t(row_bytes));
  // Planar frames (all of this graph's are then) carry their chroma planes after the luma
  // plane of the frame's own height; both sides' strides are even and positive.
  if (planar && src && row_bytes > 0 && frame->GetStride() > 0 && b->stride > 0) {
    const int64_t fs = frame->GetStride(), fh = frame->GetLineCount();
    const int64_t cbytes = (row_bytes + 1) / 2;
    for (int c = 0; c < 2; ++c) {
      const uint8_t* from = src + fs * fh + c * (fs / 2) * fh;
      uint8_t* to =
          b->data + int64_t{b->stride} * b->height + c * int64_t{b->stride / 2} * b->height;
      for (int64_t y = 0; y < rows; ++y)
        std::memcpy(to + y * (b->stride / 2), from + y * (fs / 2), size_t(cbytes));
    }
  }

  if (!repeat && captions_) {
    boost::intrusive_ptr<qvstream::MediaUnit> u = captions_->GetNextUnit();
    auto* cc = dynamic_cast<qveia608::EIA608Unit*>(u.get());
    if (!cc || !mode) {
      captions_.reset();
    } else {
      uint8_t bytes[4] = {cc->GetField1Byte1(), cc->GetField1Byte2(), cc->GetField2Byte1(),
                          cc->GetField2Byte2()};
      uint8_t placed[4];
      if ((mode->GetFrameMode() == 0) != caption_swap_) {
        std::memcpy(placed, bytes, 4);
      } else {
        placed[0] = bytes[2];
        placed[1] = bytes[3];
        placed[2] = bytes[0];
        placed[3] = bytes[1];
      }
      b->flags |= TPISampleBuffer::kCaptionValid;
      std::memcpy(&b->caption, placed, 4);
    }
  }
  previous_ = frame;

  if (timecode_) {
    if (!(repeat && current_tc_)) current_tc_ = timecode_->NextTypedUnit();
    if (current_tc_) {
      TPITimeCode tc{};
      tc.hours = current_tc_->GetHours();
      tc.minutes = current_tc_->GetMinutes();
      tc.seconds = current_tc_->GetSeconds();
      tc.frames = current_tc_->GetFrames();
      tc.flags = current_tc_->IsDropFrame() ? TPITimeCode::kDropFrame : 0;
      b->flags |= TPISampleBuffer::kTimeCodePresent;
      b->time_code = tc;
    } else {
      timecode_.reset();
    }
  }

  s->start = current_;
  const FrameDuration& fd = format_ ? format_->video.duration : FrameDuration{};
  current_ += fd.Den() ? fd.Num() / fd.Den() : 0;
  s->end = current_;
  return true;
}

}  // namespace vntsrc302
