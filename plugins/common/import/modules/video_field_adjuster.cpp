// Field weave between neighbouring frames; every read stays inside the source frames' lines.
#include "tpiimport/video_field_adjuster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tpi/formats.h"

namespace tpiimport {

boost::intrusive_ptr<VideoFieldAdjuster> VideoFieldAdjuster::CreateInstance(LastFrame last) {
  return qvstream::AdoptNew(new detail::VideoFieldAdjuster(last));
}

namespace detail {

qvvideo::FrameSize VideoFieldAdjuster::VideoInfo::GetFrameSize() const {
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  if (source_) source_->QueryFrameSize(size);
  return size ? size->GetFrameSize() : qvvideo::FrameSize{};
}

namespace {

struct Lines {
  const uint8_t* first = nullptr;
  int64_t step = 0;
  int64_t bytes = 0;
  int32_t count = 0;
  // Which stored line frame line y reads: y, or for 4:2:0 chroma the line serving it.
  qvvideo::VideoUnit::Layout layout = qvvideo::VideoUnit::kAsConfigured;
  int64_t Row(int32_t y) const {
    switch (layout) {
      case qvvideo::VideoUnit::kPlanar420:  // each field's own chroma lines
        return ((y >> 1) >> 1) * 2 + (y & 1);
      case qvvideo::VideoUnit::kPlanar420Progressive:
        return y >> 1;
      default:
        return y;
    }
  }
};

Lines LinesOf(const qvvideo::VideoUnit& u) {
  Lines l;
  l.first = u.GetData() + u.GetLineOffset();
  l.step = u.GetStride();
  l.bytes = std::max<int64_t>(0, std::abs(int64_t{u.GetStride()}) - u.GetLineOffset());
  l.count = u.GetLineCount();
  return l;
}

}  // namespace

VideoFieldAdjuster::VideoUnit::VideoUnit(qvvideo::VideoUnitPtr a, qvvideo::VideoUnitPtr b,
                                         boost::intrusive_ptr<VideoInfo> info, int32_t mode,
                                         bool planar)
    : a_(std::move(a)), b_(std::move(b)), info_(std::move(info)) {
  Lines la = LinesOf(*a_), lb = LinesOf(*b_);
  // Planar frames weave only when both have positive even strides (a frame as its decoder
  // wrote it may have another than one the decoder made up) and as many lines.
  if (planar && (la.step <= 0 || la.step % 2 || lb.step <= 0 || lb.step % 2 ||
                 la.count != lb.count || a_->GetLineOffset() != 0 || b_->GetLineOffset() != 0))
    planar = false;
  lines_ = std::max(0, la.count);
  stride_ = static_cast<int32_t>(std::max(la.bytes, lb.bytes));
  const size_t luma = size_t(lines_) * size_t(stride_);
  const size_t size = planar ? luma + 2 * size_t(stride_ / 2) * size_t(lines_) : luma;
  buffer_.reset(new uint8_t[size ? size : 1]);
  // Lines the weave leaves out (an odd last line, the tail of a shorter line) are
  // zeros rather than stale memory.
  std::memset(buffer_.get(), 0, size);
  const bool a_even = mode == 0;
  // The chroma planes (when planar) weave line by line as the luma plane does.
  for (int plane = 0; plane < (planar ? 3 : 1); ++plane) {
    Lines ca = la, cb = lb;
    uint8_t* to = buffer_.get();
    int64_t to_step = stride_;
    if (plane > 0) {
      // 4:2:0 frames (as their decoder wrote them) become 4:2:2 here, each line taking the
      // chroma line that serves it.
      for (const auto& [l, u] : {std::pair{&ca, a_.get()}, std::pair{&cb, b_.get()}}) {
        l->layout = u->GetLayout();
        const int64_t rows =
            l->layout == qvvideo::VideoUnit::kAsConfigured ? l->count : TPIPlanar420Lines(l->count);
        const int64_t chroma_rows =
            l->layout == qvvideo::VideoUnit::kAsConfigured ? rows : rows / 2;
        l->first += l->step * rows + (plane - 1) * (l->step / 2) * chroma_rows;
        l->step /= 2;
        l->bytes = l->step;
      }
      to += luma + size_t(plane - 1) * size_t(stride_ / 2) * size_t(lines_);
      to_step = stride_ / 2;
    }
    const Lines& even = a_even ? ca : cb;
    const Lines& odd = a_even ? cb : ca;
    for (int32_t i = 0; i < lines_ / 2; ++i) {
      const int32_t e = 2 * i, o = 2 * i + 1;
      if (e < even.count)
        std::memcpy(to + e * to_step, even.first + even.Row(e) * even.step, even.bytes);
      if (o < odd.count)
        std::memcpy(to + o * to_step, odd.first + odd.Row(o) * odd.step, odd.bytes);
    }
  }
}

void VideoFieldAdjuster::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void VideoFieldAdjuster::Activate() {
  ended_ = false;
  own_info_.reset();
  previous_.reset();
  qvvideo::VideoInfoPtr info;
  if (source_) source_->GetInfo(info);
  if (mode_ == 2 || !info) return;
  boost::intrusive_ptr<qvvideo::HasFrameMode> fm;
  info->QueryFrameMode(fm);
  if (!fm || fm->GetFrameMode() == mode_) return;
  previous_ = source_->NextTypedUnit();
  if (!previous_) ended_ = true;
  own_info_ = qvstream::AdoptNew(new VideoInfo(mode_, info));
}

void VideoFieldAdjuster::Inactivate() {
  ended_ = true;
  previous_.reset();
  own_info_.reset();
}

void VideoFieldAdjuster::GetInfo(qvvideo::VideoInfoPtr& info) {
  if (own_info_) {
    info = own_info_;
    return;
  }
  info.reset();
  if (source_) source_->GetInfo(info);
}

void VideoFieldAdjuster::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (ended_ || !source_) return;
  if (!previous_) {
    unit = source_->NextTypedUnit();
    return;
  }
  qvvideo::VideoUnitPtr next = source_->NextTypedUnit();
  if (next) {
    unit = new VideoUnit(previous_, next, own_info_, mode_, planar_);
    previous_ = next;
  } else {
    ended_ = true;
    if (last_ == LastFrame::kAsIs)
      unit = previous_;
    else
      unit = new VideoUnit(previous_, previous_, own_info_, mode_, planar_);
    previous_.reset();
  }
}

}  // namespace detail
}  // namespace tpiimport
