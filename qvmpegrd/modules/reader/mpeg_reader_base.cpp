// The reader base: positioning at index points, the duration scan and the per-stream pull
// shared by the program-stream, transport-stream and video-stream readers.
#include <algorithm>
#include <deque>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpegrd/reader_base.h"
#include "qvmpegrd/timed_parser.h"

namespace qvmpegrd {
namespace detail {
namespace {
// Takes a reader from its first activation to its last unit. Activate has the graphs built, makes
// sure there is an index, measures the duration by playing from the last index point to the end,
// and then seeks to the index point for the in point. From there PullUnit delivers one stream's
// units, shifted onto the index's clock. current_index_ and each branch's clock_offset belong
// together: the first unit after a seek fixes the offset, so it must be unset whenever the
// position changes. During the duration scan one Puller thread per stream calls PullUnit at the
// same time as the others.
const char kModule[] = "qvmpegrd\\modules\\mpeg_reader_base.cpp";

// Failures that only say the stream has nothing (or too little) after the position: a branch
// graph that fails so just ends. Any other failure of a branch is the stream's fault and is
// raised.
bool IsNoDataFailure(const std::exception& e) {
  if (dynamic_cast<const qverror::StreamTooShortException*>(&e)) return true;
  static const char kNoPayloadStart[] =
      "failed to find TS packet which has payload_unit_start_indicator.";
  // Only the beginning of the message is compared, without the terminating zero, so text appended
  // after the sentence does not matter. The wording must stay in step with the place that throws
  // it.
  return dynamic_cast<const qverror::InvalidStreamException*>(&e) &&
         std::string(e.what()).compare(0, sizeof kNoPayloadStart - 1, kNoPayloadStart) == 0;
}
}  // namespace

MpegReaderBase::MpegReaderBase(const boost::shared_ptr<Indexer>& indexer) : indexer_(indexer) {
  if (!indexer_)
    throw qverror::InvalidParameterException(
        "indexer", "null", "[MpegReader::MpegReader] no indexer", kModule, __LINE__);
  graph_source_ = indexer_->GetGraphSource();
}

MpegReaderBase::~MpegReaderBase() = default;

// The record holds a plain pointer, because the branch already owns a reference to the reader and
// a second one back would keep both alive for good. A new stream can be longer than the known
// ones, so the duration is marked unknown.
void MpegReaderBase::AddBranch(const qvmpeg::CID& cid,
                               const boost::intrusive_ptr<qvmpeg::MpegElmSource>& branch) {
  ST_BRANCH record;
  record.cid = cid;
  record.branch = branch.get();
  branches_.push_back(record);
  duration_ = -1;
}

// Clears the pointer but leaves the record in place, so its CID and any graph built for it stay
// with the reader.
void MpegReaderBase::ForgetBranchElement(const qvmpeg::MpegElmSource* branch) {
  for (ST_BRANCH& b : branches_)
    if (b.branch == branch) b.branch = nullptr;
}

MpegReaderBase::ST_BRANCH& MpegReaderBase::FindBranch(const qvmpeg::CID& cid) {
  for (ST_BRANCH& b : branches_)
    if (b.cid == cid) return b;
  throw std::logic_error(platform::Format(
      "[MpegTSReader::FindBranch] failed to find a branch for CID: %s", cid.ToString().c_str()));
}

int32_t MpegReaderBase::FindIndexedStream(const qvmpeg::CID& cid,
                                          boost::shared_array<uint8_t>& header) {
  return static_cast<int32_t>(indexer_->FindStream(cid, header));
}

// Gives null for a stream whose graph is not active, which includes one that found no data after
// the seek. Callers must allow for that.
boost::intrusive_ptr<qvmpeg::MpegElmInfo> MpegReaderBase::GetStreamInfo(const qvmpeg::CID& cid) {
  ST_BRANCH& b = FindBranch(cid);
  if (!b.output || !b.output->IsActive()) return nullptr;
  boost::intrusive_ptr<qvmpeg::MpegElmInfo> info;
  b.output->GetInfo(info);
  return info;
}

void MpegReaderBase::Activate() {
  if (branches_.empty())
    throw qverror::LogicException("[MpegTSReader::Activate] No branch has been connected", kModule,
                                  __LINE__);
  if (!internal_graph_) BuildGraph(graph_source_, branches_);
  if (!indexer_->HasIndex()) {
    for (const ST_BRANCH& b : branches_) indexer_->AddIndex(b.cid);
    indexer_->Start();
  }
  // Needs the built graphs, to find the parsers, and the index, where the headers come from. It
  // runs before the first Seek so that the parsers have their header when they start.
  SupplySequenceHeaders();
  // The scan moves current_index_ to the last index point and sets the clock offsets there, so the
  // in point's index is fetched and the offsets are unset only afterwards.
  if (duration_ == -1) duration_ = ComputeDuration();
  current_index_ = indexer_->GetIndex(in_point_);
  if (!current_index_)
    throw qverror::InvalidStreamException("[MpegTSReader::Activate] failed to get in point index.",
                                          kModule, __LINE__);
  for (ST_BRANCH& b : branches_) b.clock_offset = kUnsetOffset;
  try {
    Seek(current_index_->GetPosition());
  } catch (...) {
    Inactivate();
    throw;
  }
}

// Works from the branches back to the source, the reverse of Seek, and accepts graphs that were
// never built. That makes it usable as clean-up after a partly failed Seek.
void MpegReaderBase::Inactivate() {
  for (ST_BRANCH& b : branches_)
    if (b.graph) b.graph->Inactivate();
  if (internal_graph_) internal_graph_->Inactivate();
  if (graph_source_ && graph_source_->graph) graph_source_->graph->Inactivate();
}

// The source is positioned before the graphs behind it are activated, since activation may already
// read data. A negative position leaves the source where it is.
void MpegReaderBase::Seek(int64_t position) {
  graph_source_->graph->Activate();
  if (position >= 0) graph_source_->source->Seek(qvstream::kSeekBegin, position);
  if (internal_graph_) internal_graph_->Activate();
  for (ST_BRANCH& b : branches_) {
    if (!b.graph) continue;
    try {
      b.graph->Activate();
    } catch (const std::exception& e) {
      // The failed graph is closed in either case. If the failure only means that no data is left,
      // the loop goes on and the stream simply delivers nothing; otherwise the exception reaches
      // the caller.
      b.graph->Inactivate();
      if (!IsNoDataFailure(e)) throw;
    }
  }
}

boost::intrusive_ptr<qvmpeg::MpegElmUnit> MpegReaderBase::PullUnit(const qvmpeg::CID& cid) {
  ST_BRANCH& b = FindBranch(cid);
  if (!b.output || !b.output->IsActive()) return nullptr;
  boost::intrusive_ptr<qvmpeg::MpegElmUnit> u = b.output->NextTypedUnit();
  if (!u) return nullptr;
  // The first unit after a seek ties the stream's own times to the index clock. With a first PTS
  // of 5000 and an index clock of 2000 the offset is 3000, so that unit comes out at 2000 and one
  // with PTS 5600 at 2600.
  if (b.clock_offset == kUnsetOffset) {
    int64_t clock = current_index_ ? current_index_->GetClock(cid) : 0;
    // A stream that showed no clock at this point starts with the point's earliest stream.
    if (clock == kUnsetClock) {
      clock = current_index_->GetMinClock();
      if (clock == std::numeric_limits<int64_t>::max()) clock = 0;
    }
    b.clock_offset = u->GetPTS() - clock;
  }
  const int64_t pts = u->GetPTS() - b.clock_offset;
  const int64_t t =
      ((u->GetTimeFlags() & qvmpeg::kTimeDTS) ? u->GetDTS() : u->GetPTS()) - b.clock_offset;
  // The limit applies to the decoding time where there is one, so a picture decoded before the out
  // point but shown after it is still delivered. A unit exactly at the out point passes, and -1
  // means no limit.
  if (out_point_ != -1 && t > out_point_) return nullptr;
  if (!b.wrap) return nullptr;
  return b.wrap(pts, t, u);
}

void MpegReaderBase::SupplySequenceHeaders() {
  for (ST_BRANCH& b : branches_) {
    if (!b.output || !dynamic_cast<qvmpeg::MpegVideoSource*>(b.branch)) continue;
    boost::shared_array<uint8_t> header;
    const int32_t length = FindIndexedStream(b.cid, header);
    if (length <= 0 || !header) continue;
    // Searches from the branch's output back through its sources until it meets a video parser,
    // because an adjuster may stand in between. The set keeps an element reachable by two ways
    // from being visited twice.
    std::deque<qvstream::ElementPtr> work{b.output};
    std::set<qvstream::Element*> seen;
    while (!work.empty()) {
      qvstream::ElementPtr e = work.front();
      work.pop_front();
      if (!e || !seen.insert(e.get()).second) continue;
      if (auto* timed = dynamic_cast<MpegVideoTimedParser*>(e.get())) {
        timed->SetSequenceHeader(header.get(), static_cast<uint32_t>(length));
        break;
      }
      if (auto* parser = dynamic_cast<qvmpeg::MpegVideoParser*>(e.get())) {
        parser->SetSequenceHeader(header.get(), static_cast<uint32_t>(length));
        break;
      }
      std::vector<qvstream::ElementPtr> sources;
      e->GetSources(sources);
      work.insert(work.end(), sources.begin(), sources.end());
    }
  }
}

int64_t MpegReaderBase::ComputeDuration() {
  const int64_t saved_in = in_point_, saved_out = out_point_;
  // With the out point still set, PullUnit would stop early and the duration would come out too
  // short. Both points are put back on success and on failure.
  in_point_ = out_point_ = -1;
  int64_t duration = 0;
  qvutil::ExceptionStore errors;
  try {
    current_index_ = indexer_->GetLastIndex();
    if (!current_index_)
      throw qverror::InvalidStreamException("[MpegTSReader::Activate] failed to get last index.",
                                            kModule, __LINE__);
    for (ST_BRANCH& b : branches_) b.clock_offset = kUnsetOffset;
    Seek(current_index_->GetPosition());
    std::vector<boost::shared_ptr<Puller>> pullers;
    for (size_t i = 0; i < branches_.size(); ++i) {
      if (IsRepeatedStream(branches_, i)) continue;  // one worker per stream
      const ST_BRANCH& b = branches_[i];
      pullers.push_back(boost::shared_ptr<Puller>(new Puller(
          b.cid, boost::intrusive_ptr<MpegReaderBase>(this), GetStreamInfo(b.cid), errors)));
    }
    try {
      for (auto& p : pullers) p->Start();
    } catch (...) {
      // Workers already started use the reader and the local error store, so they must end before
      // the exception leaves this block. Join does nothing for those that never started.
      for (auto& p : pullers) p->Join();
      throw;
    }
    for (auto& p : pullers) p->Join();
    // Raised here, after every worker has ended, on the activating thread.
    errors.RethrowIfSet();
    // The longest stream decides. Streams that delivered no unit are left out, and if none did the
    // duration is 0.
    for (auto& p : pullers)
      if (p->GetLastUnit()) duration = std::max(duration, FindPTT(p->GetLastUnit(), p->GetInfo()));
  } catch (...) {
    Inactivate();
    in_point_ = saved_in;
    out_point_ = saved_out;
    throw;
  }
  Inactivate();
  in_point_ = saved_in;
  out_point_ = saved_out;
  return duration;
}

Puller::Puller(const qvmpeg::CID& cid, const boost::intrusive_ptr<MpegReaderBase>& reader,
               const boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info,
               qvutil::ExceptionStore& errors)
    : cid_(cid), reader_(reader), info_(info), errors_(errors) {}

Puller::~Puller() {
  Join();
}

void Puller::Start() {
  thread_ = boost::thread([this] { Run(); });
}

void Puller::Join() {
  if (thread_.joinable()) thread_.join();
}

// Runs on the worker thread until the stream ends. An exception must not leave a thread function,
// so it is captured for the activating thread. Pictures arrive in decoding order, so the unit kept
// is the one with the highest PTS: for 5, 3, 4 it is the first.
void Puller::Run() {
  errors_.Capture(
      [this] {
        while (boost::intrusive_ptr<qvmpeg::MpegElmUnit> u = reader_->PullUnit(cid_)) {
          if (u->GetPTS() > max_pts_) {
            max_pts_ = u->GetPTS();
            unit_ = u;
          }
        }
      },
      "[Puller::PullLoop] fatal exception");
}

}  // namespace detail
}  // namespace qvmpegrd
