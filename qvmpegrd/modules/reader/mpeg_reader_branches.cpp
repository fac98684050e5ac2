// The nine reader branches. Eight forward every pull to the reader; the video branch, when
// the reader has an in point, reads forward to the first picture that reaches it and keeps
// the pictures decoding needs before it (from a closed GOP's I picture, or from the I picture
// before the one that opens the in point's GOP).
#include <deque>

#include "qverror/exceptions.h"
#include "qvmpegrd/reader_branch.h"
#include "qvvideo/video.h"

namespace qvmpegrd {
namespace detail {
namespace {

// Connects the consumer's per-stream elements to the shared reader. Connecting a branch registers
// its CID with the reader; activating it fetches the stream information, so the reader must be
// active by then. Most branches then pass each pull straight on to PullUnit. The video branch
// first fills a queue during activation when there is an in point, hands out that queue and only
// then pulls directly, which keeps the pictures in decoding order.
const char kModule[] = "qvmpegrd\\modules\\mpeg_reader_video_branch.cpp";
}  // namespace

// Shared by all branches: the CID, the reader and the reader's registration.
template <class Iface>
class BranchBase : public Iface {
 public:
  explicit BranchBase(const qvmpeg::CID& cid) : cid_(cid) {}
  // The reader holds only a plain pointer to the branch, so it has to be cleared before the object
  // goes away.
  ~BranchBase() override {
    if (reader_) reader_->ForgetBranchElement(this);
  }
  // The old reader is told first, while the reference to it is still held. Connecting null just
  // detaches the branch.
  void Connect(const MpegReaderPtr& reader) override {
    if (reader_) reader_->ForgetBranchElement(this);
    reader_ = reader;
    if (reader_) reader_->AddBranch(cid_, boost::intrusive_ptr<qvmpeg::MpegElmSource>(this));
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (reader_) sources.push_back(reader_);
  }
  void Inactivate() override {}

 protected:
  const qvmpeg::CID cid_;
  MpegReaderPtr reader_;
};

template <class Iface>
class ThinBranch : public BranchBase<Iface> {
 public:
  using BranchBase<Iface>::BranchBase;
  // The information is fetched once and kept, so GetInfo answers from this copy. It is null if the
  // stream has no active graph, which is not an error here, unlike in the video branch.
  void Activate() override {
    info_ = this->reader_ ? this->reader_->GetStreamInfo(this->cid_) : nullptr;
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (this->reader_) unit = this->reader_->PullUnit(this->cid_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info = info_; }
  using Iface::GetInfo;

 protected:
  boost::intrusive_ptr<qvmpeg::MpegElmInfo> info_;
};

class MpegReaderSubPicBranch final : public ThinBranch<qvmpegrd::MpegReaderSubPicBranch> {
 public:
  using ThinBranch::ThinBranch;
  // The result shares ownership with info_, since reset on a plain pointer adds a reference. It is
  // null when there is no information or it is of another type.
  void GetSubPicInfo(boost::intrusive_ptr<qvvob::SubPicInfo>& info) override {
    info.reset(dynamic_cast<qvvob::SubPicInfo*>(info_.get()));
  }
  using qvvob::SubPicSource::GetSubPicInfo;
};

class MpegReaderVideoBranch final : public BranchBase<qvmpegrd::MpegReaderVideoBranch> {
 public:
  using BranchBase::BranchBase;

  int32_t GetSequenceHeader(boost::shared_array<uint8_t>& header) override {
    header = header_;
    return header_length_;
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info = info_; }
  using qvmpeg::MpegVideoSource::GetInfo;

  void Activate() override {
    if (!reader_)
      throw qverror::LogicException("[MpegReaderVideoBranch::Activate] no reader is connected",
                                    kModule, __LINE__);
    // Leftovers of an earlier run must go first, or NextUnit would hand out old pictures before
    // those of the new position.
    pending_.reset();
    queue_.clear();
    header_.reset();
    header_length_ = reader_->FindIndexedStream(cid_, header_);
    // The cast pointer comes from a temporary that lives to the end of the statement; reset takes
    // its own reference before that.
    info_.reset(dynamic_cast<qvmpeg::MpegVideoInfo*>(reader_->GetStreamInfo(cid_).get()));
    if (!info_)
      throw qverror::StreamTooShortException(
          "[MpegReaderVideoBranch::Activate] failed to activate (unable to get source info.)",
          kModule, __LINE__);
    frame_duration_ = static_cast<int64_t>(qvvideo::FrameCountToTime(1, info_->GetFrameRate()));
    const int64_t in_point = reader_->GetInPoint();
    // Without an in point, or with one at 0, nothing is read ahead and the first NextUnit goes
    // directly to the reader.
    if (in_point > 0) Search(in_point);
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    // Queued pictures were pulled earlier than anything the reader would deliver now, so they must
    // go out first.
    if (!queue_.empty()) {
      unit = queue_.front();
      queue_.pop_front();
      return;
    }
    if (reader_) unit = reader_->PullUnit(cid_);
  }

  // Pictures kept at most while searching: a stream without I pictures cannot make the
  // search hold all of itself (the oldest go; no decoding could start from them anyway).
  static constexpr size_t kMaxQueue = 4096;

 private:
  using Picture = boost::intrusive_ptr<qvmpeg::MpegVideoUnit>;

  // Null stands for the end of the stream, and a unit that is not a video unit is treated the same
  // way.
  Picture Pull() {
    return Picture(dynamic_cast<qvmpeg::MpegVideoUnit*>(reader_->PullUnit(cid_).get()));
  }

  static bool OpensClosedGop(const qvmpeg::MpegVideoUnit& u) {
    const int gop = u.GetGopHeaderOffset();
    // A negative offset means the picture carries no GOP header. The flag is in the eighth byte of
    // the header, after four start code bytes and a 25-bit time code, hence bit 0x40. With an
    // offset of 12 the unit must have at least 20 bytes, and byte 19 is read.
    if (gop < 0 || static_cast<uint32_t>(gop) + 8 > u.GetSize()) return false;
    return (u.GetBuffer()[gop + 7] & 0x40) != 0;
  }

  void Fill() {
    if (pending_) {
      queue_.push_back(pending_);
      size_t keep_from = 0;
      if (OpensClosedGop(*pending_)) {
        keep_from = queue_.size() - 1;
      } else {
        int intra = 0;
        for (size_t i = queue_.size(); i-- > 0;) {
          if (queue_[i] && queue_[i]->GetPictureCodingType() == 1 && ++intra == 2) {
            keep_from = i;
            break;
          }
        }
      }
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(keep_from));
    }
    for (;;) {
      Picture p = Pull();
      if (!p || p->GetPictureCodingType() == 1) {
        pending_ = p;
        return;
      }
      queue_.push_back(p);
      if (queue_.size() > kMaxQueue) queue_.pop_front();
    }
  }

  void Search(int64_t in_point) {
    for (;;) {
      Fill();
      bool reached = false;
      for (const Picture& u : queue_) {
        // A picture counts as reaching the in point if it is still on show then. For an in point
        // of 100 and a frame duration of 40, PTS 80 qualifies since it lasts until 120, but PTS 60
        // ends exactly at 100 and does not.
        if (u && u->GetPTS() + frame_duration_ > in_point) {
          reached = true;
          break;
        }
      }
      if (reached || !pending_) break;
    }
    // The picture read ahead follows the queued ones in decoding order, so it goes to the back;
    // left out, it would be missing from the output. At the end of the stream it is null, and
    // NextUnit passes that on as the end.
    queue_.push_back(pending_);
    pending_.reset();
  }

  std::deque<Picture> queue_;
  Picture pending_;
  boost::shared_array<uint8_t> header_;
  int32_t header_length_ = 0;
  int64_t frame_duration_ = 0;
  boost::intrusive_ptr<qvmpeg::MpegVideoInfo> info_;
};

// The implementation classes, one per branch, named as their interfaces.
#define QVMPEGRD_THIN_BRANCH(Name)                       \
  class Name final : public ThinBranch<qvmpegrd::Name> { \
   public:                                               \
    using ThinBranch::ThinBranch;                        \
  };

QVMPEGRD_THIN_BRANCH(MpegReaderSmpte302mBranch)
QVMPEGRD_THIN_BRANCH(MpegReaderAncillaryAudioBranch)
QVMPEGRD_THIN_BRANCH(MpegReaderAudioBranch)
QVMPEGRD_THIN_BRANCH(MpegReaderAc3Branch)
QVMPEGRD_THIN_BRANCH(MpegReaderPcmAudioBranch)
QVMPEGRD_THIN_BRANCH(MpegReaderVela8ChPcmBranch)
QVMPEGRD_THIN_BRANCH(MpegReaderAacBranch)

#undef QVMPEGRD_THIN_BRANCH

}  // namespace detail

// Used after the detail namespace is closed, because it defines the interface's static member;
// inside detail the same name would mean the implementation class.
#define QVMPEGRD_THIN_FACTORY(Name)                                         \
  boost::intrusive_ptr<Name> Name::CreateInstance(const qvmpeg::CID& cid) { \
    return new detail::Name(cid);                                           \
  }

QVMPEGRD_THIN_FACTORY(MpegReaderSmpte302mBranch)
QVMPEGRD_THIN_FACTORY(MpegReaderAncillaryAudioBranch)
QVMPEGRD_THIN_FACTORY(MpegReaderAudioBranch)
QVMPEGRD_THIN_FACTORY(MpegReaderAc3Branch)
QVMPEGRD_THIN_FACTORY(MpegReaderPcmAudioBranch)
QVMPEGRD_THIN_FACTORY(MpegReaderVela8ChPcmBranch)
QVMPEGRD_THIN_FACTORY(MpegReaderAacBranch)

#undef QVMPEGRD_THIN_FACTORY

boost::intrusive_ptr<MpegReaderSubPicBranch> MpegReaderSubPicBranch::CreateInstance(
    const qvmpeg::CID& cid) {
  // Written out like the video factory below, as these two classes have members of their own and
  // are not made by the macro. The returned pointer takes the first reference to the new object.
  return new detail::MpegReaderSubPicBranch(cid);
}

boost::intrusive_ptr<MpegReaderVideoBranch> MpegReaderVideoBranch::CreateInstance(
    const qvmpeg::CID& cid) {
  return new detail::MpegReaderVideoBranch(cid);
}

}  // namespace qvmpegrd
