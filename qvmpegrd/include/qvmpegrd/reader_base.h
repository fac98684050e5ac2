// What every MPEG file reader shares: the branch records, in and out points, positioning at
// the index point before the in point, the duration scan, and PullUnit, which moves each
// unit onto the index's time line and wraps it in its timed unit. The concrete readers add
// only BuildGraph.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <limits>
#include <vector>

#include "qvmpeg/cid.h"
#include "qvmpegrd/index_info.h"
#include "qvmpegrd/indexer.h"
#include "qvmpegrd/reader.h"
#include "qvmpegrd/timed_parser_unit.h"
#include "qvmpegrd/ts_adjuster.h"
#include "qvstream/graph_manager.h"
#include "qvutil/exception_store.h"

namespace qvmpegrd {
namespace detail {

constexpr int64_t kUnsetOffset = std::numeric_limits<int64_t>::max();

class MpegReaderBase : public qvmpegrd::MpegReader {
 public:
  struct ST_BRANCH {
    qvmpeg::CID cid;
    qvmpeg::MpegElmSource* branch = nullptr;  // uncounted: the branch counts the reader
    qvstream::GraphManagerPtr graph;
    boost::intrusive_ptr<qvmpeg::MpegElmSource> output;
    int64_t clock_offset = kUnsetOffset;
    WrapFunction wrap = nullptr;
  };
  using BranchList = std::vector<ST_BRANCH>;

  // True when an earlier record serves the same stream. Such a record gets no graph of its
  // own: a second reading of one stream would take packets from the first, and every pull by
  // that stream goes to the first record anyway.
  static bool IsRepeatedStream(const BranchList& branches, size_t index) {
    for (size_t i = 0; i < index; ++i)
      if (branches[i].cid == branches[index].cid) return true;
    return false;
  }

  explicit MpegReaderBase(const boost::shared_ptr<Indexer>& indexer);
  ~MpegReaderBase() override;

  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override;
  void Inactivate() override;
  void SetInPoint(int64_t t) override { in_point_ = t == -1 ? 0 : t; }
  void SetOutPoint(int64_t t) override { out_point_ = t; }
  void SetUseTSAdjuster(bool use) override { use_ts_adjuster_ = use; }
  void AddBranch(const qvmpeg::CID& cid,
                 const boost::intrusive_ptr<qvmpeg::MpegElmSource>& branch) override;
  int64_t GetDuration() override { return duration_; }
  boost::intrusive_ptr<qvmpeg::MpegElmUnit> PullUnit(const qvmpeg::CID& cid) override;
  int32_t FindIndexedStream(const qvmpeg::CID& cid, boost::shared_array<uint8_t>& header) override;
  boost::intrusive_ptr<qvmpeg::MpegElmInfo> GetStreamInfo(const qvmpeg::CID& cid) override;
  int64_t GetInPoint() override { return in_point_; }
  int64_t GetOutPoint() override { return out_point_; }
  void ForgetBranchElement(const qvmpeg::MpegElmSource* branch) override;

  // Only the transport-stream reader keeps the program number.
  virtual void SetProgramNumber(uint16_t) {}
  virtual bool GetUseTSAdjuster() { return use_ts_adjuster_; }
  virtual void BuildGraph(const Indexer::GraphSourcePtr& source, BranchList& branches) = 0;

  // For the graph tests: the reader's shared graph (null for the video-stream reader) and the
  // branch records.
  const qvstream::GraphManagerPtr& GetInternalGraph() const { return internal_graph_; }
  const BranchList& GetBranches() const { return branches_; }
  const IndexInfoPtr& GetCurrentIndex() const { return current_index_; }

 protected:
  void SetInternalGraph(const qvstream::GraphManagerPtr& graph) { internal_graph_ = graph; }
  const Indexer::GraphSourcePtr& GetGraphSourceRecord() const { return graph_source_; }

 private:
  ST_BRANCH& FindBranch(const qvmpeg::CID& cid);
  void Seek(int64_t position);
  int64_t ComputeDuration();
  void SupplySequenceHeaders();

  Indexer::GraphSourcePtr graph_source_;
  qvstream::GraphManagerPtr internal_graph_;
  int64_t in_point_ = 0;
  int64_t out_point_ = -1;
  BranchList branches_;
  bool use_ts_adjuster_ = true;
  IndexInfoPtr current_index_;
  boost::shared_ptr<Indexer> indexer_;
  int64_t duration_ = -1;
};

// The duration scan of one branch, on a thread of its own.
class Puller {
 public:
  Puller(const qvmpeg::CID& cid, const boost::intrusive_ptr<MpegReaderBase>& reader,
         const boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info, qvutil::ExceptionStore& errors);
  ~Puller();
  void Start();
  void Join();
  const boost::intrusive_ptr<qvmpeg::MpegElmUnit>& GetLastUnit() const { return unit_; }
  const boost::intrusive_ptr<qvmpeg::MpegElmInfo>& GetInfo() const { return info_; }

 private:
  void Run();

  qvmpeg::CID cid_;
  boost::intrusive_ptr<MpegReaderBase> reader_;
  boost::intrusive_ptr<qvmpeg::MpegElmInfo> info_;
  int64_t max_pts_ = std::numeric_limits<int64_t>::min();
  boost::intrusive_ptr<qvmpeg::MpegElmUnit> unit_;
  qvutil::ExceptionStore& errors_;
  boost::thread thread_;
};

// The concrete readers: program stream (MPEG-1 system and MPEG-2 program streams),
// transport stream, and the single-stream video and audio elementary readers.
class MpegPSReader : public MpegReaderBase {
 public:
  explicit MpegPSReader(const boost::shared_ptr<Indexer>& indexer) : MpegReaderBase(indexer) {}
  void BuildGraph(const Indexer::GraphSourcePtr& source, BranchList& branches) override;
  const boost::intrusive_ptr<TSAdjuster>& GetTSAdjuster() const { return ts_adjuster_; }

 private:
  boost::intrusive_ptr<TSAdjuster> ts_adjuster_;
};

class MpegTSReader : public MpegReaderBase {
 public:
  explicit MpegTSReader(const boost::shared_ptr<Indexer>& indexer) : MpegReaderBase(indexer) {}
  void SetProgramNumber(uint16_t number) override { program_number_ = number; }
  uint16_t GetProgramNumber() const { return program_number_; }
  void BuildGraph(const Indexer::GraphSourcePtr& source, BranchList& branches) override;
  const boost::intrusive_ptr<TSAdjuster>& GetTSAdjuster() const { return ts_adjuster_; }

 private:
  uint16_t program_number_ = 0;
  boost::intrusive_ptr<TSAdjuster> ts_adjuster_;
};

class MpegVSReader : public MpegReaderBase {
 public:
  explicit MpegVSReader(const boost::shared_ptr<Indexer>& indexer) : MpegReaderBase(indexer) {}
  void AddBranch(const qvmpeg::CID& cid,
                 const boost::intrusive_ptr<qvmpeg::MpegElmSource>& branch) override;
  void BuildGraph(const Indexer::GraphSourcePtr& source, BranchList& branches) override;
};

class MpegASReader : public MpegReaderBase {
 public:
  explicit MpegASReader(const boost::shared_ptr<Indexer>& indexer) : MpegReaderBase(indexer) {}
  void BuildGraph(const Indexer::GraphSourcePtr& source, BranchList& branches) override;
};

}  // namespace detail
}  // namespace qvmpegrd
