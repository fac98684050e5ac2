// PES packet splitter: a reading thread fills one queue per registered CID in batches of
// about 1 MiB whenever some queue is empty; consumers pull their queue on their own threads.
// A failure on the thread is stored and raised again on whichever consumer pulls next.
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <deque>
#include <map>

#include "qvmpeg/packet_splitter.h"
#include "qvutil/exception_store.h"

namespace qvmpeg {
namespace detail {

// One mutex guards the queues and flags, and changed_ carries wake-ups both ways: consumers wait
// on it for units, the thread waits on it for an emptied queue. Activate starts the thread in Run,
// which wraps Loop. Stop must have returned before the queues are cleared or a new run starts.
class MpegPacketSplitter : public qvmpeg::MpegPacketSplitter {
 public:
  ~MpegPacketSplitter() override { Stop(); }

  void Connect(const boost::intrusive_ptr<MpegPacketSource>& source) override { source_ = source; }
  // Branches with the same CID share the queue made for the first, so each unit reaches just one
  // of them.
  void AddBranch(qvmpeg::MpegPacketSplitterBranch* branch) override {
    const CID cid = branch->GetCID();
    boost::mutex::scoped_lock lock(mutex_);
    if (queues_.count(cid)) return;
    branches_[cid] = branch;
    queues_[cid] = boost::shared_ptr<Queue>(new Queue());
  }
  bool QueryCapability() override { return source_ ? source_->QueryCapability() : false; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {
    Stop();
    boost::mutex::scoped_lock lock(mutex_);
    // A fresh store keeps a failure of the last run from being raised in this one.
    errors_.reset(new qvutil::ExceptionStore());
    stop_ = false;
    finished_ = false;
    running_ = true;
    thread_ = boost::thread([this] { Run(); });
  }
  void Inactivate() override {
    // Stop comes first and without the mutex: a running thread could refill the queues, and it
    // needs the mutex to finish.
    Stop();
    boost::mutex::scoped_lock lock(mutex_);
    for (auto& q : queues_) q.second->clear();
  }

  void NextUnitForCID(boost::intrusive_ptr<qvstream::MediaUnit>& unit, const CID& cid) override {
    unit.reset();
    boost::unique_lock<boost::mutex> lock(mutex_);
    auto found = queues_.find(cid);
    if (found == queues_.end()) return;
    Queue& q = *found->second;
    while (q.empty() && !stop_ && !finished_) changed_.wait(lock);
    // Asked before stop_, because a failed run sets stop_ as well; the other way round the
    // consumer would get a plain null unit instead of the exception.
    if (errors_) errors_->RethrowIfSet();
    if (stop_ || q.empty()) return;
    unit = q.front();
    q.pop_front();
    // Loop waits for an empty queue, so of three queued units just the third pull wakes it.
    if (q.empty()) changed_.notify_all();
  }

 private:
  using Queue = std::deque<boost::intrusive_ptr<qvstream::MediaUnit>>;

  void Stop() {
    {
      boost::mutex::scoped_lock lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    boost::shared_ptr<qvutil::ExceptionStore> errors;
    {
      boost::mutex::scoped_lock lock(mutex_);
      errors = errors_;
    }
    const bool ok = errors->Capture([this] { Loop(); }, "fatal");
    boost::mutex::scoped_lock lock(mutex_);
    if (!ok) stop_ = true;
    running_ = false;
    changed_.notify_all();
  }

  // While this runs, the mutex is given up only inside wait, so no consumer can pull in the middle
  // of a batch. With no branch registered, no queue counts as empty and the thread sleeps.
  void Loop() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    while (!stop_ && !finished_) {
      bool any_empty = false;
      for (auto& q : queues_)
        if (q.second->empty()) {
          any_empty = true;
          break;
        }
      if (!any_empty) {
        changed_.wait(lock);
        continue;
      }
      int64_t bytes = 0;
      while (bytes < 0x100000) {
        boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet = source_->NextTypedUnit();
        if (!packet) {
          // Each queue gets its own null, so every consumer sees the end. While the source still
          // reports capability the thread goes on, and reads again once a queue has been emptied.
          for (auto& q : queues_) q.second->push_back(nullptr);
          if (!source_->QueryCapability()) finished_ = true;
          break;
        }
        auto q = queues_.find(packet->GetCID());
        if (q != queues_.end()) q->second->push_back(packet);
        // Packets without a queue count too, so a batch ends even when nobody wants what is read.
        bytes += packet->GetSize();
      }
      changed_.notify_all();
    }
    changed_.notify_all();
  }

  boost::intrusive_ptr<MpegPacketSource> source_;
  std::map<CID, qvmpeg::MpegPacketSplitterBranch*> branches_;
  std::map<CID, boost::shared_ptr<Queue>> queues_;
  boost::mutex mutex_;
  boost::condition_variable changed_;
  bool stop_ = false;
  bool finished_ = false;
  bool running_ = false;
  boost::thread thread_;
  boost::shared_ptr<qvutil::ExceptionStore> errors_;
};

// Pulls by its own CID from the splitter it registers with in Connect; it keeps no units, so
// activation has nothing to reset here.
class MpegPacketSplitterBranch : public qvmpeg::MpegPacketSplitterBranch {
 public:
  explicit MpegPacketSplitterBranch(const CID& cid) : cid_(cid) {}
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPacketSplitter>& splitter) override {
    splitter_ = splitter;
    if (splitter_) splitter_->AddBranch(this);
  }
  CID GetCID() override { return cid_; }
  bool QueryCapability() override { return splitter_ ? splitter_->QueryCapability() : false; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (splitter_) sources.push_back(splitter_);
  }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (splitter_) splitter_->NextUnitForCID(unit, cid_);
  }

 private:
  CID cid_;
  boost::intrusive_ptr<qvmpeg::MpegPacketSplitter> splitter_;
};

}  // namespace detail

boost::intrusive_ptr<MpegPacketSplitter> MpegPacketSplitter::CreateInstance() {
  return new detail::MpegPacketSplitter();
}

boost::intrusive_ptr<MpegPacketSplitterBranch> MpegPacketSplitterBranch::CreateInstance(
    const CID& cid) {
  return new detail::MpegPacketSplitterBranch(cid);
}

}  // namespace qvmpeg
