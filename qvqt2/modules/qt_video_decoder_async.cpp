// The session decoder: compressed samples go to a decompression session in decode order on a
// thread of our own; the session hands the frames back in display order through its callback,
// each is numbered by its display time and put into a reordering window, and the pulling
// thread takes them in number order, with one time stamp per frame on request.
//
// The session runs its callback on the thread that feeds it, so a frame it never gives back
// can never arrive later: when the window is full and its front frame is still missing after
// draining the session, or frames are still missing at the end of the input, the decoder
// fails instead of leaving the puller waiting.
#include <algorithm>
#include <boost/thread/thread.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "qt_video_decoder_common.h"
#include "qvqt2/qt_video_decoders.h"
#include "qvutil/exception_store.h"
#include "qvutil/ordered_queue.h"

namespace qvqt2 {
namespace detail {
namespace {

namespace qt = platform::quicktime;
constexpr const char* kModule = "qvqt2\\modules\\qt_video_decoder_async";
constexpr const char* kDecodeError =
    "[QtVideoDecoderAsync::DecoderLoop]There is an error when decoding video";
constexpr const char* kDecodeErrorId = "{F86E1A30-4A28-4039-8165-0FE01DCBC33A}";

// A kept image, written out when it is pulled.
class KeptImageUnit : public qvvideo::VideoUnit {
 public:
  explicit KeptImageUnit(std::shared_ptr<const qt::VisualContext::Image> image)
      : image_(std::move(image)) {}
  const std::shared_ptr<const qt::VisualContext::Image>& Image() const { return image_; }
  int32_t GetLineCount() const override { return 0; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return nullptr; }
  int32_t GetStride() const override { return 0; }
  qvvideo::Region GetRegion() const override { return qvvideo::Region{}; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>&) const override {}

 private:
  std::shared_ptr<const qt::VisualContext::Image> image_;
};

}  // namespace

class QtVideoDecoderAsync : public qvqt2::QtVideoDecoderAsync, public qvvideo::PictureMemoryHint {
 public:
  QtVideoDecoderAsync(int32_t width, int32_t height, uint32_t pixelFormat)
      : width_(width), height_(height), pixelFormat_(pixelFormat) {}
  ~QtVideoDecoderAsync() override { Stop(); }

  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = output_.info; }
  void SetSource(const boost::intrusive_ptr<QtVmuSource>& source) override { upstream_ = source; }
  void EnableTimeStamps() override { timeStamps_ = true; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void SetNextPictureMemory(uint8_t* data, int32_t stride, int32_t width, int32_t height) override {
    hint_ = {data, stride, width, height};
  }

  void Activate() override {
    QtVmuInfoPtr vmu = upstream_ ? upstream_->GetVmuInfo() : nullptr;
    if (!vmu)
      throw qverror::InvalidParameterException("Video media unit info", "NULL",
                                               "can not get media info", kModule, __LINE__);
    if (!session_) {
      // The format is checked first: the session would refuse it in its own words.
      DecoderOutput output;
      if (!SetupOutputFormat(*vmu, pixelFormat_, output, kModule))
        throw QTNotSupportException("qt decoder only support yuy2 and rgba format", kModule,
                                    __LINE__, "{68517A8E-0932-4cd5-BF23-3385E395D6CF}");
      CreateDecompressionSession(*vmu);
      output_ = output;
    }
    error_.Reset();
    ended_ = false;
    timeStampsEnded_ = !timeStamps_;
    {
      std::lock_guard<std::mutex> lock(displayMutex_);
      displayTimes_.clear();
      submitted_.clear();
      nextTag_ = 0;
    }
    // Every run numbers its frames from 0 again, so the windows start at 0 too.
    frames_.Restart(0);
    if (timeStamps_) stamps_.Restart(0);
    thread_ = std::thread([this] { DecoderLoop(); });
  }

  // The puller may be waiting in the window with the element held: closing first wakes it.
  void OnInactivate() override {
    frames_.Close();
    stamps_.Close();
  }
  void Inactivate() override { Stop(); }

  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    const Hint hint = std::exchange(hint_, Hint{});
    unit = nullptr;
    error_.RethrowIfSet();
    if (ended_) return;
    std::optional<qvvideo::VideoUnitPtr> frame = frames_.Pop();
    if (!frame) {
      error_.RethrowIfSet();
      ended_ = true;
      return;
    }
    if (!*frame) {
      ended_ = true;
      error_.RethrowIfSet();
      return;
    }
    if (auto* kept = dynamic_cast<KeptImageUnit*>(frame->get())) {
      unit = WriteOut(kept->Image(), hint);
      return;
    }
    unit = *frame;
  }

  qvtimestamp::TimeStampUnitPtr NextTimeStampUnit() override {
    if (timeStampsEnded_) return nullptr;
    std::optional<qvtimestamp::TimeStampUnitPtr> stamp = stamps_.Pop();
    if (!stamp || !*stamp) {
      timeStampsEnded_ = true;
      return nullptr;
    }
    return *stamp;
  }

 private:
  struct Submitted {
    int64_t displayTime;
    int64_t duration;
    bool displayed;
  };

  struct Hint {
    uint8_t* data = nullptr;
    int32_t stride = 0, width = 0, height = 0;
  };

  // A kept image into the consumer's memory when it is offered and fits, else into an image of
  // its own as the session would have made it.
  qvvideo::VideoUnitPtr WriteOut(const std::shared_ptr<const qt::VisualContext::Image>& image,
                                 const Hint& hint) {
    const qvvideo::FrameSize size = qvvideo::VideoInfoAccess(output_.info).GetFrameSize();
    const int32_t lines = std::min(size.height, image->height);
    if (hint.data && pixelFormat_ == qt::FourCC("yuvs") && hint.width == image->width &&
        hint.height == image->height && size.width == image->width && lines > 0 &&
        hint.stride >= image->bytesPerRow) {
      if (!image->write(hint.data, hint.stride))
        throw QTRunTimeException(1016, kDecodeError, kDecodeErrorId, kModule, __LINE__);
      return new LentPictureUnit(hint.data, hint.stride, lines, output_.info, output_.output);
    }
    auto own = std::make_shared<qt::VisualContext::Image>(*image);
    own->write = nullptr;
    own->pixels.resize(size_t(own->bytesPerRow) * size_t(std::max(0, own->height)));
    if (!image->write(own->pixels.data(), own->bytesPerRow))
      throw QTRunTimeException(1016, kDecodeError, kDecodeErrorId, kModule, __LINE__);
    return UnitOf(std::move(own));
  }

  qvvideo::VideoUnitPtr UnitOf(std::shared_ptr<const qt::VisualContext::Image> image) const {
    qvvideo::VideoUnitPtr unit = MakeImageUnit(std::move(image), output_.info, output_.output);
    if (pixelFormat_ == qt::FourCC("2vuy")) unit = qvvideo::ConvertColorFormat(unit, output_.yuv);
    return unit;
  }

  void Stop() {
    frames_.Close();
    if (thread_.joinable()) thread_.join();
    if (timeStamps_) stamps_.Close();
    session_.reset();
  }

  void CreateDecompressionSession(const qvqt2::QtVmuInfo& vmu) {
    qt::VisualContext::Attributes attributes;
    attributes.pixelFormat = pixelFormat_;
    attributes.width = width_;
    attributes.height = height_;
    attributes.keepDecoded = true;
    const double gamma = UpstreamGamma(upstream_.get());
    if (gamma != -1.0) attributes.gamma = gamma;
    std::unique_ptr<qt::DecompressionSession> session;
    const qt::OSErr err = qt::DecompressionSession::Create(
        vmu.GetImageDescription(), attributes,
        [this](qt::OSErr status, const qt::DecompressionSession::Frame& f) {
          DecompressionCallback(status, f);
        },
        session);
    if (err == qt::noCodecErr)
      throw QTRunTimeException(
          1025, "[QtVideoDecoderAsync::CreateDecompressionSession]There is no vidoe codec",
          "{B9FD8832-93BD-4f88-8220-BB7E772C4273}", kModule, __LINE__);
    if (err)
      throw QTRunTimeException(
          1016,
          "[QtVideoDecoderAsync::CreateDecompressionSession]There is an error when creaete "
          "decompression session",
          "{F8653620-9601-4a7b-954F-91A2B9324D89}", kModule, __LINE__);
    session_ = std::move(session);
  }

  void Fail(const std::exception& e) {
    if (auto* t = dynamic_cast<const qvutil::ThreadThrowable*>(&e))
      error_.SetException(t->Clone());
    else
      error_.SetException(std::string(e.what()));
    frames_.Close();
    stamps_.Close();
  }

  void DecoderLoop() {
    try {
      int64_t running = 0, last = -1;
      QtVideoMediaUnitPtr unit = upstream_->PullAs<QtVideoMediaUnit>();
      if (unit) timeScale_ = unit->GetTimeScale();
      while (unit) {
        const bool displayed = unit->IsDisplayed();
        if (displayed) {
          std::lock_guard<std::mutex> lock(displayMutex_);
          int64_t number;
          if (unit->HasDisplayNumber()) {
            number = unit->GetDisplayNumber();
            running = number;
            last = std::max(last, number);
          } else {
            number = running;
            last = number;
            ++running;
          }
          displayTimes_.emplace(unit->GetDisplayTime(), number);
        }
        if (!WaitForRoom(running)) return EndOnClose();
        // Kept pictures come out as their samples go in: holding at most kKeptAhead of them
        // bounds their memory, and a front still missing then was lost.
        if (session_->KeepsDecoded() && !WaitForRoom(running + frames_.GetCapacity() - kKeptAhead))
          return EndOnClose();
        // The session sees a tag of ours as the frame's time, so frames it is not to show can
        // be told apart even where they share a display time with a shown one.
        int64_t tag;
        {
          std::lock_guard<std::mutex> lock(displayMutex_);
          tag = nextTag_++;
          submitted_[tag] = {unit->GetDisplayTime(), int64_t(uint32_t(unit->GetDisplayDuration())),
                             displayed};
        }
        if (session_->DecodeFrame(unit->GetBuffer(), unit->GetSize(), tag,
                                  int64_t(uint32_t(unit->GetDisplayDuration())),
                                  unit->GetSampleFlags()))
          throw QTRunTimeException(1016, kDecodeError, kDecodeErrorId, kModule, __LINE__);
        unit = upstream_->PullAs<QtVideoMediaUnit>();
      }
      session_->Flush();
      if (MissingFrames())
        throw QTRunTimeException(1016, kDecodeError, kDecodeErrorId, kModule, __LINE__);
      const int64_t end = last + 1;
      if (!frames_.WaitForRoom(end)) return;
      frames_.Push(end, nullptr);
      if (timeStamps_) stamps_.Push(end, nullptr);
    } catch (const std::exception& e) {
      Fail(e);
      session_.reset();
    }
  }

  void EndOnClose() { session_.reset(); }

  // Waits until frame `n` fits the window. A full window whose front frame has not come back
  // can only be filled by the session itself: it is drained once, and a frame still missing
  // then was lost.
  bool WaitForRoom(int64_t n) {
    using Room = qvutil::OrderedQueue<qvvideo::VideoUnitPtr>::Room;
    for (;;) {
      Room room = frames_.CheckRoom(n);
      if (room == Room::kClosed) return false;
      if (room == Room::kFree) return true;
      if (!frames_.IsFrontFilled()) {
        session_->Flush();
        if (!frames_.IsFrontFilled() && frames_.CheckRoom(n) == Room::kFull)
          throw QTRunTimeException(1016, kDecodeError, kDecodeErrorId, kModule, __LINE__);
      }
      if (frames_.WaitForRoomOrGap(n) == Room::kClosed) return false;
    }
  }

  bool MissingFrames() {
    std::lock_guard<std::mutex> lock(displayMutex_);
    return !displayTimes_.empty();
  }

  void DecompressionCallback(qt::OSErr status, const qt::DecompressionSession::Frame& f) {
    try {
      Submitted s;
      {
        std::lock_guard<std::mutex> lock(displayMutex_);
        auto it = submitted_.find(f.displayTime);
        if (it == submitted_.end()) return MixedUp();
        s = it->second;
        submitted_.erase(it);
      }
      if (!s.displayed) return;  // decoded for the pictures that follow, not to be shown
      const int64_t n = TakeSequenceNumber(s.displayTime);
      if (n == -1) return;
      if (status == qt::noErr && f.image) {
        PushFrame(f.image, n);
        if (timeStamps_) PushTimeStamp(s.displayTime, s.duration, n);
        return;
      }
      // The failure is stored before its empty frame is queued, so the puller that meets the
      // empty frame raises it instead of taking it for the end of the stream.
      SetException(status);
      PushFrame(nullptr, n);
      if (timeStamps_) PushTimeStamp(s.displayTime, s.duration, n);
    } catch (const std::exception& e) {
      std::printf("catch exception : %s\n", e.what());
      Fail(e);
    }
  }

  void MixedUp() {
    error_.SetException(QTRunTimeException(1020, "display time get mixed up",
                                           "{4C8BD219-106D-4211-B3D5-48D5993314E3}", kModule,
                                           __LINE__)
                            .Clone());
    frames_.Close();
    if (timeStamps_) stamps_.Close();
  }

  int64_t TakeSequenceNumber(int64_t displayTime) {
    std::lock_guard<std::mutex> lock(displayMutex_);
    auto it = displayTimes_.find(displayTime);
    if (it == displayTimes_.end()) {
      MixedUp();
      return -1;
    }
    const int64_t n = it->second;
    displayTimes_.erase(it);
    return n;
  }

  void PushFrame(std::shared_ptr<const qt::VisualContext::Image> image, int64_t n) {
    qvvideo::VideoUnitPtr unit;
    if (image && image->write) {
      unit = new KeptImageUnit(std::move(image));
    } else if (image) {
      unit = UnitOf(std::move(image));
    }
    frames_.Push(n, unit);
  }

  void PushTimeStamp(int64_t displayTime, int64_t duration, int64_t n) {
    stamps_.Push(n, qvtimestamp::TimeStampUnit::CreateInstance(displayTime, displayTime + duration,
                                                               int64_t(timeScale_)));
  }

  void SetException(qt::OSErr status) {
    if (status == -8969)
      error_.SetException(
          QTRunTimeException(1026, "[QtVideoDecoderAsync::DecompressionCallback]bad data frame",
                             "{8D797F42-B151-4085-9768-D708ECB86C6F}", kModule, __LINE__)
              .Clone());
    else
      error_.SetException(
          QTRunTimeException(
              1016,
              "[QtVideoDecoderAsync::DecompressionCallback]There is an error when decoding a frame",
              "{DE999487-8874-41c4-81AC-021CD3CD6E48}", kModule, __LINE__)
              .Clone());
  }

  DecoderOutput output_;
  boost::intrusive_ptr<QtVmuSource> upstream_;
  bool timeStamps_ = false;
  bool ended_ = false, timeStampsEnded_ = true;
  int32_t timeScale_ = 0;
  std::unique_ptr<qt::DecompressionSession> session_;
  std::mutex displayMutex_;
  std::map<int64_t, int64_t> displayTimes_;  // display time -> frame number
  std::map<int64_t, Submitted> submitted_;   // session tag -> what was handed in
  int64_t nextTag_ = 0;
  qvutil::OrderedQueue<qvvideo::VideoUnitPtr> frames_{20};
  static constexpr int32_t kKeptAhead = 6;
  Hint hint_;  // for the next pull
  qvutil::OrderedQueue<qvtimestamp::TimeStampUnitPtr> stamps_{30};
  std::thread thread_;
  int32_t width_, height_;
  uint32_t pixelFormat_;
  qvutil::ExceptionStore error_;
};

}  // namespace detail

boost::intrusive_ptr<QtVideoDecoderAsync> QtVideoDecoderAsync::CreateInstance(
    int32_t width, int32_t height, uint32_t pixelFormat) {
  return new detail::QtVideoDecoderAsync(width, height, pixelFormat);
}

}  // namespace qvqt2
