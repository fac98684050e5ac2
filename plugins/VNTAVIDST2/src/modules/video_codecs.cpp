// The video compressors over libavcodec: one transform filter class, configured by the entry
// of the catalogue it was made for. RGB24 input arrives bottom-up, YUY2 top-down.
#include "avidst/video_codecs.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "avidst/audio_codecs.h"
#include "avidst/codec_drivers.h"
#include "avidst/encoder_pins.h"
#include "avidst/vfw.h"
#include "dshow/filter_registry.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace avidst {

using namespace dshow;

const IID IID_IKeyFrameTimes{
    0x5B0E7C21, 0x9A43, 0x4D1F, {0x8E, 0x26, 0x71, 0x3C, 0x0B, 0x5A, 0xE4, 0x92}};

const IID IID_IAMVideoCompression{
    0xC6E13343, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

// Turns an average frame duration in 100 ns units into an exact fraction of a second. A duration
// within one unit of a listed rate takes that rate's fraction: 333667 lies 0.33 from 1001/30000
// and becomes exactly that, where 1/30 would be 333 units away. The listed rates lie much further
// apart than the tolerance, so at most one can match.
void FrameTimeBase(int64_t avg, int* num, int* den) {
  static const int kStandard[][2] = {{1001, 30000}, {1, 25}, {1, 24}, {1001, 24000}, {1, 30},
                                     {1001, 60000}, {1, 50}, {1, 60}, {1001, 15000}, {1, 15},
                                     {2, 25},       {1, 12}, {1, 10}, {1, 6},        {1, 5},
                                     {1, 4},        {1, 3},  {1, 2},  {1, 1}};
  for (const auto& r : kStandard) {
    const double want = 1e7 * r[0] / r[1];
    if (std::fabs(double(avg) - want) <= 1.0) {
      *num = r[0], *den = r[1];
      return;
    }
  }
  // Other durations become the nearest fraction whose terms stay within 1 << 30. Zero or a
  // negative duration gives no positive numerator, and 1 stands in for it, since a time base of
  // zero is unusable.
  AVRational q = av_d2q(double(avg) / 1e7, 1 << 30);
  *num = q.num > 0 ? q.num : 1, *den = q.den > 0 ? q.den : 25;
}

namespace {

// As many coding threads as the processors this process may run on.
int EncoderThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors open to this process, which may be fewer than the
  // machine has. If the call fails, one thread is used.
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  // The cap of 16 holds however many processors there are. Open lowers the number again by picture
  // height: 240 rows make (240 + 15) / 16 = 15 rows of macroblocks, so at most 15 threads.
  return std::clamp(n, 1, 16);
}

// A scaler into full-range YCbCr takes its range from the start: set afterwards, it is not
// taken between YCbCr formats. The others are made as they always were.
SwsContext* MakeScaler(int width, int height, AVPixelFormat from, AVPixelFormat to,
                       bool full_range) {
  if (!full_range)
    return sws_getContext(width, height, from, width, height, to, SWS_BICUBIC, nullptr, nullptr,
                          nullptr);
  SwsContext* sws = sws_alloc_context();
  if (!sws) return nullptr;
  // sws_getContext initialises the context in the same call and leaves no moment to set the range
  // first. Here the context is allocated empty, so sizes, formats and flags have to be set by name
  // as well, all before sws_init_context.
  av_opt_set_int(sws, "srcw", width, 0);
  av_opt_set_int(sws, "srch", height, 0);
  av_opt_set_int(sws, "src_format", from, 0);
  av_opt_set_int(sws, "dstw", width, 0);
  av_opt_set_int(sws, "dsth", height, 0);
  av_opt_set_int(sws, "dst_format", to, 0);
  av_opt_set_int(sws, "sws_flags", SWS_BICUBIC, 0);
  av_opt_set_int(sws, "dst_range", 1, 0);
  if (sws_init_context(sws, nullptr, nullptr) < 0) sws_freeContext(sws), sws = nullptr;
  return sws;
}

// The number becomes the last byte of the class id, under which the filter is registered. Numbers
// must therefore be distinct, and changing one changes the identity of that compressor.
GUID ClsidOf(uint8_t n) {
  return GUID{0x7D3A0B10, 0x41C2, 0x4A8F, {0xB3, 0x5E, 0x0C, 0x61, 0x2D, 0x90, 0x17, n}};
}

// CanCrunch makes Open heed a data rate and CanQuality makes it heed a quality. The other two
// flags are reported through GetInfo, and Open does not test them.
constexpr int32_t kRateCaps = CompressionCaps_CanQuality | CompressionCaps_CanCrunch |
                              CompressionCaps_CanKeyFrame | CompressionCaps_CanWindow;

// A four-character code of 0 marks bottom-up RGB output: Encode then leaves the row order alone
// and OutputType names RGB32. A default quality of -1.0 goes with the coders that have no quality
// setting. DV is the one entry with a fixed picture size, which AcceptsInput enforces.
std::vector<VideoCompressor> MakeCompressors() {
  std::vector<VideoCompressor> all = {
      {ClsidOf(1), "RGB32 Uncompressed", 0, "rawvideo", AV_PIX_FMT_BGRA, 32, false, 0, 0, -1.0},
      {ClsidOf(2), "YUY2 Uncompressed", MakeFourcc('Y', 'U', 'Y', '2'), "rawvideo",
       AV_PIX_FMT_YUYV422, 16, true, 0, 0, -1.0},
      {ClsidOf(3), "UYVY Uncompressed", MakeFourcc('U', 'Y', 'V', 'Y'), "rawvideo",
       AV_PIX_FMT_UYVY422, 16, true, 0, 0, -1.0},
      {ClsidOf(4), "MPEG-4 ASP Video Encoder", MakeFourcc('X', 'V', 'I', 'D'), "mpeg4",
       AV_PIX_FMT_YUV420P, 12, true, kRateCaps, 250, 0.9},
      {ClsidOf(5), "MS-MPEG-4 V2 Video Encoder", MakeFourcc('M', 'P', '4', '2'), "msmpeg4v2",
       AV_PIX_FMT_YUV420P, 12, true, kRateCaps, 250, 0.9},
      {ClsidOf(6), "MS-MPEG-4 V3 Video Encoder", MakeFourcc('D', 'I', 'V', '3'), "msmpeg4",
       AV_PIX_FMT_YUV420P, 12, true, kRateCaps, 250, 0.9},
      {ClsidOf(7), "MJPEG Video Encoder", MakeFourcc('M', 'J', 'P', 'G'), "mjpeg",
       AV_PIX_FMT_YUV422P, 16, true, CompressionCaps_CanQuality, 1, 0.9},
      {ClsidOf(8), "DV Video Encoder", MakeFourcc('d', 'v', 's', 'd'), "dvvideo",
       AV_PIX_FMT_YUV411P, 24, true, 0, 1, -1.0, 720, 480},
      {ClsidOf(9), "Huffyuv Video Encoder", MakeFourcc('H', 'F', 'Y', 'U'), "huffyuv",
       AV_PIX_FMT_YUV422P, 16, true, 0, 1, -1.0},
      {ClsidOf(10), "Ut Video Encoder", MakeFourcc('U', 'L', 'Y', '2'), "utvideo",
       AV_PIX_FMT_YUV422P, 16, true, 0, 1, -1.0},
      {ClsidOf(11), "FFV1 Video Encoder", MakeFourcc('F', 'F', 'V', '1'), "ffv1",
       AV_PIX_FMT_YUV422P, 16, true, CompressionCaps_CanKeyFrame, 300, -1.0},
      {ClsidOf(12), "H.264 Video Encoder", MakeFourcc('H', '2', '6', '4'), "libx264",
       AV_PIX_FMT_YUV420P, 12, true, kRateCaps, 250, 0.8},
  };
  // Entries whose encoder this libavcodec build lacks are dropped, so a position in the result
  // need not match the number given to ClsidOf.
  std::vector<VideoCompressor> have;
  for (VideoCompressor& c : all)
    if (avcodec_find_encoder_by_name(c.encoder.c_str())) have.push_back(std::move(c));
  return have;
}

class VEncFilter;

// The receiving end. It shares the filter's recursive lock, so coding a sample and changing a
// setting from the output pin exclude each other. The filter owns its pins through ComPtr; the
// pointer back is a plain one, as a counted one would form a cycle.
class VEncInPin : public BaseInputPin {
 public:
  VEncInPin(VEncFilter* f, std::recursive_mutex* lock);
  HRESULT CheckMediaType(const MediaType* mt) override;
  HRESULT Receive(MediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT Active() override;

 private:
  VEncFilter* flt_;
};

// The sending end, and also the place where callers set rate, quality and key frames. The setters
// only store values in the filter. Open reads them, so a change made after the encoder was opened
// counts from the next Open, which VEncInPin::Active performs. The split length is also read for
// each picture in Encode.
class VEncOutPin : public BaseOutputPin,
                   public IAMVideoCompression,
                   public IAMStreamConfig,
                   public IKeyFrameTimes {
 public:
  VEncOutPin(VEncFilter* f, std::recursive_mutex* lock);
  HRESULT CheckMediaType(const MediaType* mt) override;
  HRESULT GetMediaType(int position, MediaType* mt) override;
  HRESULT DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* request) override;

  HRESULT put_KeyFrameRate(int32_t rate) override;
  // Accepted without effect: Open always turns B frames off, so every picture between key frames
  // is a P frame already.
  HRESULT put_PFramesPerKeyFrame(int32_t) override { return S_OK; }
  HRESULT put_Quality(double quality) override;
  HRESULT put_WindowSize(uint64_t) override { return S_OK; }
  HRESULT GetInfo(std::string* version, std::string* description, int32_t* key, int32_t* pframes,
                  double* quality, int32_t* caps) override;
  HRESULT SetFormat(const MediaType* mt) override;
  HRESULT GetFormat(MediaType* mt) override;
  HRESULT SetKeyFrameEvery(int64_t length) override;

  // Each interface base brings its own IUnknown methods. One override sends them all to
  // BaseOutputPin, so the object has a single reference count whichever interface a caller holds.
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return BaseOutputPin::QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return BaseOutputPin::AddRef(); }
  uint32_t Release() override { return BaseOutputPin::Release(); }

 protected:
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == IID_IAMVideoCompression) {
      *out = static_cast<IAMVideoCompression*>(this);
    } else if (iid == IID_IAMStreamConfig) {
      *out = static_cast<IAMStreamConfig*>(this);
    } else if (iid == IID_IKeyFrameTimes) {
      *out = static_cast<IKeyFrameTimes*>(this);
    } else {
      return BaseOutputPin::NonDelegatingQueryInterface(iid, out);
    }
    // The pointer handed out carries a reference of its own. The fallback above returns early
    // because the base class counts what it hands out itself.
    AddRef();
    return S_OK;
  }

 private:
  VEncFilter* flt_;
};

// Holds the encoder, the scaler and the settings for both pins. Open builds the encoder and scaler
// from the catalogue entry, the stored settings and the driver's state; Encode runs pictures
// through them; Close drops them but keeps the settings and the driver for the next Open.
class VEncFilter : public BaseFilter, public IAMVfwCompressDialogs {
 public:
  explicit VEncFilter(const VideoCompressor& c) : c_(c) {
    in_ = new VEncInPin(this, &lock_);
    out_ = new VEncOutPin(this, &lock_);
    // A compressor with settings of its own codes through its driver, as one behind the
    // compression manager does.
    if (CodecDriverOf(c_.fourcc)) {
      // ICOpen finds only drivers already in the list, so installing comes first. If no driver
      // opens, driver_ stays empty, Open keeps its built-in choices and the dialog interface is
      // not offered.
      InstallCodecDrivers();
      driver_.reset(ICOpen(ICTYPE_VIDEO, c_.fourcc, ICMODE_COMPRESS));
    }
  }
  ~VEncFilter() override { Close(); }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return BaseFilter::QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return BaseFilter::AddRef(); }
  uint32_t Release() override { return BaseFilter::Release(); }

  // IAMVfwCompressDialogs
  // The dialog's own loop runs without the filter's lock.
  HRESULT ShowDialog(int dialog, uintptr_t window) override {
    // Asking whether there is a dialog is answered with S_FALSE when there is none. E_NOTIMPL is
    // kept for other dialog kinds and for showing one without a driver.
    if (dialog == VfwCompressDialog_QueryConfig)
      return driver_ && ICQueryConfigure(driver_.get()) ? S_OK : S_FALSE;
    if (dialog != VfwCompressDialog_Config || !driver_) return E_NOTIMPL;
    return ICSendMessage(driver_.get(), ICM_CONFIGURE, window, 0) == ICERR_OK ? S_OK : S_FALSE;
  }
  HRESULT GetState(void* state, int* size) override {
    if (!size) return E_POINTER;
    std::lock_guard lock(lock_);
    // Callers use two calls: one with a null state to learn the size, one with a buffer of at
    // least that size. The size is checked before the driver writes, and on success *size becomes
    // the bytes in use. Without a driver, ICSendMessage answers ICERR_BADHANDLE, which is negative
    // and ends here.
    const intptr_t need = ICSendMessage(driver_.get(), ICM_GETSTATE, 0, 0);
    if (need < 0) return E_FAIL;
    if (!state) {
      *size = int(need);
      return S_OK;
    }
    if (*size < need) return E_INVALIDARG;
    if (ICSendMessage(driver_.get(), ICM_GETSTATE, uintptr_t(state), uintptr_t(*size)) != ICERR_OK)
      return E_FAIL;
    *size = int(need);
    return S_OK;
  }
  HRESULT SetState(const void* state, int size) override {
    std::lock_guard lock(lock_);
    if (!driver_) return E_FAIL;
    // The driver judges the bytes, and a negative answer means it refused them. A negative size is
    // passed on as 0. An encoder already open keeps its old settings, because Open fetches them
    // from the driver once.
    const intptr_t r = ICSendMessage(driver_.get(), ICM_SETSTATE, uintptr_t(state),
                                     uintptr_t(size > 0 ? size : 0));
    return r >= 0 ? S_OK : E_INVALIDARG;
  }
  HRESULT SendDriverMessage(int msg, intptr_t p1, intptr_t p2) override {
    std::lock_guard lock(lock_);
    if (!driver_) return E_FAIL;
    // Only ICERR_OK counts as success, so a message that answers with a positive number, such as a
    // byte count, comes back as E_FAIL. GetState talks to the driver directly for that reason.
    const intptr_t r = ICSendMessage(driver_.get(), uint32_t(msg), uintptr_t(p1), uintptr_t(p2));
    return r == ICERR_OK ? S_OK : E_FAIL;
  }
  int GetPinCount() override { return 2; }
  BasePin* GetPin(int n) override {
    return n == 0 ? static_cast<BasePin*>(in_.get()) : n == 1 ? out_.get() : nullptr;
  }

  bool AcceptsInput(const MediaType& mt) const {
    const VIDEOINFOHEADER* v = VideoHeaderOf(mt);
    if (!v || !(mt.majortype == MEDIATYPE_Video)) return false;
    // RGB24 is taken by every compressor, YUY2 only where the catalogue entry says so.
    if (!(mt.subtype == MEDIASUBTYPE_RGB24 || (c_.takes_yuy2 && mt.subtype == MEDIASUBTYPE_YUY2)))
      return false;
    const int w = v->bmiHeader.biWidth, h = v->bmiHeader.biHeight;
    // Sizes must be even because YUY2 and the subsampled coder formats share colour between
    // neighbouring pixels: 320x240 passes, 321x240 does not. A negative height, which in a bitmap
    // header means top-down rows, is refused since Encode relies on a fixed row order.
    if (w <= 0 || h <= 0 || w % 2 || h % 2) return false;
    if (c_.width && (w != c_.width || h != c_.height)) return false;
    return true;
  }
  // Opens the encoder for an input type; S_OK when it takes it.
  HRESULT Open(const MediaType& mt) {
    // Open runs when a type is checked and again when the graph starts, so what an earlier call
    // built is released first. Each failure below leaves the filter closed, which IsOpen reports.
    Close();
    const VIDEOINFOHEADER* v = VideoHeaderOf(mt);
    if (!v) return VFW_E_TYPE_NOT_ACCEPTED;
    const AVCodec* codec = avcodec_find_encoder_by_name(c_.encoder.c_str());
    if (!codec) return HRESULT_MOD_NOT_FOUND;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return E_OUTOFMEMORY;
    width_ = v->bmiHeader.biWidth, height_ = v->bmiHeader.biHeight;
    ctx_->width = width_, ctx_->height = height_;
    ctx_->pix_fmt = static_cast<AVPixelFormat>(c_.pix_fmt);
    // JPEG pictures take the full range of values.
    const bool full_range = c_.encoder == "mjpeg";
    if (full_range) ctx_->color_range = AVCOL_RANGE_JPEG;
    CodecSettings own;
    // Fetched before anything uses it: the frame rate, the MPEG-4 switches and the x264 preset and
    // profile below all come from here. Without a driver the structure keeps its initial values.
    if (driver_) ICSendMessage(driver_.get(), kIcmGetSettings, uintptr_t(&own), 0);
    int num = 1, den = 25;
    FrameTimeBase(v->AvgTimePerFrame, &num, &den);
    // The rate the driver was told before the run is the frames' own.
    if (driver_ && own.rate && own.scale) av_reduce(&num, &den, own.scale, own.rate, INT32_MAX);
    // The time base is one frame long and the frame rate is its inverse. A driver rate of 30000
    // with scale 1001 gives 1001/30000 and 30000/1001. Encode can therefore number pictures 0, 1,
    // 2 as their timestamps.
    ctx_->time_base = {num, den};
    ctx_->framerate = {den, num};
    // Slice-threaded coders take at most one thread per row of macroblocks. x264's frame
    // threads each start from what the rate control knew when they began: past eight, a short
    // file falls well short of the rate asked for.
    ctx_->thread_count = c_.encoder == "libx264" ? std::min(EncoderThreads(), 8)
                                                 : std::min(EncoderThreads(), (height_ + 15) / 16);
    // Without B frames no picture is coded ahead of its turn, so packets leave in display order
    // and the sample times Encode sets keep rising.
    ctx_->max_b_frames = 0;
    if (key_frame_rate_ > 0) ctx_->gop_size = key_frame_rate_;
    // FFV1 makes key frames only by its group length; split parts must start with one.
    if (key_every_ > 0 && c_.encoder == "ffv1") ctx_->gop_size = 1;
    // A data rate asked for rules the compressor that can keep one: it decides the bits, and
    // the quality how hard the coder works for the best pictures at that rate. Without a rate
    // the quality decides the bits.
    std::string x264_params = "log=0";  // errors only
    if (bit_rate_kbps_ > 0 && (c_.caps & CompressionCaps_CanCrunch)) {
      // Widened to 64 bits before multiplying, as a large rate in kbit/s would overflow 32 bits
      // once turned into bits.
      ctx_->bit_rate = int64_t(bit_rate_kbps_) * 1000;
      // Rates above what the coarsest default quantiser step allows are reached too.
      ctx_->qmin = 1;
      // The coders keep the average only with a buffer to vary in: without one the first
      // seconds run far over the rate, and pictures that cost more than it (heavy noise) run a
      // short file over it throughout. MPEG-4 style coders take a second and a tolerance to
      // match; x264 holds its average with half a second, and a longer one lets it run over.
      const bool x264 = c_.encoder == "libx264";
      // At 500 kbit/s the peak is 750,000 bits per second. The buffer holds 250,000 bits for x264
      // and 500,000 for the others, whose tolerance is 125,000. The buffer and tolerance fields
      // are plain ints, hence the limits.
      ctx_->rc_max_rate = ctx_->bit_rate * 3 / 2;
      ctx_->rc_buffer_size = static_cast<int>(
          std::min<int64_t>(x264 ? ctx_->bit_rate / 2 : ctx_->bit_rate, INT32_MAX));
      if (!x264)
        ctx_->bit_rate_tolerance =
            static_cast<int>(std::min<int64_t>(ctx_->bit_rate / 4, INT32_MAX));
      if (quality_ >= 0 && (c_.caps & CompressionCaps_CanQuality))
        SetEffort(EffortOf(quality_, c_.default_quality), &x264_params);
    } else if (const double quality = QualityToCode(); quality >= 0) {
      // The constant rate factor runs against quality: 0.8 gives 51 * 0.2 = 10.2, 0.5 gives 25.5,
      // and 1.0 would give 0, which is raised to 1.
      if (c_.encoder == "libx264") {
        // The best quality is the finest step short of lossless, which none of the profiles
        // offered carries.
        av_opt_set_double(ctx_->priv_data, "crf", std::max(1.0, 51.0 * (1.0 - quality)), 0);
      } else {
        // The flag makes the coder hold one quantiser instead of a rate. Quality 1.0 maps to
        // quantiser 1, 0.5 to 16 and 0 to 31, scaled into libavcodec's lambda units: 16 * 118 =
        // 1888.
        ctx_->flags |= AV_CODEC_FLAG_QSCALE;
        ctx_->global_quality = static_cast<int>(FF_QP2LAMBDA * (1.0 + (1.0 - quality) * 30.0));
      }
    }
    const CodecDriverKind* kind = driver_ ? CodecDriverOf(c_.fourcc) : nullptr;
    if (kind && c_.encoder == "mpeg4") {
      if (own.values[0]) ctx_->flags |= AV_CODEC_FLAG_QPEL;
      av_opt_set_int(ctx_->priv_data, "mpeg_quant", own.values[1] ? 1 : 0, 0);
    }
    if (c_.encoder == "libx264") {
      // The driver's first value is an index into its own preset choices. Without a driver a fixed
      // preset is used and no profile is named.
      const char* preset = kind ? kind->options[0].choices[size_t(own.values[0])] : "veryfast";
      av_opt_set(ctx_->priv_data, "preset", preset, 0);
      if (kind) {
        // The order must follow the driver's second option, whose value is used directly as the
        // index: 1 picks "main". A profile added there needs its entry here at the same position.
        static const char* const kProfiles[] = {"baseline", "main", "high"};
        av_opt_set(ctx_->priv_data, "profile", kProfiles[own.values[1]], 0);
      }
      av_opt_set_int(ctx_->priv_data, "bframes", 0, 0);
      av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
      av_opt_set(ctx_->priv_data, "x264-params", x264_params.c_str(), 0);
    }
    // The coder reads its settings here, so everything above has to be set by now. A combination
    // it refuses counts as a type that is not accepted.
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      Close();
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    in_type_ = mt;
    rgb_in_ = mt.subtype == MEDIASUBTYPE_RGB24;
    // RGB24 in a DirectShow bitmap lies in memory as blue, green, red, which libav calls BGR24.
    const AVPixelFormat src = rgb_in_ ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_YUYV422;
    sws_ = MakeScaler(width_, height_, src, ctx_->pix_fmt, full_range);
    if (!sws_) {
      Close();
      return E_OUTOFMEMORY;
    }
    // Picture numbers restart with each opening, and with them the timestamps and the counting of
    // split parts.
    frames_ = 0;
    avg_ = v->AvgTimePerFrame;
    return S_OK;
  }
  // The quality a coder without a rate codes at, -1 for none. One that takes no rate and was
  // given no quality (as in the compressor's trial graph) keeps its default: libavcodec would
  // otherwise hold it to a rate nobody asked for.
  double QualityToCode() const {
    if (!(c_.caps & CompressionCaps_CanQuality)) return -1.0;
    // With quality_ at -1, MJPEG falls through to its default of 0.9, while MPEG-4, which could
    // take a rate, returns -1 and Open leaves its rate control untouched.
    if (quality_ >= 0 || (c_.caps & CompressionCaps_CanCrunch)) return quality_;
    return c_.default_quality;
  }
  // How hard a coder held to a rate works: -1 least (the quality well below the compressor's
  // default), 0 as usual (up to the default), 1 most (above it).
  static int EffortOf(double quality, double usual) {
    // With a usual quality of 0.9, 0.95 gives 1, anything from a third of it up to 0.9 itself
    // gives 0, and 0.2 gives -1.
    if (quality > usual) return 1;
    return quality < usual / 3 ? -1 : 0;
  }
  void SetEffort(int effort, std::string* x264_params) {
    // Has to run before the encoder is opened, and for x264 before Open hands over the parameter
    // string, because it only appends to that string.
    if (effort == 0) return;
    if (c_.encoder == "libx264") {
      // After the dialog's preset: these override its search.
      *x264_params += effort < 0 ? ":subme=0:me=dia" : ":subme=8:me=umh:trellis=1";
      return;
    }
    // Some of these options belong to the codec's private data, not the general context. Searching
    // the children lets one call reach both, and a coder lacking an option keeps its default.
    constexpr int kAny = AV_OPT_SEARCH_CHILDREN;
    if (effort < 0) {
      av_opt_set(ctx_, "motion_est", "zero", kAny);
    } else {
      ctx_->mb_decision = FF_MB_DECISION_RD;
      av_opt_set_int(ctx_, "trellis", 1, kAny);
      av_opt_set_int(ctx_, "last_pred", 2, kAny);
      av_opt_set_int(ctx_, "dia_size", 2, kAny);
    }
  }
  void Close() {
    // May be called repeatedly and on a half-built filter: avcodec_free_context also clears the
    // pointer, and the scaler's is cleared by hand.
    if (ctx_) avcodec_free_context(&ctx_);
    if (sws_) sws_freeContext(sws_), sws_ = nullptr;
  }
  bool IsOpen() const { return ctx_ != nullptr; }

  void OutputType(MediaType* mt) const {
    *mt = MediaType();
    mt->majortype = MEDIATYPE_Video;
    mt->subtype = c_.fourcc ? FourccSubtype(c_.fourcc) : MEDIASUBTYPE_RGB32;
    mt->formattype = FORMAT_VideoInfo;
    VIDEOINFOHEADER v{};
    if (const VIDEOINFOHEADER* in = VideoHeaderOf(in_type_)) v = *in;
    // Replaces the input's own figure with the rate last given to SetFormat, in kbit/s, or 0 if
    // none was given.
    v.dwBitRate = out_bit_rate_;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = c_.bit_count;
    v.bmiHeader.biCompression = c_.fourcc;
    // Rows are rounded up to four bytes: 322 pixels at 12 bits make 483 bytes, rounded to 484, so
    // 300 rows give 145,200.
    v.bmiHeader.biSizeImage =
        static_cast<uint32_t>(((width_ * c_.bit_count / 8 + 3) & ~3) * height_);
    // The compressor's own data (Huffyuv's tables, Ut Video's settings ...) follows the
    // bitmap header, which counts it in its size, as the stream format of a file keeps it.
    const uint32_t extra = ctx_ && ctx_->extradata_size > 0 ? uint32_t(ctx_->extradata_size) : 0;
    v.bmiHeader.biSize = 40 + extra;
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    mt->format.assign(b, b + sizeof v);
    if (extra) mt->format.insert(mt->format.end(), ctx_->extradata, ctx_->extradata + extra);
    // Only raw pictures all have the same size. Their even widths at 16 or 32 bits already fill
    // whole groups of four bytes, so the rounded image size is also the exact sample size.
    mt->bFixedSizeSamples = c_.caps == 0 && c_.encoder == "rawvideo";
    mt->lSampleSize = mt->bFixedSizeSamples ? v.bmiHeader.biSizeImage : 0;
  }

  HRESULT Encode(const uint8_t* data, size_t size);

  VideoCompressor c_;
  ComPtr<VEncInPin> in_;
  ComPtr<VEncOutPin> out_;
  // Null while no encoder is open. Encode, GetFormat and OutputType depend on this.
  AVCodecContext* ctx_ = nullptr;
  SwsContext* sws_ = nullptr;
  MediaType in_type_;
  bool rgb_in_ = true;
  int width_ = 0, height_ = 0;
  // The number of the next picture, and the frame duration in 100 ns units that turns such numbers
  // into sample times.
  int64_t frames_ = 0, avg_ = 0;
  // Zero or less leaves the coder's own key-frame interval.
  int32_t key_frame_rate_ = -1;
  // The length of a split part in the same units as avg_; 0 means no splitting.
  int64_t key_every_ = 0;
  // From 0 to 1; a negative value means no quality was asked for.
  double quality_ = -1.0;
  // The same rate is held twice: this copy steers the encoder, the next is reported back in the
  // output type.
  int32_t bit_rate_kbps_ = 0;
  uint32_t out_bit_rate_ = 0;
  bool failed_ = false;
  UniqueHIC driver_;

 protected:
  // The dialog interface is offered only when a driver is open, so a caller can tell from the
  // query whether the compressor has settings of its own.
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (driver_ && iid == IID_IAMVfwCompressDialogs) {
      *out = static_cast<IAMVfwCompressDialogs*>(this);
      AddRef();
      return S_OK;
    }
    return BaseFilter::NonDelegatingQueryInterface(iid, out);
  }
};

VEncInPin::VEncInPin(VEncFilter* f, std::recursive_mutex* lock)
    : BaseInputPin(f, lock, u"in"), flt_(f) {}
VEncOutPin::VEncOutPin(VEncFilter* f, std::recursive_mutex* lock)
    : BaseOutputPin(f, lock, u"out"), flt_(f) {}

// Codes one picture and delivers each packet that is ready as a sample of its own. Null data sends
// no picture but tells the coder to finish, which brings out the packets it still holds.
HRESULT VEncFilter::Encode(const uint8_t* data, size_t size) {
  if (!ctx_) return VFW_E_NOT_CONNECTED;
  AVFrame* frame = nullptr;
  if (data) {
    const int bpp = rgb_in_ ? 3 : 2;
    // Input rows are padded to four bytes: 322 RGB24 pixels take 966 bytes, stored as 968. A
    // buffer shorter than all padded rows is refused before anything reads it.
    const int stride = (width_ * bpp + 3) & ~3;
    if (size < size_t(stride) * size_t(height_)) return E_INVALIDARG;
    frame = av_frame_alloc();
    if (!frame) return E_OUTOFMEMORY;
    frame->width = width_, frame->height = height_, frame->format = ctx_->pix_fmt;
    frame->color_range = ctx_->color_range;
    if (av_frame_get_buffer(frame, 0) < 0) {
      av_frame_free(&frame);
      return E_OUTOFMEMORY;
    }
    const uint8_t* src[4] = {data, nullptr, nullptr, nullptr};
    int src_stride[4] = {stride, 0, 0, 0};
    // Bottom-up RGB becomes top-down pictures, except where the output is bottom-up RGB too.
    if (rgb_in_ && c_.fourcc != 0) {
      // Starting at the last stored row and stepping backwards flips the picture without a copy.
      // At 320x240 the stride is 960 and the start lies 960 * 239 = 229,440 bytes in.
      src[0] = data + size_t(stride) * size_t(height_ - 1);
      src_stride[0] = -stride;
    }
    sws_scale(sws_, src, src_stride, 0, height_, frame->data, frame->linesize);
    if (key_every_ > 0 && avg_ > 0) {
      // The first picture of a split part.
      const int64_t half = avg_ / 2;
      // A picture is forced to be a key frame when its part number differs from its predecessor's;
      // half a frame is added so the picture nearest the boundary starts the part. At 1 fps and
      // 180 s, picture 179 gives 1795000000 / 1800000000 = 0 and picture 180 gives 1, so 180 is
      // forced. Picture 0 has no predecessor.
      if (frames_ > 0 &&
          (frames_ * avg_ + half) / key_every_ != ((frames_ - 1) * avg_ + half) / key_every_)
        frame->pict_type = AV_PICTURE_TYPE_I;
    }
    frame->pts = frames_++;
  }
  // The coder keeps its own reference to the picture, so the frame can be freed at once, and
  // freeing a null one does nothing. AVERROR_EOF means the coder was already told to finish, so a
  // repeated flush is no error.
  int r = avcodec_send_frame(ctx_, frame);
  av_frame_free(&frame);
  if (r < 0 && r != AVERROR_EOF) return E_FAIL;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  // One picture may yield no packet or several, as threaded coders hold some back. Emptying the
  // coder after each send makes room for the next picture.
  while (SUCCEEDED(hr) && avcodec_receive_packet(ctx_, pkt) >= 0) {
    MediaSample* s = nullptr;
    hr = out_->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (SUCCEEDED(hr) && s) {
      uint8_t* p = nullptr;
      s->GetPointer(&p);
      // A packet that does not fit fails the call instead of being cut, as a truncated picture
      // would be broken.
      if (pkt->size > s->GetSize()) {
        hr = E_FAIL;
      } else {
        std::memcpy(p, pkt->data, size_t(pkt->size));
        s->SetActualDataLength(pkt->size);
        const int64_t n = pkt->pts == AV_NOPTS_VALUE ? 0 : pkt->pts;
        // Times come from the packet's own picture number, not from the picture just sent, because
        // the coder may lag behind. Number 3 at 25 fps runs from 1,200,000 to 1,600,000.
        s->SetTime(n * avg_, (n + 1) * avg_);
        s->SetSyncPoint((pkt->flags & AV_PKT_FLAG_KEY) != 0);
        hr = out_->Deliver(s);
      }
      s->Release();
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return hr;
}

HRESULT VEncInPin::CheckMediaType(const MediaType* mt) {
  if (!mt || !flt_->AcceptsInput(*mt)) return S_FALSE;
  // The check really opens the encoder, since only that shows whether the coder takes the type. It
  // stays open afterwards, so the output type can be described with the coder's own data.
  return flt_->Open(*mt) == S_OK ? S_OK : S_FALSE;
}

HRESULT VEncInPin::Active() {
  flt_->failed_ = false;
  MediaType mt;
  // Opened afresh so that rate, quality, key-frame and driver settings made since the connection
  // take effect and picture numbers start at 0.
  if (ConnectionMediaType(&mt) == S_OK) return flt_->Open(mt);
  return S_OK;
}

HRESULT VEncInPin::Receive(MediaSample* sample) {
  std::lock_guard lock(*lock_);
  return EncodeSample(flt_, sample);
}

HRESULT VEncInPin::EndOfStream() {
  std::lock_guard lock(*lock_);
  return FlushEncoder(flt_);
}

HRESULT VEncOutPin::CheckMediaType(const MediaType* mt) {
  return CheckEncodedType(flt_, mt);
}

HRESULT VEncOutPin::GetMediaType(int position, MediaType* mt) {
  return EncodedType(flt_, position, mt);
}

HRESULT VEncOutPin::DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* request) {
  if (!a || !request) return E_POINTER;
  MediaType own;
  flt_->OutputType(&own);
  const VIDEOINFOHEADER* v = VideoHeaderOf(own);
  // Room for a frame coded larger than raw 4:4:4, as a worst case of a small picture.
  const int64_t raw = v ? int64_t(v->bmiHeader.biWidth) * v->bmiHeader.biHeight * 4 : 0;
  request->cBuffers = 4;
  // A 720x480 picture asks for 1,382,400 + 65,536 = 1,447,936 bytes. At 320x240 the sum is only
  // 372,736, so the floor of 1 MiB applies. Encode fails on packets larger than the buffer it
  // gets.
  request->cbBuffer = static_cast<int32_t>(std::max<int64_t>(raw + 65536, 1 << 20));
  request->cbAlign = 1;
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual;
  return a->SetProperties(*request, &actual);
}

HRESULT VEncOutPin::put_KeyFrameRate(int32_t rate) {
  std::lock_guard lock(*lock_);
  flt_->key_frame_rate_ = rate;
  return S_OK;
}

HRESULT VEncOutPin::put_Quality(double quality) {
  std::lock_guard lock(*lock_);
  // Only the upper end is limited; a negative value passes through and means that no quality is
  // set.
  flt_->quality_ = quality > 1.0 ? 1.0 : quality;
  return S_OK;
}

HRESULT VEncOutPin::GetInfo(std::string* version, std::string* description, int32_t* key,
                            int32_t* pframes, double* quality, int32_t* caps) {
  if (version) *version = "1.0";
  if (description) *description = flt_->c_.name;
  // These are the catalogue's defaults, not the values set through the other methods. Callers may
  // pass null for what they do not need.
  if (key) *key = flt_->c_.default_key_frame;
  if (pframes) *pframes = 0;
  if (quality) *quality = flt_->c_.default_quality;
  if (caps) *caps = flt_->c_.caps;
  return S_OK;
}

// The data rate the compressor aims at travels in the output format's dwBitRate (kbit/s).
HRESULT VEncOutPin::SetFormat(const MediaType* mt) {
  if (!mt) return E_POINTER;
  const VIDEOINFOHEADER* v = VideoHeaderOf(*mt);
  if (!v) return VFW_E_TYPE_NOT_ACCEPTED;
  std::lock_guard lock(*lock_);
  // The rate is all that is taken from the format; size and compression stay those of the input
  // and the catalogue. A rate of 0 hands control back to the quality.
  flt_->out_bit_rate_ = v->dwBitRate;
  flt_->bit_rate_kbps_ = static_cast<int32_t>(v->dwBitRate);
  return S_OK;
}

HRESULT VEncOutPin::SetKeyFrameEvery(int64_t length) {
  std::lock_guard lock(*lock_);
  flt_->key_every_ = length > 0 ? length : 0;
  return S_OK;
}

HRESULT VEncOutPin::GetFormat(MediaType* mt) {
  if (!mt) return E_POINTER;
  if (!flt_->IsOpen()) return VFW_E_NOT_CONNECTED;
  flt_->OutputType(mt);
  return S_OK;
}

}  // namespace

const std::vector<VideoCompressor>& VideoCompressors() {
  // Built on first use and kept until the program ends, so callers may hold on to references to
  // its entries.
  static const std::vector<VideoCompressor> list = MakeCompressors();
  return list;
}

void RegisterVideoCompressors() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const VideoCompressor& c : VideoCompressors()) {
      FilterRegistration reg;
      reg.clsid = c.clsid;
      std::u16string name(c.name.begin(), c.name.end());
      reg.friendly_name = name;
      // RGB24 is listed because every compressor takes it. Whether YUY2 is taken too is settled by
      // AcceptsInput at connection time.
      reg.input_types = {{MEDIATYPE_Video, MEDIASUBTYPE_RGB24}};
      reg.output_types = {
          {MEDIATYPE_Video, c.fourcc ? FourccSubtype(c.fourcc) : MEDIASUBTYPE_RGB32}};
      // The entry is captured by value, so each registration carries its own copy for making
      // filters later. The cast picks one of the filter's two IUnknown bases, as a direct
      // conversion would be ambiguous.
      reg.create = [c]() -> IUnknown* {
        auto* f = new (std::nothrow) VEncFilter(c);
        if (f) f->AddRef();
        return f ? static_cast<BaseFilter*>(f) : nullptr;
      };
      RegisterFilter(std::move(reg));
    }
  });
}

void RegisterAudioEncoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const DsAudioEncoder& e : DsAudioEncoders()) {
      // Encoders that this libavcodec build lacks are not registered, so they are never offered.
      if (!avcodec_find_encoder_by_name(EncoderNameOfTag(e.tag).c_str())) continue;
      FilterRegistration reg;
      reg.clsid = e.clsid;
      reg.friendly_name = std::u16string(e.name.begin(), e.name.end());
      reg.input_types = {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}};
      reg.output_types = {{MEDIATYPE_Audio, FourccSubtype(e.tag)}};
      const uint16_t tag = e.tag;
      reg.create = [tag]() -> IUnknown* {
        IUnknown* f = CreateAudioEncoderFilter(tag, false);
        if (f) f->AddRef();
        return f;
      };
      RegisterFilter(std::move(reg));
    }
  });
}

int VideoCodecIdOf(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_RGB24 || subtype == MEDIASUBTYPE_RGB32 ||
      subtype == MEDIASUBTYPE_YUY2 || subtype == MEDIASUBTYPE_UYVY)
    return AV_CODEC_ID_RAWVIDEO;
  // The codes are those of the catalogue in MakeCompressors, and a compressor added there needs
  // its case here. Case matters: DV is found as lower-case "dvsd". Unknown codes give
  // AV_CODEC_ID_NONE.
  switch (FourccOf(subtype)) {
    case MakeFourcc('X', 'V', 'I', 'D'):
      return AV_CODEC_ID_MPEG4;
    case MakeFourcc('M', 'P', '4', '2'):
      return AV_CODEC_ID_MSMPEG4V2;
    case MakeFourcc('D', 'I', 'V', '3'):
      return AV_CODEC_ID_MSMPEG4V3;
    case MakeFourcc('M', 'J', 'P', 'G'):
      return AV_CODEC_ID_MJPEG;
    case MakeFourcc('d', 'v', 's', 'd'):
      return AV_CODEC_ID_DVVIDEO;
    case MakeFourcc('H', 'F', 'Y', 'U'):
      return AV_CODEC_ID_HUFFYUV;
    case MakeFourcc('U', 'L', 'Y', '2'):
      return AV_CODEC_ID_UTVIDEO;
    case MakeFourcc('F', 'F', 'V', '1'):
      return AV_CODEC_ID_FFV1;
    case MakeFourcc('H', '2', '6', '4'):
      return AV_CODEC_ID_H264;
  }
  return AV_CODEC_ID_NONE;
}

int AudioCodecIdOf(uint16_t tag, uint16_t bits) {
  switch (tag) {
    case kTagPcm:
      // The sample width matters for PCM alone. Eight bits are unsigned, as WAV stores them, and
      // any width other than 8 or 24 is treated as 16.
      return bits == 8    ? AV_CODEC_ID_PCM_U8
             : bits == 24 ? AV_CODEC_ID_PCM_S24LE
                          : AV_CODEC_ID_PCM_S16LE;
    case kTagMsAdpcm:
      return AV_CODEC_ID_ADPCM_MS;
    case kTagALaw:
      return AV_CODEC_ID_PCM_ALAW;
    case kTagMuLaw:
      return AV_CODEC_ID_PCM_MULAW;
    case kTagImaAdpcm:
      return AV_CODEC_ID_ADPCM_IMA_WAV;
    case kTagGsm610:
      return AV_CODEC_ID_GSM_MS;
    case kTagMpegLayer2:
      return AV_CODEC_ID_MP2;
    case kTagMp3:
      return AV_CODEC_ID_MP3;
    case kTagAc3:
      return AV_CODEC_ID_AC3;
  }
  return AV_CODEC_ID_NONE;
}

}  // namespace avidst
