// Transport packet splitter: one queue per registered PID, filled on demand by whichever
// branch finds its queue empty, under one splitter mutex.
#include <atomic>
#include <boost/thread/mutex.hpp>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>

#include "platform/strings.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "ts_packet_run.h"

namespace qvmpeg {
namespace {
std::atomic<int64_t> g_read_ahead_limit{0};
}  // namespace

void MpegTSPacketSplitter::SetReadAheadLimitForTesting(int64_t bytes) {
  g_read_ahead_limit = bytes;
}

namespace detail {

class MpegTSPacketSplitter : public qvmpeg::MpegTSPacketSplitter {
 public:
  void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) override {
    source_ = source;
    stage_.SetSource(source_.get());
    filter_ = dynamic_cast<TSPidFilter*>(source_.get());
    FilterSource();
  }
  void AddBranch(MpegElmTSPacketSource* branch) override {
    const uint16_t pid = branch->GetPID();
    qvstream::ElementLock::scoped_lock lock(mutex_);
    if (!queues_.count(pid)) {
      queues_[pid] = boost::shared_ptr<Queue>(new Queue());
      by_pid_[pid & 0x1FFF] = queues_[pid].get();
    }
    FilterSource();
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {
    stage_.Drop();
    for (auto& q : queues_) {
      q.second->units.clear();
      q.second->bytes = 0;
      q.second->closed = false;
    }
  }
  void Inactivate() override {}

  void NextUnitForPID(boost::intrusive_ptr<qvstream::ContinuousBufferUnit>& unit,
                      uint16_t pid) override {
    unit.reset();
    Queue* found = by_pid_[pid & 0x1FFF];
    if (!found) return;
    qvstream::ElementLock::scoped_lock lock(mutex_);
    boost::intrusive_ptr<MpegTSPacketUnit> packet;
    PullLocked(*found, pid, packet);
    unit = std::move(packet);
  }

  // Up to n pulls of one PID in a row under one hold of the splitter mutex; stops after a null
  // unit or at an exception (see TSPacketRunSource). The first pull reads the upstream as far as
  // NextUnitForPID would; the later ones take what is queued and read on only while the
  // upstream's next packet is of this PID, so a run reads ahead by at most one packet of
  // another PID and the queues grow as with single pulls.
  size_t NextUnitsForPID(boost::intrusive_ptr<MpegTSPacketUnit>* units, size_t n, uint16_t pid,
                         std::exception_ptr& error) {
    if (n == 0) return 0;
    Queue* found = by_pid_[pid & 0x1FFF];
    if (!found) {
      units[0].reset();
      return 1;
    }
    Queue& mine = *found;
    qvstream::ElementLock::scoped_lock lock(mutex_);
    size_t filled = 0;
    try {
      boost::intrusive_ptr<MpegTSPacketUnit> unit;
      PullLocked(mine, pid, unit);
      units[filled++] = std::move(unit);
      while (units[filled - 1] && filled < n) {
        if (mine.units.empty()) {
          boost::intrusive_ptr<MpegTSPacketUnit> packet;
          if (!ReadOneLocked(pid, packet)) break;
          if (packet) {
            units[filled++] = std::move(packet);
            continue;
          }
        }
        unit = std::move(mine.units.front());
        mine.units.pop_front();
        if (unit) mine.bytes -= unit->GetSize();
        units[filled++] = std::move(unit);
      }
    } catch (...) {
      units[filled].reset();
      error = std::current_exception();
    }
    return filled;
  }

  void GetCurrentBufferStatus(boost::shared_ptr<qvstream::SplitterBufferStatus>& status,
                              uint16_t pid) override {
    qvstream::ElementLock::scoped_lock lock(mutex_);
    auto found = queues_.find(pid);
    if (found == queues_.end())
      throw std::logic_error(platform::Format(
          "[MpegTSPacketSplitter::GetCurrentBufferStatus] pid: %d is not registered. Logic "
          "Error.",
          pid));
    status.reset(new qvstream::SplitterBufferStatus());
    status->queued_bytes = static_cast<int32_t>(found->second->bytes);
    status->queued_units = static_cast<int32_t>(found->second->units.size());
  }

 private:
  struct Queue {
    std::deque<boost::intrusive_ptr<MpegTSPacketUnit>> units;
    int64_t bytes = 0;    // GetSize of the queued packets
    bool closed = false;  // given up by a pull that ran into the queue limit
  };

  // One pull of PID pid under the splitter mutex: reads the upstream until its queue has an
  // entry, then hands out the first one.
  void PullLocked(Queue& mine, uint16_t pid, boost::intrusive_ptr<MpegTSPacketUnit>& unit) {
    unit.reset();
    mine.closed = false;
    int64_t read_ahead = 0;  // bytes queued for other PIDs by this pull
    while (mine.units.empty()) {
      if (!source_) {
        EndAll();
        break;
      }
      boost::intrusive_ptr<MpegTSPacketUnit> packet = NextUpstreamPacket();
      if (!packet) {
        EndAll();
        break;
      }
      const uint16_t packet_pid = PidOf(*packet);
      if (packet_pid == pid) {
        // The queue is empty: the packet is its first entry, handed out straight away.
        unit = std::move(packet);
        return;
      }
      Queue* other = by_pid_[packet_pid & 0x1FFF];
      if (!other || other->closed) continue;
      read_ahead += kTSPacketSize;
      Push(*other, std::move(packet));
      if (read_ahead > limit_) {
        // Nothing of this PID for a long stretch: read it as ended rather than hold the file.
        mine.closed = true;
        return;
      }
    }
    unit = std::move(mine.units.front());
    mine.units.pop_front();
    if (unit) mine.bytes -= unit->GetSize();
  }

  // With the queue of pid empty, reads one upstream packet and routes it as a pull would (the
  // end puts a marker in every queue); true when the queue of pid has an entry now or, for a
  // packet of pid, when that packet is handed back in mine instead.
  bool ReadOneLocked(uint16_t pid, boost::intrusive_ptr<MpegTSPacketUnit>& mine) {
    if (!source_) {
      EndAll();
      return true;
    }
    boost::intrusive_ptr<MpegTSPacketUnit> packet = NextUpstreamPacket();
    if (!packet) {
      EndAll();
      return true;
    }
    const uint16_t packet_pid = PidOf(*packet);
    if (packet_pid == pid) {
      mine = std::move(packet);
      return true;
    }
    Queue* q = by_pid_[packet_pid & 0x1FFF];
    if (q && !q->closed) Push(*q, std::move(packet));
    return false;
  }

  void Push(Queue& q, boost::intrusive_ptr<MpegTSPacketUnit>&& packet) {
    q.bytes += packet->GetSize();
    q.units.push_back(std::move(packet));
  }
  // The upstream's packets in the order it gives them, pulled a run at a time under one hold
  // of its element mutex instead of once per packet. A packet is routed only when the on-demand
  // reading reaches it, so queues, limits and ends are those of pulling one by one.
  boost::intrusive_ptr<MpegTSPacketUnit> NextUpstreamPacket() { return stage_.Next(); }

  // The packets of a PID without a queue are dropped here: the source need not build them.
  void FilterSource() {
    if (!filter_) return;
    std::vector<uint16_t> pids;
    for (const auto& q : queues_) pids.push_back(q.first);
    filter_->KeepOnlyPids(pids);
  }

  void EndAll() {
    for (auto& q : queues_) q.second->units.push_back(nullptr);
  }

  boost::intrusive_ptr<MpegTSPacketSource> source_;
  TSPidFilter* filter_ = nullptr;  // source_, where it can leave packets out
  PacketStage stage_;
  std::map<uint16_t, boost::shared_ptr<Queue>> queues_;
  std::vector<Queue*> by_pid_ = std::vector<Queue*>(0x2000, nullptr);  // lookup per packet
  qvstream::ElementLock mutex_;  // taken for every packet: the light lock of the element mutex
  const int64_t limit_ = g_read_ahead_limit > 0 ? g_read_ahead_limit.load() : kMaxQueuedBytes;
};

class MpegTSPacketSplitterBranch : public qvmpeg::MpegTSPacketSplitterBranch,
                                   public TSPacketRunSource {
 public:
  explicit MpegTSPacketSplitterBranch(uint16_t pid) : pid_(pid) {
    SetName(platform::Format("MpegTSPacketSplitterBranch(0x%04x)", pid));
  }
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegTSPacketSplitter>& splitter) override {
    splitter_ = splitter;
    own_splitter_ = dynamic_cast<MpegTSPacketSplitter*>(splitter_.get());
    if (splitter_) splitter_->AddBranch(this);
  }
  uint16_t GetPID() override { return pid_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (splitter_) sources.push_back(splitter_);
  }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (!splitter_) return;
    boost::intrusive_ptr<qvstream::ContinuousBufferUnit> u;
    splitter_->NextUnitForPID(u, pid_);
    unit = std::move(u);
  }
  // Serialised with pulls and activation by the element mutex, as GetNextUnits is.
  size_t PullPacketRun(boost::intrusive_ptr<MpegTSPacketUnit>* units, size_t n,
                       std::exception_ptr& error) override {
    if (own_splitter_ && n > 0) {
      qvstream::ElementLock::scoped_lock lock(ElementMutex());
      if (GetActivationState() == 0) {
        units[0].reset();
        return 1;
      }
      return own_splitter_->NextUnitsForPID(units, n, pid_, error);
    }
    return PullRunLocked(
        ElementMutex(), [this] { return GetActivationState() != 0 && splitter_; }, units, n, error,
        [this](boost::intrusive_ptr<MpegTSPacketUnit>& packet) {
          boost::intrusive_ptr<qvstream::ContinuousBufferUnit> u;
          if (splitter_) splitter_->NextUnitForPID(u, pid_);
          packet = MpegTSPacketSource::AsPacket(std::move(u));
        });
  }

 private:
  uint16_t pid_;
  boost::intrusive_ptr<qvmpeg::MpegTSPacketSplitter> splitter_;
  MpegTSPacketSplitter* own_splitter_ = nullptr;  // splitter_ when it is ours: runs in one lock
};

}  // namespace detail

boost::intrusive_ptr<MpegTSPacketSplitter> MpegTSPacketSplitter::CreateInstance() {
  return new detail::MpegTSPacketSplitter();
}

boost::intrusive_ptr<MpegTSPacketSplitterBranch> MpegTSPacketSplitterBranch::CreateInstance(
    uint16_t pid) {
  return new detail::MpegTSPacketSplitterBranch(pid);
}

}  // namespace qvmpeg
