// The MP3 encoder filter: 16-bit PCM in, MPEG-1 Layer III frames out, encoded on a thread of
// its own through a small element graph (queue source, encoder, MPEG audio parser). Clients
// configure it through IConfigFhMP3Encoder with a 28-byte parameter block.
#pragma once

#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "dshow/filters.h"
#include "qvmp3/mp3_audio_encoder.h"
#include "qvpcm/pcm.h"
#include "qvutil/thread_throwable.h"

namespace dsqmp3enc {

using dshow::GUID;
using dshow::HRESULT;

extern const GUID CLSID_FhMP3Flt;
extern const GUID CLSID_FhMP3Prop;
extern const GUID IID_IConfigFhMP3Encoder;
extern const GUID IID_ISpecifyPropertyPages;
extern const GUID MEDIASUBTYPE_MPEG1AudioPayload;
extern const char16_t kFilterName[];

constexpr int32_t EC_ERRORABORT = 3;

// Crosses the interface by value: the layout is fixed.
struct FhMP3Param {
  int32_t quality;      // 0 fast, 1 medium, 2 high
  int32_t paddingMode;  // 0 ISO, 1 never, 2 always
  int32_t bitRate;      // bit/s
  int16_t dualMono;     // -1 set
  uint8_t reserved1[2];
  int32_t vbrQuality;  // 0 constant bit rate
  int16_t privateFlag;
  int16_t copyrightFlag;
  int16_t originalFlag;
  uint8_t reserved2[2];
};
static_assert(sizeof(FhMP3Param) == 28);
static_assert(offsetof(FhMP3Param, dualMono) == 12);
static_assert(offsetof(FhMP3Param, vbrQuality) == 16);
static_assert(offsetof(FhMP3Param, originalFlag) == 24);

FhMP3Param DefaultParam();

class IConfigFhMP3Encoder : public virtual dshow::IUnknown {
 public:
  virtual HRESULT GetParam(FhMP3Param* out) = 0;
  virtual HRESULT SetParam(const FhMP3Param* in) = 0;
};

struct CAUUID {
  uint32_t cElems = 0;
  GUID* pElems = nullptr;  // freed by the caller with std::free
};

class ISpecifyPropertyPages : public virtual dshow::IUnknown {
 public:
  virtual HRESULT GetPages(CAUUID* pages) = 0;
};

// Errors of the encode thread, carried back to Receive.
class Exception : public std::runtime_error, public qvutil::ThreadThrowable {
 public:
  explicit Exception(const std::string& text) : std::runtime_error(text) {}
  QVUTIL_THREAD_THROWABLE(Exception, ::qvutil::ThreadThrowable)
};

class COMError : public Exception {
 public:
  COMError(const std::string& text, HRESULT hr) : Exception(text), hr_(hr) {}
  HRESULT Result() const { return hr_; }
  QVUTIL_THREAD_THROWABLE(COMError, Exception)

 private:
  HRESULT hr_;
};

// The encoder's view of the settings: a snapshot of the block and the input format.
class Param : public qvmp3::MP3EncoderParam {
 public:
  Param(qvpcm::PcmInfoPtr info, const FhMP3Param& block) : info_(std::move(info)), p_(block) {}
  int32_t GetQuality() const override { return 1; }
  uint32_t GetBitRate() const override { return static_cast<uint32_t>(p_.bitRate); }
  int32_t GetSampleRate() const override { return info_ ? info_->GetSampleRate() : 0; }
  int32_t GetChannels() const override { return info_ ? info_->GetChannels() : 0; }
  bool IsDualMono() const override { return p_.dualMono == -1; }
  int32_t GetPaddingMode() const override { return 1; }
  int32_t GetVbrQuality() const override { return p_.vbrQuality; }
  bool HasPrivateBit() const override { return p_.privateFlag == -1; }
  bool HasCopyrightBit() const override { return p_.copyrightFlag == -1; }
  bool HasOriginalBit() const override { return p_.originalFlag == -1; }
  const FhMP3Param& Block() const { return p_; }

 private:
  qvpcm::PcmInfoPtr info_;
  FhMP3Param p_;
};
using ParamPtr = boost::intrusive_ptr<Param>;

// The first 16 bytes of the connection's wave format.
class InputPcmInfo : public qvpcm::PcmInfo {
 public:
  explicit InputPcmInfo(const dshow::WAVEFORMATEX& wf) : wf_(wf) {}
  int32_t GetSampleRate() const override { return static_cast<int32_t>(wf_.nSamplesPerSec); }
  int32_t GetChannels() const override { return wf_.nChannels; }
  int32_t GetBitsPerSample() const override { return wf_.wBitsPerSample; }
  int32_t GetContainerSize() const override { return 2; }
  int32_t GetChannelMask() const override { return 0; }
  int32_t GetFormatTag() const override { return 1; }

 private:
  dshow::WAVEFORMATEX wf_;
};

// Bounded hand-over of units between the streaming thread and the encode thread; a null
// unit marks the end of the stream.
class BlockingQueue {
 public:
  static constexpr size_t kCapacity = 16;
  void Open();
  void Close();
  bool Push(boost::intrusive_ptr<qvstream::MediaUnit> unit);
  bool Pop(boost::intrusive_ptr<qvstream::MediaUnit>* unit);
  // While flushing, queued units are dropped and pushed ones are taken and dropped at once;
  // a push waiting for room is let go.
  void SetFlushing(bool on);
  size_t Size();

 private:
  std::mutex m_;
  std::condition_variable room_, data_;
  std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> units_;
  bool open_ = false;
  bool flushing_ = false;
};

class FhMP3Flt;

class FhMP3InPin : public dshow::BaseInputPin {
 public:
  FhMP3InPin(FhMP3Flt* filter, std::recursive_mutex* lock, HRESULT* hr);
  ~FhMP3InPin() override;
  HRESULT CheckMediaType(const dshow::MediaType* mt) override;
  HRESULT GetMediaType(int position, dshow::MediaType* mt) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Receive(dshow::MediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  // The text of the error the encode thread stored; empty when there is none.
  std::string ErrorText();
  // Input samples waiting for the encode thread.
  size_t QueuedSamples() { return queue_.Size(); }

 private:
  void EncodeLoop(qvpcm::PcmInfoPtr info, ParamPtr param);
  void StoreError(boost::shared_ptr<qvutil::ThreadThrowable> error);

  FhMP3Flt* flt_;
  qvpcm::PcmInfoPtr pcm_info_;
  BlockingQueue queue_;
  std::unique_ptr<std::thread> thread_;
  std::mutex error_mutex_;
  boost::shared_ptr<qvutil::ThreadThrowable> error_;
  int64_t encoded_ = 0;
};

class FhMP3OutPin : public dshow::BaseOutputPin {
 public:
  FhMP3OutPin(FhMP3Flt* filter, std::recursive_mutex* lock, HRESULT* hr);
  HRESULT CheckMediaType(const dshow::MediaType* mt) override;
  HRESULT GetMediaType(int position, dshow::MediaType* mt) override;
  HRESULT DecideBufferSize(dshow::MemAllocator* a, dshow::ALLOCATOR_PROPERTIES* request) override;

 private:
  FhMP3Flt* flt_;
};

// 30-byte MPEGLAYER3WAVEFORMAT built for the output pin.
#pragma pack(push, 1)
struct MPEGLAYER3WAVEFORMAT {
  dshow::WAVEFORMATEX wfx;
  uint16_t wID;
  uint32_t fdwFlags;
  uint16_t nBlockSize;
  uint16_t nFramesPerBlock;
  uint16_t nCodecDelay;
};
#pragma pack(pop)
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30);

MPEGLAYER3WAVEFORMAT BuildOutputFormat(const qvpcm::PcmInfo& in, const Param& param);

class FhMP3Flt : public dshow::BaseFilter,
                 public IConfigFhMP3Encoder,
                 public ISpecifyPropertyPages {
 public:
  // Receives the filter's graph events (code, first and second parameter).
  using EventSink = std::function<void(int32_t, intptr_t, intptr_t)>;

  FhMP3Flt(dshow::IUnknown* outer, HRESULT* hr);
  ~FhMP3Flt() override;

  int GetPinCount() override { return 2; }
  dshow::BasePin* GetPin(int n) override;

  HRESULT GetParam(FhMP3Param* out) override;
  HRESULT SetParam(const FhMP3Param* in) override;
  HRESULT GetPages(CAUUID* pages) override;

  ParamPtr CreateParam(const qvpcm::PcmInfoPtr& info);
  FhMP3InPin* InPin() const { return in_.get(); }
  FhMP3OutPin* OutPin() const { return out_.get(); }

  void SetEventSink(EventSink sink);
  void NotifyEvent(int32_t code, intptr_t p1, intptr_t p2);

  // Every interface answered by the filter, resolved without ambiguity.
  HRESULT QueryInterface(const dshow::IID& iid, void** out) override {
    return dshow::BaseFilter::QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return dshow::BaseFilter::AddRef(); }
  uint32_t Release() override { return dshow::BaseFilter::Release(); }

 protected:
  HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

 private:
  dshow::ComPtr<FhMP3InPin> in_;
  dshow::ComPtr<FhMP3OutPin> out_;
  FhMP3Param param_;
  std::mutex event_mutex_;
  EventSink sink_;
};

// The filter's own build of the encoder: raw encoded bytes from every kit call, the kit's
// start-up and flushed frames included; the caller finds the frame boundaries.
class RawMP3Encoder : public qvstream::ContinuousBufferSource {
 public:
  ~RawMP3Encoder() override;
  void Connect(const qvpcm::IlvPcmSourcePtr& source) { source_ = source; }
  void SetParam(const qvmp3::MP3EncoderParamPtr& param) { param_ = param; }
  std::vector<uint32_t> GetAllowedBitrates(int32_t sample_rate, int32_t channels, int32_t quality);
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  bool QueryCapability() override { return false; }

 private:
  void Append(const qvstream::ContinuousBufferUnit* unit);

  qvpcm::IlvPcmSourcePtr source_;
  qvmp3::MP3EncoderParamPtr param_;
  void* encoder_ = nullptr;
  std::vector<uint8_t> input_;
  size_t read_ = 0;
  bool end_ = false;
};

extern const GUID IID_IClassFactory;

class IClassFactory : public virtual dshow::IUnknown {
 public:
  virtual HRESULT CreateInstance(dshow::IUnknown* outer, const dshow::IID& iid, void** out) = 0;
};

}  // namespace dsqmp3enc

// The module's entry points, as a COM server exports them.
extern "C" {
dshow::HRESULT DllGetClassObject(const dshow::GUID& clsid, const dshow::GUID& iid, void** out);
dshow::HRESULT DllCanUnloadNow();
dshow::HRESULT DllRegisterServer();
dshow::HRESULT DllUnregisterServer();
}
