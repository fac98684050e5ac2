// What the creator of a grid encoder may be told about each segment: when its source is sent
// to a processor and when the results come back (remote encoders), and when it starts and
// finishes encoding, always with the processor's name and the segment's number. The calls come
// from the slot threads, several at once.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

namespace qvgridenc {

class SegmentListener {
 public:
  virtual ~SegmentListener() = default;
  virtual void OnSourceSendStarted(const std::string& processor, int32_t segment) = 0;
  virtual void OnSourceSendFinished(const std::string& processor, int32_t segment, int64_t bytes,
                                    int32_t units, int32_t carried_frames) = 0;
  virtual void OnResultStarted(const std::string& processor, int32_t segment) = 0;
  virtual void OnResultFinished(const std::string& processor, int32_t segment, int64_t bytes,
                                int32_t flag) = 0;
  virtual void OnSegmentStarted(const std::string& processor, int32_t segment) = 0;
  virtual void OnSegmentFinished(const std::string& processor, int32_t segment, int32_t units) = 0;
};
using SegmentListenerPtr = boost::shared_ptr<SegmentListener>;

namespace detail {

// The listener of one segment graph, with the processor and segment it tells about; the
// graph builder gives one to each element that reports.
struct SegmentNotice {
  SegmentListenerPtr listener;
  std::string processor;
  int32_t segment = 0;
  void Started() const {
    if (listener) listener->OnSegmentStarted(processor, segment);
  }
  void Finished(int32_t units) const {
    if (listener) listener->OnSegmentFinished(processor, segment, units);
  }
};

}  // namespace detail
}  // namespace qvgridenc
