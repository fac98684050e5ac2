// The private source filters of the AVI target ("vntdssrc.ax"): a video and an audio source,
// each with one output pin whose media type the target sets, and a streaming thread that pulls
// frames or sound from the frame server it was handed, one media sample per call, until the
// server answers S_FALSE.
#include <atomic>
#include <new>
#include <thread>

#include "avidst/interfaces.h"

namespace avidst {
namespace {

using namespace dshow;

class SourceFilter;

// The output pin and its worker. SetFormat fixes the one media type it offers, DecideBufferSize
// sizes the buffers from it, Active starts the thread that runs Stream, and Inactive stops and
// joins it.
class SourcePin : public BaseOutputPin, public IAMStreamConfig {
 public:
  SourcePin(SourceFilter* filter, std::recursive_mutex* lock, bool video);
  // Destroying a std::thread that is still joinable ends the process, so the thread is joined
  // first.
  ~SourcePin() override { Halt(); }

  HRESULT SetFormat(const MediaType* mt) override;
  HRESULT GetFormat(MediaType* mt) override;

  HRESULT CheckMediaType(const MediaType* mt) override;
  HRESULT GetMediaType(int position, MediaType* mt) override;
  HRESULT DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* request) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  HRESULT QueryInterface(const IID& iid, void** out) override {
    return BaseOutputPin::QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return BaseOutputPin::AddRef(); }
  uint32_t Release() override { return BaseOutputPin::Release(); }

 protected:
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == IID_IAMStreamConfig) {
      *out = static_cast<IAMStreamConfig*>(this);
      AddRef();
      return S_OK;
    }
    return BaseOutputPin::NonDelegatingQueryInterface(iid, out);
  }

 private:
  void Stream();
  void StreamVideo();
  void StreamAudio();
  void Halt();
  uint32_t SampleSize() const;

  // A plain pointer: the filter owns the pin through pin_, and a counted reference back would keep
  // both alive for ever.
  SourceFilter* owner_;
  bool video_;
  // The streaming thread reads this without the lock; SetFormat refuses to change it while the pin
  // is connected.
  MediaType format_;
  bool has_format_ = false;
  std::thread thread_;
  // Set by the controlling thread and polled by the streaming thread between samples, hence
  // atomic.
  std::atomic<bool> halt_{false};
};

class SourceFilter : public BaseFilter,
                     public IVideoSourceConfig,
                     public IAudioSourceConfig,
                     public IGraphEventsTarget {
 public:
  explicit SourceFilter(bool video) : video_(video) { pin_ = new SourcePin(this, &lock_, video); }
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override { return n == 0 ? pin_.get() : nullptr; }

  // The streaming thread fetches its server once as it starts, so a server set during a run is
  // used from the next start.
  HRESULT SetFrameServer(IVideoFrameServer* server) override {
    std::lock_guard lock(servers_);
    video_server_ = server;
    return S_OK;
  }
  HRESULT SetFrameServer(IAudioFrameServer* server) override {
    std::lock_guard lock(servers_);
    audio_server_ = server;
    return S_OK;
  }
  HRESULT SetEventSink(IGraphEvents* sink) override {
    std::lock_guard lock(servers_);
    sink_ = sink;
    return S_OK;
  }
  // Copies the sink under the lock but calls it outside, so a sink that calls back into the
  // setters does not deadlock.
  void Notify(int32_t code, intptr_t p1) {
    IGraphEvents* sink;
    {
      std::lock_guard lock(servers_);
      sink = sink_;
    }
    if (sink) sink->NotifyEvent(code, p1, 0);
  }
  // Returns a counted pointer, which keeps the server alive for the streaming thread even if
  // another one is set meanwhile.
  ComPtr<IVideoFrameServer> VideoServer() {
    std::lock_guard lock(servers_);
    return video_server_;
  }
  ComPtr<IAudioFrameServer> AudioServer() {
    std::lock_guard lock(servers_);
    return audio_server_;
  }
  // Stops the streaming thread before the pins are made inactive: it may wait for a buffer.
  HRESULT Stop() override { return BaseFilter::Stop(); }

  HRESULT QueryInterface(const IID& iid, void** out) override {
    return BaseFilter::QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return BaseFilter::AddRef(); }
  uint32_t Release() override { return BaseFilter::Release(); }

 protected:
  // Answers for the configuration interface of its own kind only, so a video source does not pose
  // as an audio source.
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (video_ && iid == IID_IVideoSourceConfig) {
      *out = static_cast<IVideoSourceConfig*>(this);
    } else if (!video_ && iid == IID_IAudioSourceConfig) {
      *out = static_cast<IAudioSourceConfig*>(this);
    } else if (iid == IID_IGraphEventsTarget) {
      *out = static_cast<IGraphEventsTarget*>(this);
    } else {
      return BaseFilter::NonDelegatingQueryInterface(iid, out);
    }
    AddRef();
    return S_OK;
  }

 private:
  bool video_;
  ComPtr<SourcePin> pin_;
  ComPtr<IVideoFrameServer> video_server_;
  ComPtr<IAudioFrameServer> audio_server_;
  // Held without a reference: the sink must stay valid until SetEventSink replaces it or clears it
  // with null.
  IGraphEvents* sink_ = nullptr;
  // Not the filter lock: the streaming thread reads these while Stop holds that lock and
  // waits for the thread.
  std::mutex servers_;
};

SourcePin::SourcePin(SourceFilter* filter, std::recursive_mutex* lock, bool video)
    : BaseOutputPin(filter, lock, video ? u"video out" : u"audio out"),
      owner_(filter),
      video_(video) {}

HRESULT SourcePin::SetFormat(const MediaType* mt) {
  if (!mt) return E_POINTER;
  std::lock_guard lock(*lock_);
  if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
  if (video_) {
    const VIDEOINFOHEADER* v = VideoHeaderOf(*mt);
    // Passing the type's own subtype makes this a test of the major type alone; the accepted
    // subtypes follow below. Top-down pictures, which have a negative height, are refused too.
    if (!mt->MatchesPair(MEDIATYPE_Video, mt->subtype) || !v || v->bmiHeader.biWidth <= 0 ||
        v->bmiHeader.biHeight <= 0 || v->AvgTimePerFrame <= 0)
      return VFW_E_TYPE_NOT_ACCEPTED;
    if (!(mt->subtype == MEDIASUBTYPE_YUY2 || mt->subtype == MEDIASUBTYPE_RGB24 ||
          mt->subtype == MEDIASUBTYPE_RGB32))
      return VFW_E_TYPE_NOT_ACCEPTED;
  } else {
    const WAVEFORMATEX* w = WaveFormatOf(*mt);
    // The rate is a divisor in StreamAudio and the block size scales the buffers, so neither may
    // be zero.
    if (!mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_PCM) || !w || w->nChannels == 0 ||
        w->nSamplesPerSec == 0 || w->nBlockAlign == 0)
      return VFW_E_TYPE_NOT_ACCEPTED;
  }
  format_ = *mt;
  has_format_ = true;
  return S_OK;
}

HRESULT SourcePin::GetFormat(MediaType* mt) {
  if (!mt) return E_POINTER;
  std::lock_guard lock(*lock_);
  if (!has_format_) return VFW_E_NOT_CONNECTED;
  *mt = format_;
  return S_OK;
}

HRESULT SourcePin::CheckMediaType(const MediaType* mt) {
  if (!mt || !has_format_) return S_FALSE;
  // The format block must match as well, so a peer cannot settle on another size or rate than the
  // target set.
  return mt->majortype == format_.majortype && mt->subtype == format_.subtype &&
                 mt->format == format_.format
             ? S_OK
             : S_FALSE;
}

HRESULT SourcePin::GetMediaType(int position, MediaType* mt) {
  if (position != 0 || !has_format_) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  *mt = format_;
  return S_OK;
}

uint32_t SourcePin::SampleSize() const {
  if (video_) {
    const VIDEOINFOHEADER* v = VideoHeaderOf(format_);
    // Taken as the caller filled it in; a zero makes DecideBufferSize refuse the type.
    return v ? v->bmiHeader.biSizeImage : 0;
  }
  const WAVEFORMATEX* w = WaveFormatOf(format_);
  if (!w) return 0;
  // Half a second, whole sample frames.
  const uint32_t frames = w->nSamplesPerSec / 2;
  // At 48000 Hz with 4-byte blocks this is 24000 * 4 = 96000 bytes.
  return frames * w->nBlockAlign;
}

HRESULT SourcePin::DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* request) {
  if (!a || !request) return E_POINTER;
  const uint32_t size = SampleSize();
  // cbBuffer is a signed 32-bit field, so a larger size would turn negative.
  if (size == 0 || size > 0x7FFFFFFF) return VFW_E_TYPE_NOT_ACCEPTED;
  request->cBuffers = 4;
  request->cbBuffer = static_cast<int32_t>(size);
  request->cbAlign = 1;
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual;
  return a->SetProperties(*request, &actual);
}

HRESULT SourcePin::Active() {
  HRESULT hr = BaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  // Joins a thread left from an earlier run, since assigning to a joinable std::thread ends the
  // process. Halt sets halt_, so the flag is cleared after it; the other way round the new thread
  // would stop at once.
  Halt();
  halt_ = false;
  try {
    thread_ = std::thread([this] { Stream(); });
  } catch (const std::system_error&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT SourcePin::Inactive() {
  // Set before the decommit, so the streaming thread takes the failing GetDeliveryBuffer for a
  // stop and reports no error.
  halt_ = true;
  // Decommitting first wakes a thread that waits for a free buffer.
  HRESULT hr = BaseOutputPin::Inactive();
  Halt();
  return hr;
}

void SourcePin::Halt() {
  halt_ = true;
  // A thread cannot join itself, so a call from the streaming thread only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SourcePin::Stream() {
  if (video_)
    StreamVideo();
  else
    StreamAudio();
}

void SourcePin::StreamVideo() {
  ComPtr<IVideoFrameServer> server = owner_->VideoServer();
  const VIDEOINFOHEADER* v = VideoHeaderOf(format_);
  if (!server || !v) {
    owner_->Notify(EC_ERRORABORT, E_UNEXPECTED);
    // Sent on failure too, so the filters downstream do not wait for more data.
    DeliverEndOfStream();
    return;
  }
  const uint32_t bpp = v->bmiHeader.biBitCount / 8;
  const uint32_t width = static_cast<uint32_t>(v->bmiHeader.biWidth);
  // Rows are padded to a multiple of four bytes: 5 pixels of 3 bytes make 15, and (15 + 3) & ~3
  // gives 16.
  const uint32_t stride = (width * bpp + 3) & ~3u;
  const uint32_t kind = format_.subtype == MEDIASUBTYPE_YUY2 ? 0 : bpp == 3 ? 1 : 2;
  const uint32_t words[4] = {width, static_cast<uint32_t>(v->bmiHeader.biHeight), stride, kind};
  const int64_t frame = v->AvgTimePerFrame;
  HRESULT hr = server->StartVideoFrameServer(words);
  // Ends on a stop request, a failure, or S_FALSE. The last is a success code, so SUCCEEDED lets
  // it through and the body has to test for it.
  for (int64_t n = 0; SUCCEEDED(hr) && !halt_; ++n) {
    MediaSample* s = nullptr;
    hr = GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr) || !s) break;
    hr = server->DeliverFrameTo(s);
    if (hr == S_OK) {
      s->SetActualDataLength(s->GetSize());
      // Times count 100 ns units. With 400000 per frame (25 a second), frame 3 runs from 1200000
      // to 1600000.
      s->SetTime(n * frame, (n + 1) * frame);
      s->SetSyncPoint(true);
      hr = Deliver(s);
    }
    // Released whether or not it was delivered; a sample kept here would never return to the
    // allocator, which has just four.
    s->Release();
    // S_FALSE comes from the server at its end or from Deliver when downstream wants no more; both
    // finish the stream normally.
    if (hr == S_FALSE) break;
  }
  if (FAILED(hr) && !halt_) owner_->Notify(EC_ERRORABORT, hr);
  // Also reached when StartVideoFrameServer failed, so a server must accept a stop without a
  // successful start.
  server->StopVideoFrameServer();
  DeliverEndOfStream();
}

void SourcePin::StreamAudio() {
  ComPtr<IAudioFrameServer> server = owner_->AudioServer();
  const WAVEFORMATEX* w = WaveFormatOf(format_);
  if (!server || !w) {
    owner_->Notify(EC_ERRORABORT, E_UNEXPECTED);
    DeliverEndOfStream();
    return;
  }
  const uint32_t words[4] = {w->nSamplesPerSec, w->wBitsPerSample, w->nChannels, w->nBlockAlign};
  const int64_t rate = w->nSamplesPerSec;
  // Sample frames delivered so far, the base of the time stamps.
  int64_t done = 0;
  HRESULT hr = server->StartAudioFrameServer(words);
  while (SUCCEEDED(hr) && !halt_) {
    MediaSample* s = nullptr;
    hr = GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr) || !s) break;
    uint8_t* p = nullptr;
    s->GetPointer(&p);
    int32_t count = 0;
    hr = server->DeliverSamples(p, static_cast<uint32_t>(s->GetSize()), &count);
    // S_OK with a count of zero sends nothing, and the loop asks again.
    if (hr == S_OK && count > 0) {
      // The count is in sample frames, so it is turned into bytes, in 64 bits against overflow,
      // and capped at the buffer size.
      s->SetActualDataLength(
          static_cast<int32_t>(std::min<int64_t>(int64_t(count) * w->nBlockAlign, s->GetSize())));
      // Computed from the running total, so rounding does not add up: after three buffers of 1000
      // at 44100 Hz the end is 680272, where summing rounded lengths gives 680271. Each end equals
      // the next start.
      s->SetTime(done * 10000000 / rate, (done + count) * 10000000 / rate);
      s->SetSyncPoint(true);
      done += count;
      hr = Deliver(s);
    }
    s->Release();
    if (hr == S_FALSE) break;
  }
  if (FAILED(hr) && !halt_) owner_->Notify(EC_ERRORABORT, hr);
  server->StopAudioFrameServer();
  DeliverEndOfStream();
}

}  // namespace

IUnknown* CreateSourceFilter(bool video) {
  auto* f = new (std::nothrow) SourceFilter(video);
  // The cast picks one of the filter's several IUnknown bases; null means out of memory.
  return f ? static_cast<BaseFilter*>(f) : nullptr;
}

}  // namespace avidst
