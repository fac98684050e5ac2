// The behaviour every indexer shares: registered streams, the first and last index points made
// by Start, and one background thread that answers clock requests from the sorted index list,
// reading the file at interpolated positions where no point is close enough. The families
// supply the analysis and the scanning graphs.
#pragma once

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "qverror/exceptions.h"
#include "qvmpeg/elementary.h"
#include "qvmpegrd/clock_getter.h"
#include "qvmpegrd/indexer.h"
#include "qvutil/exception_store.h"

namespace qvmpegrd {

class SeaChangeAnalyser;

// A video stream without sequence header where the transport-stream indexer needs one.
class SequenceHeaderNotFoundException : public qverror::InvalidStreamException {
 public:
  SequenceHeaderNotFoundException(const std::string& message, const std::string& source_file,
                                  int line)
      : qverror::InvalidStreamException(message, source_file, line) {}
  QVUTIL_THREAD_THROWABLE(SequenceHeaderNotFoundException, qverror::InvalidStreamException)
};

class IndexerBase : public Indexer {
 public:
  struct ST_INDEX_STREAM {
    qvmpeg::CID cid;
    int32_t stream_type = 255;
    qvmpeg::MpegElmSourcePtr analysis_source;
    qvstream::GraphManagerPtr stream_graph;
    ClockGetterPtr clock_getter;
    boost::shared_array<uint8_t> sequence_header;
    uint32_t sequence_header_length = 0;
  };
  using Streams = std::vector<ST_INDEX_STREAM>;

  explicit IndexerBase(const qvstream::SeekableCBSourcePtr& source);
  ~IndexerBase() override;

  GraphSourcePtr GetGraphSource() override { return graph_source_; }
  int64_t SetIndexInterval(int64_t interval) override;
  void AddIndex(const qvmpeg::CID& cid) override;
  void Start() override;
  void Stop() override;
  bool HasIndex() override;
  uint32_t FindStream(const qvmpeg::CID& cid, boost::shared_array<uint8_t>& header) override;
  IndexInfoPtr GetIndex(int64_t clock) override;
  IndexInfoPtr GetLastIndex() override;

  // Snapshot of the index list (under the state lock).
  std::vector<IndexInfoPtr> GetIndexListForTesting();
  // Interpolated scans made by the last request.
  int GetLastScanCountForTesting();
  // Candidates the search for the last point tried.
  int GetLastPointProbeCountForTesting() const { return last_probes_; }
  // Stream types the analysis found, in registration order.
  std::vector<int32_t> GetStreamTypesForTesting() const;

  // Upper bound of scans per request.
  static constexpr int kMaxScans = 16;
  // Bytes read past the upper point by one interpolated scan.
  static constexpr int64_t kScanMargin = 0x600000;

 protected:
  virtual void AnalyzeStream(Streams& streams) = 0;
  virtual void BuildGraph(Streams& streams) = 0;
  virtual void PrepareIndex();
  virtual void InsertLastIndex(int64_t position, int64_t size);
  virtual void ScanIndex(int64_t position, int64_t size, bool first);
  virtual IndexInfoPtr FindIndex(int64_t clock);

  qvstream::GraphManagerPtr GetGraphManager() const { return main_graph_; }
  void SetSizeLimiter(const CbSizeLimiterPtr& limiter) { size_limiter_ = limiter; }
  int64_t GetIndexInterval() const { return index_interval_; }
  Streams& GetStreams() { return streams_; }
  qvstream::SeekableCBSourcePtr GetSource() const { return graph_source_->source; }

  // Seeks (position >= 0), limits (size, -1 none) and activates the scanning graphs.
  void PositionGraphs(int64_t position, int64_t size);
  void InactivateGraphs();
  // Adds a point and keeps the list sorted without adjacent twins (caller holds the state lock
  // or runs before the thread exists).
  void InsertSorted(const IndexInfoPtr& point);
  void AppendLast(const IndexInfoPtr& point);
  IndexInfoPtr FirstIndex() const { return indexes_.empty() ? IndexInfoPtr() : indexes_.front(); }
  const std::vector<IndexInfoPtr>& Indexes() const { return indexes_; }
  // The backward search from the end of the file, with a point builder per candidate. It
  // starts at the end of the data: padding after the last packets (zeros, junk) is passed
  // over in large raw reads, however long it is. It answers the candidate nearest the end
  // that gives a point. A failed candidate's graphs may read to the end of the file, so the
  // candidates go back in doubling steps and then halve the gap to the first that gives one;
  // a builder that relies on seeing every candidate in turn from the end asks for `in_turn`.
  void SearchLastIndex(int64_t position, int64_t size,
                       const std::function<IndexInfoPtr(int64_t)>& make, bool in_turn = false);
  // Walks the sorted list: lo the last point wholly before the clock, hi the one after it.
  void Bracket(int64_t clock, IndexInfoPtr& lo, IndexInfoPtr& hi) const;
  bool IsLast(const IndexInfoPtr& p) const { return !indexes_.empty() && indexes_.back() == p; }
  // Where the data of [from, to) ends: a little after the last transport packet or start code
  // of a pack, PES packet or picture; `from` when there is none, `to` when the source hands
  // out no bytes.
  int64_t DataEnd(int64_t from, int64_t to);
  // The data end the running backward search found.
  int64_t SearchEnd() const { return search_end_; }
  int scans_ = 0;
  int last_probes_ = 0;

 public:
  // A join: from its position on (per stream, where that stream's first unit after it is past
  // the jump) the clocks count on from the last time before it, `jump` ticks less.
  struct Join {
    std::map<qvmpeg::CID, int64_t> positions;
    int64_t jump = 0;
  };
  const std::vector<Join>& GetJoinsForTesting() const { return joins_; }
  // Probes between two neighbours of the first pass are this many bytes apart at most.
  static constexpr int64_t kJoinProbeSpacing = 0x400000;
  // Bisection of a stretch that holds a join stops at this many bytes.
  static constexpr int64_t kJoinGranularity = 188 * 32;
  // Probes besides the evenly spaced ones one open may make: the two ends' and the bisections'.
  static constexpr int kMaxJoinProbes = 512;

 protected:
  // The clocks a scan at a position shows, moved onto the clock line that runs through joins.
  IndexInfoPtr Continued(const IndexInfoPtr& raw) const;
  // On by default; off leaves the raw clock line, for a look at the interpolation alone.
  void SetFollowJoins(bool on) { follow_joins_ = on; }

 private:
  void IndexerProc();
  // The raw clocks of the first timed units at a position, or none; the graphs are left
  // inactive.
  IndexInfoPtr ProbeAt(int64_t position);
  // Finds the clock jumps between the first and the last point by probing the file sparsely
  // and bisecting every stretch whose clocks do not follow its bytes, then continues the last
  // point's clocks through them.
  void FollowJoins();
  std::vector<Join> joins_;
  bool follow_joins_ = true;

  GraphSourcePtr graph_source_;
  int64_t search_end_ = 0;
  Streams streams_;
  std::vector<IndexInfoPtr> indexes_;
  std::unique_ptr<boost::thread> thread_;
  boost::condition_variable request_condition_;
  boost::condition_variable answer_condition_;
  bool stop_ = true;  // never started: GetIndex answers at once
  qvstream::GraphManagerPtr main_graph_;
  CbSizeLimiterPtr size_limiter_;
  int64_t index_interval_ = kDefaultIndexInterval;
  int64_t requested_clock_ = -1;
  bool request_pending_ = false;  // a clock of -1 is a request too
  bool answered_ = false;         // an empty answer is an answer too
  IndexInfoPtr answer_;
  qvutil::ExceptionStore exceptions_;
  boost::mutex caller_mutex_;
  boost::mutex state_mutex_;
  mutable boost::mutex list_mutex_;  // the index list, for readers off the indexer thread
  boost::mutex thread_mutex_;        // start and join of the thread
};

namespace detail {

// Index-point builders over the stream records; an empty result means "no point here".
struct FirstPSIndex {
  static IndexInfoPtr GetClock(IndexerBase::Streams& streams);
};
IndexInfoPtr MakeIndexInfo(int64_t position, int64_t base, IndexerBase::Streams& streams);
// The clocks of each stream's first timed unit at the position, for following the clock line.
IndexInfoPtr MakeUnitClockInfo(int64_t position, int64_t base, IndexerBase::Streams& streams);
IndexInfoPtr MakeZeroIndexInfo(IndexerBase::Streams& streams);
IndexInfoPtr MakeBitrateIndexInfo(int64_t position, int64_t bitrate, IndexerBase::Streams& streams,
                                  bool use_clocks);

// Passes video units on unchanged after reading up to 120 of them ahead at activation to find
// and keep the stream's first sequence header.
class SequenceHeaderChecker : public qvmpeg::MpegVideoSource {
 public:
  static constexpr int kReadAhead = 120;
  void Connect(const qvmpeg::MpegVideoSourcePtr& source) { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override;
  using qvmpeg::MpegVideoSource::GetInfo;
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override;
  bool IsSequenceHeaderFound() const { return found_; }
  uint32_t GetSequenceHeader(boost::shared_array<uint8_t>& header) const {
    header = header_;
    return length_;
  }

 private:
  qvmpeg::MpegVideoSourcePtr source_;
  bool found_ = false;
  boost::shared_array<uint8_t> header_;
  uint32_t length_ = 0;
  std::deque<qvstream::MediaUnitPtr> queue_;
};

// Stream kinds of program-stream CIDs.
enum class PsKind { kVideo, kAudio, kAncillaryAudio, kVbi, kAc3, kLpcm, kSubPicture, kRaw, kOther };
PsKind ClassifyPsStream(const qvmpeg::CID& cid, int raw_audio_count);

class IndexerPS : public IndexerBase {
 public:
  explicit IndexerPS(const qvstream::SeekableCBSourcePtr& source) : IndexerBase(source) {}
  ~IndexerPS() override;

 protected:
  void AnalyzeStream(Streams& streams) override;
  void BuildGraph(Streams& streams) override;

 public:
  // Shared by the bit-rate and archive twins.
  struct PsOptions {
    bool skip_broken_packs = true;
    bool raw_analysis = true;  // count raw audio from the program stream map
    int fixed_raw_count = 0;   // without raw analysis
    int64_t seek_to = -1;      // seek the source before the analysis
    int64_t rate_window = 0;   // >0: measure the mux rate
    const char* type_message =
        "[IndexerPS::AnalyzeStream] the specified stream id does not have valid type. CID: %s, "
        "elmType: %d";
  };

 protected:
  void AnalyzePS(Streams& streams, const PsOptions& options, int64_t* rate);
  void BuildPS(Streams& streams, const PsOptions& options);
  int raw_audio_count_ = 0;
};

class IndexerVS : public IndexerBase {
 public:
  explicit IndexerVS(const qvstream::SeekableCBSourcePtr& source) : IndexerBase(source) {}
  ~IndexerVS() override;

 protected:
  void AnalyzeStream(Streams& streams) override;
  void BuildGraph(Streams& streams) override;
  void AnalyzeVS(Streams& streams, const char* message, int64_t* rate);
  void BuildVS(Streams& streams, const char* message);
};

class IndexerTS : public IndexerBase {
 public:
  explicit IndexerTS(const qvstream::SeekableCBSourcePtr& source) : IndexerBase(source) {}
  ~IndexerTS() override;

 protected:
  void AnalyzeStream(Streams& streams) override;
  void BuildGraph(Streams& streams) override;

 public:
  struct TsOptions {
    int64_t seek_to = -1;
    bool measure_rate = false;
    bool archive = false;  // the archive's narrower set of stream types and its messages
  };

 protected:
  void AnalyzeTS(Streams& streams, const TsOptions& options, int64_t* rate);
  void BuildTS(Streams& streams, const TsOptions& options);
};

// The rate of a file's start, measured once for the bit-rate indexers that share it: the one
// that starts first measures and the others wait for it; after a failed measurement the next
// one measures for itself.
struct MeasuredRate {
  std::mutex m;
  std::condition_variable cv;
  bool measuring = false, done = false;
  int64_t rate = 0;
};

// Clocks from byte positions through one measured bit rate.
template <class Plain>
class BitrateIndexer : public Plain {
 public:
  BitrateIndexer(const qvstream::SeekableCBSourcePtr& source, int32_t use_clocks)
      : Plain(source), use_clocks_(use_clocks != 0), measured_(std::make_shared<MeasuredRate>()) {}
  ~BitrateIndexer() override { IndexerBase::Stop(); }
  int64_t GetBitRate() const { return bitrate_; }
  // Before Start: take the rate `other` measures (or has measured) of the same file. Only a
  // transport stream's indexers share it; the others measure theirs as part of the analysis.
  void ShareRate(const BitrateIndexer& other) { measured_ = other.measured_; }
  // Whether the last Start measured the rate itself rather than take a shared one.
  bool MeasuredItself() const { return measured_itself_; }

 protected:
  void AnalyzeStream(IndexerBase::Streams& streams) override;
  void BuildGraph(IndexerBase::Streams& streams) override;
  void InsertLastIndex(int64_t position, int64_t size) override;
  void ScanIndex(int64_t position, int64_t size, bool first) override;

 private:
  int64_t bitrate_ = 0;
  bool use_clocks_;
  std::shared_ptr<MeasuredRate> measured_;
  bool measured_itself_ = false;
};
using BitrateIndexerPS = BitrateIndexer<IndexerPS>;
using BitrateIndexerVS = BitrateIndexer<IndexerVS>;
using BitrateIndexerTS = BitrateIndexer<IndexerTS>;

// Server archives: the MPEG data block of the archive, positions from its frame index.
template <class Plain>
class SeaChangeIndexer : public Plain {
 public:
  explicit SeaChangeIndexer(const qvstream::SeekableCBSourcePtr& source);
  ~SeaChangeIndexer() override { IndexerBase::Stop(); }
  // Tolerance of a request after an existing point.
  static constexpr int64_t kTolerance = 13500000;
  int64_t GetFrameDuration() const { return frame_duration_; }

 protected:
  void AnalyzeStream(IndexerBase::Streams& streams) override;
  void BuildGraph(IndexerBase::Streams& streams) override;
  void PrepareIndex() override;
  IndexInfoPtr FindIndex(int64_t clock) override;

 private:
  boost::intrusive_ptr<SeaChangeAnalyser> archive_;
  int64_t frame_duration_ = 0;
};
using SeaChangeIndexerPS = SeaChangeIndexer<IndexerPS>;
using SeaChangeIndexerVS = SeaChangeIndexer<IndexerVS>;
using SeaChangeIndexerTS = SeaChangeIndexer<IndexerTS>;

}  // namespace detail
}  // namespace qvmpegrd
