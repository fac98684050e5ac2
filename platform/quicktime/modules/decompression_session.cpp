// Sample-by-sample decoding for the import's own decoders: libavcodec in decode order, images
// scaled into the requested format as they leave the decoder in display order, or (kept) when
// their consumer writes them out.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/quicktime/movie.h"
#include "video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace platform::quicktime {
namespace {

using detail::OutputFormat;

class Session : public DecompressionSession {
 public:
  Session(const VisualContext::Attributes& a, FrameCallback callback)
      : attributes_(a), callback_(std::move(callback)) {}
  ~Session() override {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  OSErr Open(const SampleDescription& desc) {
    const OSErr err = detail::OpenVideoDecoder(desc, ctx_, frame_, packet_, gamma_);
    // Only an intra-only decoder gives each picture out as its sample goes in, which lets the
    // caller bound the kept pictures by the samples it has handed in.
    const AVCodecDescriptor* d = ctx_ ? avcodec_descriptor_get(ctx_->codec_id) : nullptr;
    keep_ = err == noErr && attributes_.keepDecoded && d && (d->props & AV_CODEC_PROP_INTRA_ONLY) &&
            !(ctx_->active_thread_type & FF_THREAD_FRAME);
    return err;
  }

  bool KeepsDecoded() const override { return keep_; }

  OSErr DecodeFrame(const uint8_t* data, size_t size, int64_t displayTime, int64_t duration,
                    uint32_t sampleFlags) override {
    if (size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return paramErr;
    if (av_new_packet(packet_, int(size)) < 0) return memFullErr;
    if (size) std::memcpy(packet_->data, data, size);
    packet_->pts = displayTime;
    packet_->duration = duration;
    if (!(sampleFlags & mediaSampleNotSync)) packet_->flags |= AV_PKT_FLAG_KEY;
    durations_[displayTime] = duration;
    int err = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (err < 0 && err != AVERROR(EAGAIN)) {
      durations_.erase(displayTime);
      callback_(codecErr, Frame{displayTime, duration, nullptr});
    }
    return Drain();
  }

  OSErr Flush() override {
    avcodec_send_packet(ctx_, nullptr);
    OSErr err = Drain();
    avcodec_flush_buffers(ctx_);
    durations_.clear();
    return err;
  }

 private:
  OSErr Drain() {
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      Frame out;
      out.displayTime = frame_->best_effort_timestamp != AV_NOPTS_VALUE
                            ? frame_->best_effort_timestamp
                            : frame_->pts;
      auto it = durations_.find(out.displayTime);
      if (it != durations_.end()) {
        out.duration = it->second;
        durations_.erase(it);
      }
      OSErr err = Scale(out);
      av_frame_unref(frame_);
      callback_(err, out);
    }
    return noErr;
  }

  OSErr Scale(Frame& out) {
    int w = attributes_.width ? attributes_.width : frame_->width;
    int h = attributes_.height ? attributes_.height : frame_->height;
    AVPixelFormat fmt = OutputFormat(attributes_.pixelFormat);
    if (fmt == AV_PIX_FMT_NONE) return paramErr;
    const int row = w * (fmt == AV_PIX_FMT_BGRA ? 4 : 2);
    if (keep_) return Keep(out, w, h, fmt, row);
    std::shared_ptr<VisualContext::Image> image = SpareImage(size_t(row) * size_t(h));
    Describe(*image, out, w, h, row);
    if (!scaler_.Scale(frame_, w, h, fmt, image->pixels.data(), row)) return codecErr;
    out.image = std::move(image);
    return noErr;
  }

  void Describe(VisualContext::Image& image, const Frame& out, int w, int h, int row) const {
    image.pixelFormat = attributes_.pixelFormat;
    image.width = w;
    image.height = h;
    image.bytesPerRow = row;
    image.gamma = attributes_.gamma >= 0 ? attributes_.gamma : gamma_;
    image.time = out.displayTime;
  }

  // The image keeps a reference to the decoded picture (no copy) and converts it when it is
  // written out, with a scaler of its own: writing runs on the consumer's thread.
  OSErr Keep(Frame& out, int w, int h, AVPixelFormat fmt, int row) {
    std::shared_ptr<AVFrame> kept(av_frame_clone(frame_), [](AVFrame* f) { av_frame_free(&f); });
    if (!kept) return memFullErr;
    auto image = std::make_shared<VisualContext::Image>();
    Describe(*image, out, w, h, row);
    image->write = [kept, writer = writer_, w, h, fmt](uint8_t* to, int32_t stride) {
      std::lock_guard<std::mutex> lock(writer->mutex);
      return writer->scaler.Scale(kept.get(), w, h, fmt, to, stride);
    };
    out.image = std::move(image);
    return noErr;
  }

  // An image to write the next picture into: one handed out before whose every other owner
  // has let go, or a new one. A picture's worth of new memory costs more to fault in and clear
  // than to fill.
  std::shared_ptr<VisualContext::Image> SpareImage(size_t bytes) {
    for (const auto& spare : spares_)
      if (spare.use_count() == 1 && spare->pixels.size() == bytes) {
        // The last other owner's reads of the pixels come before they are written again.
        std::atomic_thread_fence(std::memory_order_acquire);
        return spare;
      }
    auto image = std::make_shared<VisualContext::Image>();
    image->pixels.resize(bytes);
    if (spares_.size() == kSpares) spares_.erase(spares_.begin());
    spares_.push_back(image);
    return image;
  }

  struct Writer {
    std::mutex mutex;
    detail::PictureScaler scaler;
  };

  // Pictures on their way to the host: the import's queue and the one being copied out.
  static constexpr size_t kSpares = 6;
  bool keep_ = false;
  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
  VisualContext::Attributes attributes_;
  FrameCallback callback_;
  std::vector<std::shared_ptr<VisualContext::Image>> spares_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  detail::PictureScaler scaler_;
  double gamma_ = -1.0;
  std::map<int64_t, int64_t> durations_;
};

}  // namespace

OSErr DecompressionSession::Create(const SampleDescription& description,
                                   const VisualContext::Attributes& attributes,
                                   FrameCallback callback,
                                   std::unique_ptr<DecompressionSession>& out) {
  if (OutputFormat(attributes.pixelFormat) == AV_PIX_FMT_NONE || attributes.width < 0 ||
      attributes.height < 0 || attributes.width > 16384 || attributes.height > 16384 || !callback)
    return paramErr;
  auto session = std::make_unique<Session>(attributes, std::move(callback));
  OSErr err = session->Open(description);
  if (err) return err;
  out = std::move(session);
  return noErr;
}

}  // namespace platform::quicktime
