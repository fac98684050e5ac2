// Decoding of a stepped movie: the first enabled video track is decoded with libavcodec, in
// decode order from the sync sample before the shown picture, and the picture shown at the
// movie's current time is scaled into the pixel-buffer context's format and size.
#include <cstring>
#include <map>
#include <mutex>

#include "movie_impl.h"
#include "video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace platform::quicktime {
namespace {

using detail::OutputFormat;

// Holds one image at a time, the newest, under mutex_ together with the callback. StepDecoder puts
// it in through Deliver and the client takes it out through CopyImageForTime.
class VisualContextImpl : public VisualContext {
 public:
  explicit VisualContextImpl(const Attributes& a) : attributes_(a) {}
  void SetImageAvailableCallback(ImageAvailable callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  OSErr CopyImageForTime(int64_t time, std::shared_ptr<Image>& image) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The match is exact: an image delivered for time 600 is not given out for 601.
    if (!image_ || image_->time != time) return paramErr;
    image = image_;
    return noErr;
  }
  void Deliver(std::shared_ptr<Image> image) {
    // The callback is copied under the lock but called after its release, since a CopyImageForTime
    // made from inside it would lock the same non-recursive mutex again.
    ImageAvailable callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      image_ = std::move(image);
      callback = callback_;
    }
    if (callback) callback(image_->time);
  }
  const Attributes& GetAttributes() const { return attributes_; }

 private:
  Attributes attributes_;
  std::mutex mutex_;
  ImageAvailable callback_;
  std::shared_ptr<Image> image_;
};

}  // namespace

OSErr VisualContext::Create(const Attributes& attributes, std::shared_ptr<VisualContext>& out) {
  // A width or height of 0 passes and stands for the decoded picture's own, filled in by
  // StepDecoder::Deliver.
  if (OutputFormat(attributes.pixelFormat) == AV_PIX_FMT_NONE || attributes.width < 0 ||
      attributes.height < 0 || attributes.width > 16384 || attributes.height > 16384)
    return -4960;
  out = std::make_shared<VisualContextImpl>(attributes);
  return noErr;
}

namespace detail {

class StepDecoder {
 public:
  // Track and media are held by reference, so both must outlive the decoder, and track.Impl() must
  // not be null, which CreateStepDecoder checks first.
  StepDecoder(const TrackImpl& track, std::shared_ptr<VisualContextImpl> context)
      : track_(track), media_(*track.Impl()), context_(std::move(context)) {}
  // The libav free functions accept null pointers, so this also serves an Open that stopped
  // halfway.
  ~StepDecoder() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  bool Open() {
    SampleDescription desc;
    if (media_.GetSampleDescription(1, desc)) return false;
    return OpenVideoDecoder(desc, ctx_, frame_, packet_, gamma_) == noErr;
  }

  // noErr does not promise a new image: a time with no picture, or one whose picture is already
  // out, also returns it.
  OSErr Show(int64_t movieTime) {
    int64_t mediaTime = track_.TrackTimeToMediaTime(movieTime);
    if (mediaTime < 0) return noErr;
    int64_t n, display;
    if (media_.DisplayTimeToSampleNum(mediaTime, n, &display, nullptr)) return noErr;
    if (display == shown_) return noErr;  // the same picture: no new image
    // Decoding only runs forward, so a picture at or before the last decoded one needs a new
    // start: with last_pts_ at 300, display 200 seeks while 400 decodes on. Here n counts from 1,
    // Seek from 0.
    if (have_frame_ && last_pts_ >= display) have_frame_ = false, Seek(uint64_t(n - 1));
    if (!started_) Seek(uint64_t(n - 1));
    // Decode forward until the picture shown at `display` comes out.
    for (int guard = 0; guard < 100000; ++guard) {
      if (have_frame_ && last_pts_ == display) break;
      if (have_frame_ && last_pts_ > display) break;  // the picture was skipped: show the next
      if (avcodec_receive_frame(ctx_, frame_) == 0) {
        have_frame_ = true;
        last_pts_ = frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp
                                                                    : frame_->pts;
        continue;
      }
      if (drained_) return noErr;
      if (next_ < media_.Count()) {
        std::vector<uint8_t> bytes;
        SampleInfo info;
        if (media_.GetSample(media_.Dts(next_), &bytes, info)) return codecErr;
        if (av_new_packet(packet_, int(bytes.size())) < 0) return memFullErr;
        std::memcpy(packet_->data, bytes.data(), bytes.size());
        // The display time goes through the decoder as the pts and comes back on the frame, which
        // lets the loop compare it with display.
        packet_->pts = info.decodeTime + info.displayOffset;
        packet_->dts = info.decodeTime;
        if (!(info.flags & mediaSampleNotSync)) packet_->flags |= AV_PKT_FLAG_KEY;
        ++next_;
        avcodec_send_packet(ctx_, packet_);  // a damaged sample only loses its picture
        av_packet_unref(packet_);
      } else {
        // A null packet makes the decoder give out the pictures it still holds; once drained_ is
        // set, the next failed receive ends the search.
        avcodec_send_packet(ctx_, nullptr);
        drained_ = true;
      }
    }
    if (!have_frame_) return noErr;
    shown_ = display;
    return Deliver(movieTime);
  }

 private:
  void Seek(uint64_t sample) {
    // The flush drops pictures of the old position and ends draining, without which the decoder
    // would take no more packets.
    avcodec_flush_buffers(ctx_);
    started_ = true;
    drained_ = false;
    have_frame_ = false;
    int64_t sync;
    // Rate -1.0 with the edge flag searches backwards and accepts the sample itself when it is a
    // sync sample. With none found, decoding starts at sample 0.
    media_.NextInterestingDecodeTime(nextTimeSyncSample | nextTimeEdgeOK, media_.Dts(sample), -1.0,
                                     sync, nullptr);
    uint64_t i = 0;
    if (sync < 0 || !media_.SampleAtDecode(sync, i)) i = 0;
    next_ = i;
  }

  OSErr Deliver(int64_t movieTime) {
    auto& a = context_->GetAttributes();
    int w = a.width ? a.width : frame_->width, h = a.height ? a.height : frame_->height;
    AVPixelFormat out = OutputFormat(a.pixelFormat);
    auto image = std::make_shared<VisualContext::Image>();
    image->pixelFormat = a.pixelFormat;
    image->width = w;
    image->height = h;
    image->bytesPerRow = w * (out == AV_PIX_FMT_BGRA ? 4 : 2);
    image->pixels.resize(size_t(image->bytesPerRow) * size_t(h));
    // A gamma set on the context wins; a negative one gives way to the description's, which stays
    // -1.0 when the description has none.
    image->gamma = a.gamma >= 0 ? a.gamma : gamma_;
    image->time = movieTime;
    if (!scaler_.Scale(frame_, w, h, out, image->pixels.data(), image->bytesPerRow))
      return codecErr;
    context_->Deliver(std::move(image));
    return noErr;
  }

  const TrackImpl& track_;
  const MediaImpl& media_;
  std::shared_ptr<VisualContextImpl> context_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  detail::PictureScaler scaler_;
  uint64_t next_ = 0;
  int64_t last_pts_ = -1;
  int64_t shown_ = -1;
  double gamma_ = -1.0;
  bool have_frame_ = false;
  bool started_ = false;
  bool drained_ = false;
};

// Takes the first enabled video track that has media. If its decoder cannot be opened the result
// is null, without trying later tracks.
StepDecoderPtr CreateStepDecoder(const MovieImpl& movie, std::shared_ptr<VisualContext> context) {
  auto impl = std::dynamic_pointer_cast<VisualContextImpl>(context);
  if (!impl) return nullptr;
  for (auto& t : movie.Tracks()) {
    if (!t->IsEnabled() || t->Boxes().handler != VideoMediaType || !t->Impl()) continue;
    StepDecoderPtr decoder(new StepDecoder(*t, impl));
    if (!decoder->Open()) return nullptr;
    return decoder;
  }
  return nullptr;
}

OSErr StepDecoderShow(StepDecoder& decoder, int64_t movieTime) {
  return decoder.Show(movieTime);
}

void StepDecoderDeleter::operator()(StepDecoder* decoder) const {
  delete decoder;
}

}  // namespace detail
}  // namespace platform::quicktime
