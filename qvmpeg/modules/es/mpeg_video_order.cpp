// Picture reordering without copying: coded order to display order (anchors wait for the
// next anchor, B pictures leave at once) and back (B pictures wait for the anchor after
// them). Field pairs always travel together.
#include <deque>
#include <stdexcept>
#include <string>

#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_video.h"

namespace qvmpeg {
namespace detail {
namespace {
// Two pull-style filters regroup reference-counted picture units, going by coding type (1 = I, 2 =
// P, 3 = B) and structure (3 = frame, otherwise a field). In both, NextUnit serves output_ first
// and reads the source only when that is empty, while pending_ holds what still waits for a later
// picture. Connect must come before Activate, which clears the queues; a null unit marks the end.
const char kModule[] = "qvmpeg\\modules\\es\\mpeg_video_order.cpp";

using UnitQueue = std::deque<boost::intrusive_ptr<qvmpeg::MpegVideoUnit>>;

void MoveAll(UnitQueue& from, UnitQueue& to) {
  to.insert(to.end(), from.begin(), from.end());
  from.clear();
}

// The second field of a pair: the next unit, which must be the other field.
template <class Source>
boost::intrusive_ptr<qvmpeg::MpegVideoUnit> PullPartner(
    Source& source, const boost::intrusive_ptr<qvmpeg::MpegVideoUnit>& first, const char* who) {
  boost::intrusive_ptr<qvmpeg::MpegVideoUnit> v = source.NextTypedUnit();
  if (!v || v->GetPictureStructure() == first->GetPictureStructure())
    throw qverror::InvalidStreamException(
        std::string("[") + who + "::NextUnit] invalid picture structure.", kModule, __LINE__);
  return v;
}
}  // namespace

// The newest anchor waits in pending_ until the next one arrives. Coded I0 P3 B1 B2 P6 runs like
// this: I0 waits; P3 releases I0 and waits; B1 and B2 go straight out; P6 releases P3; the end
// releases P6. Result: I0 B1 B2 P3 P6.
class MpegEncodeToDisplayOrder : public qvmpeg::MpegEncodeToDisplayOrder {
 public:
  void Connect(const boost::intrusive_ptr<MpegVideoSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegVideoInfo>& info) override {
    info.reset();
    if (source_) info = source_->GetVideoInfo();
  }
  void Activate() override {
    if (!source_) throw std::logic_error("Please Connect to Mpeg Video Source");
    end_ = false;
    pending_.clear();
    output_.clear();
  }
  void Inactivate() override {
    pending_.clear();
    output_.clear();
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (output_.empty() && !end_) {
      while (output_.empty()) {
        boost::intrusive_ptr<qvmpeg::MpegVideoUnit> u = source_->NextTypedUnit();
        if (!u) {
          // No further anchor can come, so the waiting one is flushed. end_ keeps later calls from
          // asking the source again once output_ has drained.
          end_ = true;
          MoveAll(pending_, output_);
          break;
        }
        const int t = u->GetPictureCodingType();
        if (t == 1 || t == 2) {
          // The older anchor must leave before the new one is stored, or both would be released
          // together. For the very first anchor nothing moves and the loop reads on.
          MoveAll(pending_, output_);
          pending_.push_back(u);
          if (u->GetPictureStructure() != 3) pending_.push_back(PullPartner(pending_.back()));
        } else if (t == 3) {
          output_.push_back(u);
          if (u->GetPictureStructure() != 3) output_.push_back(PullPartner(output_.back()));
        }
        // Any other coding type (D pictures) is dropped.
      }
    }
    if (output_.empty()) return;
    out = output_.front();
    output_.pop_front();
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegVideoUnit> PullPartner(
      const boost::intrusive_ptr<qvmpeg::MpegVideoUnit>& first) {
    // Qualified because this member hides the free function template of the same name.
    return detail::PullPartner(*source_, first, "MpegEncodeToDisplayOrder");
  }

  boost::intrusive_ptr<MpegVideoSource> source_;
  UnitQueue pending_;
  UnitQueue output_;
  bool end_ = false;
};

// An anchor goes out ahead of the B pictures collected in pending_, since they are predicted from
// it. Displayed I0 B1 B2 P3 runs like this: I0 goes out; B1 and B2 wait; P3 goes out with B1 and
// B2 behind it. Result: I0 P3 B1 B2.
class MpegDisplayToEncodeOrder : public qvmpeg::MpegDisplayToEncodeOrder {
 public:
  void Connect(const boost::intrusive_ptr<MpegDisplayOrderVideoSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override {
    info.reset();
    if (source_) info = source_->GetVideoInfo();
  }
  void Activate() override {
    if (!source_) throw std::logic_error("Please Connect to Mpeg display order video source");
    end_ = false;
    pending_.clear();
    output_.clear();
  }
  void Inactivate() override {
    pending_.clear();
    output_.clear();
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (output_.empty()) {
      if (end_) return;
      while (output_.empty()) {
        boost::intrusive_ptr<qvmpeg::MpegVideoUnit> u = source_->NextTypedUnit();
        if (!u) {
          // B pictures without a following anchor cannot be placed in coded order.
          end_ = true;
          return;
        }
        const int t = u->GetPictureCodingType();
        if (t == 1 || t == 2) {
          output_.push_back(u);
          // The second field is pulled before the waiting B pictures are appended, so it stays
          // directly behind the first.
          if (u->GetPictureStructure() != 3) output_.push_back(PullPartner(output_.back()));
          MoveAll(pending_, output_);
        } else if (t == 3) {
          pending_.push_back(u);
          if (u->GetPictureStructure() != 3) pending_.push_back(PullPartner(pending_.back()));
        }
      }
    }
    out = output_.front();
    output_.pop_front();
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegVideoUnit> PullPartner(
      const boost::intrusive_ptr<qvmpeg::MpegVideoUnit>& first) {
    return detail::PullPartner(*source_, first, "MpegDisplayToEncodeOrder");
  }

  boost::intrusive_ptr<MpegDisplayOrderVideoSource> source_;
  UnitQueue pending_;
  UnitQueue output_;
  bool end_ = false;
};

}  // namespace detail

boost::intrusive_ptr<MpegEncodeToDisplayOrder> MpegEncodeToDisplayOrder::CreateInstance() {
  return new detail::MpegEncodeToDisplayOrder();
}
boost::intrusive_ptr<MpegDisplayToEncodeOrder> MpegDisplayToEncodeOrder::CreateInstance() {
  return new detail::MpegDisplayToEncodeOrder();
}

}  // namespace qvmpeg
