// Sample-exact trimming per stream, and the combiner that lays streams side by side.
#include "vntsrc302/audio_in_out_filter.h"

#include <algorithm>

namespace vntsrc302 {

PartialPcmUnit::PartialPcmUnit(const qvpcm::IlvPcmUnitPtr& source, int32_t offset, int32_t count)
    : source_(source), offset_(offset), count_(count) {
  qvpcm::PcmInfoPtr info;
  source->GetInfo(info);
  container_ = info ? info->GetContainerSize() : 0;
  channels_ = info ? info->GetChannels() : 0;
  // Never a view beyond the source unit.
  offset_ = std::clamp(offset_, 0, source->GetSampleCount());
  count_ = std::clamp(count_, 0, source->GetSampleCount() - offset_);
}

uint8_t* PartialPcmUnit::GetChannelData(int32_t c) const {
  return source_->GetChannelData(c) +
         size_t(source_->GetChannelStep(c)) * size_t(offset_) * size_t(container_);
}

uint32_t PartialPcmUnit::GetSize() const {
  return static_cast<uint32_t>(size_t(channels_) * size_t(count_) * size_t(container_));
}

void AudioInOutFilter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (counter_) sources.push_back(counter_);
}

void AudioInOutFilter::GetInfo(qvpcm::PcmInfoPtr& info) {
  info.reset();
  if (counter_) counter_->GetInfo(info);
}

void AudioInOutFilter::Activate() {
  end_ = false;
  delivered_ = 0;
  pending_.reset();
  started_ = false;
}

// The sound before its start is passed over at the first pull, once every stream of the graph
// is active: where it starts may follow the pictures' first one.
void AudioInOutFilter::Start() {
  started_ = true;
  if (!counter_) return;
  limit_ = counter_->GetOutSampleCount();
  int64_t skip = counter_->GetSkipSamples();
  while (skip > 0) {
    qvpcm::IlvPcmUnitPtr u = counter_->NextTypedUnit();
    if (!u) {
      end_ = true;
      break;
    }
    const int64_t n = u->GetSampleCount();
    if (skip < n) {
      pending_ = new PartialPcmUnit(u, int32_t(skip), int32_t(n - skip));
      break;
    }
    skip -= n;
  }
}

void AudioInOutFilter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  if (!started_) Start();
  if (end_) {
    end_ = false;
    return;
  }
  qvpcm::IlvPcmUnitPtr u;
  if (pending_)
    u.swap(pending_);
  else if (counter_)
    u = counter_->NextTypedUnit();
  if (!u) return;
  const int64_t n = u->GetSampleCount();
  delivered_ += n;
  if (limit_ >= 0 && delivered_ > limit_) {
    u = new PartialPcmUnit(u, 0, int32_t(n - (delivered_ - limit_)));
    end_ = true;
  }
  out = u;
}

uint8_t* AudioStreamCombiner::Unit::GetChannelData(int32_t c) const {
  return c >= 0 && size_t(c) < channels_.size() ? channels_[c].first : nullptr;
}

int32_t AudioStreamCombiner::Unit::GetChannelStep(int32_t c) const {
  return c >= 0 && size_t(c) < channels_.size() ? channels_[c].second : 0;
}

void AudioStreamCombiner::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  for (auto& s : sources_)
    if (s.second) sources.push_back(s.second);
}

void AudioStreamCombiner::Activate() {
  int32_t channels = 0;
  qvpcm::PcmInfoPtr last;
  for (auto& s : sources_) {
    qvpcm::PcmInfoPtr info;
    if (s.second) s.second->GetInfo(info);
    if (info) {
      channels += info->GetChannels();
      last = info;
    }
  }
  info_ = new Info(last, channels);
  held_.assign(sources_.size(), Held{});
}

void AudioStreamCombiner::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  if (sources_.empty()) return;
  held_.resize(sources_.size());
  // Every source needs samples left to take part; a source's empty unit is passed over.
  for (size_t i = 0; i < sources_.size(); ++i) {
    Held& h = held_[i];
    while (!h.unit || h.offset >= h.unit->GetSampleCount()) {
      auto& s = sources_[i];
      h.unit = s.first && s.second ? s.second->NextTypedUnit() : nullptr;
      h.offset = 0;
      if (!h.unit) return;  // the combined stream ends with its first source to end
    }
  }
  // The shortest remainder sets the length; the rest of the longer units waits for the next
  // combined unit.
  boost::intrusive_ptr<Unit> unit(new Unit);
  int32_t count = held_.front().unit->GetSampleCount() - held_.front().offset;
  for (const Held& h : held_) count = std::min(count, h.unit->GetSampleCount() - h.offset);
  qvpcm::PcmInfoPtr last;
  for (Held& h : held_) {
    qvpcm::PcmInfoPtr info;
    h.unit->GetInfo(info);
    const int32_t channels = info ? info->GetChannels() : 0;
    const size_t container = info ? size_t(std::max(info->GetContainerSize(), 0)) : 0;
    for (int32_t c = 0; c < channels; ++c) {
      const int32_t step = h.unit->GetChannelStep(c);
      uint8_t* data = h.unit->GetChannelData(c);
      if (data) data += size_t(step) * size_t(h.offset) * container;
      unit->channels_.push_back({data, step});
    }
    unit->units_.push_back(h.unit);
    h.offset += count;
    if (info) last = info;
  }
  unit->count_ = count;
  unit->info_ = info_;
  if (!info_ || size_t(info_->GetChannels()) != unit->channels_.size())
    unit->info_ = new Info(last, int32_t(unit->channels_.size()));
  out = unit;
}

}  // namespace vntsrc302
