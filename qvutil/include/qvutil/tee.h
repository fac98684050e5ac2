// Tee: lets several consumers read one stream. The tee pulls its upstream on a worker thread
// of its own and queues every unit for each branch; a branch is a source of the same type, so
// it can be connected wherever the upstream could. Units are shared by reference, never copied.
// A failure on the worker reaches every branch at its next pull as the exception raised there.
//
// Graph: upstream -> Tee -> TeeBranch(0), TeeBranch(1), ... Register all of them with the same
// graph manager; activation order is upstream, tee (starts the worker), then the branches.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/mpl/void.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/strings.h"
#include "qvstream/element.h"
#include "qvstream/media_source.h"
#include "qvutil/exception.h"
#include "qvutil/exception_store.h"

namespace qvutil {

template <class Source, class Info = boost::mpl::void_>
class Tee;
template <class Source, class Info = boost::mpl::void_>
class TeeBranch;

namespace tee_detail {

// The unit type a source's typed pull yields.
template <class Source>
using UnitOf = typename decltype(std::declval<Source&>().NextTypedUnit())::element_type;

// Branches report the upstream's info object; a source type without GetInfo gets nothing.
template <class Branch, class Source, class Info>
class BranchInfo : public Source {
 public:
  using Source::GetInfo;  // keeps the source type's typed overloads visible on a branch
  void GetInfo(boost::intrusive_ptr<Info>& info) override {
    static_cast<Branch*>(this)->ForwardInfo(info);
  }
};

template <class Branch, class Source>
class BranchInfo<Branch, Source, boost::mpl::void_> : public Source {};

}  // namespace tee_detail

template <class Source, class Info>
class Tee : public virtual qvstream::Element {
 public:
  using Unit = tee_detail::UnitOf<Source>;
  using UnitPtr = boost::intrusive_ptr<Unit>;
  using SourcePtr = boost::intrusive_ptr<Source>;

  static boost::intrusive_ptr<Tee> CreateInstance() { return new Tee; }

  ~Tee() override { Stop(); }

  void Connect(const SourcePtr& source) {
    boost::mutex::scoped_lock lock(mutex_);
    source_ = source;
  }

  SourcePtr GetSource() const {
    boost::mutex::scoped_lock lock(mutex_);
    return source_;
  }

  // Registers a new, empty queue and returns its branch number (0, 1, 2 ...).
  int32_t AddBranch() {
    boost::mutex::scoped_lock lock(mutex_);
    const int32_t number = branch_count_;
    queues_[number];
    need_more_.notify_all();
    ++branch_count_;
    return number;
  }

  // Drops a branch's queue: the tee no longer keeps units for it.
  void RemoveBranch(int32_t number) {
    boost::mutex::scoped_lock lock(mutex_);
    queues_.erase(number);
    need_more_.notify_all();
    unit_available_.notify_all();
  }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    SourcePtr s = GetSource();
    if (s) sources.push_back(s);
  }

  void Activate() override {
    if (!GetSource()) throw Exception(2, "[Tee::Activate] no source.....Call Connect");
    Stop();  // a worker left from an earlier run has ended already; collect it
    store_.Reset();
    {
      boost::mutex::scoped_lock lock(mutex_);
      for (auto& q : queues_) q.second.clear();
      stop_ = false;
      finished_ = false;
      failed_ = false;
    }
    worker_ = std::make_unique<boost::thread>([this] { PullLoop(); });
  }

  void Inactivate() override { Stop(); }

  // Next unit for one branch; null is end of stream (also once the tee is stopped, for an
  // unknown branch, and for every pull after the end was handed out).
  UnitPtr Pop(int32_t branch) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    bool waited = false;
    while (!stop_) {
      auto it = queues_.find(branch);
      if (it == queues_.end()) break;
      std::deque<UnitPtr>& queue = it->second;
      // A failure of the worker overtakes whatever is still queued for this branch.
      if (failed_ && !queue.empty()) {
        queue.pop_front();
        store_.RethrowIfSet();
        continue;
      }
      // Woken with a batch (or the worker's end or wait), or the queue was not empty: take
      // from it; otherwise wait for the batch, or for as much as came within the guard.
      if (queue.empty() || (waited && !taking_ && queue.size() < kWakeMark)) {
        // The end already went out: a consumer that keeps pulling must not wait for ever.
        if (queue.empty() && finished_) break;
        if (queue.empty()) taking_ = false;
        ++waiting_;
        const bool timed_out =
            !unit_available_.timed_wait(lock, boost::posix_time::milliseconds(kGuardMs));
        --waiting_;
        waited = true;
        if (timed_out && !queue.empty()) taking_ = true;
        continue;
      }
      UnitPtr unit = std::move(queue.front());
      queue.pop_front();
      if (queue.size() <= kRefillMark) need_more_.notify_one();
      return unit;
    }
    return UnitPtr();
  }

  // Units waiting for a branch (for diagnostics and tests).
  size_t QueuedCount(int32_t branch) const {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = queues_.find(branch);
    return it == queues_.end() ? 0 : it->second.size();
  }

 protected:
  Tee() { SetName("Tee"); }

 private:
  // The worker reads ahead until every queue holds kReadAhead units and goes on once one is
  // down to kRefillMark; a waiting branch is woken when its queue reaches kWakeMark, at the end,
  // or when the worker is about to wait, so on one core the threads take turns per batch.
  void PullLoop() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    bool refilling = true;
    while (!stop_) {
      if (!AnyQueueBelow(refilling ? kReadAhead : kRefillMark + 1)) {
        refilling = false;
        HandOver();
        need_more_.wait(lock);
        continue;
      }
      refilling = true;
      SourcePtr source = source_;
      lock.unlock();
      UnitPtr unit;
      bool pulled = true;
      if (source) {
        pulled = store_.Capture([&] { unit = source->NextTypedUnit(); },
                                "[Tee::PullLoop] fatal exception");
      }
      lock.lock();
      // Inactivation emptied the queues; a unit that arrives afterwards belongs to nobody.
      if (stop_) break;
      if (!pulled) {
        // Raised when a branch reaches the place the failure came, as without reading ahead:
        // once a queue has run dry.
        while (!stop_ && !AnyQueueBelow(1)) {
          HandOver();
          need_more_.wait(lock);
        }
        if (stop_) break;
        failed_ = true;
      }
      for (auto& q : queues_) q.second.push_back(unit);
      if (!unit) finished_ = true;
      if (!unit || waiting_ > 0) {
        bool batch = !unit;
        for (const auto& q : queues_) batch = batch || q.second.size() == kWakeMark;
        if (batch) unit_available_.notify_all();
      }
      if (!unit) break;
    }
  }

  // The worker is about to wait: waiting branches take what is queued.
  void HandOver() {
    if (waiting_ == 0) return;
    taking_ = true;
    unit_available_.notify_all();
  }

  bool AnyQueueBelow(size_t count) const {
    for (const auto& q : queues_)
      if (q.second.size() < count) return true;
    return false;
  }

  void Stop() {
    {
      boost::mutex::scoped_lock lock(mutex_);
      stop_ = true;
      unit_available_.notify_all();
      need_more_.notify_all();
      for (auto& q : queues_) q.second.clear();
    }
    if (worker_ && worker_->joinable()) worker_->join();
    worker_.reset();
  }

  SourcePtr source_;
  std::map<int32_t, std::deque<UnitPtr>> queues_;
  int32_t branch_count_ = 0;
  std::unique_ptr<boost::thread> worker_;
  mutable boost::mutex mutex_;
  boost::condition_variable need_more_;
  boost::condition_variable unit_available_;
  ExceptionStore store_;
  bool stop_ = true;       // pulls of a tee that is not running return null at once
  bool finished_ = false;  // the worker has queued its end-of-stream (or failure) marker
  bool failed_ = false;    // the worker's failure is raised at every branch's next pull
  int waiting_ = 0;        // branches waiting in Pop
  bool taking_ = false;    // waiting branches take what is queued without waiting for the mark
  static constexpr size_t kReadAhead = 4;
  static constexpr size_t kRefillMark = 1;
  static constexpr size_t kWakeMark = 2;
  static constexpr int kGuardMs = 20;  // a worker held up upstream still hands over this late
};

template <class Source, class Info>
class TeeBranch : public tee_detail::BranchInfo<TeeBranch<Source, Info>, Source, Info> {
 public:
  using TeeType = Tee<Source, Info>;
  using TeePtr = boost::intrusive_ptr<TeeType>;

  static boost::intrusive_ptr<TeeBranch> CreateInstance() { return new TeeBranch; }

  void Connect(const TeePtr& tee) {
    const int32_t number = tee ? tee->AddBranch() : -1;
    {
      boost::mutex::scoped_lock lock(mutex_);
      tee_ = tee;
      number_ = number;
    }
    this->SetName(platform::Format("TeeBranch(%d)", number));
  }

  // Gives the branch number back to the tee and forgets it.
  void Disconnect() {
    TeePtr tee;
    int32_t number;
    {
      boost::mutex::scoped_lock lock(mutex_);
      tee.swap(tee_);
      number = number_;
      number_ = -1;
    }
    if (tee) tee->RemoveBranch(number);
  }

  int32_t GetBranchNumber() const {
    boost::mutex::scoped_lock lock(mutex_);
    return number_;
  }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    TeePtr tee = GetTee();
    if (tee) sources.push_back(tee);
  }
  void Activate() override {}
  void Inactivate() override {}

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    TeePtr tee;
    int32_t number;
    {
      boost::mutex::scoped_lock lock(mutex_);
      tee = tee_;
      number = number_;
    }
    if (tee)
      unit = tee->Pop(number);
    else
      unit.reset();
  }

  template <class I>
  void ForwardInfo(boost::intrusive_ptr<I>& info) {
    TeePtr tee = GetTee();
    typename TeeType::SourcePtr source;
    if (tee) source = tee->GetSource();
    if (source)
      source->GetInfo(info);
    else
      info.reset();
  }

 protected:
  TeeBranch() = default;

 private:
  TeePtr GetTee() const {
    boost::mutex::scoped_lock lock(mutex_);
    return tee_;
  }

  mutable boost::mutex mutex_;
  TeePtr tee_;
  int32_t number_ = -1;
};

}  // namespace qvutil
