// The two MPEG video decoders over the codec module. Each runs one decode run on a worker
// thread that feeds the elementary stream's bytes to the module and receives pictures in its
// callback; a bounded queue hands the results to the pulling thread. The plain decoder emits
// the display fields and pairs them into frames (a 3:2 stream comes out at the display rate);
// the pulldown decoder keeps each coded picture whole with its field count and order.
#include "qvmpeg/mpeg_video_decoder.h"

#include <algorithm>
#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qverror/exceptions.h"
#include "qvmpeg/xqempeg.h"
#include "qvutil/exception_store.h"
#include "qvutil/virtual_buffer.h"

namespace qvmpeg {
namespace detail {
namespace {
const char kModule[] = "qvmpeg\\modules\\NT\\mpeg_video_decoder.cpp";
const uint8_t kProgramEndCode[4] = {0x00, 0x00, 0x01, 0xB9};
}  // namespace

class DecodedVideoInfo : public qvvideo::HasFrameMode,
                         public qvvideo::HasFrameRate,
                         public qvvideo::HasFrameSize,
                         public qvvideo::HasAspectRatio {
 public:
  explicit DecodedVideoInfo(const XqempegVideoContext& c) {
    size_ = {c.width, c.height};
    qvvideo::FrameAndAspect a;
    if (c.aspect_ratio_information == 2)
      a = qvvideo::MakeAspectRatio(size_, 4, 3);
    else if (c.aspect_ratio_information == 3)
      a = qvvideo::MakeAspectRatio(size_, 16, 9);
    else
      a = qvvideo::GuessAspectRatio(size_, qvvideo::Rational(1, 1));
    aspect_ = qvvideo::Rational(a.aspect_numerator, a.aspect_denominator);
    const int32_t den = c.frame_rate_denominator > 0 ? c.frame_rate_denominator : 1;
    rate_ = qvvideo::Rational(c.frame_rate_numerator, den);  // reduced by boost::rational
    mode_ = c.progressive_sequence ? 2 : (c.top_field_first ? 0 : 1);
  }
  int32_t GetFrameMode() const override { return mode_; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }
  qvvideo::FrameSize GetFrameSize() const override { return size_; }
  qvvideo::Rational GetAspectRatio() const override { return aspect_; }

 private:
  qvvideo::FrameSize size_;
  qvvideo::Rational aspect_, rate_;
  int32_t mode_;
};

// Picture buffers of one size, handed out again once the unit holding one is gone, so a
// decode run neither faults in nor frees a whole picture's memory per frame. A held unit keeps
// its buffer; at most kKept given-back buffers wait for reuse.
class PictureBuffers {
 public:
  std::unique_ptr<uint8_t[]> Take(size_t size) {
    {
      boost::mutex::scoped_lock lock(mutex_);
      if (size == size_ && !free_.empty()) {
        std::unique_ptr<uint8_t[]> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[size ? size : 1]);
  }
  void Give(size_t size, std::unique_ptr<uint8_t[]> buffer) {
    boost::mutex::scoped_lock lock(mutex_);
    if (size != size_) {  // a new picture size: the old buffers serve no more
      free_.clear();
      size_ = size;
    }
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }

 private:
  static constexpr size_t kKept = 4;
  boost::mutex mutex_;
  size_t size_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// A decoded frame: in a store's memory (its token held) or, for a DecodedVideoUnit, in a
// buffer of the decoder's own.
class DecodedPicture : public qvvideo::VideoUnit, public qvmpeg::StoredPicture {
 public:
  int32_t GetLineCount() const override { return info_->GetFrameSize().height; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return data_; }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return qvvideo::kMpegDecodedRegion; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }
  const PictureStore* GetStore() const override { return store_.get(); }
  void* GetStoreToken() const override { return token_; }

 protected:
  explicit DecodedPicture(boost::intrusive_ptr<DecodedVideoInfo> info) : info_(std::move(info)) {}

  boost::intrusive_ptr<DecodedVideoInfo> info_;
  std::shared_ptr<PictureStore> store_;
  void* token_ = nullptr;
  uint8_t* data_ = nullptr;
  int32_t stride_ = 0;
};

class DecodedVideoUnit : public DecodedPicture {
 public:
  DecodedVideoUnit(boost::intrusive_ptr<DecodedVideoInfo> info,
                   std::shared_ptr<PictureBuffers> buffers, std::shared_ptr<PictureStore> store)
      : DecodedPicture(std::move(info)),
        width_(info_->GetFrameSize().width),
        planar_(store && (store->Planar() || store->Planar420())) {
    const int32_t height = info_->GetFrameSize().height;
    if (store && width_ > 0 && height > 0)
      token_ = store->Acquire(width_, height, &data_, &stride_);
    const int32_t least = planar_ ? (width_ + 1) & ~1 : 2 * width_;
    if (token_ && data_ && stride_ >= least && (!planar_ || stride_ % 2 == 0)) {
      store_ = std::move(store);
      return;
    }
    if (token_) store->Release(token_);
    token_ = nullptr;
    stride_ = planar_ ? (width_ + 1) & ~1 : width_ * 2;
    size_ =
        planar_ ? qvmpeg::Planar422Size(stride_, height) : static_cast<size_t>(stride_) * height;
    buffers_ = std::move(buffers);
    buffer_ = buffers_->Take(size_);
    data_ = buffer_.get();
  }
  ~DecodedVideoUnit() override {
    if (store_)
      store_->Release(token_);
    else
      buffers_->Give(size_, std::move(buffer_));
  }
  int32_t Width() const { return width_; }
  bool Planar() const { return planar_; }

 private:
  int32_t width_;
  bool planar_;
  size_t size_ = 0;
  std::shared_ptr<PictureBuffers> buffers_;
  std::unique_ptr<uint8_t[]> buffer_;
};

// A whole picture handed on in the frame-store memory the decoder wrote it into.
class StoreFrameUnit : public DecodedPicture {
 public:
  StoreFrameUnit(boost::intrusive_ptr<DecodedVideoInfo> info, std::shared_ptr<PictureStore> store,
                 const XqempegVideoContext& c)
      : DecodedPicture(std::move(info)),
        layout_(c.progressive_frame ? kPlanar420Progressive : kPlanar420) {
    store_ = std::move(store);
    token_ = c.frame_token;
    data_ = c.frame_data;
    stride_ = c.frame_stride;
    store_->Retain(token_);
  }
  ~StoreFrameUnit() override { store_->Release(token_); }
  Layout GetLayout() const override { return layout_; }

 private:
  Layout layout_;
};

class PulldownDecodedVideoUnit : public qvmpeg::PulldownVideoUnit {
 public:
  explicit PulldownDecodedVideoUnit(const XqempegVideoContext& c)
      : info_(new DecodedVideoInfo(c)),
        buffer_(static_cast<uint32_t>(c.width) * static_cast<uint32_t>(c.height) * 2),
        stride_(c.width * 2),
        display_field_count_(c.display_field_count),
        top_field_first_(c.top_field_first != 0) {}
  int32_t GetLineCount() const override { return info_->GetFrameSize().height; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return buffer_.Map(); }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return qvvideo::kMpegDecodedRegion; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }
  bool IsTopFieldFirst() const override { return top_field_first_; }
  int32_t GetDisplayFieldCount() const override { return display_field_count_; }
  void Unmap() { buffer_.Unmap(); }
  boost::intrusive_ptr<DecodedVideoInfo> Info() const { return info_; }

 private:
  boost::intrusive_ptr<DecodedVideoInfo> info_;
  mutable qvutil::VirtualBuffer buffer_;
  int32_t stride_;
  int32_t display_field_count_;
  bool top_field_first_;
};

// The bounded hand-over between worker and puller; a null entry marks the end. It hands over
// in batches: a waiting puller is woken once the queue holds wake_mark_ units (or at the end,
// or when the worker is about to wait), the worker once the queue is down to refill_mark_, so
// on one core the two do not take turns for every picture.
class UnitQueue {
 public:
  explicit UnitQueue(unsigned capacity)
      : capacity_(capacity),
        wake_mark_(capacity <= 2 ? std::max(capacity, 1u) : capacity / 2),
        refill_mark_(capacity <= 2 ? 0 : capacity / 4) {}
  void Open() {
    boost::mutex::scoped_lock lock(mutex_);
    units_.clear();
    open_ = true;
    taking_ = false;
  }
  void Clear() {
    boost::mutex::scoped_lock lock(mutex_);
    open_ = false;
    not_full_.notify_all();
    not_empty_.notify_all();
    units_.clear();
  }
  // False when the queue is (or becomes) closed; the unit is then dropped.
  bool Push(const qvstream::MediaUnitPtr& unit) {
    boost::mutex::scoped_lock lock(mutex_);
    while (open_ && capacity_ != 0 && units_.size() >= capacity_) {
      HandOver();
      not_full_.wait(lock);
    }
    if (!open_) return false;
    units_.push_back(unit);
    if (!unit) taking_ = true;  // the end goes out at once
    if (waiting_ && (taking_ || units_.size() >= wake_mark_)) not_empty_.notify_one();
    return true;
  }
  // False when closed; else the front entry (null for the end marker).
  bool Pop(qvstream::MediaUnitPtr& unit) {
    boost::mutex::scoped_lock lock(mutex_);
    if (units_.empty()) taking_ = false;
    while (open_ && (units_.empty() || (!taking_ && units_.size() < wake_mark_))) {
      // A worker held up upstream still hands over what it has, this late.
      waiting_ = true;
      const bool woken = not_empty_.timed_wait(lock, boost::posix_time::milliseconds(kGuardMs));
      waiting_ = false;
      if (!woken && !units_.empty()) taking_ = true;
    }
    if (!open_) return false;
    taking_ = true;  // woken: take what is queued before waiting for the mark again
    unit = units_.front();
    units_.pop_front();
    if (units_.size() <= refill_mark_) not_full_.notify_one();
    return true;
  }

 private:
  static constexpr int kGuardMs = 20;
  // The worker is about to wait: a waiting puller takes what is queued. Under the lock.
  void HandOver() {
    if (!waiting_ || units_.empty()) return;
    taking_ = true;
    not_empty_.notify_one();
  }

  boost::mutex mutex_;
  boost::condition_variable not_full_, not_empty_;
  bool open_ = false;
  bool waiting_ = false;  // the puller waits
  bool taking_ = false;   // the puller takes what is queued without waiting for the mark
  const unsigned capacity_;
  const size_t wake_mark_;
  const size_t refill_mark_;
  std::deque<qvstream::MediaUnitPtr> units_;
};

// What both decoders share: the decode run on the worker, the queue, activation and restart.
template <class Interface>
class VideoDecoderBase : public Interface {
 public:
  VideoDecoderBase(const std::string& path, unsigned capacity, const char* name)
      : access_(path), queue_(capacity), name_(name) {}

  void Connect(const qvstream::ContinuousBufferSourcePtr& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  bool QueryCapability() override { return source_ && source_->QueryCapability(); }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override {
    boost::mutex::scoped_lock lock(state_mutex_);
    info = info_;
  }

  void Activate() override {
    if (!source_)
      throw std::logic_error("[" + name_ + "::Activate] source element is not registered.");
    // A worker of an earlier activation is stopped and joined before a new run starts.
    queue_.Clear();
    JoinWorker();
    error_.Reset();
    ended_ = false;
    queue_.Open();
    StartWorkerAndWait();
    if (!this->GetVideoInfo())
      throw qverror::StreamTooShortException(
          "[" + name_ +
              "::Activate] failed to activate. The sequence header is not found, or the first "
              "picture is broken.",
          kModule, __LINE__);
  }

  void Inactivate() override {
    queue_.Clear();
    JoinWorker();
  }

  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    if (ended_) {
      error_.RethrowIfSet();
      return;
    }
    qvstream::MediaUnitPtr unit;
    if (!queue_.Pop(unit)) return;
    // A stored upstream failure is raised for frames and for the end alike, so a broken
    // source never ends the stream as if it were complete.
    error_.RethrowIfSet();
    if (unit) {
      out = unit;
      return;
    }
    if (QueryCapability()) {
      JoinWorker();
      StartWorkerAndWait();
    } else {
      ended_ = true;  // the worker is gone: later pulls must not wait for it
    }
  }

  ~VideoDecoderBase() override { StopWorker(); }

 protected:
  // The worker calls the derived class for every picture, so each derived class stops it in
  // its own destructor, before any of its members (or its OnPicture) is gone.
  void StopWorker() {
    queue_.Clear();
    JoinWorker();
  }

  virtual void OnRunStart() {}
  // Memory of the caller's for the decoder's pictures during a run; null for its own.
  virtual const XqempegFrameStore* FrameStore() const { return nullptr; }
  // The module's picture callback; 0 to go on, 1 to stop.
  virtual int32_t OnPicture(XqempegVideoContext& context, void* picture) = 0;

  // Queues a result and publishes the stream info; false when the queue was closed.
  bool Deliver(const qvstream::MediaUnitPtr& unit,
               const boost::intrusive_ptr<DecodedVideoInfo>& info) {
    if (!queue_.Push(unit)) return false;
    boost::mutex::scoped_lock lock(state_mutex_);
    ready_ = true;
    if (!info_) info_ = info;
    state_changed_.notify_all();
    return true;
  }

  // `planar_lines`: the lines of a planar 4:2:2 frame buffer; 0 for packed 4:2:2.
  void Convert(XqempegVideoContext& c, void* picture, uint32_t field, uint8_t* data, int32_t stride,
               int32_t planar_lines = 0) {
    const uint32_t options = field | (c.progressive_frame ? kXqempegProgressiveFrame : 0) |
                             (planar_lines > 0 ? kXqempegPlanar422 : 0);
    access_.MvdConvert(reinterpret_cast<uintptr_t>(&c), reinterpret_cast<uintptr_t>(picture),
                       options, reinterpret_cast<uintptr_t>(data), static_cast<uintptr_t>(stride),
                       static_cast<uintptr_t>(c.width), static_cast<uintptr_t>(c.height),
                       static_cast<uintptr_t>(std::max(planar_lines, 0)));
  }

 private:
  static int32_t Callback(XqempegContext* context, void* picture) {
    auto* self = reinterpret_cast<VideoDecoderBase*>(context->user_data);
    try {
      return self->OnPicture(*static_cast<XqempegVideoContext*>(context), picture);
    } catch (const std::exception&) {
      return 1;
    }
  }

  void JoinWorker() {
    if (worker_.joinable()) worker_.join();
  }

  void StartWorkerAndWait() {
    {
      boost::mutex::scoped_lock lock(state_mutex_);
      ready_ = false;
    }
    OnRunStart();
    worker_ = boost::thread([this] { Run(); });
    boost::mutex::scoped_lock lock(state_mutex_);
    while (!ready_) state_changed_.wait(lock);
  }

  void Run() {
    XqempegInitParam param;
    param.callback = &Callback;
    param.frame_store = reinterpret_cast<uintptr_t>(FrameStore());
    XqempegContext* c = nullptr;
    try {
      c = static_cast<XqempegContext*>(access_.MvdInitialize(&param));
    } catch (const std::exception& e) {
      error_.SetException(std::string(e.what()));
    }
    if (c) {
      c->user_data = reinterpret_cast<uintptr_t>(this);
      qvstream::ContinuousBufferUnitPtr input;
      bool flushing = false;
      while (!(c->status_flags & kXqempegRunFinished)) {
        if (c->input_size != 0) {
          access_.MvdDecode(c);
          continue;
        }
        if (flushing) {
          c->input_data = nullptr;
          c->input_size = 0;
          access_.MvdDecode(c);
          continue;
        }
        input.reset();
        const bool pulled = error_.Capture([&] { input = source_->NextTypedUnit(); },
                                           "unknown exception in the upstream pull");
        if (pulled && input) {
          if (input->GetSize() == 0) continue;
          c->input_data = input->GetBuffer();
          c->input_size = input->GetSize();
          access_.MvdDecode(c);
          continue;
        }
        c->input_data = kProgramEndCode;
        c->input_size = sizeof(kProgramEndCode);
        flushing = true;
        access_.MvdDecode(c);
      }
      access_.MvdDeinitialize(c);
    }
    {
      boost::mutex::scoped_lock lock(state_mutex_);
      ready_ = true;
      state_changed_.notify_all();
    }
    queue_.Push(qvstream::MediaUnitPtr());
  }

  XqempegAccess access_;
  UnitQueue queue_;
  std::string name_;
  qvstream::ContinuousBufferSourcePtr source_;
  boost::thread worker_;
  boost::mutex state_mutex_;
  boost::condition_variable state_changed_;
  bool ready_ = false;
  bool ended_ = false;  // pulling thread only
  boost::intrusive_ptr<DecodedVideoInfo> info_;
  qvutil::ExceptionStore error_;
};

class MpegVideoDecoder final : public VideoDecoderBase<qvmpeg::MpegVideoDecoder> {
 public:
  explicit MpegVideoDecoder(const std::string& path)
      : VideoDecoderBase(path, 2, "MpegVideoDecoder") {}  // two pictures: a batch of them
  ~MpegVideoDecoder() override { StopWorker(); }

  void SetPictureStore(std::shared_ptr<PictureStore> store) override { store_ = std::move(store); }

 protected:
  void OnRunStart() override {
    fields_ = 0;
    frame_.reset();
    run_store_ = store_;
    frame_store_ = XqempegFrameStore{};
    if (run_store_ && run_store_->Planar420()) {
      frame_store_.user = run_store_.get();
      frame_store_.acquire = [](void* user, int32_t width, int32_t height, uint8_t* planes[3],
                                int32_t strides[3], int32_t* lines) -> void* {
        try {
          return static_cast<PictureStore*>(user)->Acquire420(width, height, planes, strides,
                                                              lines);
        } catch (const std::exception&) {
          return nullptr;
        }
      };
      frame_store_.release = [](void* user, void* token) {
        static_cast<PictureStore*>(user)->Release(token);
      };
    }
  }
  const XqempegFrameStore* FrameStore() const override {
    return frame_store_.acquire ? &frame_store_ : nullptr;
  }
  int32_t OnPicture(XqempegVideoContext& c, void* picture) override {
    if (c.picture_structure < 1 || c.picture_structure > 3) return 0;
    // A whole picture of two fields in the store's memory goes on as it lies there. Heights
    // of whole chroma field pairs only: the reduction then reads what the copy would hold.
    if (c.frame_token && c.frame_data && (fields_ & 1) == 0 && c.display_field_count == 2 &&
        c.height % 4 == 0 && run_store_) {
      frame_info_ = new DecodedVideoInfo(c);
      boost::intrusive_ptr<StoreFrameUnit> unit(new StoreFrameUnit(frame_info_, run_store_, c));
      if (!Deliver(unit, frame_info_)) {
        c.status_flags |= kXqempegRunFinished;
        return 1;
      }
      return 0;
    }
    bool top = c.top_field_first != 0;
    for (int32_t i = 0; i < c.display_field_count; ++i, top = !top) {
      if ((fields_ & 1) == 0) {
        frame_info_ = new DecodedVideoInfo(c);
        frame_ = new DecodedVideoUnit(frame_info_, buffers_, run_store_);
      }
      // A field of a later picture can be larger than the frame it completes; clip to it.
      XqempegVideoContext clipped = c;
      clipped.width = std::min(c.width, frame_->Width());
      clipped.height = std::min(c.height, frame_->GetLineCount());
      // Two fields of this picture that make the frame it starts are written in one pass.
      const bool both = (fields_ & 1) == 0 && i + 1 < c.display_field_count;
      Convert(clipped, picture,
              both  ? kXqempegBothFields
              : top ? kXqempegTopField
                    : kXqempegBottomField,
              frame_->GetData(), frame_->GetStride(),
              frame_->Planar() ? frame_->GetLineCount() : 0);
      if (both) {
        ++i;
        top = !top;
        ++fields_;
      }
      ++fields_;
      if ((fields_ & 1) == 0) {
        boost::intrusive_ptr<DecodedVideoUnit> done = std::move(frame_);
        if (!Deliver(done, frame_info_)) {
          c.status_flags |= kXqempegRunFinished;
          return 1;
        }
      }
    }
    return 0;
  }

 private:
  boost::intrusive_ptr<DecodedVideoUnit> frame_;
  boost::intrusive_ptr<DecodedVideoInfo> frame_info_;
  int32_t fields_ = 0;
  // Shared with the units, which may outlive the decoder.
  std::shared_ptr<PictureBuffers> buffers_ = std::make_shared<PictureBuffers>();
  std::shared_ptr<PictureStore> store_;      // set while inactive
  std::shared_ptr<PictureStore> run_store_;  // the worker's copy for one run
  XqempegFrameStore frame_store_;            // over run_store_, when it takes 4:2:0 pictures
};

class PulldownMpegVideoDecoder final : public VideoDecoderBase<qvmpeg::PulldownMpegVideoDecoder> {
 public:
  explicit PulldownMpegVideoDecoder(const std::string& path)
      : VideoDecoderBase(path, 16, "PulldownMpegVideoDecoder") {}
  ~PulldownMpegVideoDecoder() override { StopWorker(); }
  uint64_t GetConcealedCount() const override { return concealed_.load(); }

 protected:
  void OnRunStart() override { concealed_ = 0; }
  int32_t OnPicture(XqempegVideoContext& c, void* picture) override {
    if (c.picture_structure < 1 || c.picture_structure > 3) return 0;
    if (c.concealed) ++concealed_;
    boost::intrusive_ptr<PulldownDecodedVideoUnit> unit(new PulldownDecodedVideoUnit(c));
    uint8_t* data = unit->GetData();
    Convert(c, picture, kXqempegBothFields, data, unit->GetStride());
    unit->Unmap();
    return Deliver(unit, unit->Info()) ? 0 : 1;
  }

 private:
  std::atomic<uint64_t> concealed_{0};
};

}  // namespace detail

boost::intrusive_ptr<MpegVideoDecoder> MpegVideoDecoder::CreateInstance(
    const std::string& codec_path) {
  return new detail::MpegVideoDecoder(codec_path);
}

boost::intrusive_ptr<PulldownMpegVideoDecoder> PulldownMpegVideoDecoder::CreateInstance(
    const std::string& codec_path) {
  return new detail::PulldownMpegVideoDecoder(codec_path);
}

}  // namespace qvmpeg
