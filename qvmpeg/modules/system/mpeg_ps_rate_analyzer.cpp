// Program-stream rate analyser: while activated it reads PES packets ahead until one
// reference stream's PTS has advanced by the analysis length, and rates every byte read
// against that advance. Audio is preferred as reference because its PTS rise monotonically;
// video PTS come in display order.
#include <boost/intrusive_ptr.hpp>
#include <deque>

#include "qverror/exceptions.h"
#include "qvmpeg/mux_rate.h"

namespace qvmpeg {
namespace detail {
namespace {
const char kModule[] = "qvmpeg\\modules\\mpeg_ps_rate_analyzer";
const char kTooShort[] = "[MpegPSRateAnalyzer::Activate] stream too short to analyze!";

bool IsVideoStreamId(uint16_t id) {
  return id >= 0xE0 && id <= 0xEF;
}
bool HasPts(const qvmpeg::MpegPacketUnit& p) {
  return (p.GetPtsDtsFlags() & 2) != 0;
}
}  // namespace

class MpegPSRateAnalyzer : public qvmpeg::MpegPSRateAnalyzer {
 public:
  explicit MpegPSRateAnalyzer(int64_t analysis_length) : analysis_length_(analysis_length) {}

  int64_t GetRate() override { return rate_; }
  void Connect(const boost::intrusive_ptr<MpegPacketSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  bool QueryCapability() override { return source_ ? source_->QueryCapability() : false; }
  void Inactivate() override {}

  void Activate() override {
    rate_ = 0;
    int64_t bytes = 0;
    boost::intrusive_ptr<qvmpeg::MpegPacketUnit> first;
    while (!first) {
      boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p = Pull();
      if (!p) {
        queue_.push_back(p);
        throw qverror::StreamTooShortException(kTooShort, kModule, __LINE__);
      }
      queue_.push_back(p);
      bytes += p->GetSize();
      if (HasPts(*p))
        first = p;
      else if (bytes > kMaxReadAheadBytes)
        throw qverror::StreamTooShortException(kTooShort, kModule, __LINE__);
    }
    CID reference = first->GetCID();
    int64_t start = first->GetPTS();
    int64_t max_pts = start;
    int64_t end = start;
    for (;;) {
      boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p = Pull();
      if (!p) {
        queue_.push_back(p);
        end = max_pts;
        break;
      }
      queue_.push_back(p);
      bytes += p->GetSize();
      if (!HasPts(*p)) {
        if (bytes > kMaxReadAheadBytes) {
          end = max_pts;
          break;
        }
        continue;
      }
      const int64_t pts = p->GetPTS();
      if (pts > max_pts) max_pts = pts;
      const CID cid = p->GetCID();
      if (!IsVideoStreamId(cid.GetStreamId()) && IsVideoStreamId(reference.GetStreamId())) {
        reference = cid;
        start = pts;
      }
      if (cid == reference && pts - start > analysis_length_) {
        end = pts;
        break;
      }
      if (bytes > kMaxReadAheadBytes) {
        end = max_pts;
        break;
      }
    }
    // A clock that never advanced (or ran backwards) gives no rate, never a division by 0.
    if (end - start <= 0) throw qverror::StreamTooShortException(kTooShort, kModule, __LINE__);
    rate_ = bytes * 216000000 / (end - start);
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (!queue_.empty()) {
      unit = queue_.front();
      queue_.pop_front();
      return;
    }
    unit = Pull();
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> Pull() {
    if (!source_) return {};  // never connected: nothing to measure or hand out
    return source_->NextTypedUnit();
  }

  boost::intrusive_ptr<MpegPacketSource> source_;
  std::deque<boost::intrusive_ptr<qvmpeg::MpegPacketUnit>> queue_;
  int64_t analysis_length_;
  int64_t rate_ = 0;
};

}  // namespace detail

boost::intrusive_ptr<MpegPSRateAnalyzer> MpegPSRateAnalyzer::CreateInstance(
    int64_t analysis_length) {
  return new detail::MpegPSRateAnalyzer(analysis_length);
}

}  // namespace qvmpeg
