// AC-3 decoding through an installed DirectShow decoder filter. Our push source feeds the
// frames of an internal AC-3 parser into the chosen decoder on a thread of its own; our sink
// copies the PCM it delivers into units and queues them for the puller.
#include "qvdolby/dshow_ac3_decoder.h"

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dshow/filter_registry.h"
#include "dshow/filters.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/elementary.h"
#include "qvstream/graph_manager.h"
#include "qvutil/exception.h"
#include "qvutil/virtual_buffer.h"

namespace qvdolby {
namespace detail {

using dshow::HRESULT;

// ---- PCM units of the sink

class DShowIlvPcmInfo : public qvpcm::PcmInfo {
 public:
  // From the connection's wave format block.
  explicit DShowIlvPcmInfo(const std::vector<uint8_t>& block) {
    // Copied out of the byte block instead of cast, since the block need not be aligned for the
    // structure; its size is tested first.
    dshow::WAVEFORMATEX wf;
    if (block.size() < sizeof wf)
      throw std::logic_error("[DShowIlvPcmUnit::Info::Info] invalid format");
    std::memcpy(&wf, block.data(), sizeof wf);
    rate_ = static_cast<int32_t>(wf.nSamplesPerSec);
    channels_ = wf.nChannels;
    // Rounds up to whole bytes: 16 bits take 2, 20 bits would take 3.
    container_ = (wf.wBitsPerSample + 7) / 8;
    if (wf.wFormatTag == dshow::WAVE_FORMAT_PCM) {
      bits_ = wf.wBitsPerSample;
      // The plain format has no speaker mask, and 0 says that the layout is unknown.
      mask_ = 0;
    } else if (wf.wFormatTag == dshow::WAVE_FORMAT_EXTENSIBLE &&
               block.size() >= sizeof(dshow::WAVEFORMATEXTENSIBLE)) {
      dshow::WAVEFORMATEXTENSIBLE w;
      std::memcpy(&w, block.data(), sizeof w);
      // The valid bits can be fewer than the container's, which came from wBitsPerSample above.
      bits_ = w.Samples.wValidBitsPerSample;
      mask_ = static_cast<int32_t>(w.dwChannelMask);
    } else {
      throw std::logic_error("[DShowIlvPcmUnit::Info::Info] invalid format");
    }
  }
  int32_t GetSampleRate() const override { return rate_; }
  int32_t GetChannels() const override { return channels_; }
  int32_t GetBitsPerSample() const override { return bits_; }
  int32_t GetContainerSize() const override { return container_; }
  int32_t GetChannelMask() const override { return mask_; }
  int32_t GetFormatTag() const override { return 1; }

 private:
  int32_t rate_ = 0, channels_ = 0, bits_ = 0, container_ = 0, mask_ = 0;
};

// Owns a copy of the samples, so a unit outlives the DirectShow sample it came from, whose buffer
// goes back to the allocator.
class DShowIlvPcmUnit : public qvpcm::IlvPcmUnit {
 public:
  DShowIlvPcmUnit(const uint8_t* data, uint32_t size, boost::intrusive_ptr<qvpcm::PcmInfo> info)
      : buffer_(qvutil::VirtualBuffer::Create(size > 0 ? size : 1)),
        size_(size),
        info_(std::move(info)) {
    if (size) std::memcpy(buffer_->Map(), data, size);
  }
  uint8_t* GetBuffer() const override { return buffer_->Map(); }
  uint32_t GetSize() const override { return size_; }
  uint8_t* GetChannelData(int32_t ch) const override {
    return GetBuffer() + ch * info_->GetContainerSize();
  }
  int32_t GetChannelStep(int32_t) const override { return info_->GetChannels(); }
  // Whole samples per channel: 6144 bytes of 16-bit stereo are 6144 / 4 = 1536. A format without
  // channels gives 0.
  int32_t GetSampleCount() const override {
    const int32_t frame = info_->GetContainerSize() * info_->GetChannels();
    return frame ? static_cast<int32_t>(size_ / frame) : 0;
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }

 private:
  boost::shared_ptr<qvutil::VirtualBuffer> buffer_;
  uint32_t size_;
  boost::intrusive_ptr<qvpcm::PcmInfo> info_;
};

// ---- sink

class DShowAudioDst;

// Receives the decoder's PCM and passes it to the owning filter's queue. The owner is a plain
// pointer because the filter holds the pin; a counted one would form a cycle.
class DShowAudioDstPin : public dshow::BaseInputPin {
 public:
  DShowAudioDstPin(dshow::BaseFilter* f, std::recursive_mutex* lock)
      : BaseInputPin(f, lock, u"In") {}
  void SetOwner(DShowAudioDst* f) { owner_ = f; }
  HRESULT CheckMediaType(const dshow::MediaType* mt) override;
  HRESULT GetMediaType(int pos, dshow::MediaType* mt) override {
    // One type is offered, and without a wave format block. CheckMediaType demands such a block,
    // so this is a hint, and the decoder has to propose the full type.
    if (pos > 0) return dshow::VFW_S_NO_MORE_ITEMS;
    if (!mt) return dshow::E_POINTER;
    *mt = dshow::MediaType();
    mt->majortype = dshow::MEDIATYPE_Audio;
    mt->subtype = dshow::MEDIASUBTYPE_PCM;
    return dshow::S_OK;
  }
  HRESULT CompleteConnect(dshow::BasePin* peer) override;
  HRESULT Receive(dshow::MediaSample* s) override;
  HRESULT EndOfStream() override;
  HRESULT Inactive() override;

 private:
  DShowAudioDst* owner_ = nullptr;
  boost::intrusive_ptr<DShowIlvPcmInfo> format_;
};

class DShowAudioDst : public dshow::BaseFilter {
 public:
  // The queue: capacity 8, an empty entry is the end marker. Closing it with an error makes
  // every later pop raise that error.
  class UnitQueue {
   public:
    void Open() {
      std::lock_guard lock(mutex_);
      entries_.clear();
      open_ = true;
    }
    // Waits while 8 entries are queued, which slows the decoder to the pace of the puller. If the
    // queue is closed meanwhile, the unit is dropped.
    void Push(boost::intrusive_ptr<DShowIlvPcmUnit> u) {
      std::unique_lock lock(mutex_);
      not_full_.wait(lock, [&] { return !open_ || entries_.size() < kCapacity; });
      if (!open_) return;
      entries_.push_back(std::move(u));
      not_empty_.notify_one();
    }
    boost::intrusive_ptr<DShowIlvPcmUnit> Pop() {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [&] { return !open_ || !entries_.empty(); });
      // Tested before open_, because closing with an error also clears open_. The other order
      // would turn the error into a null unit, which the puller takes for a normal end.
      if (error_) error_->Rethrow();
      if (!open_) return nullptr;
      boost::intrusive_ptr<DShowIlvPcmUnit> u = std::move(entries_.front());
      entries_.pop_front();
      not_full_.notify_one();
      return u;
    }
    // Closes the queue and wakes both sides, so neither a full nor an empty queue can hold a
    // thread after this. Entries still queued are dropped, and the first error is kept if another
    // follows.
    void Clear(boost::shared_ptr<qvutil::ThreadThrowable> error = {}) {
      std::lock_guard lock(mutex_);
      open_ = false;
      if (error && !error_) error_ = std::move(error);
      not_full_.notify_all();
      not_empty_.notify_all();
      entries_.clear();
    }

   private:
    static constexpr size_t kCapacity = 8;
    std::mutex mutex_;
    std::condition_variable not_full_, not_empty_;
    bool open_ = false;
    std::deque<boost::intrusive_ptr<DShowIlvPcmUnit>> entries_;
    boost::shared_ptr<qvutil::ThreadThrowable> error_;
  };

  DShowAudioDst() : pin_(new DShowAudioDstPin(this, &lock_)) {
    pin_->SetOwner(this);
    // Opened once, at construction. Stopping closes the queue and nothing in the sink reopens it,
    // so each activation builds a new sink.
    queue_.Open();
  }
  ~DShowAudioDst() override { queue_.Clear(); }
  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int i) override { return i == 0 ? pin_.get() : nullptr; }

  boost::intrusive_ptr<qvpcm::PcmInfo> GetInfo() {
    std::lock_guard lock(lock_);
    // The format is set when the decoder's output connects, so before that there is none to
    // return.
    if (!format_)
      throw qvdolby::InvalidStreamException(
          0, "[DShowAudioDst::GetInfo] Failed to get info. Probably, decoder's error");
    return format_;
  }
  boost::intrusive_ptr<DShowIlvPcmUnit> PopUnit() { return queue_.Pop(); }
  UnitQueue& Queue() { return queue_; }
  void SetFormat(boost::intrusive_ptr<qvpcm::PcmInfo> f) {
    std::lock_guard lock(lock_);
    format_ = std::move(f);
  }

 private:
  dshow::ComPtr<DShowAudioDstPin> pin_;
  UnitQueue queue_;
  boost::intrusive_ptr<qvpcm::PcmInfo> format_;
};

// S_FALSE is the refusal; it is a success code, so callers have to compare with S_OK. Accepted is
// 16-bit PCM in the plain wave format, or in the extensible one if its sub-format is PCM too.
HRESULT DShowAudioDstPin::CheckMediaType(const dshow::MediaType* mt) {
  std::lock_guard lock(*lock_);
  if (!mt) return dshow::E_POINTER;
  if (!mt->MatchesPair(dshow::MEDIATYPE_Audio, dshow::MEDIASUBTYPE_PCM) ||
      mt->formattype != dshow::FORMAT_WaveFormatEx ||
      mt->format.size() < sizeof(dshow::WAVEFORMATEX))
    return dshow::S_FALSE;
  dshow::WAVEFORMATEX wf;
  std::memcpy(&wf, mt->format.data(), sizeof wf);
  if (wf.wBitsPerSample != 16) return dshow::S_FALSE;
  if (wf.wFormatTag == dshow::WAVE_FORMAT_PCM) return dshow::S_OK;
  if (wf.wFormatTag == dshow::WAVE_FORMAT_EXTENSIBLE &&
      mt->format.size() >= sizeof(dshow::WAVEFORMATEXTENSIBLE)) {
    dshow::WAVEFORMATEXTENSIBLE w;
    std::memcpy(&w, mt->format.data(), sizeof w);
    if (w.SubFormat == dshow::KSDATAFORMAT_SUBTYPE_PCM) return dshow::S_OK;
  }
  return dshow::S_FALSE;
}

HRESULT DShowAudioDstPin::CompleteConnect(dshow::BasePin* peer) {
  // The base goes first, since the connection's type is read back from it below.
  HRESULT hr = BaseInputPin::CompleteConnect(peer);
  if (dshow::FAILED(hr)) return hr;
  dshow::MediaType mt;
  ConnectionMediaType(&mt);
  if (!mt.MatchesPair(dshow::MEDIATYPE_Audio, dshow::MEDIASUBTYPE_PCM) ||
      mt.formattype != dshow::FORMAT_WaveFormatEx)
    return dshow::E_UNEXPECTED;
  try {
    // The constructor throws on an unusable block; this is turned into an HRESULT because the
    // caller expects a result code.
    format_ = new DShowIlvPcmInfo(mt.format);
  } catch (const std::logic_error&) {
    return dshow::E_UNEXPECTED;
  }
  // The filter gets the format too, so that GetInfo can answer before any sample has arrived.
  owner_->SetFormat(format_);
  return dshow::S_OK;
}

HRESULT DShowAudioDstPin::Receive(dshow::MediaSample* s) {
  boost::intrusive_ptr<DShowIlvPcmUnit> unit;
  {
    // The lock covers building the unit but not the push below. Push may wait on a full queue, and
    // the puller's side needs this same lock for GetInfo.
    std::lock_guard lock(*lock_);
    if (!s) return dshow::E_POINTER;
    uint8_t* p = nullptr;
    s->GetPointer(&p);
    unit = new DShowIlvPcmUnit(p, static_cast<uint32_t>(s->GetActualDataLength()), format_);
  }
  owner_->Queue().Push(std::move(unit));
  return dshow::S_OK;
}

HRESULT DShowAudioDstPin::EndOfStream() {
  // The marker queues behind the units already there, so the puller gets all of them before the
  // end. Like any entry, it waits for room.
  owner_->Queue().Push(nullptr);
  return dshow::S_OK;
}

HRESULT DShowAudioDstPin::Inactive() {
  // Comes before the base's stop, so that a delivery waiting in Push is let go.
  owner_->Queue().Clear();
  return BaseInputPin::Inactive();
}

// ---- push source

class DShowAc3FrameSourcePin : public dshow::BaseOutputPin {
 public:
  DShowAc3FrameSourcePin(dshow::BaseFilter* f, std::recursive_mutex* lock,
                         boost::intrusive_ptr<qvmpeg::Ac3Source> source)
      : BaseOutputPin(f, lock, u"out"), source_(std::move(source)) {
    // The stream's values are read once, here, so the parser must already be active when the pin
    // is made. Without info they stay 0.
    auto info = qvmpeg::InfoAs<qvmpeg::Ac3Info>(*source_);
    if (info) {
      switch (info->GetFscod()) {
        case 0:
          rate_ = 48000;
          break;
        case 1:
          rate_ = 44100;
          break;
        case 2:
          rate_ = 32000;
          break;
        default:
          // Rate 0 marks an unknown code; DeliverUnit then stamps its samples with time 0 instead
          // of dividing by it.
          rate_ = 0;
      }
      static const int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
      // The speakers of each coding mode, as the decoder library lays them out; the count
      // alone cannot tell 2.1 from 3.0 or 3.1 from 4.0.
      static const uint32_t kMasks[8] = {0x3, 0x4, 0x3, 0x7, 0x13, 0x17, 0x33, 0x37};
      int acmod = info->GetAcmod();
      // Mode 7 with LFE gives 5 + 1 = 6 channels, and the mask below becomes 0x37 | 0x8 = 0x3F.
      channels_ = (acmod >= 0 && acmod < 8 ? kChannels[acmod] : 0) + (info->GetLfeon() ? 1 : 0);
      mask_ = acmod >= 0 && acmod < 8 ? kMasks[acmod] | (info->GetLfeon() ? 0x8u : 0u) : 0;
    }
  }
  ~DShowAc3FrameSourcePin() override {
    // Destroying a std::thread that is still joinable would terminate the process.
    if (thread_.joinable()) thread_.join();
  }
  // Where an error of the push thread goes besides the holder: the sink's queue, so the
  // puller is not left waiting.
  void SetErrorSink(DShowAudioDst* sink) { error_sink_ = sink; }
  // Called before the graph stops: the downstream filters then refuse deliveries, which is
  // the stop and not an error of the stream.
  void BeginStop() { stopping_ = true; }

  HRESULT CheckMediaType(const dshow::MediaType* mt) override {
    std::lock_guard lock(*lock_);
    if (!mt) return dshow::E_POINTER;
    return mt->MatchesPair(dshow::MEDIATYPE_Audio, dshow::MEDIASUBTYPE_DOLBY_AC3) ? dshow::S_OK
                                                                                  : dshow::S_FALSE;
  }
  HRESULT GetMediaType(int pos, dshow::MediaType* mt) override {
    std::lock_guard lock(*lock_);
    if (!mt) return dshow::E_POINTER;
    // Two types are offered, the one with a full wave format first and one without any format
    // block second, for decoders that refuse the first.
    if (pos > 1) return dshow::VFW_S_NO_MORE_ITEMS;
    *mt = dshow::MediaType();
    mt->majortype = dshow::MEDIATYPE_Audio;
    mt->subtype = dshow::MEDIASUBTYPE_DOLBY_AC3;
    if (pos == 0) {
      // The extensible form carries the speaker mask of the stream's coding mode.
      dshow::WAVEFORMATEXTENSIBLE w{};
      w.Format =
          dshow::WAVEFORMATEX{dshow::WAVE_FORMAT_EXTENSIBLE,
                              static_cast<uint16_t>(channels_),
                              static_cast<uint32_t>(rate_),
                              0,
                              0,
                              16,
                              sizeof(dshow::WAVEFORMATEXTENSIBLE) - sizeof(dshow::WAVEFORMATEX)};
      w.Samples.wValidBitsPerSample = 16;
      w.dwChannelMask = mask_;
      w.SubFormat = dshow::MEDIASUBTYPE_DOLBY_AC3;
      mt->formattype = dshow::FORMAT_WaveFormatEx;
      mt->format.resize(sizeof w);
      std::memcpy(mt->format.data(), &w, sizeof w);
    } else {
      mt->formattype = dshow::FORMAT_None;
    }
    return dshow::S_OK;
  }
  HRESULT DecideBufferSize(dshow::MemAllocator* a, dshow::ALLOCATOR_PROPERTIES* req) override {
    std::lock_guard lock(*lock_);
    *req = {8, 3840, 1, 0};
    // The allocator has to grant exactly what was asked; a different grant counts as failure even
    // if it is larger.
    dshow::ALLOCATOR_PROPERTIES actual;
    HRESULT hr = a->SetProperties(*req, &actual);
    if (dshow::SUCCEEDED(hr) && !(actual == *req)) return dshow::E_FAIL;
    return hr;
  }
  HRESULT Active() override {
    // The base makes the allocator ready first, because the push thread asks for buffers as soon
    // as it runs.
    HRESULT hr = BaseOutputPin::Active();
    if (dshow::SUCCEEDED(hr)) {
      // An earlier run may have ended by itself without being joined, and assigning over a
      // joinable thread would terminate the process.
      if (thread_.joinable()) thread_.join();
      count_ = 0;
      // Has to be reset before the thread starts; otherwise Store would take a real error for the
      // effect of a stop.
      stopping_ = false;
      thread_ = std::thread([this] { PushLoop(); });
    }
    return hr;
  }
  HRESULT Inactive() override {
    // Decommitting first releases a push thread waiting for a buffer; what that thread
    // fails with then is the stop, not an error.
    stopping_ = true;
    HRESULT base = BaseOutputPin::Inactive();
    // lock_ is not taken here, so a push thread that needs it for its last steps can still finish.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(error_mutex_);
    if (error_) {
      try {
        // Rethrowing recovers the type: a COMException gives its own HRESULT, other errors become
        // E_FAIL. An error from the stream thus outranks the result of the base.
        error_->Rethrow();
      } catch (const qvdolby::COMException& e) {
        return e.GetHResult();
      } catch (const std::exception&) {
        return dshow::E_FAIL;
      }
    }
    return base;
  }
  boost::shared_ptr<qvutil::ThreadThrowable> HeldError() {
    std::lock_guard lock(error_mutex_);
    return error_;
  }

 private:
  // Keeps the error for Inactive and HeldError and also closes the sink's queue with it, which
  // wakes a waiting puller. Errors that arise once stopping has begun are dropped.
  void Store(boost::shared_ptr<qvutil::ThreadThrowable> e) {
    if (stopping_) return;
    {
      std::lock_guard lock(error_mutex_);
      error_ = e;
    }
    if (error_sink_) error_sink_->Queue().Clear(e);
  }

  void PushLoop() {
    // COM is initialised per thread, and the call at the end is made only if this one succeeded,
    // which keeps the pair balanced.
    HRESULT co = dshow::CoInitialize();
    try {
      bool discontinuity = true;
      for (;;) {
        boost::intrusive_ptr<qvmpeg::Ac3Unit> u = source_->NextTypedUnit();
        // A null unit is the end of the parsed stream; announcing it makes the decoder hand on its
        // remaining PCM before the sink sees the end.
        if (!u) {
          HRESULT hr = DeliverEndOfStream();
          if (dshow::FAILED(hr))
            throw qvdolby::COMException(
                hr, "[DShowAc3FrameSourcePin::PushLoop] Failed to DeliverEndOfStream");
          break;
        }
        DeliverUnit(*u, discontinuity);
        // Only the first sample of a run is marked as discontinuous.
        discontinuity = false;
      }
    } catch (const qvutil::ThreadThrowable& e) {
      // Comes before the handler for std::exception: the module's own errors match both, and the
      // clone keeps their type, HRESULT included. Other exceptions carry over only their text. An
      // exception leaving the thread function would terminate the process.
      Store(e.Clone());
    } catch (const std::exception& e) {
      Store(
          boost::shared_ptr<qvutil::ThreadThrowable>(new qvutil::AnotherThreadException(e.what())));
    }
    if (dshow::SUCCEEDED(co)) dshow::CoUninitialize();
  }

  void DeliverUnit(qvmpeg::Ac3Unit& u, bool discontinuity) {
    // Times are in units of 100 ns; at 48 kHz a frame of 1536 samples lasts 320000 of them, or 32
    // ms. They are computed from the running sample count so that rounding does not add up: at
    // 44.1 kHz the fourth frame ends at 1393197, while four rounded frames of 348299 would give
    // 1393196.
    int64_t start = rate_ ? count_ * 10000000 / rate_ : 0;
    count_ += 1536;
    int64_t stop = rate_ ? count_ * 10000000 / rate_ : 0;
    static const char kNoBuffer[] =
        "[DShowAc3FrameSourcePin::DeliverUnit] Failed to allocate delivery buffer";
    dshow::MediaSample* s = nullptr;
    // Waits until the allocator has a free buffer, which holds the push thread to the decoder's
    // pace. Stopping the pin ends the wait with a failure.
    HRESULT hr = GetDeliveryBuffer(&s, &start, &stop, 0);
    if (dshow::FAILED(hr) || !s) throw qvdolby::COMException(hr, kNoBuffer);
    // Gives back this thread's reference on each way out, including the throws below. A filter
    // that keeps the sample longer holds a reference of its own.
    struct Holder {
      dshow::MediaSample* s;
      ~Holder() { s->Release(); }
    } hold{s};
    // Tested before the copy, because the buffer has a fixed size and the frame does not.
    if (u.GetSize() > static_cast<uint32_t>(s->GetSize())) throw std::logic_error(kNoBuffer);
    uint8_t* p = nullptr;
    hr = s->GetPointer(&p);
    if (dshow::FAILED(hr) || !p) throw qvdolby::COMException(hr, kNoBuffer);
    s->SetSyncPoint(true);
    s->SetPreroll(false);
    s->SetDiscontinuity(discontinuity);
    s->SetMediaTime(start, stop);
    std::memcpy(p, u.GetBuffer(), u.GetSize());
    // The buffer may be larger than the frame, so the decoder has to be told how many bytes count.
    s->SetActualDataLength(static_cast<int32_t>(u.GetSize()));
    hr = Deliver(s);
    if (dshow::FAILED(hr))
      throw qvdolby::COMException(hr, "[DShowAc3FrameSourcePin::DeliverUnit] Failed to Deliver");
  }

  std::mutex error_mutex_;
  boost::shared_ptr<qvutil::ThreadThrowable> error_;
  std::thread thread_;
  boost::intrusive_ptr<qvmpeg::Ac3Source> source_;
  int rate_ = 0;
  int channels_ = 0;
  uint32_t mask_ = 0;
  // Samples per channel delivered in this run, the basis of the time stamps.
  int64_t count_ = 0;
  DShowAudioDst* error_sink_ = nullptr;
  // Atomic because the stopping thread sets it while the push thread reads it.
  std::atomic<bool> stopping_{false};
};

class DShowAc3FrameSource : public dshow::BaseFilter {
 public:
  explicit DShowAc3FrameSource(boost::intrusive_ptr<qvmpeg::Ac3Source> source)
      : pin_(new DShowAc3FrameSourcePin(this, &lock_, std::move(source))) {}
  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int i) override {
    std::lock_guard lock(lock_);
    return i == 0 ? pin_.get() : nullptr;
  }
  DShowAc3FrameSourcePin* Pin() { return pin_.get(); }

 private:
  dshow::ComPtr<DShowAc3FrameSourcePin> pin_;
};

// ---- listed filters

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // Joins a surrogate pair into one code point and steps over its second half: D83D DE00 becomes
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class DShowFilter : public qvdolby::DShowFilter {
 public:
  explicit DShowFilter(dshow::Moniker m) : moniker_(std::move(m)) {}
  std::string GetFriendlyName() override {
    std::u16string name;
    if (dshow::FAILED(moniker_.ReadFriendlyName(&name))) return "N/A";
    // The cut counts UTF-16 units, before the conversion, so the UTF-8 result can be longer than
    // 259 bytes.
    if (name.size() > 259) name.resize(259);
    return ToUtf8(name);
  }
  // The installed filters offer no property pages here.
  bool HasPropertyPage() override {
    // The filter is bound and released again only as a test: an entry that cannot be created
    // throws here, while the answer is false for one that can.
    CreateInstance();
    return false;
  }
  void ShowPropertyPage(uintptr_t) override { CreateInstance(); }

  dshow::ComPtr<dshow::BaseFilter> CreateInstance() {
    void* p = nullptr;
    HRESULT hr = moniker_.BindToObject(dshow::IID_IBaseFilter, &p);
    if (dshow::FAILED(hr) || !p)
      throw qvdolby::COMException(
          hr, "[DShowFilter::CreateInstance] Failed to BindToObject to IID_IBaseFilter.");
    // Attach takes over the reference that the binding returned; adding another would leak the
    // filter.
    return dshow::ComPtr<dshow::BaseFilter>::Attach(static_cast<dshow::BaseFilter*>(p));
  }

 private:
  dshow::Moniker moniker_;
};

// ---- the element

class DShowAc3Decoder : public qvdolby::Ac3Decoder, public qvdolby::DShowAc3DecoderSelector {
 public:
  // The result is kept so that the destructor undoes the initialisation only if it succeeded.
  DShowAc3Decoder() : co_init_(dshow::CoInitialize()) {}
  ~DShowAc3Decoder() override {
    // A running push thread may be waiting on the sink; stopping releases and joins it
    // before the filters go.
    if (graph_) {
      if (source_filter_) source_filter_->Pin()->BeginStop();
      graph_->Stop();
    }
    graph_.Reset();
    manager_.reset();
    if (dshow::SUCCEEDED(co_init_)) dshow::CoUninitialize();
  }

  void GetAc3DecoderList(std::vector<DShowFilterPtr>& list) override {
    const dshow::TypePair ac3{dshow::MEDIATYPE_Audio, dshow::MEDIASUBTYPE_DOLBY_AC3};
    // Decoders that take AC-3 in MPEG-2 PES packets are listed as well, although the source pin
    // offers plain AC-3 audio.
    const dshow::TypePair pes{dshow::MEDIATYPE_MPEG2_PES, dshow::MEDIASUBTYPE_DOLBY_AC3};
    const dshow::TypePair pcm{dshow::MEDIATYPE_Audio, dshow::MEDIASUBTYPE_PCM};
    for (dshow::Moniker& m : dshow::EnumMatchingFilters({0x200001, {ac3, pes}, {pcm}}))
      list.push_back(new DShowFilter(std::move(m)));
  }
  void SetAc3Decoder(const DShowFilterPtr& filter) override {
    // The cast reaches the private class, whose CreateInstance the graph needs and the public
    // interface lacks. A null or foreign entry gives null and throws below.
    decoder_.reset(dynamic_cast<DShowFilter*>(filter.get()));
    if (!decoder_)
      throw std::logic_error(
          "[DShowAc3Decoder::SetAc3Decoder] invalid pointer. Possibly, the specified DShowFilter "
          "object was not the one from GetAc3DecoderList");
  }

  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  // The mode is ignored; nothing is passed on to the installed filter.
  void SetCompressionMode(int) override {}
  int GetBitRate() override { return bit_rate_; }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = format_; }

  void Activate() override {
    if (!decoder_)
      throw std::logic_error(
          "[DShowAc3Decoder::Activate] You have to call SetAc3Decoer before activation");
    ended_ = false;
    manager_ = qvstream::GraphManager::CreateInstance();
    boost::intrusive_ptr<qvmpeg::Ac3Parser> parser = qvmpeg::Ac3Parser::CreateInstance();
    manager_->Register(parser);
    parser->Connect(source_);
    parser_ = parser;
    // Has to come before the DirectShow graph is built, because the source pin reads rate and
    // channels from the parser in its constructor.
    manager_->Activate();
    auto info = qvmpeg::InfoAs<qvmpeg::Ac3Info>(*parser_);
    static const int kRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                   192, 224, 256, 320, 384, 448, 512, 576, 640};
    // A stream without info gets code -1 and therefore the bit rate 0, as does a code beyond the
    // table.
    const int code = info ? info->GetBitRateCode() : -1;
    bit_rate_ = code >= 0 && code < 19 ? kRates[code] * 1000 : 0;
    BuildDShowGraph();
    RunGraph();
    // The PCM format is the one agreed when the decoder connected to the sink, not one derived
    // from the AC-3 header.
    format_ = sink_->GetInfo();
  }

  void Inactivate() override {
    // The graph goes even when stopping reports an error; the error is then raised.
    boost::shared_ptr<qvutil::ThreadThrowable> error;
    HRESULT hr = dshow::S_OK;
    // Noted now, since graph_ is empty after the release below in either case. An Inactivate
    // without a graph thus still cleans up before it throws.
    bool no_graph = !graph_;
    if (graph_) {
      if (source_filter_) source_filter_->Pin()->BeginStop();
      hr = graph_->Stop();
      // Has to be fetched before the source filter is released, because the pin holds the error.
      if (source_filter_) error = source_filter_->Pin()->HeldError();
    }
    graph_.Reset();
    source_filter_.Reset();
    // With this null, NextUnit returns no unit. The chosen decoder stays, so Activate can be
    // called again without a new choice.
    sink_ = nullptr;
    sink_ref_.Reset();
    manager_.reset();
    if (no_graph)
      throw qvdolby::COMException(dshow::E_POINTER, "[DShowAc3Decoder::StopGraph] no graph");
    // Raised ahead of the HRESULT, since it still has the type and message from the push thread,
    // while the stop has only a code.
    if (error) error->Rethrow();
    if (dshow::FAILED(hr))
      throw qvdolby::COMException(hr,
                                  "[DShowAc3Decoder::StopGraph] the graph stopped with an error");
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    // After the end marker the stream stays at its end.
    if (ended_ || !sink_) return;
    // Waits for the decoder. An error of the push thread is raised here, on the puller's thread; a
    // null unit is either the end marker or a queue closed without error.
    boost::intrusive_ptr<DShowIlvPcmUnit> u = sink_->PopUnit();
    if (!u) {
      ended_ = true;
      return;
    }
    out = u;
  }

 private:
  void BuildDShowGraph() {
    // Built in a local pointer and stored in graph_ as the last step, so a failure on the way
    // leaves graph_ empty and no half-connected graph is run or stopped.
    dshow::ComPtr<dshow::FilterGraph> graph(new dshow::FilterGraph);
    dshow::ComPtr<DShowAc3FrameSource> src(new DShowAc3FrameSource(parser_));
    HRESULT hr = graph->AddFilter(src.get(), u"Source Filter");
    if (dshow::FAILED(hr))
      throw qvdolby::COMException(hr, "[DShowAc3Decoder::BuildDShowGraph] failed to AddFilter.");
    dshow::ComPtr<DShowAudioDst> sink(new DShowAudioDst);
    hr = graph->AddFilter(sink.get(), u"DShowAudioDst");
    if (dshow::FAILED(hr))
      throw qvdolby::COMException(hr, "[DShowAc3Decoder::BuildDShowGraph] failed to AddFilter.");
    sink_ = sink.get();
    sink_ref_ = sink;
    source_filter_ = src;
    // Set before the graph runs, since the push thread reads this pointer without a lock.
    src->Pin()->SetErrorSink(sink.get());
    dshow::ComPtr<dshow::BaseFilter> dec = decoder_->CreateInstance();
    hr = graph->AddFilter(dec.get(), u"Decoder");
    if (dshow::FAILED(hr))
      throw qvdolby::COMException(hr, "[DShowAc3Decoder::BuildDShowGraph] failed to AddFilter.");
    dshow::BasePin* src_out = FindPin(src.get(), dshow::PinDirection::Output);
    dshow::BasePin* dec_in = FindPin(dec.get(), dshow::PinDirection::Input);
    dshow::BasePin* dec_out = FindPin(dec.get(), dshow::PinDirection::Output);
    dshow::BasePin* sink_in = FindPin(sink.get(), dshow::PinDirection::Input);
    // No media type is given, so the pins settle it between themselves. The input is connected
    // first because a decoder's output format generally follows from its input.
    hr = graph->ConnectDirect(src_out, dec_in, nullptr);
    if (dshow::FAILED(hr))
      throw qvdolby::ConnectionException(hr, "[DShowAc3Decoder::BuildDShowGraph] failed to connect",
                                         "source", "decoder");
    // Making this link calls the sink pin's CompleteConnect, which is where the sink gets the
    // format that Activate reads.
    hr = graph->ConnectDirect(dec_out, sink_in, nullptr);
    if (dshow::FAILED(hr))
      throw qvdolby::ConnectionException(hr, "[DShowAc3Decoder::BuildDShowGraph] failed to connect",
                                         "decoder", "audio_dest");
    graph_ = graph;
  }

  static dshow::BasePin* FindPin(dshow::BaseFilter* f, dshow::PinDirection dir) {
    // Turns a missing pin into an exception, so the connecting code can use the result without
    // testing it. A chosen filter without a matching pin fails here.
    dshow::BasePin* p = dshow::FindPin(f, dir);
    if (!p) throw qvdolby::COMException(dshow::E_FAIL, "[FindPin] pin not found");
    return p;
  }

  void RunGraph() {
    if (!graph_)
      throw qvdolby::COMException(dshow::E_POINTER,
                                  "[DShowAc3Decoder::RunGraph] Failed to QI IMediaControl");
    // Running the graph activates the source pin and so starts the push thread; decoded units can
    // reach the queue before Activate returns.
    HRESULT hr = graph_->Run();
    if (dshow::FAILED(hr))
      throw qvdolby::COMException(hr, "[DShowAc3Decoder::RunGraph] Failed to Run the graph");
  }

  HRESULT co_init_;
  boost::intrusive_ptr<DShowFilter> decoder_;
  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  boost::intrusive_ptr<qvmpeg::Ac3Source> parser_;
  qvstream::GraphManagerPtr manager_;
  boost::intrusive_ptr<qvpcm::PcmInfo> format_;
  // Plain pointer for quick access; sink_ref_ beside it holds the reference, so both are set and
  // cleared together.
  DShowAudioDst* sink_ = nullptr;
  dshow::ComPtr<DShowAudioDst> sink_ref_;
  dshow::ComPtr<DShowAc3FrameSource> source_filter_;
  dshow::ComPtr<dshow::FilterGraph> graph_;
  int bit_rate_ = 0;
  bool ended_ = false;
};

}  // namespace detail

// The object comes without a decoder; SetAc3Decoder must be called before Activate, which throws
// otherwise.
boost::intrusive_ptr<Ac3Decoder> DShowAc3Decoder::CreateInstance() {
  return new detail::DShowAc3Decoder;
}

}  // namespace qvdolby
