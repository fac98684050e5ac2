// Interleaver element and its lazily prepared unit.
#include "qvpcm/pcm_to_ilv_pcm.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "qvutil/exception.h"

namespace qvpcm {
namespace detail {

namespace {

// Copies one container per channel per sample into the interleaved block; the container size
// is a constant for the common widths so each copy is a single move.
template <int kSize>
void Interleave(uint8_t* out, const std::vector<const uint8_t*>& in,
                const std::vector<ptrdiff_t>& stride, int32_t samples, int32_t size) {
  const size_t channels = in.size();
  // These cursors are a copy of the channel start pointers, so the caller's vector stays as it was
  // while each cursor moves on by its own stride.
  std::vector<const uint8_t*> p(in);
  for (int32_t j = 0; j < samples; ++j) {
    for (size_t i = 0; i < channels; ++i) {
      if constexpr (kSize > 0)
        std::memcpy(out, p[i], kSize);
      else
        std::memcpy(out, p[i], static_cast<size_t>(size));
      out += kSize > 0 ? kSize : size;
      p[i] += stride[i];
    }
  }
}

}  // namespace

// The mutex guards nothing but the pointer to the source. Calls that need the source take their
// own reference through Source(), so a Connect on another thread can swap it while a pull is still
// running on the old one.
class PcmToIlvPcm : public qvpcm::PcmToIlvPcm {
 public:
  void Connect(const PcmSourcePtr& source) override {
    boost::mutex::scoped_lock lock(mutex_);
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    PcmSourcePtr s = Source();
    if (s) sources.push_back(s);
  }
  void GetInfo(boost::intrusive_ptr<PcmInfo>& info) override {
    PcmSourcePtr s = Source();
    if (s)
      s->GetInfo(info);
    else
      info.reset();
  }
  void Activate() override {
    // Pulling a missing upstream would crash later, far from the cause.
    if (!Source()) throw qvutil::Exception(2, "[PcmToIlvPcm::Activate] no source.....Call Connect");
  }
  void Inactivate() override {}
  bool QueryCapability() override { return true; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    // The lock is released before the upstream pull begins, so a slow source does not hold up
    // Connect.
    PcmSourcePtr s = Source();
    PcmUnitPtr in = s ? s->NextTypedUnit() : PcmUnitPtr();
    if (in)
      unit = new PcmToIlvPcmUnit(in);
    else
      unit.reset();
  }

 private:
  PcmSourcePtr Source() const {
    boost::mutex::scoped_lock lock(mutex_);
    return source_;
  }

  mutable boost::mutex mutex_;
  PcmSourcePtr source_;
};

// The constructor reads the format and counts but touches no sample data; the check for a copy
// waits until Prepare.
PcmToIlvPcmUnit::PcmToIlvPcmUnit(const PcmUnitPtr& source) : source_(source) {
  if (!source)
    throw std::invalid_argument("[PcmToIlvPcmUnit::PcmToIlvPcmUnit] pPcmUnit must not be NULL.");
  source->GetInfo(info_);
  sample_count_ = source->GetSampleCount();
  if (info_) {
    channels_ = info_->GetChannels();
    container_size_ = info_->GetContainerSize();
  }
  // A unit without info, channels or samples carries no data at all.
  if (sample_count_ < 0) sample_count_ = 0;
  if (channels_ < 0) channels_ = 0;
  if (container_size_ < 0) container_size_ = 0;
}

PcmToIlvPcmUnit::~PcmToIlvPcmUnit() = default;

// Double-checked locking: the release store pairs with the acquire load, so a thread that sees the
// flag set also sees the final buffer_ and source_. Set the flag last on both paths, or another
// thread could read them half changed.
void PcmToIlvPcmUnit::Prepare() const {
  if (prepared_.load(std::memory_order_acquire)) return;
  boost::mutex::scoped_lock lock(mutex_);
  if (prepared_.load(std::memory_order_relaxed)) return;
  const int32_t n = channels_;
  if (n == 0 || sample_count_ == 0 || container_size_ == 0) {
    source_.reset();
    prepared_.store(true, std::memory_order_release);
    return;
  }
  std::vector<const uint8_t*> in(n);
  std::vector<ptrdiff_t> stride(n);
  // The source can serve as it is when its steps equal the channel count and neighbouring channels
  // start one container apart. Stereo 16-bit data passes with steps of 2 and channel 1 two bytes
  // after channel 0; planar stereo has steps of 1 and is copied.
  bool interleaved = true;
  for (int32_t i = 0; i < n; ++i) {
    in[i] = source_->GetChannelData(i);
    const int32_t step = source_->GetChannelStep(i);
    stride[i] = static_cast<ptrdiff_t>(step) * container_size_;
    if (step != n) interleaved = false;
    if (i > 0 && in[i - 1] != nullptr && in[i] != in[i - 1] + container_size_) interleaved = false;
  }
  if (!interleaved) {
    const size_t bytes =
        static_cast<size_t>(container_size_) * static_cast<size_t>(sample_count_) * n;
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes]);
    switch (container_size_) {
      case 2:
        Interleave<2>(block.get(), in, stride, sample_count_, container_size_);
        break;
      case 3:
        Interleave<3>(block.get(), in, stride, sample_count_, container_size_);
        break;
      case 4:
        Interleave<4>(block.get(), in, stride, sample_count_, container_size_);
        break;
      // Other widths, such as 1 or 8 bytes, take the template value 0, which makes the copy use
      // the run-time size.
      default:
        Interleave<0>(block.get(), in, stride, sample_count_, container_size_);
        break;
    }
    buffer_ = std::move(block);
    // After the copy the input is no longer needed. A source_ that is still set after Prepare is
    // what tells the getters to use the input's memory.
    source_.reset();
  }
  prepared_.store(true, std::memory_order_release);
}

uint8_t* PcmToIlvPcmUnit::GetChannelData(int32_t channel) const {
  Prepare();
  if (source_) return source_->GetChannelData(channel);
  return buffer_ ? buffer_.get() + static_cast<ptrdiff_t>(channel) * container_size_ : nullptr;
}

uint8_t* PcmToIlvPcmUnit::GetBuffer() const {
  Prepare();
  if (source_) return source_->GetChannelData(0);
  return buffer_.get();
}

uint32_t PcmToIlvPcmUnit::GetSize() const {
  // The product is formed in 64 bits and then narrowed. It needs no Prepare, since the counts are
  // fixed in the constructor.
  return static_cast<uint32_t>(static_cast<uint64_t>(sample_count_) * channels_ * container_size_);
}

// Asking this runs Prepare, so the question itself may cause the copy.
bool PcmToIlvPcmUnit::UsesSourceInPlace() const {
  Prepare();
  return static_cast<bool>(source_);
}

}  // namespace detail

boost::intrusive_ptr<PcmToIlvPcm> PcmToIlvPcm::CreateInstance() {
  return new detail::PcmToIlvPcm;
}

}  // namespace qvpcm
