/*
 * Offers a decoder loaded from a shared module as a filter with one input and one output pin, and
 * puts it in the filter registry. Installing resolves the module's entry points once; the filters
 * made later share them. The input pin hands each sample to the filter's Decode, which decodes it,
 * copies the PCM into a buffer of the output pin's pool and delivers it downstream, all within the
 * upstream caller's call. The decoder handle exists from Run to Stop and is guarded by the filter
 * lock. The output pin builds its proposed type from the input connection, so connect the input
 * first, or the proposal falls back to defaults.
 */
#include "dshow/ac3_decoder_filter.h"

#include <cstring>
#include <memory>

#include "dshow/ac3_decoder_core.h"
#include "dshow/filter_registry.h"
#include "dshow/filters.h"
#include "platform/module_loader.h"

namespace dshow {

const CLSID CLSID_Ac3DecoderFilter{
    0x3F1C6A52, 0x8D0B, 0x4E7A, {0x9B, 0x41, 0x5C, 0x27, 0xE0, 0x93, 0xA6, 0x18}};
const char16_t kAc3DecoderFilterName[] = u"AC-3 Audio Decoder";

namespace {

// The module and its resolved entry points, kept together because the pointers are usable only
// while the module is held. The registration's maker and each filter share ownership, so a filter
// can still close its handle after its class has been unregistered.
struct Core {
  std::unique_ptr<platform::LoadedModule> module;
  Ac3dsOpenFn open = nullptr;
  Ac3dsDecodeFn decode = nullptr;
  Ac3dsCloseFn close = nullptr;
};

// Speaker masks for a channel count when the connection is made, before any frame decoded.
uint32_t DefaultMask(int channels) {
  // Each speaker is one bit, so a mask has as many bits set as there are channels: 4 channels give
  // 0x33, bits 0, 1, 4 and 5. A count outside 1 to 6 gives 0, which names no speakers.
  switch (channels) {
    case 1:
      return 0x4;
    case 2:
      return 0x3;
    case 3:
      return 0x7;
    case 4:
      return 0x33;
    case 5:
      return 0x37;
    case 6:
      return 0x3F;
    default:
      return 0;
  }
}

// Counted in 16-bit values over all channels together: 12288 values, or 24576 bytes.
constexpr int kMaxFrameSamples = 1536 * 8;

class Ac3DecoderFilter;

class DecoderInputPin : public BaseInputPin {
 public:
  DecoderInputPin(Ac3DecoderFilter* f, std::recursive_mutex* lock);
  // S_FALSE is also a success code, so callers have to compare with S_OK, as the connection code
  // does. The format block is not looked at here; InputFormat copes with a missing or short one.
  HRESULT CheckMediaType(const MediaType* mt) override {
    if (!mt) return E_POINTER;
    return (mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3) ||
            mt->MatchesPair(MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_DOLBY_AC3))
               ? S_OK
               : S_FALSE;
  }
  HRESULT Receive(MediaSample* s) override;
  HRESULT EndOfStream() override;

 private:
  Ac3DecoderFilter* owner_;
};

class DecoderOutputPin : public BaseOutputPin {
 public:
  DecoderOutputPin(Ac3DecoderFilter* f, std::recursive_mutex* lock);
  HRESULT CheckMediaType(const MediaType* mt) override {
    if (!mt) return E_POINTER;
    // The size test is what lets Decode copy a WAVEFORMATEX out of the connection's format block
    // without testing again.
    return mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_PCM) &&
                   mt->formattype == FORMAT_WaveFormatEx &&
                   mt->format.size() >= sizeof(WAVEFORMATEX)
               ? S_OK
               : S_FALSE;
  }
  HRESULT GetMediaType(int pos, MediaType* mt) override;
  // Four buffers of 24576 bytes each, as large as the pcm array in Decode, so whatever fits that
  // array also fits a delivery buffer.
  HRESULT DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    *req = {4, kMaxFrameSamples * 2, 1, 0};
    ALLOCATOR_PROPERTIES actual;
    return a->SetProperties(*req, &actual);
  }

 private:
  Ac3DecoderFilter* owner_;
};

class Ac3DecoderFilter : public BaseFilter {
 public:
  // The pins get plain pointers to the filter and its lock, not counted references, so the filter
  // and its pins do not keep each other alive.
  explicit Ac3DecoderFilter(std::shared_ptr<const Core> core)
      : core_(std::move(core)),
        in_(new DecoderInputPin(this, &lock_)),
        out_(new DecoderOutputPin(this, &lock_)) {}
  // Closes a handle that no Stop has closed. The members go only after this body, so core_ is
  // still there for the call.
  ~Ac3DecoderFilter() override {
    if (handle_) core_->close(handle_);
  }
  int GetPinCount() override { return 2; }
  BasePin* GetPin(int i) override {
    return i == 0   ? static_cast<BasePin*>(in_.get())
           : i == 1 ? static_cast<BasePin*>(out_.get())
                    : nullptr;
  }
  HRESULT Run() override {
    std::lock_guard lock(lock_);
    // Opened before the base activates the pins, so the decoder is ready when samples can first
    // flow. A handle that is already open is kept. The base takes the same lock again, which works
    // because it is recursive.
    if (!handle_) handle_ = core_->open();
    if (!handle_) return E_OUTOFMEMORY;
    return BaseFilter::Run();
  }
  HRESULT Stop() override {
    // The base goes first: it decommits the pools, which wakes a Decode waiting for an output
    // buffer. The handle is then closed under the lock, so never in the middle of a decode call,
    // and a later Decode finds it null and returns VFW_E_WRONG_STATE.
    HRESULT hr = BaseFilter::Stop();
    std::lock_guard lock(lock_);
    // A new run starts with a fresh decoder state.
    if (handle_) core_->close(handle_);
    handle_ = nullptr;
    return hr;
  }

  // Channels, rate and speakers the upstream type announces (2 / 48000 when it says nothing;
  // the speakers of the count when it gives no mask).
  void InputFormat(int* channels, int* rate, uint32_t* mask) {
    *channels = 2;
    *rate = 48000;
    *mask = 0;
    MediaType mt;
    if (in_->ConnectionMediaType(&mt) == S_OK && mt.formattype == FORMAT_WaveFormatEx &&
        mt.format.size() >= sizeof(WAVEFORMATEX)) {
      WAVEFORMATEX wf;
      std::memcpy(&wf, mt.format.data(), sizeof wf);
      // A zero channel count or rate leaves the default in place.
      if (wf.nChannels > 0) *channels = wf.nChannels;
      if (wf.nSamplesPerSec > 0) *rate = static_cast<int>(wf.nSamplesPerSec);
      if (wf.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
          mt.format.size() >= sizeof(WAVEFORMATEXTENSIBLE)) {
        WAVEFORMATEXTENSIBLE w;
        std::memcpy(&w, mt.format.data(), sizeof w);
        // A mask is only taken when it names as many speakers as there are channels.
        if (__builtin_popcount(w.dwChannelMask) == *channels) *mask = w.dwChannelMask;
      }
    }
    // With 6 channels a mask of 0x3F is kept. With 2 channels the same mask names six speakers, so
    // it was dropped above and 0x3 is used instead.
    if (*mask == 0) *mask = DefaultMask(*channels);
  }

  HRESULT Decode(MediaSample* s) {
    uint8_t* data = nullptr;
    if (!s || FAILED(s->GetPointer(&data))) return E_POINTER;
    MediaType mt;
    if (out_->ConnectionMediaType(&mt) != S_OK) return VFW_E_NOT_CONNECTED;
    WAVEFORMATEX wf;
    std::memcpy(&wf, mt.format.data(), sizeof wf);
    // Decoding into a local array means an output buffer is asked for only once there is something
    // to deliver.
    int16_t pcm[kMaxFrameSamples];
    Ac3dsOutput o{pcm, kMaxFrameSamples, 0, 0, 0, 0};
    {
      // The lock covers the decoder call alone. GetDeliveryBuffer below may wait for a free
      // buffer, and Stop needs this lock to decommit the pool and end that wait; holding it there
      // would block both threads.
      std::lock_guard lock(lock_);
      if (!handle_) return VFW_E_WRONG_STATE;
      if (core_->decode(handle_, data, s->GetActualDataLength(), &o) < 0) return E_FAIL;
    }
    // The decoder may take input without giving a frame yet; that is a success with nothing to
    // deliver.
    if (o.samples == 0) return S_OK;
    // The connection's layout holds for the whole stream.
    if (o.channels != wf.nChannels || o.sample_rate != static_cast<int>(wf.nSamplesPerSec))
      return VFW_E_TYPE_NOT_ACCEPTED;
    MediaSample* outs = nullptr;
    int64_t start = 0, stop = 0;
    bool timed = s->GetTime(&start, &stop);
    // Null times leave the output sample without a time stamp; otherwise it carries the input's
    // start and stop unchanged.
    HRESULT hr =
        out_->GetDeliveryBuffer(&outs, timed ? &start : nullptr, timed ? &stop : nullptr, 0);
    if (FAILED(hr)) return hr;
    uint8_t* dst = nullptr;
    outs->GetPointer(&dst);
    // The sample count is per channel: 1536 samples of 6 channels make 18432 bytes.
    int bytes = o.samples * o.channels * 2;
    std::memcpy(dst, pcm, static_cast<size_t>(bytes));
    outs->SetActualDataLength(bytes);
    outs->SetSyncPoint(true);
    outs->SetDiscontinuity(s->IsDiscontinuity());
    hr = out_->Deliver(outs);
    // Gives up the reference from GetDeliveryBuffer. The buffer returns to the pool now, or later
    // if the receiver kept a reference of its own.
    outs->Release();
    return hr;
  }
  HRESULT PassEndOfStream() { return out_->DeliverEndOfStream(); }

 private:
  std::shared_ptr<const Core> core_;
  void* handle_ = nullptr;
  ComPtr<DecoderInputPin> in_;
  ComPtr<DecoderOutputPin> out_;
};

DecoderInputPin::DecoderInputPin(Ac3DecoderFilter* f, std::recursive_mutex* lock)
    : BaseInputPin(f, lock, u"In"), owner_(f) {}
HRESULT DecoderInputPin::Receive(MediaSample* s) {
  return owner_->Decode(s);
}
HRESULT DecoderInputPin::EndOfStream() {
  return owner_->PassEndOfStream();
}

DecoderOutputPin::DecoderOutputPin(Ac3DecoderFilter* f, std::recursive_mutex* lock)
    : BaseOutputPin(f, lock, u"Out"), owner_(f) {}

HRESULT DecoderOutputPin::GetMediaType(int pos, MediaType* mt) {
  if (!mt) return E_POINTER;
  if (pos > 0) return VFW_S_NO_MORE_ITEMS;
  int channels = 0, rate = 0;
  uint32_t mask = 0;
  // Read anew on every call, so the proposal follows the current input connection; with none it is
  // 2 channels at 48000 with mask 0x3.
  owner_->InputFormat(&channels, &rate, &mask);
  WAVEFORMATEXTENSIBLE w{};
  w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  w.Format.nChannels = static_cast<uint16_t>(channels);
  w.Format.nSamplesPerSec = static_cast<uint32_t>(rate);
  // For 6 channels at 48000 this gives a block of 12 bytes and 576000 bytes per second.
  w.Format.nBlockAlign = static_cast<uint16_t>(channels * 2);
  w.Format.nAvgBytesPerSec = static_cast<uint32_t>(rate * channels * 2);
  w.Format.wBitsPerSample = 16;
  // The bytes after the basic header: 40 - 18 = 22.
  w.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  w.Samples.wValidBitsPerSample = 16;
  w.dwChannelMask = mask;
  w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  *mt = MediaType();
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = MEDIASUBTYPE_PCM;
  mt->bFixedSizeSamples = true;
  mt->lSampleSize = w.Format.nBlockAlign;
  mt->formattype = FORMAT_WaveFormatEx;
  mt->format.resize(sizeof w);
  std::memcpy(mt->format.data(), &w, sizeof w);
  return S_OK;
}

}  // namespace

// On failure nothing is registered and the return is false. Installing again replaces the earlier
// entry, since the class id is the same.
bool InstallAc3DecoderFilter(const std::string& codec_dir, std::string* error) {
  auto core = std::make_shared<Core>();
  core->module = platform::LoadedModule::Load(codec_dir + "/ac3dsfilter.so", error);
  if (!core->module) return false;
  core->open = core->module->Function<Ac3dsOpenFn>("ac3ds_open");
  core->decode = core->module->Function<Ac3dsDecodeFn>("ac3ds_decode");
  core->close = core->module->Function<Ac3dsCloseFn>("ac3ds_close");
  // The filters call these pointers without testing them, so all three must be present before
  // anything is registered.
  if (!core->open || !core->decode || !core->close) {
    if (error) *error = core->module->Path() + ": entry points missing.";
    return false;
  }
  FilterRegistration reg;
  reg.clsid = CLSID_Ac3DecoderFilter;
  reg.friendly_name = kAc3DecoderFilterName;
  reg.merit = MERIT_NORMAL;
  reg.input_types = {{MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3},
                     {MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_DOLBY_AC3}};
  reg.output_types = {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}};
  std::shared_ptr<const Core> shared = core;
  reg.create = [shared]() -> IUnknown* {
    auto* f = new Ac3DecoderFilter(shared);
    // This is the one counted reference the registry expects from a maker; Moniker::BindToObject
    // releases it after its query.
    f->AddRef();
    return static_cast<BaseFilter*>(f);
  };
  RegisterFilter(std::move(reg));
  return true;
}

}  // namespace dshow
