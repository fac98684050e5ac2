// The filter object, its two pins and the encode thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsqmp3enc/fhmp3.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvstream/graph_manager.h"
#include "qvutil/exception.h"
#include "qvutil/virtual_buffer.h"

namespace dsqmp3enc {

using namespace dshow;

// Takes 16-bit PCM on one pin and delivers MP3 frames on the other, one frame per output sample.
// The upstream thread copies its samples into a bounded queue; a separate encode thread pulls them
// through source, encoder and parser, then stamps and delivers the frames. An error on the encode
// thread is stored and comes back upstream as the result of a later Receive. A start opens the
// queue before it makes the thread, and a stop closes the queue before it joins the thread. The
// pins share the filter's lock, which the encode thread must not wait for.
const GUID CLSID_FhMP3Flt{
    0x947B513F, 0x90E3, 0x47A2, {0x97, 0x9E, 0x18, 0xBB, 0x75, 0x00, 0xD7, 0xD8}};
const GUID CLSID_FhMP3Prop{
    0x1EFE0FCB, 0xA62B, 0x4AE6, {0x81, 0x97, 0x9A, 0x40, 0x2A, 0xC7, 0x85, 0x7A}};
const GUID IID_IConfigFhMP3Encoder{
    0x95C9B9D7, 0x3AA5, 0x4C02, {0x88, 0xB5, 0xD7, 0x7C, 0x65, 0x88, 0x76, 0xD8}};
const GUID IID_ISpecifyPropertyPages{
    0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const GUID MEDIASUBTYPE_MPEG1AudioPayload{
    0x00000050, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const char16_t kFilterName[] = u"Quorvik MP3 Encoder with Fraunhofer";

namespace {

// A frame holds 1152 samples, so 320 kbit/s at 32 kHz gives 40000 * 1152 / 32000 = 1440 bytes. At
// 44.1 kHz the same rate gives 1044.9, so a padded frame of 1045 bytes fits as well.
constexpr int32_t kFrameBuffer = 1440;  // longest frame without padding (320 kbit/s, 32 kHz)

// An input sample's bytes, copied: the upstream sample goes back to its pool at once.
class DSPcmUnit : public qvpcm::IlvPcmUnit {
 public:
  // Throws COMError when the sample gives no pointer; Receive turns that into its return value. An
  // empty sample is no error: it makes a unit with size 0 and a null buffer.
  DSPcmUnit(MediaSample* sample, qvpcm::PcmInfoPtr info) : info_(std::move(info)) {
    const int32_t n = sample->GetActualDataLength();
    uint8_t* p = nullptr;
    HRESULT hr = sample->GetPointer(&p);
    if (FAILED(hr) || !p) {
      if (SUCCEEDED(hr)) hr = E_FAIL;
      char text[96];
      std::snprintf(text, sizeof text,
                    "[DSPcmUnit::GetPt] Failed to get sample's pointer. HRESULT: 0x%08x",
                    static_cast<unsigned>(hr));
      throw COMError(text, hr);
    }
    if (n > 0) {
      // Large deliveries go to a section so that a full queue does not pin address space.
      buffer_ = qvutil::VirtualBuffer::Create(static_cast<uint32_t>(n));
      data_ = buffer_->Map();
      std::memcpy(data_, p, static_cast<size_t>(n));
      size_ = static_cast<uint32_t>(n);
    }
  }
  uint8_t* GetBuffer() const override { return size_ ? data_ : nullptr; }
  uint32_t GetSize() const override { return size_; }
  // Counts samples per channel, two bytes each: 4608 bytes of stereo are 4608 / (2 * 2) = 1152.
  // Bytes left over at the end are not counted, and without a format the count is 0.
  int32_t GetSampleCount() const override {
    const int32_t c = info_ ? info_->GetChannels() : 0;
    return c > 0 ? static_cast<int32_t>(size_ / (uint32_t(c) * 2)) : 0;
  }
  // The channels are interleaved, so two neighbouring values of one channel lie as many values
  // apart as there are channels.
  int32_t GetChannelStep(int32_t) const override { return info_ ? info_->GetChannels() : 0; }
  // The second channel of stereo starts 2 bytes into the buffer. The channel must be below the
  // channel count, as it is not checked here.
  uint8_t* GetChannelData(int32_t channel) const override {
    uint8_t* b = GetBuffer();
    return b ? b + 2 * channel : nullptr;
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }

 private:
  qvpcm::PcmInfoPtr info_;
  // Keeps the mapped memory alive: data_ points into it and must not outlive it.
  boost::shared_ptr<qvutil::VirtualBuffer> buffer_;
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

// The head of the encode graph: the encoder's pull ends here, in a wait on the queue. The queue is
// borrowed from the input pin, which joins the encode thread before the queue goes away.
class QueueSource : public qvpcm::IlvPcmSource {
 public:
  QueueSource(BlockingQueue* queue, qvpcm::PcmInfoPtr info) : queue_(queue), info_(info) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = info_; }
  bool QueryCapability() override { return false; }
  // Blocks until a unit comes or the queue closes. A null unit means the end of the input, whether
  // it is the marker queued by EndOfStream or a closed queue.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (!queue_->Pop(&unit)) unit.reset();
  }

 private:
  BlockingQueue* queue_;
  qvpcm::PcmInfoPtr info_;
};

// Only the first 16 bytes are needed, so a block without the trailing cbSize is taken too; the
// cleared structure then has cbSize 0.
bool ReadWaveFormat(const MediaType& mt, WAVEFORMATEX* wf) {
  if (mt.formattype != FORMAT_WaveFormatEx || mt.format.size() < 16) return false;
  std::memset(wf, 0, sizeof *wf);
  std::memcpy(wf, mt.format.data(), 16);
  return true;
}

}  // namespace

// On the property page these values read as High, Never and 128, with the private box ticked,
// since -1 is what the page stores for a tick. The fields not set here are 0.
FhMP3Param DefaultParam() {
  FhMP3Param p;
  std::memset(&p, 0, sizeof p);
  p.quality = 2;
  p.paddingMode = 1;
  p.bitRate = 128000;
  p.privateFlag = -1;
  return p;
}

// ---- queue

void BlockingQueue::Open() {
  // Units and a flush left from an earlier run must not reach the new one.
  std::lock_guard lock(m_);
  units_.clear();
  open_ = true;
  flushing_ = false;
}

void BlockingQueue::Close() {
  // The units are swapped out and released at the end of the function, after the lock is gone, so
  // freeing their buffers does not hold up the other thread.
  std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> dropped;
  {
    std::lock_guard lock(m_);
    open_ = false;
    dropped.swap(units_);
  }
  // Both sides are woken: a waiting Push and a waiting Pop each return false.
  room_.notify_all();
  data_.notify_all();
}

bool BlockingQueue::Push(boost::intrusive_ptr<qvstream::MediaUnit> unit) {
  std::unique_lock lock(m_);
  // A full queue holds the upstream thread here, which keeps the input from running far ahead of
  // the encoder. Close and a flush also end the wait, so the state is checked again below.
  room_.wait(lock, [&] { return !open_ || flushing_ || units_.size() < kCapacity; });
  if (!open_) return false;
  if (flushing_) return true;  // taken and dropped, as the flush drops what waits
  units_.push_back(std::move(unit));
  data_.notify_one();
  return true;
}

bool BlockingQueue::Pop(boost::intrusive_ptr<qvstream::MediaUnit>* unit) {
  std::unique_lock lock(m_);
  // A flush does not wake the reader: it only empties the queue, and the reader goes on waiting
  // for the next unit. After Close nothing more is handed out.
  data_.wait(lock, [&] { return !open_ || !units_.empty(); });
  if (!open_) return false;
  *unit = std::move(units_.front());
  units_.pop_front();
  room_.notify_one();
  return true;
}

void BlockingQueue::SetFlushing(bool on) {
  std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> dropped;
  {
    std::lock_guard lock(m_);
    flushing_ = on;
    if (on) dropped.swap(units_);
  }
  // When a flush begins, a Push waiting for room returns true with its unit dropped. The reader
  // needs no signal, as there is nothing new to take.
  room_.notify_all();
}

size_t BlockingQueue::Size() {
  std::lock_guard lock(m_);
  return units_.size();
}

// ---- output format

MPEGLAYER3WAVEFORMAT BuildOutputFormat(const qvpcm::PcmInfo& in, const Param& param) {
  // Describes the stream for the output media type. For 128000 bit/s at 44100 Hz it gives 16000
  // bytes per second and a block of 16000 * 1152 / 44100 = 417 bytes, rounded down.
  MPEGLAYER3WAVEFORMAT f;
  std::memset(&f, 0, sizeof f);
  f.wfx.wFormatTag = 0x0055;
  f.wfx.nChannels = static_cast<uint16_t>(in.GetChannels());
  f.wfx.nSamplesPerSec = static_cast<uint32_t>(in.GetSampleRate());
  f.wfx.nAvgBytesPerSec = param.GetBitRate() / 8;
  f.wfx.nBlockAlign = 1;
  f.wfx.wBitsPerSample = 0;
  // The size of the fields after the wave header: 2 + 4 + 2 + 2 + 2 bytes.
  f.wfx.cbSize = 12;
  f.wID = 1;
  // The coder pads as the standard needs whatever the block says; the announced flags and
  // block size stay the nominal ones of an unpadded stream.
  f.fdwFlags = 2;
  const uint32_t rate = f.wfx.nSamplesPerSec;
  f.nBlockSize = static_cast<uint16_t>(rate ? (f.wfx.nAvgBytesPerSec * 1152u) / rate : 0);
  f.nFramesPerBlock = 1;
  f.nCodecDelay = 1393;
  return f;
}

// ---- input pin

FhMP3InPin::FhMP3InPin(FhMP3Flt* filter, std::recursive_mutex* lock, HRESULT*)
    : BaseInputPin(filter, lock, u"in"), flt_(filter) {}

FhMP3InPin::~FhMP3InPin() {
  // Close comes first: a thread waiting for input would otherwise never end and the join would
  // hang.
  queue_.Close();
  if (thread_ && thread_->joinable()) thread_->join();
}

// Accepts mono or stereo 16-bit PCM at 32000, 44100 or 48000 Hz. A refusal is S_FALSE, which is a
// success code, so callers must compare with S_OK and not use FAILED.
HRESULT FhMP3InPin::CheckMediaType(const MediaType* mt) {
  if (!mt || !mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_PCM)) return S_FALSE;
  WAVEFORMATEX wf;
  if (!ReadWaveFormat(*mt, &wf)) return S_FALSE;
  if (wf.nChannels != 1 && wf.nChannels != 2) return S_FALSE;
  if (wf.nSamplesPerSec != 32000 && wf.nSamplesPerSec != 44100 && wf.nSamplesPerSec != 48000)
    return S_FALSE;
  if (wf.wBitsPerSample != 16) return S_FALSE;
  return S_OK;
}

// Offers only the kind of data, without a format block; the rate and channels come from the
// connected type, which CheckMediaType tests.
HRESULT FhMP3InPin::GetMediaType(int position, MediaType* mt) {
  std::lock_guard lock(*lock_);
  if (position != 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  *mt = MediaType();
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = MEDIASUBTYPE_PCM;
  mt->formattype = FORMAT_None;
  return S_OK;
}

HRESULT FhMP3InPin::Active() {
  // An earlier thread has ended with the earlier stop; make sure of it.
  if (thread_) {
    queue_.Close();
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
  WAVEFORMATEX wf;
  if (!ReadWaveFormat(mt_, &wf)) return VFW_E_NOT_CONNECTED;
  // Receive gives this same object to the units it makes, so it must be set before samples arrive.
  pcm_info_ = new InputPcmInfo(wf);
  // The settings are taken here, on the application's thread: the encode thread never waits
  // for the filter lock, which a stop holds while it joins the thread.
  ParamPtr param = flt_->CreateParam(pcm_info_);
  {
    // The result of an earlier run is not this run's.
    std::lock_guard lock(error_mutex_);
    error_.reset();
  }
  // Must come before the thread starts: on a closed queue the first Pop fails and the thread would
  // take that for the end of the stream.
  queue_.Open();
  try {
    // The thread gets its own references to the format and the settings. A SetParam during the run
    // therefore takes effect at the next start.
    thread_ =
        std::make_unique<std::thread>([this, info = pcm_info_, param] { EncodeLoop(info, param); });
  } catch (const std::exception&) {
    queue_.Close();
    thread_.reset();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT FhMP3InPin::Inactive() {
  // Wakes the encode thread if it waits for input, and an upstream thread waiting for room, whose
  // Receive then returns VFW_E_WRONG_STATE. Input still queued is dropped, not encoded.
  queue_.Close();
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
  return S_OK;
}

HRESULT FhMP3InPin::Receive(MediaSample* sample) {
  // Samples of a stream being flushed are not taken.
  if (IsFlushing()) return S_FALSE;
  {
    std::lock_guard lock(error_mutex_);
    if (error_) {
      try {
        // Throwing the stored error again recovers its type: a COMError gives back its own
        // HRESULT, other errors become E_FAIL.
        error_->Rethrow();
      } catch (const COMError& e) {
        return e.Result();
      } catch (...) {
        return E_FAIL;
      }
    }
  }
  if (!sample) return E_POINTER;
  boost::intrusive_ptr<qvstream::MediaUnit> unit;
  try {
    // The bytes are copied before the wait for room, so a full queue does not keep the upstream
    // sample's data in use.
    unit = new DSPcmUnit(sample, pcm_info_);
  } catch (const COMError& e) {
    return e.Result();
  } catch (...) {
    return E_FAIL;
  }
  if (!queue_.Push(std::move(unit))) return VFW_E_WRONG_STATE;
  // A flush that came while the sample waited for room dropped it.
  return IsFlushing() ? S_FALSE : S_OK;
}

HRESULT FhMP3InPin::EndOfStream() {
  if (IsFlushing()) return S_FALSE;
  // The null unit is the end marker. It queues behind the samples, so the encoder gets all of them
  // first, and like them it is dropped by a flush.
  if (!queue_.Push(nullptr)) return VFW_E_WRONG_STATE;
  return IsFlushing() ? S_FALSE : S_OK;
}

// A flush throws away the input still waiting: after it the stream goes on with what comes
// next. The encoder and the count of encoded samples stay, so the time stamps go on from
// where they were.
HRESULT FhMP3InPin::BeginFlush() {
  std::lock_guard lock(*lock_);
  // This pin refuses and drops first: the flush downstream lets the encode thread go on, and
  // it must find neither the old input still waiting nor new samples taken meanwhile.
  HRESULT hr = BaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  queue_.SetFlushing(true);
  hr = flt_->OutPin()->DeliverBeginFlush();
  if (FAILED(hr)) {
    // When downstream refuses the flush, both steps are taken back in reverse order, so that the
    // pin accepts samples again. The input already dropped is not restored.
    queue_.SetFlushing(false);
    BaseInputPin::EndFlush();
    return hr;
  }
  return S_OK;
}

HRESULT FhMP3InPin::EndFlush() {
  std::lock_guard lock(*lock_);
  // The queue takes units again before the pin does. In the other order a Receive could pass the
  // pin's check, have its sample dropped by the queue and still report S_OK.
  queue_.SetFlushing(false);
  HRESULT hr = BaseInputPin::EndFlush();
  if (FAILED(hr)) return hr;
  return flt_->OutPin()->DeliverEndFlush();
}

// Empty when no error is stored. The text is reached by throwing the error again, as in Receive.
std::string FhMP3InPin::ErrorText() {
  std::lock_guard lock(error_mutex_);
  if (!error_) return {};
  try {
    error_->Rethrow();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

void FhMP3InPin::StoreError(boost::shared_ptr<qvutil::ThreadThrowable> error) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(error);
}

// Runs on the encode thread. Each NextTypedUnit call pulls through parser and encoder down to the
// queue, so this loop blocks while there is no input.
void FhMP3InPin::EncodeLoop(qvpcm::PcmInfoPtr info, ParamPtr param) {
  try {
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    boost::intrusive_ptr<QueueSource> source(new QueueSource(&queue_, info));
    boost::intrusive_ptr<RawMP3Encoder> encoder(new RawMP3Encoder);
    qvmpeg::MpegAudioParserPtr parser = qvmpeg::MpegAudioParser::CreateInstance();
    graph->Register(source);
    graph->Register(encoder);
    graph->Register(parser);
    encoder->SetParam(param);
    encoder->Connect(source);
    parser->Connect(encoder);
    graph->Activate();
    // Time stamps start from 0 with each run; a flush does not reset the count.
    encoded_ = 0;
    const int64_t rate = info->GetSampleRate();
    FhMP3OutPin* out = flt_->OutPin();
    for (;;) {
      qvmpeg::MpegElmUnitPtr elm = parser->NextTypedUnit();
      auto* frame = dynamic_cast<qvmpeg::MpegAudioUnit*>(elm.get());
      // A null unit, the end of the stream, ends the loop, and so does a unit that is not an audio
      // frame.
      if (!frame) break;
      const int64_t n = frame->GetSamplesPerFrame();
      // Times are in units of 100 ns. The start comes from the total count, so rounding does not
      // add up: with 1152 samples at 44100 Hz the frames start at 0, 261224, 522448 and 783673,
      // although each lasts 261224.
      int64_t start = encoded_ * 10000000 / rate;
      int64_t stop = start + n * 10000000 / rate;
      encoded_ += n;
      MediaSample* s = nullptr;
      HRESULT hr = out->GetDeliveryBuffer(&s, &start, &stop, 0);
      if (FAILED(hr) || !s) throw COMError("[FhMP3InPin::EncodeLoop] Failed to get buffer. ", hr);
      // Gives the sample back at the end of each pass, also when one of the checks below throws.
      struct Releaser {
        MediaSample* s;
        ~Releaser() { s->Release(); }
      } releaser{s};
      s->SetTime(start, stop);
      uint8_t* p = nullptr;
      s->GetPointer(&p);
      const uint32_t len = frame->GetSize();
      // A frame that does not fit the delivery buffer is not cut short silently.
      if (!p || len > static_cast<uint32_t>(s->GetSize()))
        throw COMError("[FhMP3InPin::EncodeLoop] Frame larger than the delivery buffer. ", E_FAIL);
      if (len) std::memcpy(p, frame->GetBuffer(), len);
      s->SetActualDataLength(static_cast<int32_t>(len));
      hr = out->Deliver(s);
      if (FAILED(hr)) throw COMError("[FhMP3InPin::EncodeLoop] Failed to deliver. ", hr);
    }
    // Reached only when the loop ends without an error; a failure sends EC_ERRORABORT instead.
    HRESULT hr = out->DeliverEndOfStream();
    if (FAILED(hr))
      throw COMError("[FhMP3InPin::EncodeLoop] Failed to deliver end-of-stream. ", hr);
    graph->Inactivate();
  } catch (const COMError& e) {
    // Stored before the event goes out, so whoever hears the event gets the stored result.
    StoreError(e.Clone());
    flt_->NotifyEvent(EC_ERRORABORT, e.Result(), 0);
  } catch (const Exception& e) {
    StoreError(e.Clone());
    flt_->NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
  } catch (const std::exception& e) {
    StoreError(
        boost::shared_ptr<qvutil::ThreadThrowable>(new qvutil::AnotherThreadException(e.what())));
    flt_->NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
  }
}

// ---- output pin

FhMP3OutPin::FhMP3OutPin(FhMP3Flt* filter, std::recursive_mutex* lock, HRESULT*)
    : BaseOutputPin(filter, lock, u"out"), flt_(filter) {}

HRESULT FhMP3OutPin::CheckMediaType(const MediaType* mt) {
  // Only the major type and subtype are compared; the format block is not looked at.
  return mt && mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload) ? S_OK : S_FALSE;
}

HRESULT FhMP3OutPin::GetMediaType(int position, MediaType* mt) {
  // This is the filter's own lock, which CreateParam takes again below, so it has to be recursive.
  std::lock_guard lock(*lock_);
  if (position != 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  *mt = MediaType();
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = MEDIASUBTYPE_MPEG1AudioPayload;
  mt->formattype = FORMAT_None;
  MediaType in;
  WAVEFORMATEX wf;
  // Until the input is connected, the type goes out without a format block. Afterwards the block
  // follows the input format and the settings of the moment, so a SetParam can change what is
  // offered next.
  if (flt_->InPin()->ConnectionMediaType(&in) == S_OK && ReadWaveFormat(in, &wf)) {
    qvpcm::PcmInfoPtr info(new InputPcmInfo(wf));
    ParamPtr param = flt_->CreateParam(info);
    MPEGLAYER3WAVEFORMAT f = BuildOutputFormat(*info, *param);
    mt->formattype = FORMAT_WaveFormatEx;
    const auto* b = reinterpret_cast<const uint8_t*>(&f);
    mt->format.assign(b, b + sizeof f);
  }
  return S_OK;
}

HRESULT FhMP3OutPin::DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* request) {
  std::lock_guard lock(*lock_);
  if (!a || !request) return E_POINTER;
  request->cBuffers = 8;
  // Each output sample carries one frame. An allocator that grants less is refused here, because
  // EncodeLoop stops with an error on a frame that does not fit.
  request->cbBuffer = kFrameBuffer;
  request->cbAlign = 1;
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual;
  HRESULT hr = a->SetProperties(*request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < kFrameBuffer ? E_FAIL : S_OK;
}

// ---- filter

FhMP3Flt::FhMP3Flt(IUnknown* outer, HRESULT* hr) : BaseFilter(outer), param_(DefaultParam()) {
  // Both pins work under this filter's lock, so a call on a pin and one on the filter exclude each
  // other where both take it.
  in_ = new FhMP3InPin(this, &lock_, hr);
  out_ = new FhMP3OutPin(this, &lock_, hr);
}

FhMP3Flt::~FhMP3Flt() {
  // A filter let go while running still has its encode thread, which delivers through the
  // output pin: it ends before the pins go.
  if (in_) in_->Inactive();
  out_.Reset();
  in_.Reset();
}

BasePin* FhMP3Flt::GetPin(int n) {
  std::lock_guard lock(lock_);
  if (n == 0) return in_.get();
  if (n == 1) return out_.get();
  return nullptr;
}

HRESULT FhMP3Flt::GetParam(FhMP3Param* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(lock_);
  std::memcpy(out, &param_, sizeof param_);
  return S_OK;
}

// Copies the whole block without checking its values. A running encode keeps the settings it
// started with.
HRESULT FhMP3Flt::SetParam(const FhMP3Param* in) {
  if (!in) return E_POINTER;
  std::lock_guard lock(lock_);
  std::memcpy(&param_, in, sizeof param_);
  return S_OK;
}

HRESULT FhMP3Flt::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  // The count stays 0 until the array exists, so a failed allocation leaves an empty list.
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(std::malloc(sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  pages->cElems = 1;
  pages->pElems[0] = CLSID_FhMP3Prop;
  return S_OK;
}

// Used both for the announced output format and for the encode thread, so both derive from the
// same settings block.
ParamPtr FhMP3Flt::CreateParam(const qvpcm::PcmInfoPtr& info) {
  std::lock_guard lock(lock_);
  return ParamPtr(new Param(info, param_));
}

void FhMP3Flt::SetEventSink(EventSink sink) {
  // Events have a lock of their own because the encode thread sends them: with the filter lock, a
  // stop that holds it while joining that thread would deadlock.
  std::lock_guard lock(event_mutex_);
  sink_ = std::move(sink);
}

void FhMP3Flt::NotifyEvent(int32_t code, intptr_t p1, intptr_t p2) {
  std::lock_guard lock(event_mutex_);
  // The sink runs on the calling thread, for errors the encode thread, and under the event lock.
  // It must not stop the filter itself, as that would join the thread it is running on.
  if (sink_) sink_(code, p1, p2);
}

HRESULT FhMP3Flt::NonDelegatingQueryInterface(const IID& iid, void** out) {
  std::lock_guard lock(lock_);
  if (iid == IID_IConfigFhMP3Encoder) {
    *out = static_cast<IConfigFhMP3Encoder*>(this);
    // The caller gets its own reference and has to release it.
    AddRef();
    return S_OK;
  }
  if (iid == IID_ISpecifyPropertyPages) {
    *out = static_cast<ISpecifyPropertyPages*>(this);
    AddRef();
    return S_OK;
  }
  return BaseFilter::NonDelegatingQueryInterface(iid, out);
}

}  // namespace dsqmp3enc
