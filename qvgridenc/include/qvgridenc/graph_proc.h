// The end of the grid controller chain: worker slots take segment jobs, run each job's encode
// graph and hand the encoded units back in whatever order the segments finish; an ordered
// window puts them back into segment order, and one sequence end code closes the stream.
// A failure on a slot is stored and raised again on the consumer's thread.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <string>

#include "qvstream/graph_manager.h"
#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"
#include "qvutil/thread_throwable.h"

namespace qvgridenc {
namespace detail {

using UnitList = std::deque<qvstream::MediaUnitPtr>;

// The 4-byte MPEG sequence end code.
class SECUnit : public qvstream::ContinuousBufferUnit {
 public:
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(kCode); }
  uint32_t GetSize() const override { return sizeof kCode; }

 private:
  static constexpr uint8_t kCode[4] = {0x00, 0x00, 0x01, 0xB7};
};

// The unit of work of one segment job.
class TransactionData : public virtual qvstream::Object {
 public:
  explicit TransactionData(int32_t sequence) : sequence_(sequence) {}
  virtual bool IsEndOfStream() const { return false; }
  int32_t GetSequence() const { return sequence_; }
  void SetProcessorName(const std::string& name) { processor_name_ = name; }
  const std::string& GetProcessorName() const { return processor_name_; }
  // The element that yields the segment's encoded units.
  void SetResultElement(const qvstream::MediaSourcePtr& e) { result_ = e; }
  const qvstream::MediaSourcePtr& GetResultElement() const { return result_; }
  UnitList& GetResults() { return results_; }
  void SetSuccess(bool success) { success_ = success; }
  bool IsSuccess() const { return success_; }

 private:
  int32_t sequence_;
  std::string processor_name_;
  qvstream::MediaSourcePtr result_;
  UnitList results_;
  bool success_ = false;
};
using TransactionDataPtr = boost::intrusive_ptr<TransactionData>;

// Only carries the number after the last segment.
class EndOfStreamTD : public TransactionData {
 public:
  using TransactionData::TransactionData;
  bool IsEndOfStream() const override { return true; }
};

// A job: the encode graph and the transaction at its end. No transaction means no job.
struct Job {
  qvstream::GraphManagerPtr graph;
  TransactionDataPtr transaction;
};

// What the slots take jobs from (the scheduler).
class JobSource : public virtual qvstream::Object {
 public:
  virtual Job NextJob() = 0;
  virtual void OnJobStarted(const Job& job) = 0;
  virtual void OnJobFinished(const Job& job) = 0;
};
using JobSourcePtr = boost::intrusive_ptr<JobSource>;

class GraphProc : public qvstream::ContinuousBufferSource {
 public:
  virtual void Connect(const JobSourcePtr& scheduler) = 0;
  // Called by the slots.
  virtual bool PushResult(int32_t sequence, const UnitList& units) = 0;
  virtual void PushEndOfStream(int32_t sequence) = 0;
  virtual void SetException(const qvutil::ThreadThrowable& error) = 0;
  virtual void Close() = 0;
  static boost::intrusive_ptr<GraphProc> CreateInstance(int32_t slot_count);
};
using GraphProcPtr = boost::intrusive_ptr<GraphProc>;

}  // namespace detail
}  // namespace qvgridenc
