// Numbering, job units and the translation of results back into video frames.
#include "vntiqt3/grid_elements.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>

#include "qvqt2/exceptions.h"
#include "vntiqt3/grid_protocol.h"

namespace qvqt2 {
namespace detail {
namespace {

// Carries compressed samples towards the grid's workers and turns the payloads that come back into
// video frames. On the way out, the branch gives each sample a running id, and the job source
// pairs its bytes with a serialised descriptor. On the way back,
// TranslateRawToIpcVideoUnitTSSource reads the header of each payload, takes the picture
// information from the first one and returns frames that point into the payload. It can also queue
// the frames' time stamps for a second reader, under a mutex. Units are pulled through NextUnit
// after Activate, which the branch and the translator use to fetch their first unit early.
constexpr const char* kModule = "src\\GridElements";
namespace grid = vntiqt3::grid;

// Adds an id to an existing sample and forwards everything else to it. No data is copied:
// GetBuffer returns the inner sample's memory, which inner_ keeps alive as long as this unit
// exists.
class GridQtVideoMediaUnitForDecoding : public qvqt2::GridQtVideoMediaUnit {
 public:
  GridQtVideoMediaUnitForDecoding(const QtVideoMediaUnitPtr& inner, int64_t id)
      : inner_(inner), id_(id) {}
  uint8_t* GetBuffer() const override { return inner_->GetBuffer(); }
  uint32_t GetSize() const override { return inner_->GetSize(); }
  int64_t GetDecodeDuration() const override { return inner_->GetDecodeDuration(); }
  int64_t GetDisplayOffset() const override { return inner_->GetDisplayOffset(); }
  uint32_t GetSampleFlags() const override { return inner_->GetSampleFlags(); }
  bool IsDisplayed() const override { return inner_->IsDisplayed(); }
  bool HasDisplayNumber() const override { return inner_->HasDisplayNumber(); }
  int64_t GetDisplayNumber() const override { return inner_->GetDisplayNumber(); }
  int64_t GetDisplayTime() const override { return inner_->GetDisplayTime(); }
  int64_t GetDisplayDuration() const override { return inner_->GetDisplayDuration(); }
  int32_t GetTimeScale() const override { return inner_->GetTimeScale(); }
  QtVmuInfoPtr GetVmuInfo() const override { return inner_->GetVmuInfo(); }
  int64_t GetId() const override { return id_; }

 private:
  QtVideoMediaUnitPtr inner_;
  int64_t id_;
};

// The base is written with its namespace because inside detail the plain name means the class
// being declared here.
class GridQtCompressedVideoBranch : public qvqt2::GridQtCompressedVideoBranch {
 public:
  void SetBranch(const boost::intrusive_ptr<QtCompressedVideoBranch>& branch) override {
    branch_ = branch;
  }
  QtVmuInfoPtr GetVmuInfo() override { return branch_ ? branch_->GetVmuInfo() : nullptr; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (branch_) sources.push_back(branch_);
  }
  void Activate() override {
    // The counter and the held unit are reset before the first pull. Otherwise NextUnit would hand
    // back a unit left from an earlier run, or the first sample would not get id 0. A failure in
    // that pull already surfaces from Activate.
    nextId_ = 0;
    pending_ = nullptr;
    qvstream::MediaUnitPtr first;
    NextUnit(first);
    pending_ = first;
  }
  void Inactivate() override { pending_ = nullptr; }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (pending_) {
      // Moving empties pending_, so the unit fetched by Activate is delivered once and the
      // following call goes on to the branch.
      unit = std::move(pending_);
      return;
    }
    unit = nullptr;
    QtVideoMediaUnitPtr sample = branch_ ? branch_->PullAs<QtVideoMediaUnit>() : nullptr;
    if (!sample) return;
    // The id advances only when a sample really arrived, so ids run 0, 1, 2 without gaps.
    unit = new GridQtVideoMediaUnitForDecoding(sample, nextId_++);
  }

 private:
  boost::intrusive_ptr<QtCompressedVideoBranch> branch_;
  qvstream::MediaUnitPtr pending_;
  int64_t nextId_ = 0;
};

class GridIpcDCBRawUnit : public qvipcapp::IpcDCBRawUnit {
 public:
  // Serialises the descriptor once, at construction, while the compressed bytes stay in the source
  // unit, which source_ keeps alive for GetRawBuffer. Running out of memory is rethrown as
  // run-time error 1000, which QtRunTimeErrorCode maps to 0x0A200010.
  explicit GridIpcDCBRawUnit(const boost::intrusive_ptr<qvqt2::GridQtVideoMediaUnit>& source)
      : id_(source->GetId()), source_(source) {
    try {
      descriptor_ = grid::WriteSampleDescriptor(*source);
    } catch (const std::bad_alloc&) {
      throw QTRunTimeException(1000,
                               "[GridIpcDCBRawUnit::GridIpcDCBRawUnit] failed to allocate memory",
                               "{806B203E-AD7B-49bb-B7A5-DCEF8E3EC7EE}", kModule, __LINE__);
    }
  }
  int64_t GetId() const override { return id_; }
  const uint8_t* GetDcbBuffer() const override { return descriptor_.data(); }
  uint32_t GetDcbSize() const override { return uint32_t(descriptor_.size()); }
  const uint8_t* GetRawBuffer() const override { return source_->GetBuffer(); }
  uint32_t GetRawSize() const override { return source_->GetSize(); }

 private:
  int64_t id_;
  std::vector<uint8_t> descriptor_;
  boost::intrusive_ptr<qvqt2::GridQtVideoMediaUnit> source_;
};

class GridQtVmuToIpcDCBRawSource : public qvqt2::GridQtVmuToIpcDCBRawSource {
 public:
  void Connect(const boost::intrusive_ptr<QtVmuSource>& upstream) override { upstream_ = upstream; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override { ended_ = false; }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = nullptr;
    if (ended_ || !upstream_) return;
    auto sample = upstream_->PullAs<qvqt2::GridQtVideoMediaUnit>();
    if (!sample) {
      // Remembers the end, so that later calls return null without pulling upstream again until
      // Activate clears the flag.
      ended_ = true;
      return;
    }
    unit = new GridIpcDCBRawUnit(sample);
  }

 private:
  boost::intrusive_ptr<QtVmuSource> upstream_;
  bool ended_ = false;
};

// A decoded frame inside its result payload.
class GridVideoTimeStampUnit : public qvipcapp::IpcUnit, public qvvideo::VideoUnit {
 public:
  // The frame is a view into the payload rather than a copy; holding result_ keeps the picture
  // memory valid for as long as the frame is referenced.
  GridVideoTimeStampUnit(const qvstream::ContinuousBufferUnitPtr& result,
                         const qvvideo::VideoInfoPtr& info, const grid::RawStruct& r, int64_t id)
      : result_(result),
        info_(info),
        lines_(r.lineCount),
        offset_(r.lineOffset),
        stride_(r.stride),
        id_(id) {
    std::memcpy(colour_.values, r.colour, 16);
  }
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return offset_; }
  // The first active line: the picture starts 112 bytes into the payload.
  uint8_t* GetData() const override {
    // Skips the header and then the inactive lines: with an offset of 2 and a stride of 1440 the
    // data starts at 112 + 2880 = 2992. The factors are widened before they are multiplied, so the
    // product is not computed in 32-bit int.
    return result_->GetBuffer() + grid::kRawStruct + size_t(offset_) * size_t(stride_);
  }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return colour_; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }
  int64_t GetId() const override { return id_; }

 private:
  qvstream::ContinuousBufferUnitPtr result_;
  qvvideo::VideoInfoPtr info_;
  int32_t lines_, offset_, stride_;
  qvvideo::ColorFormat colour_;
  int64_t id_;
};

// Works on one of two inputs, a plain buffer source or the grid controller, and the plain one wins
// if both are connected. Frames and their stamps leave by separate routes, NextUnit and
// NextTimeStamp, which may run on different threads; only the stamp queue and open_ are shared
// between them.
class TranslateRawToIpcVideoUnitTSSource : public qvqt2::TranslateRawToIpcVideoUnitTSSource {
 public:
  explicit TranslateRawToIpcVideoUnitTSSource(bool restart) : restart_(restart) {}

  void ConnectRawSource(const qvstream::ContinuousBufferSourcePtr& source) override {
    raw_ = source;
  }
  void ConnectIpcRawSource(const boost::intrusive_ptr<qvipcapp::IpcRawSource>& source) override {
    ipc_ = source;
  }
  // Call this before Activate: the first frame is translated there, and its stamp is queued only
  // if the flag is already set.
  void EnableTimeStamps() override { stamps_ = true; }
  // Gives null until a first result has been translated, which normally happens in Activate.
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = info_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (raw_) sources.push_back(raw_);
    if (ipc_) sources.push_back(ipc_);
  }

  void Activate() override {
    ended_ = false;
    delivered_ = 0;
    pending_ = nullptr;
    {
      // The queue has to be open before the first NextUnit below, because a stamp that arrives
      // while it is closed is dropped.
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.clear();
      open_ = true;
    }
    qvstream::MediaUnitPtr first;
    NextUnit(first);
    pending_ = first;
  }

  void Inactivate() override {
    CloseStamps();
    pending_ = nullptr;
  }
  // Only wakes and ends the stamp reader; pending_ is not guarded by the mutex and is left to
  // Inactivate.
  void OnInactivate() override { CloseStamps(); }

  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = nullptr;
    if (pending_) {
      unit = std::move(pending_);
      return;
    }
    if (ended_) {
      // With restart_ set, the end is reported by one null unit and the next call pulls the input
      // again, counting from 0.
      if (!restart_) return;
      ended_ = false;
      delivered_ = 0;
    }
    qvstream::ContinuousBufferUnitPtr result;
    int64_t id = 0;
    if (raw_) {
      result = raw_->NextTypedUnit();
      // A plain source has no ids, so the number of frames delivered so far serves as one; grid
      // results bring the id of their job.
      id = delivered_;
    } else if (ipc_) {
      auto r = ipc_->PullAs<qvipcapp::IpcRawUnit>();
      if (r) id = r->GetId();
      result = r;
    } else {
      throw QTNotSupportException("the upstream connection is broken and ask for next stream",
                                  kModule, __LINE__, "{C574B166-826A-45ae-9775-0741A8CF7A2E}");
    }
    if (!result) {
      ended_ = true;
      // Stamps already queued are still handed out; then the side stream ends.
      CloseStamps();
      return;
    }
    // The size is checked before the header is read, since a shorter payload would be read past
    // its end.
    if (result->GetSize() < grid::kRawStruct) ThrowNoFormat();
    const grid::RawStruct r = grid::ReadRawStruct(result->GetBuffer());
    // Only the first result has to carry the full format. The information is then kept, also
    // across a new Activate, and shared by all later frames.
    if (!info_) {
      if (!r.hasMode || !r.hasRate || !r.hasSize || !r.hasAspect || r.rateDen <= 0 ||
          r.rateNum <= 0)
        ThrowNoFormat();
      // Brings the second aspect pair to lowest terms, so 40:36 becomes 10:9. A zero second term
      // is passed on as it is.
      int32_t an = r.aspect[2], ad = r.aspect[3];
      if (ad) {
        const int32_t g = std::gcd(an, ad);
        if (g) an /= g, ad /= g;
      }
      info_ = new VideoInfo_1({r.width, r.height}, {r.aspect[0], r.aspect[1], an, ad},
                              qvvideo::Rational(r.rateNum, r.rateDen), r.mode);
    }
    if (stamps_) {
      auto stamp =
          qvtimestamp::TimeStampUnit::CreateInstance(r.stampStart, r.stampEnd, r.stampScale);
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_) {
        queue_.push_back(stamp);
        ready_.notify_one();
      }
    }
    ++delivered_;
    unit = new GridVideoTimeStampUnit(result, info_, r, id);
  }

  qvtimestamp::TimeStampUnitPtr NextTimeStamp() override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested under the lock, so a stamp queued before the wait began is not
    // missed and a spurious wake-up just waits on. After closing, the remaining stamps are still
    // returned one by one, and null follows once the queue is empty.
    ready_.wait(lock, [&] { return !open_ || !queue_.empty(); });
    if (queue_.empty()) return nullptr;
    auto stamp = queue_.front();
    queue_.pop_front();
    return stamp;
  }

 private:
  [[noreturn]] void ThrowNoFormat() {
    // Closing first releases a reader blocked in NextTimeStamp, which would otherwise wait for
    // stamps that no longer come.
    CloseStamps();
    throw QTNotSupportException(
        "VideoUnitRawStruct should have frame mode/ fraem size/ frame rate/ aspect ratio info",
        kModule, __LINE__, "{EEEA2BAB-AB35-4ebd-B7E5-BB0F7BFE62C1}");
  }
  // Takes the mutex itself, and std::mutex is not recursive, so it must not be called with the
  // lock held. Closing twice is harmless.
  void CloseStamps() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    ready_.notify_all();
  }

  const bool restart_;
  qvstream::ContinuousBufferSourcePtr raw_;
  boost::intrusive_ptr<qvipcapp::IpcRawSource> ipc_;
  qvvideo::VideoInfoPtr info_;
  qvstream::MediaUnitPtr pending_;
  bool ended_ = false;
  int64_t delivered_ = 0;
  bool stamps_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool open_ = false;
  std::deque<qvtimestamp::TimeStampUnitPtr> queue_;
};

}  // namespace
}  // namespace detail

boost::intrusive_ptr<GridQtCompressedVideoBranch> GridQtCompressedVideoBranch::CreateInstance() {
  // The detail:: prefix selects the implementation; the plain name would mean the interface of the
  // same name.
  return new detail::GridQtCompressedVideoBranch();
}
boost::intrusive_ptr<GridQtVmuToIpcDCBRawSource> GridQtVmuToIpcDCBRawSource::CreateInstance() {
  return new detail::GridQtVmuToIpcDCBRawSource();
}
boost::intrusive_ptr<TranslateRawToIpcVideoUnitTSSource>
TranslateRawToIpcVideoUnitTSSource::CreateInstance(bool restart) {
  return new detail::TranslateRawToIpcVideoUnitTSSource(restart);
}

}  // namespace qvqt2
