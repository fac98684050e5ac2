// Transport-stream rate analyser: a private graph of a PSI decoder (for the first program's
// PCR PID) and a rate finder that reads ahead on that PID's PCRs over a span (or up to a
// discontinuity or the end) and rates the bytes between them. Every packet read during
// activation is queued and comes out first, in stream order, unless the caller has the
// analyser let them go. Lives with the elementary layer because it reads PCRs with the
// adaptation-field parser.
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <deque>
#include <memory>

#include "qverror/exceptions.h"
#include "qvmpeg/mux_rate.h"
#include "qvmpeg/psi_decoder.h"
#include "qvmpeg/ts_adaptation_field.h"
#include "qvstream/graph_manager.h"

namespace qvmpeg {
namespace detail {
namespace {
const char kModule[] = "qvmpeg\\modules\\mpeg_ts_rate_analyzer";
}

class MpegTSRateAnalyzer : public qvmpeg::MpegTSRateAnalyzer {
 public:
  class RateFinder;

  int64_t GetRate() override { return rate_; }
  void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) override {
    source_ = source;
  }
  void SetKeepPackets(bool keep) override { keep_ = keep; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  bool QueryCapability() override { return source_ ? source_->QueryCapability() : false; }
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  boost::intrusive_ptr<MpegTSPacketSource> source_;
  qvstream::GraphManagerPtr graph_;
  boost::intrusive_ptr<RateFinder> finder_;
  int64_t rate_ = 0;
  bool keep_ = true;
};

class MpegTSRateAnalyzer::RateFinder : public qvmpeg::MpegTSRateAnalyzer {
 public:
  RateFinder(uint16_t pcr_pid, bool keep) : pcr_pid_(pcr_pid), keep_(keep) {}

  int64_t GetRate() override { return rate_; }
  void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) override {
    source_ = source;
  }
  void SetKeepPackets(bool keep) override { keep_ = keep; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  bool QueryCapability() override { return source_ ? source_->QueryCapability() : false; }
  void Inactivate() override {}

  void Activate() override {
    std::unique_ptr<MpegTSAdaptationFieldParser> parser(
        MpegTSAdaptationFieldParser::CreateInstance());
    int64_t bytes = 0, bytes1 = 0, bytes2 = 0, pcr1 = 0, pcr2 = 0;
    int n = 0;
    int64_t read = 0;
    auto measured = [&] { rate_ = (bytes2 - bytes1) * 216000000 / (pcr2 - pcr1); };
    for (;;) {
      boost::intrusive_ptr<MpegTSPacketUnit> p = Pull();
      // Ended, or read too far without two PCRs: the rate is unknown, not an error.
      if (!p || ++read > kMaxReadAheadPackets) {
        // The end is queued too: pulling an ended parser again would make it look for a
        // new stream and fail.
        if (keep_) queue_.push_back(p);
        if (n == 5)
          measured();
        else
          rate_ = -1;
        return;
      }
      if (keep_) queue_.push_back(p);
      const int32_t offset = p->GetAdaptationFieldOffset();
      if (p->GetPID() == pcr_pid_ && offset != 0) {
        if (n == 1 || n == 4) {
          parser->Parse(p->GetBuffer() + offset);
          const int64_t pcr = parser->GetPCR();
          if (pcr >= 0) {
            if (n == 1) {
              pcr1 = pcr;
              bytes1 = bytes;
            } else {
              pcr2 = pcr;
              bytes2 = bytes;
            }
            ++n;
          }
        } else if (n == 5) {
          // A few PCRs apart give the rate of a moment, far from the file's own in a stream
          // of variable rate: the measurement goes on over a span, up to a discontinuity.
          parser->Parse(p->GetBuffer() + offset);
          const int64_t pcr = parser->GetPCR();
          if (pcr >= 0) {
            if (pcr <= pcr2 || pcr - pcr2 > kPcrGap) {
              measured();
              return;
            }
            pcr2 = pcr;
            bytes2 = bytes;
          }
        } else {
          ++n;
        }
      }
      bytes += p->GetSize();
      if (n == 5) {
        if (pcr2 - pcr1 <= 0)
          throw qverror::InvalidStreamException(
              "[MpegTSRateAnalyzer::RateFinder::Activate] invalid PCR, or discontinuity happend "
              "in the analyze period.",
              kModule, __LINE__);
        if (pcr2 - pcr1 >= kSpan) {
          measured();
          return;
        }
      }
    }
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (!keep_) return;
    if (!queue_.empty()) {
      unit = queue_.front();
      queue_.pop_front();
      return;
    }
    unit = Pull();
  }

 private:
  boost::intrusive_ptr<MpegTSPacketUnit> Pull() {
    if (!source_) return {};
    return source_->NextTypedUnit();
  }

  static constexpr int64_t kSpan = 135000000;   // 5 s
  static constexpr int64_t kPcrGap = 27000000;  // 1 s: far beyond the 0.1 s PCRs may lie apart
  uint16_t pcr_pid_;
  bool keep_;
  boost::intrusive_ptr<MpegTSPacketSource> source_;
  std::deque<boost::intrusive_ptr<MpegTSPacketUnit>> queue_;
  int64_t rate_ = -1;
};

void MpegTSRateAnalyzer::Activate() {
  graph_ = qvstream::GraphManager::CreateInstance();
  MpegTSPsiDecoderPtr psi = MpegTSPsiDecoder::CreateInstance();
  graph_->Register(psi);
  psi->Connect(source_);
  graph_->Activate(psi);
  boost::shared_ptr<MpegTSPsiDecoder::ProgramTable> table;
  psi->GetProgramTable(table);
  if (!table || table->GetPrograms().empty())
    throw qverror::InvalidStreamException(
        "[MpegTSRateAnalyzer::Activate] no program is found, so PCR_PID is not available.", kModule,
        __LINE__);
  finder_ = new RateFinder(table->GetPrograms().front()->GetPcrPid(), keep_);
  graph_->Register(finder_);
  finder_->Connect(psi);
  graph_->Activate();
  rate_ = finder_->GetRate();
}

void MpegTSRateAnalyzer::Inactivate() {
  if (graph_) graph_->Inactivate();
  graph_.reset();
  finder_.reset();
}

void MpegTSRateAnalyzer::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (finder_) finder_->GetNextUnit(unit);
}

}  // namespace detail

boost::intrusive_ptr<MpegTSRateAnalyzer> MpegTSRateAnalyzer::CreateInstance() {
  return new detail::MpegTSRateAnalyzer();
}

}  // namespace qvmpeg
