// The indexer base: registered streams, the index list and the indexer thread that answers
// clock requests, reading the file at interpolated positions where needed.
#include "qvmpegrd/indexer_base.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "platform/strings.h"
#include "qvmpegrd/index_info.h"
#include "qvstream/file_reader.h"

namespace qvmpegrd {

namespace {
const char kModule[] = "qvmpegrd\\modules\\indexer_base.cpp";
}

IndexerBase::IndexerBase(const qvstream::SeekableCBSourcePtr& source)
    : graph_source_(boost::make_shared<UT_GRAPH_SOURCE>()) {
  graph_source_->graph = qvstream::GraphManager::CreateInstance();
  graph_source_->source = source;
  if (source) graph_source_->graph->Register(source);
}

IndexerBase::~IndexerBase() {
  Stop();
  for (auto& s : streams_) {
    s.clock_getter.reset();
    s.stream_graph.reset();
    s.analysis_source.reset();
  }
}

int64_t IndexerBase::SetIndexInterval(int64_t interval) {
  index_interval_ = interval;
  return interval;
}

void IndexerBase::AddIndex(const qvmpeg::CID& cid) {
  for (const auto& s : streams_)
    if (s.cid == cid) return;
  ST_INDEX_STREAM s;
  s.cid = cid;
  streams_.push_back(s);
}

void IndexerBase::Start() {
  if (streams_.empty())
    throw qverror::LogicException(
        "[IndexerBase::Start] No index stream is registered. Call AddIndex before start.", kModule,
        __LINE__);
  boost::lock_guard<boost::mutex> thread_lock(thread_mutex_);
  if (thread_) {
    // Started before: end the old thread first, it would otherwise answer on the old graphs.
    {
      boost::lock_guard<boost::mutex> lock(state_mutex_);
      stop_ = true;
      request_condition_.notify_one();
      answer_condition_.notify_one();
    }
    thread_->join();
    thread_.reset();
  }
  {
    boost::lock_guard<boost::mutex> lock(state_mutex_);
    stop_ = false;
    requested_clock_ = -1;
    request_pending_ = false;
  }
  try {
    AnalyzeStream(streams_);
    main_graph_ = qvstream::GraphManager::CreateInstance();
    BuildGraph(streams_);
    PrepareIndex();
  } catch (const std::exception&) {
    boost::lock_guard<boost::mutex> lock(state_mutex_);
    stop_ = true;
    throw;
  }
  thread_ = std::make_unique<boost::thread>([this] { IndexerProc(); });
}

void IndexerBase::Stop() {
  {
    boost::lock_guard<boost::mutex> lock(state_mutex_);
    stop_ = true;
    request_condition_.notify_one();
    answer_condition_.notify_one();
  }
  boost::lock_guard<boost::mutex> thread_lock(thread_mutex_);
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
}

bool IndexerBase::HasIndex() {
  boost::lock_guard<boost::mutex> lock(list_mutex_);
  return !indexes_.empty();
}

uint32_t IndexerBase::FindStream(const qvmpeg::CID& cid, boost::shared_array<uint8_t>& header) {
  for (const auto& s : streams_) {
    if (s.cid == cid) {
      header = s.sequence_header;
      return s.sequence_header_length;
    }
  }
  header.reset();
  return 0;
}

IndexInfoPtr IndexerBase::GetIndex(int64_t clock) {
  boost::lock_guard<boost::mutex> caller(caller_mutex_);
  boost::unique_lock<boost::mutex> lock(state_mutex_);
  requested_clock_ = clock;
  request_pending_ = true;
  answered_ = false;
  answer_.reset();
  request_condition_.notify_one();
  while (!answered_ && !stop_) answer_condition_.wait(lock);
  exceptions_.RethrowIfSet();
  request_pending_ = false;
  requested_clock_ = -1;
  if (stop_) return IndexInfoPtr();
  return answer_;
}

IndexInfoPtr IndexerBase::GetLastIndex() {
  boost::lock_guard<boost::mutex> caller(caller_mutex_);
  boost::lock_guard<boost::mutex> lock(state_mutex_);
  boost::lock_guard<boost::mutex> list(list_mutex_);
  if (indexes_.empty())
    throw std::logic_error(
        "[IndexerBase::GetLastIndex] No index has been inserted. It is programer's error.");
  return indexes_.back();
}

std::vector<IndexInfoPtr> IndexerBase::GetIndexListForTesting() {
  boost::lock_guard<boost::mutex> list(list_mutex_);
  return indexes_;
}

std::vector<int32_t> IndexerBase::GetStreamTypesForTesting() const {
  std::vector<int32_t> types;
  for (const auto& s : streams_) types.push_back(s.stream_type);
  return types;
}

int IndexerBase::GetLastScanCountForTesting() {
  boost::lock_guard<boost::mutex> lock(state_mutex_);
  return scans_;
}

void IndexerBase::IndexerProc() {
  boost::unique_lock<boost::mutex> lock(state_mutex_);
  try {
    while (true) {
      while (request_pending_) {
        if (stop_) break;
        answer_ = FindIndex(requested_clock_);
        request_pending_ = false;
        requested_clock_ = -1;
        answered_ = true;
        answer_condition_.notify_one();
      }
      if (stop_) break;
      request_condition_.wait(lock);
    }
  } catch (const qvutil::ThreadThrowable& e) {
    exceptions_.SetException(e.Clone());
  } catch (const std::exception& e) {
    exceptions_.SetException(std::string(e.what()));
  } catch (...) {
    exceptions_.SetException(std::string("[IndexerBase::IndexerProc] detect fatal error."));
  }
  stop_ = true;
  request_condition_.notify_one();
  answer_condition_.notify_one();
}

void IndexerBase::PrepareIndex() {
  ScanIndex(0, -1, true);
  InsertLastIndex(0, -1);
}

void IndexerBase::PositionGraphs(int64_t position, int64_t size) {
  graph_source_->graph->Activate();
  if (position >= 0) graph_source_->source->Seek(qvstream::kSeekBegin, position);
  if (size_limiter_) {
    main_graph_->Activate(qvstream::ElementPtr(size_limiter_.get()));
    size_limiter_->SetSizeLimit(size);
  }
  main_graph_->Activate();
  for (auto& s : streams_) {
    if (!s.stream_graph) continue;
    try {
      s.stream_graph->Activate();
    } catch (const std::exception&) {
      // The stream sits this scan out; its getter stays inactive.
      s.stream_graph->Inactivate();
    }
  }
}

void IndexerBase::InactivateGraphs() {
  for (auto& s : streams_)
    if (s.stream_graph) s.stream_graph->Inactivate();
  if (main_graph_) main_graph_->Inactivate();
  graph_source_->graph->Inactivate();
}

void IndexerBase::InsertSorted(const IndexInfoPtr& point) {
  boost::lock_guard<boost::mutex> list(list_mutex_);
  indexes_.push_back(point);
  std::stable_sort(indexes_.begin(), indexes_.end(),
                   [](const IndexInfoPtr& a, const IndexInfoPtr& b) {
                     return a->GetAverageClock() < b->GetAverageClock();
                   });
  // Of two neighbours with the same clocks one is enough; the earlier position serves every
  // clock the later one serves, and as an upper bound it brackets tighter.
  std::vector<IndexInfoPtr> kept;
  kept.reserve(indexes_.size());
  for (const auto& p : indexes_) {
    if (!kept.empty() && kept.back()->GetMinClock() == p->GetMinClock() &&
        kept.back()->GetMaxClock() == p->GetMaxClock()) {
      if (p->GetPosition() < kept.back()->GetPosition()) kept.back() = p;
      continue;
    }
    kept.push_back(p);
  }
  indexes_.swap(kept);
}

void IndexerBase::AppendLast(const IndexInfoPtr& point) {
  boost::lock_guard<boost::mutex> list(list_mutex_);
  indexes_.push_back(point);
}

void IndexerBase::ScanIndex(int64_t position, int64_t size, bool first) {
  IndexInfoPtr point;
  try {
    PositionGraphs(position, size);
    if (first) {
      point = detail::FirstPSIndex::GetClock(streams_);
    } else {
      IndexInfoPtr head = FirstIndex();
      if (head) point = Continued(detail::MakeIndexInfo(position, head->GetBaseClock(), streams_));
    }
    InactivateGraphs();
  } catch (const qverror::StreamTooShortException&) {
    // A file that ends before every stream showed its first clock is too short, not broken.
    InactivateGraphs();
    if (first)
      throw qverror::StreamTooShortException(
          "[IndexerBase::ScanIndex] unable to create first index", kModule, __LINE__);
    return;
  } catch (const std::exception&) {
    InactivateGraphs();
    if (first)
      throw qverror::InvalidStreamException("[IndexerBase::ScanIndex] unable to create first index",
                                            kModule, __LINE__);
    return;
  }
  if (point) InsertSorted(point);
}

void IndexerBase::SearchLastIndex(int64_t position, int64_t size,
                                  const std::function<IndexInfoPtr(int64_t)>& make, bool in_turn) {
  graph_source_->graph->Activate();
  if (size == -1) size = static_cast<int64_t>(graph_source_->source->GetSize()) - position;
  search_end_ = DataEnd(position, position + std::max<int64_t>(size, 0));
  if (search_end_ > position) size = search_end_ - position;
  size = std::max<int64_t>(size, 0);
  // At least one byte per step, or a file below 128 bytes would never move back.
  const int64_t step = std::max<int64_t>(1, std::min<int64_t>(size / 128, 0x400000));
  const int64_t budget = std::max<int64_t>(size / 100, 0x800000);
  // Candidate k lies k steps before the end, the last one within the budget or at the start.
  const int64_t last = std::max<int64_t>(1, std::min(budget / step, (size + step - 1) / step));
  last_probes_ = 0;
  auto probe = [&](int64_t k) {
    const int64_t at = position + std::max<int64_t>(size - k * step, 0);
    ++last_probes_;
    IndexInfoPtr point;
    try {
      PositionGraphs(at, -1);
      point = make(at);
    } catch (const std::exception&) {
      point.reset();
    }
    InactivateGraphs();
    return point;
  };
  auto none = [] {
    return qverror::InvalidStreamException("[IndexerPS::InsertLastIndex] no index is found",
                                           kModule, __LINE__);
  };
  IndexInfoPtr found;
  int64_t failed = 0, k = 1;
  while (!(found = probe(k))) {
    failed = k;
    if (k == last) throw none();
    k = in_turn ? k + 1 : std::min(2 * k, last);
  }
  while (k - failed > 1) {
    const int64_t mid = failed + (k - failed) / 2;
    if (IndexInfoPtr point = probe(mid)) {
      found = point;
      k = mid;
    } else {
      failed = mid;
    }
  }
  AppendLast(found);
}

namespace {

// A transport packet start with two more at 188-byte steps, or a start code of a pack, a
// system header, a PES packet or a picture / sequence header.
bool IsDataMark(const uint8_t* b, size_t i, size_t n) {
  if (b[i] == 0x47 && i + 376 < n && b[i + 188] == 0x47 && b[i + 376] == 0x47) return true;
  if (i + 3 < n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
    const uint8_t code = b[i + 3];
    return code == 0x00 || code == 0xB3 || code >= 0xBA;
  }
  return false;
}

}  // namespace

int64_t IndexerBase::DataEnd(int64_t from, int64_t to) {
  // The data usually ends within the last packets: the first block is small, and the blocks
  // grow while padding goes on.
  constexpr int64_t kFirstBlock = 1 << 16, kBlock = 1 << 20;
  // A mark's packet runs on after it: a PES packet is at most 64 KiB.
  constexpr int64_t kAfterMark = 0x10000 + 376;
  qvstream::SeekableCBSource& source = *graph_source_->source;
  std::vector<uint8_t> block;
  block.reserve(size_t{kBlock} + 380);  // one array for every block, not grown per unit
  int64_t end = to;
  for (int64_t span = kFirstBlock; end > from; span = std::min(2 * span, kBlock)) {
    // Each block overlaps the next one up by a mark's length, so no mark is cut in two.
    const int64_t start = std::max(from, end - span);
    const int64_t stop = std::min(to, end + 380);
    block.clear();
    source.Seek(qvstream::kSeekBegin, start);
    while (int64_t(block.size()) < stop - start) {
      boost::intrusive_ptr<qvstream::ContinuousBufferUnit> unit = source.NextTypedUnit();
      if (!unit || unit->GetSize() == 0) break;
      const size_t take = std::min<size_t>(unit->GetSize(), size_t(stop - start) - block.size());
      block.insert(block.end(), unit->GetBuffer(), unit->GetBuffer() + take);
    }
    // A source that hands out nothing here tells nothing about where its data ends.
    if (block.empty()) return to;
    for (size_t i = std::min<size_t>(block.size(), size_t(end - start)); i-- > 0;)
      if (IsDataMark(block.data(), i, block.size()))
        return std::min(to, start + int64_t(i) + kAfterMark);
    end = start;
  }
  return from;
}

void IndexerBase::InsertLastIndex(int64_t position, int64_t size) {
  SearchLastIndex(position, size, [this](int64_t at) {
    IndexInfoPtr head = FirstIndex();
    return head ? detail::MakeIndexInfo(at, head->GetBaseClock(), streams_) : IndexInfoPtr();
  });
  FollowJoins();
  boost::lock_guard<boost::mutex> list(list_mutex_);
  if (indexes_.size() > 1) indexes_.back() = Continued(indexes_.back());
}

namespace {

using ClockMap = detail::IndexInfo::ClockMap;

const ClockMap* ClocksOf(const IndexInfoPtr& p) {
  auto* info = dynamic_cast<const detail::IndexInfo*>(p.get());
  return info ? &info->GetClocks() : nullptr;
}

// Below these a change of the clock against the bytes is taken for the stream's own unevenness
// (a GOP's worth of pictures, a varying bit rate), not for a join.
constexpr int64_t kForwardSlack = 27000000;  // 1 s
constexpr int64_t kBackSlack = 13500000;     // 0.5 s

struct Probe {
  int64_t position;
  ClockMap clocks;
};

struct Leaf {
  qvmpeg::CID cid;
  int64_t position;  // the first probe past the jump
  int64_t jump;
};

}  // namespace

IndexInfoPtr IndexerBase::ProbeAt(int64_t position) {
  IndexInfoPtr head = FirstIndex();
  if (!head) return IndexInfoPtr();
  IndexInfoPtr point;
  try {
    PositionGraphs(position, kScanMargin);
    point = detail::MakeUnitClockInfo(position, head->GetBaseClock(), streams_);
  } catch (const std::exception&) {
    point.reset();
  }
  InactivateGraphs();
  return point;
}

IndexInfoPtr IndexerBase::Continued(const IndexInfoPtr& raw) const {
  const ClockMap* clocks = raw && !joins_.empty() ? ClocksOf(raw) : nullptr;
  if (!clocks) return raw;
  ClockMap moved = *clocks;
  for (auto& [cid, clock] : moved) {
    if (clock == kUnsetClock) continue;
    for (const Join& j : joins_) {
      auto at = j.positions.find(cid);
      if (at != j.positions.end() && raw->GetPosition() >= at->second) clock -= j.jump;
    }
  }
  return IndexInfoPtr(
      new detail::IndexInfo(std::move(moved), raw->GetBaseClock(), raw->GetPosition()));
}

void IndexerBase::FollowJoins() {
  joins_.clear();
  if (!follow_joins_) return;
  int64_t from = 0, to = 0;
  {
    boost::lock_guard<boost::mutex> list(list_mutex_);
    if (indexes_.size() < 2) return;
    from = indexes_.front()->GetPosition();
    to = indexes_.back()->GetPosition();
  }
  if (to <= from) return;
  // The points' own clocks may be those of key pictures a long way ahead of their bytes (a
  // long H.264 GOP): a join shows in the clocks of the units at the bytes.
  const IndexInfoPtr first = ProbeAt(from), last = ProbeAt(to);
  const ClockMap* first_clocks = ClocksOf(first);
  const ClockMap* last_clocks = ClocksOf(last);
  if (!first_clocks || !last_clocks) return;

  // First pass: evenly spaced probes, at least eight stretches.
  const int64_t stretches = std::clamp<int64_t>((to - from) / kJoinProbeSpacing, 8, 64);
  std::vector<Probe> probes{{from, *first_clocks}};
  for (int64_t i = 1; i < stretches; ++i) {
    const int64_t at = from + (to - from) * i / stretches;
    if (at - probes.back().position < kJoinGranularity) continue;
    const IndexInfoPtr p = ProbeAt(at);
    if (const ClockMap* clocks = ClocksOf(p)) probes.push_back({at, *clocks});
  }
  probes.push_back({to, *last_clocks});

  // Ticks per byte: the median over the stretches where a stream's clock advanced.
  std::vector<double> rates;
  for (size_t i = 1; i < probes.size(); ++i) {
    const double bytes = double(probes[i].position - probes[i - 1].position);
    for (const auto& [cid, c] : probes[i].clocks) {
      auto before = probes[i - 1].clocks.find(cid);
      if (c == kUnsetClock || before == probes[i - 1].clocks.end() || before->second == kUnsetClock)
        continue;
      if (c > before->second && bytes > 0) rates.push_back(double(c - before->second) / bytes);
    }
  }
  if (rates.empty()) return;
  std::nth_element(rates.begin(), rates.begin() + long(rates.size() / 2), rates.end());
  const double ticks_per_byte = rates[rates.size() / 2];

  // The streams whose clock between two probes does not follow the bytes, with the jump: less
  // than half or more than twice the time the bytes take at the median rate, with some slack.
  auto jumps = [ticks_per_byte](const Probe& a, const Probe& b) {
    std::vector<Leaf> found;
    // Bounded to a year of ticks, so no sum below leaves the 64 bits.
    const int64_t expected =
        int64_t(std::min(double(b.position - a.position) * ticks_per_byte, 1e15));
    for (const auto& [cid, c] : b.clocks) {
      auto before = a.clocks.find(cid);
      if (c == kUnsetClock || before == a.clocks.end() || before->second == kUnsetClock) continue;
      const int64_t d = c - before->second;
      if (d < expected / 2 - kBackSlack || d > 2 * expected + kForwardSlack)
        found.push_back({cid, b.position, d - expected});
    }
    return found;
  };
  std::vector<Leaf> leaves;
  // Clocks that jump everywhere (a damaged stream) would have every stretch bisected: past the
  // budget a stretch is taken as it stands. The probes of the two ends count against it.
  int budget = kMaxJoinProbes - 2;
  std::function<void(const Probe&, const Probe&)> bisect = [&](const Probe& a, const Probe& b) {
    std::vector<Leaf> found = jumps(a, b);
    if (found.empty()) return;
    IndexInfoPtr mid;
    const int64_t at = a.position + (b.position - a.position) / 2;
    if (b.position - a.position > kJoinGranularity && budget-- > 0) mid = ProbeAt(at);
    const ClockMap* clocks = ClocksOf(mid);
    if (!clocks) {
      leaves.insert(leaves.end(), found.begin(), found.end());
      return;
    }
    const Probe m{at, *clocks};
    bisect(a, m);
    bisect(m, b);
  };
  for (size_t i = 1; i < probes.size(); ++i) bisect(probes[i - 1], probes[i]);

  // One join per jump of the program clock: each stream passes it at its own position (the
  // streams' packets lie apart in the file); every stream moves by the smallest of their jumps,
  // the one of the stream whose units lie closest together on both sides.
  std::sort(leaves.begin(), leaves.end(),
            [](const Leaf& a, const Leaf& b) { return a.position < b.position; });
  const int64_t window = std::max<int64_t>(
      kJoinProbeSpacing / 4,
      int64_t(std::min(double(2 * kForwardSlack) / std::max(ticks_per_byte, 1e-9), 1e15)));
  int64_t group_start = 0;
  for (const Leaf& l : leaves) {
    if (joins_.empty() || joins_.back().positions.count(l.cid) ||
        l.position - group_start > window) {
      joins_.push_back(Join{});
      joins_.back().jump = l.jump;
      group_start = l.position;
    }
    Join& j = joins_.back();
    j.positions[l.cid] = l.position;
    j.jump = std::min(j.jump, l.jump);
  }
  // A stream that showed no clock around a join passes it with the first one that did.
  for (Join& j : joins_) {
    int64_t earliest = INT64_MAX;
    for (const auto& [cid, at] : j.positions) earliest = std::min(earliest, at);
    for (const auto& s : streams_) j.positions.emplace(s.cid, earliest);
  }
}

void IndexerBase::Bracket(int64_t clock, IndexInfoPtr& lo, IndexInfoPtr& hi) const {
  lo.reset();
  hi.reset();
  for (const auto& p : indexes_) {
    if (!p->IsBefore(clock)) {
      hi = p;
      break;
    }
    lo = p;
  }
  if (!hi) hi = lo;
  if (!lo) lo = hi;
}

IndexInfoPtr IndexerBase::FindIndex(int64_t clock) {
  scans_ = 0;
  IndexInfoPtr first = FirstIndex();
  if (!first || !first->IsBefore(clock)) return first;
  bool subpicture = false;
  for (const auto& s : streams_)
    if (s.stream_type == qvmpeg::kStreamDvdSubPicture) subpicture = true;
  IndexInfoPtr prev_lo, prev_hi, lo, hi;
  while (true) {
    Bracket(clock, lo, hi);
    if (clock - lo->GetMaxClock() < index_interval_) return lo;
    if (IsLast(lo)) return lo;
    if (hi->GetMinClock() < lo->GetMaxClock()) return lo;
    if (lo == prev_lo && hi == prev_hi) return lo;
    double ratio;
    if (prev_hi && hi != prev_hi) {
      // The last scan landed above the clock: interpolation would creep down by the 5 % the
      // ratio leaves, so halve the bracket instead.
      ratio = 0.5;
    } else {
      const double r = static_cast<double>(clock - lo->GetMinClock()) /
                       static_cast<double>(hi->GetMinClock() - lo->GetMinClock());
      ratio = r < 0.95 ? r : 0.95;  // also when r is not a number
    }
    const int64_t position =
        lo->GetPosition() +
        static_cast<int64_t>(static_cast<double>(hi->GetPosition() - lo->GetPosition()) * ratio);
    const int64_t size = subpicture ? -1 : hi->GetPosition() - position + kScanMargin;
    ScanIndex(position, size, false);
    prev_lo = lo;
    prev_hi = hi;
    if (++scans_ >= kMaxScans) return lo;
  }
}

}  // namespace qvmpegrd
