// Re-blocker of PCM streams and its two unit kinds.
#include "qvpcm/unit_size_arranger.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "qverror/exceptions.h"

namespace qvpcm {
namespace detail {

namespace {
const char kSourceFile[] = "qvpcm\\modules\\unit_size_arranger";

int32_t ContainerOf(const PcmInfoPtr& info) {
  return info ? info->GetContainerSize() : 0;
}
int32_t ChannelsOf(const PcmInfoPtr& info) {
  return info ? info->GetChannels() : 0;
}
}  // namespace

// A window shares the samples of its input and holds a reference to it; input must not be null,
// because its info is read here.
RangeUnit::RangeUnit(const PcmUnitPtr& input, int32_t offset, int32_t count)
    : input_(input), offset_(offset), count_(count) {
  PcmInfoPtr info;
  input_->GetInfo(info);
  container_size_ = ContainerOf(info);
}

uint8_t* RangeUnit::GetChannelData(int32_t channel) const {
  uint8_t* p = input_->GetChannelData(channel);
  if (!p) return nullptr;
  // The step counts containers, so the byte offset is step * container size * offset. For
  // interleaved stereo 16-bit data and offset 1536 that is 2 * 2 * 1536 = 6144 bytes.
  return p + static_cast<ptrdiff_t>(input_->GetChannelStep(channel)) * container_size_ * offset_;
}

// Layout 0 is interleaved and 1 is planar. The buffer starts zeroed, so a channel that CopyInto
// has to skip reads as zeros, and it holds at least one byte even for an empty unit.
MutableUnit::MutableUnit(const PcmInfoPtr& info, int32_t count, int layout)
    : info_(info), count_(count), layout_(layout) {
  channels_ = std::max(0, ChannelsOf(info));
  container_size_ = std::max(0, ContainerOf(info));
  const size_t bytes = static_cast<size_t>(container_size_) * channels_ * std::max(0, count);
  buffer_.reset(new uint8_t[bytes ? bytes : 1]());
}

uint8_t* MutableUnit::GetChannelData(int32_t channel) const {
  if (channel < 0 || channel >= channels_) return nullptr;
  if (layout_ == 0) return buffer_.get() + static_cast<ptrdiff_t>(container_size_) * channel;
  if (layout_ == 1)
    return buffer_.get() + static_cast<ptrdiff_t>(container_size_) * count_ * channel;
  return nullptr;
}

int32_t MutableUnit::GetChannelStep(int32_t) const {
  if (layout_ == 0) return channels_;
  if (layout_ == 1) return 1;
  return 0;
}

UnitSizeArranger::UnitSizeArranger(int samples_per_unit) : unit_size_(0) {
  SetUnitSize(samples_per_unit);
}

void UnitSizeArranger::SetUnitSize(int samples_per_unit) {
  if (samples_per_unit <= 0)
    throw std::invalid_argument("[UnitSizeArranger] the unit size must be positive");
  unit_size_ = samples_per_unit;
}

void UnitSizeArranger::GetInfo(boost::intrusive_ptr<PcmInfo>& info) {
  if (source_)
    source_->GetInfo(info);
  else
    info.reset();
}

void UnitSizeArranger::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void UnitSizeArranger::Activate() {
  // Clearing the flag lets the element run again after an earlier stream has ended.
  ended_ = false;
  queued_samples_ = 0;
  front_offset_ = 0;
  queue_.clear();
  queued_units_ = 0;
}

void UnitSizeArranger::Inactivate() {
  queue_.clear();
  queued_units_ = 0;
  queued_samples_ = 0;
  front_offset_ = 0;
}

// Moves up to n samples from the head of the queue into out and drops units as they are used up.
// front_offset_ and queued_samples_ move together, so the next call goes on exactly where this one
// stopped.
void UnitSizeArranger::CopyInto(MutableUnit& out, int32_t n) {
  PcmInfoPtr out_info;
  out.GetInfo(out_info);
  const int32_t out_channels = ChannelsOf(out_info);
  const int32_t size = ContainerOf(out_info);
  int32_t copied = 0;
  while (copied < n && !queue_.empty()) {
    const PcmUnitPtr& in = queue_.front();
    PcmInfoPtr info;
    in->GetInfo(info);
    // A change of format inside the stream would make the copy read or write past a buffer.
    if (ContainerOf(info) != size || ChannelsOf(info) != out_channels)
      throw qverror::InvalidStreamParamException(
          "PCM format", "changed",
          "[UnitSizeArranger] the PCM format is changed in the middle of sequence.", kSourceFile,
          __LINE__);
    // With n = 1536 and units of 1000, the first round takes 1000 and the second 536, which leaves
    // front_offset_ at 536 in the second unit.
    const int32_t take = std::min(n - copied, in->GetSampleCount() - front_offset_);
    for (int32_t ch = 0; ch < out_channels; ++ch) {
      const ptrdiff_t in_step = static_cast<ptrdiff_t>(in->GetChannelStep(ch)) * size;
      const ptrdiff_t out_step = static_cast<ptrdiff_t>(out.GetChannelStep(ch)) * size;
      const uint8_t* src = in->GetChannelData(ch);
      uint8_t* dst = out.GetChannelData(ch);
      // The samples of a skipped channel still count as taken, which keeps the channels in step.
      if (!src || !dst) continue;
      src += in_step * front_offset_;
      dst += out_step * copied;
      for (int32_t i = 0; i < take; ++i, src += in_step, dst += out_step)
        std::memcpy(dst, src, static_cast<size_t>(size));
    }
    copied += take;
    front_offset_ += take;
    queued_samples_ -= take;
    // A unit without samples is dropped here too, as 0 >= 0. The name in refers into the queue, so
    // it must not be used after the pop.
    if (front_offset_ >= in->GetSampleCount()) {
      queue_.pop_front();
      --queued_units_;
      front_offset_ = 0;
    }
  }
}

void UnitSizeArranger::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (ended_) return;
  bool source_ended = false;
  while (queued_samples_ < unit_size_) {
    PcmUnitPtr in = source_ ? source_->NextTypedUnit() : PcmUnitPtr();
    if (!in) {
      source_ended = true;
      break;
    }
    queue_.push_back(in);
    ++queued_units_;
    // A negative count adds nothing, so it cannot lower the total.
    queued_samples_ += std::max(0, in->GetSampleCount());
  }
  if (source_ended) ended_ = true;
  // Once the source has ended, the remainder goes out as one short unit: 4000 samples at size 1536
  // give 1536, 1536 and 928.
  const int32_t n = source_ended ? queued_samples_ : unit_size_;
  if (n <= 0) {
    queue_.clear();
    queued_units_ = 0;
    return;
  }
  // A single queued unit that covers the whole size is passed on as a window without a copy. The
  // last remainder must not come this way, because the window is always unit_size_ long and would
  // reach past the input.
  if (queued_units_ == 1 && !source_ended) {
    PcmUnitPtr front = queue_.front();
    unit = new RangeUnit(front, front_offset_, unit_size_);
    front_offset_ += unit_size_;
    queued_samples_ -= unit_size_;
    if (front_offset_ >= front->GetSampleCount()) {
      queue_.pop_front();
      --queued_units_;
      front_offset_ = 0;
    }
    return;
  }
  const PcmUnitPtr& front = queue_.front();
  PcmInfoPtr info;
  // The source's format comes first and the unit's own is the fallback; CopyInto then checks the
  // queued units against it.
  if (source_) source_->GetInfo(info);
  if (!info) front->GetInfo(info);
  // Keep the front unit's layout, so a consumer that reads planar data sees planar again.
  int layout;
  // The layout must be settled before CopyInto runs, since that may pop the front unit. Otherwise
  // mono data or a step of 1 counts as planar.
  if (dynamic_cast<const IlvPcmUnit*>(front.get()))
    layout = 0;
  else
    layout = (ChannelsOf(info) < 2 || front->GetChannelStep(0) == 1) ? 1 : 0;
  boost::intrusive_ptr<MutableUnit> out(new MutableUnit(info, n, layout));
  CopyInto(*out, n);
  unit = out;
}

}  // namespace detail

boost::intrusive_ptr<UnitSizeArranger> UnitSizeArranger::CreateInstance(int samples_per_unit) {
  return new detail::UnitSizeArranger(samples_per_unit);
}

}  // namespace qvpcm
