// Host samples as graph units. The units point into the host's buffers and keep the sample
// until released; nothing is copied.
#include "tpidst/frame_bridge.h"

#include <dlfcn.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "qvvideo/shared_picture.h"
#include "tpi/plugin.h"
#include "vntkrnl/shared_pictures.h"

namespace qvtransvue {

namespace {

// Milliseconds between two requests. Atomic because it can be changed while another thread is
// waiting in Request.
std::atomic<int64_t> g_retry_ms{100};

// Asks until the engine stops answering "later".
int Request(TvuQvsInterface* iface, int kind, TPISample** sample) {
  // There is no limit on the number of tries: the caller is blocked for as long as the engine
  // answers TPI_RETRY_LATER.
  int r = iface->RequestFrame(kind, sample);
  while (r == TPI_RETRY_LATER) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_ms.load()));
    r = iface->RequestFrame(kind, sample);
  }
  return r;
}

// For YUY2 the first value depends on the height: 486 lines give 3, 720 and more give 4. Other
// pixel types throw, but Pull turns those away before a unit exists.
qvvideo::Region ColourDescription(const TPISampleBuffer& b) {
  switch (b.pixel_type) {
    case TPI_PIXEL_YUY2:
      return {{b.height < 720 ? 3 : 4, 1, 2, 0}};
    case TPI_PIXEL_BGRA32:
      return {{0, 0, 1, 2}};
    case TPI_PIXEL_BGR24:
      return {{0, 0, 0, 1}};
  }
  throw std::runtime_error("YUYV/RGB/RGBA color format are only supported");
}

// Zero or negative parts give 0/1, which callers can recognise by the zero numerator and replace
// with a default of their own.
qvvideo::Rational Reduced(int64_t num, int64_t den) {
  if (num <= 0 || den <= 0) return qvvideo::Rational(0, 1);
  const int64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  // A rate that does not fit 32 bits either way is not a video rate; keep it bounded.
  while (num > INT32_MAX || den > INT32_MAX) num /= 2, den /= 2;
  // Halving both parts for a very large numerator can bring the denominator down to zero, which a
  // Rational must not have.
  if (den == 0) den = 1;
  return qvvideo::Rational(static_cast<int32_t>(num), static_cast<int32_t>(den));
}

// The engine's shared picture exports, from the module that serves this plug-in's samples;
// none where the host is another.
struct EngineSharedPictures {
  VNTUseSharedPicturesFn use = nullptr;
  VNTLocateSharedPictureFn locate = nullptr;
};

// Looked up once, at the first call, and kept even when nothing was found. The plug-in's service
// function must therefore be known before anything asks for shared pictures.
const EngineSharedPictures& Engine() {
  static const EngineSharedPictures engine = [] {
    EngineSharedPictures e;
    CTPIPlugin* plugin = CTPIPlugin::Get();
    TPIServiceProc service = plugin ? plugin->Service(0) : nullptr;
    Dl_info info{};
    // Any address inside a module identifies it, so the service function the host gave us leads to
    // the file name of the engine.
    if (!service || !dladdr(reinterpret_cast<void*>(service), &info) || !info.dli_fname) return e;
    // Already loaded, as it called us: this only finds it again.
    void* module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!module) return e;
    e.use = reinterpret_cast<VNTUseSharedPicturesFn>(dlsym(module, "VNTUseSharedPictures"));
    e.locate = reinterpret_cast<VNTLocateSharedPictureFn>(dlsym(module, "VNTLocateSharedPicture"));
    // Both functions or neither: callers test just the one they need.
    if (!e.use || !e.locate) e = EngineSharedPictures();
    // Gives back only the reference dlopen added. The engine remains loaded through its own, so
    // the two pointers stay valid.
    dlclose(module);
    return e;
  }();
  return engine;
}

// Holds one host sample from construction to destruction. The data pointer it hands out is valid
// only as long as the unit lives, and the interface must outlive every unit because the destructor
// calls it.
class TransvueVideoUnit : public qvvideo::VideoUnit, public qvvideo::SharedPicture {
 public:
  TransvueVideoUnit(TPISample* sample, boost::intrusive_ptr<TransvueVideoInfo> info,
                    TvuQvsInterface* iface)
      : sample_(sample), info_(std::move(info)), iface_(iface) {}
  ~TransvueVideoUnit() override { iface_->ReleaseSample(&sample_); }
  int32_t GetLineCount() const override { return sample_->buffer->height; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return sample_->buffer->data; }
  int32_t GetStride() const override { return sample_->buffer->stride; }
  qvvideo::Region GetRegion() const override { return ColourDescription(*sample_->buffer); }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }
  bool GetSharedPlace(qvvideo::SharedPicturePlace& place) const override {
    const auto locate = Engine().locate;
    return locate && sample_->buffer->data &&
           locate(sample_->buffer->data, &place.serial, &place.offset, &place.size) == 1;
  }

 private:
  TPISample* sample_;
  boost::intrusive_ptr<TransvueVideoInfo> info_;
  TvuQvsInterface* iface_;
};

class TransvueAudioUnit : public qvpcm::IlvPcmUnit {
 public:
  TransvueAudioUnit(TPISample* sample, boost::intrusive_ptr<qvpcm::PcmInfo> info,
                    TvuQvsInterface* iface)
      : sample_(sample), info_(std::move(info)), iface_(iface) {}
  ~TransvueAudioUnit() override { iface_->ReleaseSample(&sample_); }
  uint8_t* GetChannelData(int32_t channel) const override {
    // The channels are interleaved, so each one starts a container further in: with 16-bit stereo,
    // channel 1 begins at byte 2.
    return sample_->buffer->audio_data + channel * info_->GetContainerSize();
  }
  int32_t GetChannelStep(int32_t) const override { return info_->GetChannels(); }
  int32_t GetSampleCount() const override {
    return static_cast<int32_t>(sample_->buffer->sample_count);
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }
  uint8_t* GetBuffer() const override { return sample_->buffer->audio_data; }
  uint32_t GetSize() const override {
    // Multiplied in 64 bits, as the sample count times the block size may not fit 32. An
    // audio_bytes of zero sets no limit.
    uint64_t n = uint64_t{sample_->buffer->sample_count} * sample_->buffer->GetBlockAlign();
    // Never past the host's buffer.
    if (sample_->buffer->audio_bytes && n > sample_->buffer->audio_bytes)
      n = sample_->buffer->audio_bytes;
    return static_cast<uint32_t>(n);
  }

 private:
  TPISample* sample_;
  boost::intrusive_ptr<qvpcm::PcmInfo> info_;
  TvuQvsInterface* iface_;
};

}  // namespace

bool UseSharedPictures(bool on) {
  const auto use = Engine().use;
  if (!use) return false;
  use(on ? 1 : 0);
  return true;
}

void SetRetryDelayForTesting(std::chrono::milliseconds delay) {
  // Zero or a negative delay restores the default of 100 ms.
  g_retry_ms = delay.count() > 0 ? delay.count() : 100;
}

TransvueVideoInfo::TransvueVideoInfo(const TPIVideoFormat& f) {
  size_ = {f.width, f.height};
  // Frames per second: ticks per second over ticks per frame, reduced in 64 bits (a 32-bit
  // product overflows for denominators above 79).
  const int64_t num = int64_t{static_cast<uint32_t>(f.duration.f[0].den)} * 27000000;
  const int64_t den = static_cast<uint32_t>(f.duration.f[0].num);
  // A frame of 900900 ticks gives 27000000/900900, which reduces by 900 to 30000/1001.
  rate_ = Reduced(num, den);
  qvvideo::Rational pixel = Reduced(f.aspect_num, f.aspect_den);
  // A missing or invalid pixel aspect came back as 0/1 and is treated as square pixels.
  if (pixel.numerator() == 0) pixel = qvvideo::Rational(1, 1);
  const qvvideo::FrameAndAspect a = qvvideo::GuessAspectRatio(size_, pixel);
  aspect_ = a.aspect_denominator > 0 ? Reduced(a.aspect_numerator, a.aspect_denominator)
                                     : qvvideo::Rational(4, 3);
  mode_ = f.field_order == 1 ? 1 : f.field_order == 2 ? 0 : 2;
}

TransvueVideoSourcePtr TransvueVideoSource::CreateInstance(TvuQvsInterface* iface,
                                                           const TPIVideoFormat& format) {
  return TransvueVideoSourcePtr(new TransvueVideoSource(iface, format));
}

TransvueVideoSource::TransvueVideoSource(TvuQvsInterface* iface, const TPIVideoFormat& format)
    : iface_(iface), info_(new TransvueVideoInfo(format)) {}

TransvueVideoSource::~TransvueVideoSource() = default;

// Fetches the first unit ahead of time. NextUnit hands that one out before asking the engine
// again, so it is not lost. The reset comes first so that a unit left from an earlier activation
// gives back its sample.
void TransvueVideoSource::Activate() {
  pending_.reset();
  Pull(pending_);
}

void TransvueVideoSource::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  if (pending_) {
    unit = std::move(pending_);
    pending_.reset();
    return;
  }
  Pull(unit);
}

// An empty unit on return means the end of the stream, with the reason in end_result_. The sample
// belongs to this method until a unit takes it over, so each way out without a unit releases it.
void TransvueVideoSource::Pull(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  TPISample* sample = nullptr;
  const int r = Request(iface_, 0, &sample);
  if (r != 0 && r != TPI_NO_MORE_SAMPLES) {
    // The stream ends here; the result says whether that was an error.
    end_result_ = r;
    if (sample) iface_->ReleaseSample(&sample);
    return;
  }
  // TPI_NO_MORE_SAMPLES that arrives with a filled sample does not end the stream yet: the sample
  // is delivered, and the end comes with the next request that brings none.
  if (!sample || !sample->buffer) {
    end_result_ = TPI_NO_MORE_SAMPLES;
    if (sample) iface_->ReleaseSample(&sample);
    return;
  }
  const uint32_t type = sample->buffer->pixel_type;
  if (type != TPI_PIXEL_YUY2 && type != TPI_PIXEL_BGRA32 && type != TPI_PIXEL_BGR24) {
    // No unit holds the sample yet, so it has to be released before the throw.
    iface_->ReleaseSample(&sample);
    throw std::runtime_error("YUYV / RGB / RGBA color format are only supported");
  }
  unit = new TransvueVideoUnit(sample, info_, iface_);
}

TransvueAudioSourcePtr TransvueAudioSource::CreateInstance(TvuQvsInterface* iface,
                                                           const TPIAudioFormat& format, uint8_t) {
  return TransvueAudioSourcePtr(new TransvueAudioSource(iface, format));
}

TransvueAudioSource::TransvueAudioSource(TvuQvsInterface* iface, const TPIAudioFormat& f)
    : iface_(iface) {
  if (f.sample_rate == 0)
    throw std::invalid_argument("[TransvueAudioSource] the audio format has no sample rate");
  int32_t container = 0;
  // Samples of more than 16 bits travel in 4-byte containers, so 24 bits gives 4 while 16 gives 2
  // and 8 gives 1. Without the flag the container size is passed on as 0.
  if (f.flags & TPI_AF_BITS)
    container = f.bits_per_sample > 16 ? 4 : int32_t(f.bits_per_sample) / 8;
  info_ = new qvpcm::BasicPcmInfo(
      static_cast<int32_t>(f.sample_rate), static_cast<int32_t>(f.bits_per_sample), container,
      static_cast<int32_t>(f.channels), static_cast<int32_t>(f.speaker_mask), 1);
}

void TransvueAudioSource::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  // Dropping the caller's previous unit before the request lets its sample go back to the engine
  // first, if nobody else holds it.
  unit.reset();
  TPISample* sample = nullptr;
  const int r = Request(iface_, 1, &sample);
  if (r != 0 && r != TPI_NO_MORE_SAMPLES) {
    end_result_ = r;
    if (sample) iface_->ReleaseSample(&sample);
    return;
  }
  // The last block may come with the end; an empty one ends the stream there.
  const bool usable = sample && sample->buffer && sample->buffer->audio_data &&
                      (r == 0 || sample->buffer->sample_count > 0);
  // With result 0 a block of no samples is still passed on; it ends the stream only when it comes
  // with TPI_NO_MORE_SAMPLES.
  if (!usable) {
    end_result_ = TPI_NO_MORE_SAMPLES;
    if (sample) iface_->ReleaseSample(&sample);
    return;
  }
  unit = new TransvueAudioUnit(sample, info_, iface_);
}

}  // namespace qvtransvue
