// Between the splitter and the worker slots: each slot's request for a job takes the next
// segment, an idle processor for it, a dam that reads the segment, and the encode graph the
// builder makes for that processor. Finished jobs hand their processor back (or drop it
// when the segment failed); once the input is exhausted and no job runs, every request gets
// the end-of-stream job.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "qvgridenc/graph_builder.h"
#include "qvgridenc/graph_proc.h"
#include "qvgridenc/processor_pool.h"
#include "qvgridenc/segment.h"

namespace qvgridenc {
namespace detail {

class Scheduler : public JobSource, public virtual qvstream::Element {
 public:
  virtual void Connect(const SplitterPtr& splitter) = 0;
  static boost::intrusive_ptr<Scheduler> CreateInstance(
      const ProcessorPoolPtr& pool, const boost::shared_ptr<GraphBuilder>& builder);
};
using SchedulerPtr = boost::intrusive_ptr<Scheduler>;

}  // namespace detail
}  // namespace qvgridenc
