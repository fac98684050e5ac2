// The sequence decoder: one compressed sample per pull, decoded on the pulling thread into an
// off-screen picture that keeps the last image the decoder gave, and copied out of it; frames
// leave in decode order. On request one time stamp per frame goes into a side queue that
// another thread may read.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "qt_video_decoder_common.h"
#include "qvqt2/qt_video_decoders.h"

namespace qvqt2 {
namespace detail {
namespace {

namespace qt = platform::quicktime;
constexpr const char* kModule = "qvqt2\\modules\\qt_video_decoder_sync";
constexpr const char* kDecodeError =
    "[QtVideoDecoderSync::NextUnit()]There is an error when decoding video";

}  // namespace

// SetSource and EnableTimeStamps come before Activate, which builds the session and its picture.
// NextUnit uses both unchecked, so it may run only between a successful Activate and Inactivate.
// The stamp queue and its running_ flag are shared with the stamp puller under fifoMutex_.
class QtVideoDecoderSync : public qvqt2::QtVideoDecoderSync {
 public:
  QtVideoDecoderSync(int32_t width, int32_t height, uint32_t pixelFormat)
      : width_(width), height_(height), pixelFormat_(pixelFormat) {}

  // Null until an Activate has succeeded; Inactivate leaves it in place.
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = output_.info; }
  void SetSource(const boost::intrusive_ptr<QtVmuSource>& source) override { upstream_ = source; }
  void EnableTimeStamps() override { timeStamps_ = true; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }

  void Activate() override {
    QtVmuInfoPtr vmu = upstream_ ? upstream_->GetVmuInfo() : nullptr;
    if (!vmu)
      throw qverror::InvalidParameterException("Video media unit info", "NULL",
                                               "can not get media info", kModule, __LINE__);
    // A filled output_.info marks an earlier successful activation. Inactivate drops the session
    // but keeps output_, so a restart takes the other branch and rebuilds the session alone.
    if (!output_.info) {
      DecoderOutput output;
      if (!SetupOutputFormat(*vmu, pixelFormat_, output, kModule))
        throw QTInvalidParameterException("qt decoder only support RGBA and YUY2", kModule,
                                          __LINE__, "m_pixelFormat",
                                          (boost::format("%d") % int32_t(pixelFormat_)).str(),
                                          "{68517A8E-0932-4cd5-BF23-3385E395D6CF}");
      SetupDecompressionSequence(*vmu);
      // Stored only once the session exists: if its creation throws, output_.info stays null and
      // the next Activate goes through the whole setup again.
      output_ = output;
    } else if (!session_) {
      SetupDecompressionSequence(*vmu);
    }
    ended_ = false;
    timeStampsEnded_ = false;
    if (timeStamps_) {
      std::lock_guard<std::mutex> lock(fifoMutex_);
      fifo_.clear();
      // Set only when stamps were enabled beforehand; while it is false PushStamp drops what it is
      // given and NextTimeStampUnit ends at once.
      running_ = true;
    }
  }

  // A time-stamp puller waiting with the element held is woken before the element is taken.
  void OnInactivate() override {
    std::lock_guard<std::mutex> lock(fifoMutex_);
    // Changed under the mutex so that a waiter cannot test the old value and then miss the
    // wake-up. Stamps still queued are no longer handed out, because NextTimeStampUnit looks at
    // this flag first.
    running_ = false;
    notEmpty_.notify_all();
  }

  void Inactivate() override {
    if (timeStamps_) {
      std::lock_guard<std::mutex> lock(fifoMutex_);
      running_ = false;
      fifo_.clear();
      notEmpty_.notify_all();
    }
    // The session goes before the picture, since its callback writes through world_.
    session_.reset();
    world_.reset();
  }

  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = nullptr;
    if (ended_) return;
    QtVideoMediaUnitPtr sample = upstream_->PullAs<QtVideoMediaUnit>();
    if (!sample) {
      // Later pulls return a null unit without asking upstream again, until the next Activate. The
      // null stamp passes the same end on to the stamp puller.
      ended_ = true;
      if (timeStamps_) PushStamp(nullptr);
      return;
    }
    // A stamp holds start and end in units of the sample's own time scale: display time 3003 and
    // duration 1001 give 3003 to 4004. It is queued before decoding, so a sample that then fails
    // has already left its stamp.
    if (timeStamps_)
      PushStamp(qvtimestamp::TimeStampUnit::CreateInstance(
          sample->GetDisplayTime(), sample->GetDisplayTime() + sample->GetDisplayDuration(),
          int64_t(sample->GetTimeScale())));
    // The callback reports failure through this flag, separately from DecodeFrame's return value.
    // It is cleared for each sample so that an old failure does not condemn the next one. If the
    // callback does not run during the call, world_ is unchanged and the previous picture is
    // copied out again.
    failed_ = false;
    if (session_->DecodeFrame(sample->GetBuffer(), sample->GetSize(), sample->GetDisplayTime(),
                              sample->GetDisplayDuration(), sample->GetSampleFlags()) ||
        failed_)
      throw QTRunTimeException(1016, kDecodeError, "{F86E1A30-4A28-4039-8165-0FE01DCBC33A}",
                               kModule, __LINE__);
    // Four bytes a pixel for 'BGRA', two for the YUV formats: a width of 720 gives rows of 2880 or
    // 1440 bytes.
    const int32_t bpp = pixelFormat_ == qt::FourCC("BGRA") ? 4 : 2;
    boost::intrusive_ptr<VideoUnitCopyData> frame(
        new VideoUnitCopyData(width_ * bpp, height_, output_.info, output_.output));
    // The off-screen picture keeps what the decoder last drew, at its own pitch.
    const size_t row = std::min<size_t>(size_t(frame->GetStride()), size_t(world_->bytesPerRow));
    const int32_t rows = std::min(frame->GetLineCount(), world_->height);
    for (int32_t y = 0; y < rows; ++y)
      std::memcpy(frame->GetData() + size_t(y) * size_t(frame->GetStride()),
                  world_->pixels.data() + size_t(y) * size_t(world_->bytesPerRow), row);
    unit = frame;
    // The copy above carries the '2vuy' colour record; the consumer gets it converted to the
    // 'yuvs' one.
    if (pixelFormat_ == qt::FourCC("2vuy")) unit = qvvideo::ConvertColorFormat(frame, output_.yuv);
  }

  qvtimestamp::TimeStampUnitPtr NextTimeStampUnit() override {
    if (timeStampsEnded_ || !timeStamps_) return nullptr;
    std::unique_lock<std::mutex> lock(fifoMutex_);
    // Wakes for a stamp or for a stop. The stop is tested first below, so front() is reached only
    // with a non-empty queue.
    notEmpty_.wait(lock, [&] { return !running_ || !fifo_.empty(); });
    if (!running_) {
      timeStampsEnded_ = true;
      return nullptr;
    }
    qvtimestamp::TimeStampUnitPtr stamp = std::move(fifo_.front());
    fifo_.pop_front();
    // The null end marker is handed on as the end, and remembered: nothing follows it in the
    // queue, so another call would otherwise wait until the decoder is stopped.
    if (!stamp) timeStampsEnded_ = true;
    return stamp;
  }

 private:
  void PushStamp(qvtimestamp::TimeStampUnitPtr stamp) {
    std::lock_guard<std::mutex> lock(fifoMutex_);
    if (!running_) return;
    fifo_.push_back(std::move(stamp));
    notEmpty_.notify_one();
  }

  void SetupDecompressionSequence(const qvqt2::QtVmuInfo& vmu) {
    auto world = std::make_shared<qt::VisualContext::Image>();
    world->pixelFormat = pixelFormat_;
    world->width = std::max(0, width_);
    // A negative size becomes an empty picture instead of wrapping to a huge allocation when cast
    // to size_t.
    world->height = std::max(0, height_);
    world->bytesPerRow = world->width * (pixelFormat_ == qt::FourCC("BGRA") ? 4 : 2);
    world->pixels.assign(size_t(world->bytesPerRow) * size_t(world->height), 0);
    qt::VisualContext::Attributes attributes;
    attributes.pixelFormat = pixelFormat_;
    attributes.width = width_;
    attributes.height = height_;
    const double gamma = UpstreamGamma(upstream_.get());
    if (gamma != -1.0) attributes.gamma = gamma;
    std::unique_ptr<qt::DecompressionSession> session;
    // The callback copies into world_ at once, so NextUnit can read the picture as soon as
    // DecodeFrame returns.
    const qt::OSErr err = qt::DecompressionSession::Create(
        vmu.GetImageDescription(), attributes,
        [this](qt::OSErr status, const qt::DecompressionSession::Frame& f) {
          if (status != qt::noErr || !f.image) {
            failed_ = true;
            return;
          }
          // A picture of another shape than the world is drawn clipped, never past it.
          const qt::VisualContext::Image& image = *f.image;
          // With a world of 1440-byte rows and 480 lines, an image of 1408-byte rows and 496 lines
          // has 1408 bytes of its first 480 lines copied. The last 32 bytes of each world row keep
          // what they held.
          const size_t row =
              std::min<size_t>(size_t(world_->bytesPerRow), size_t(image.bytesPerRow));
          const int32_t rows = std::min(world_->height, image.height);
          for (int32_t y = 0; y < rows; ++y) {
            const size_t at = size_t(y) * size_t(image.bytesPerRow);
            // Stops where the image's buffer is shorter than its pitch and height promise; the
            // remaining rows keep the earlier picture.
            if (at + row > image.pixels.size()) break;
            std::memcpy(world_->pixels.data() + size_t(y) * size_t(world_->bytesPerRow),
                        image.pixels.data() + at, row);
          }
        },
        session);
    if (err == qt::noCodecErr)
      throw QTRunTimeException(
          1025, "[QtVideoDecoderSync::SetupDecompressionSequence]There is no video codec",
          "{0473A63B-DC37-4a42-9E00-E05F5A4ADEBE}", kModule, __LINE__);
    if (err)
      throw QTRunTimeException(1016,
                               "[QtVideoDecoderSync::SetupDecompressionSequence]There is an error "
                               "happened when begin compression session",
                               "{DE999487-8874-41c4-81AC-021CD3CD6E48}", kModule, __LINE__);
    // Both members are replaced only after Create has succeeded, and the picture must be in place
    // before the first DecodeFrame, whose callback dereferences it.
    world_ = std::move(world);
    session_ = std::move(session);
  }

  DecoderOutput output_;
  boost::intrusive_ptr<QtVmuSource> upstream_;
  bool timeStamps_ = false, ended_ = false, timeStampsEnded_ = false;
  std::mutex fifoMutex_;
  std::condition_variable notEmpty_;
  bool running_ = false;
  std::deque<qvtimestamp::TimeStampUnitPtr> fifo_;
  int32_t width_, height_;
  uint32_t pixelFormat_;
  // Declared before session_ because members are destroyed in reverse order: the session goes
  // while the picture it draws into still exists.
  std::shared_ptr<qt::VisualContext::Image> world_;
  std::unique_ptr<qt::DecompressionSession> session_;
  bool failed_ = false;
};

}  // namespace detail

boost::intrusive_ptr<QtVideoDecoderSync> QtVideoDecoderSync::CreateInstance(int32_t width,
                                                                            int32_t height,
                                                                            uint32_t pixelFormat) {
  // The return type is the public interface; the class of the same name in detail implements it.
  return new detail::QtVideoDecoderSync(width, height, pixelFormat);
}

}  // namespace qvqt2
