// The encoders a grid encoder could start (local slots and out-of-process workers), the
// control that starts and retires them in its processor pool, and the manager that keeps the
// number of out-of-process workers at a target set by the processor count and free memory.
#pragma once

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvgridenc/grid_param.h"
#include "qvgridenc/processor_pool.h"
#include "qvstream/object.h"

namespace qvgridenc {

struct AgentSettings;

class EncoderInfo {
 public:
  EncoderInfo(std::string n, int32_t k) : name(std::move(n)), kind(k) {}
  virtual ~EncoderInfo() = default;
  std::string name;
  int32_t kind;  // detail::ProcessorKind
  uint32_t started = 0;
};
using EncoderInfoPtr = boost::shared_ptr<EncoderInfo>;

class LocalEncoderInfo : public EncoderInfo {
 public:
  explicit LocalEncoderInfo(std::string n) : EncoderInfo(std::move(n), detail::kLocalProcessor) {}
};

class OutprocEncoderInfo : public EncoderInfo {
 public:
  explicit OutprocEncoderInfo(std::string n)
      : EncoderInfo(std::move(n), detail::kOutprocProcessor) {}
};

class EncoderCtrl : public virtual qvstream::Object {
 public:
  enum Mask : uint32_t { kRemoteEncoders = 1, kOutprocEncoders = 2, kLocalEncoders = 4 };
  // Two per processor of each kind the mask allows: "Outproc-%d" first, then "Local-%d";
  // then the encoders of every agent that answers the scan (remote kind, with a secret only).
  // Starting a remote encoder asks its agent; the encoder then joins the pool by itself.
  virtual void GetEncoderList(std::vector<EncoderInfoPtr>& list) = 0;
  // Those that have a processor in the pool.
  virtual void GetAvailableEncoderList(std::vector<EncoderInfoPtr>& list) = 0;
  virtual void StartEncoder(const EncoderInfoPtr& info) = 0;
  // The processor leaves the pool at its next release.
  virtual void ReleaseEncoder(const EncoderInfoPtr& info) = 0;
};
using EncoderCtrlPtr = boost::shared_ptr<EncoderCtrl>;

class OutprocManager {
 public:
  virtual void SetMemoryThreshold(uint32_t bytes) = 0;
  virtual void Start() = 0;
  // Stops and joins the manager thread.
  virtual ~OutprocManager() = default;
  static boost::shared_ptr<OutprocManager> CreateInstance(const EncoderCtrlPtr& ctrl);
};
using OutprocManagerPtr = boost::shared_ptr<OutprocManager>;

namespace detail {

// The processors of this machine.
int32_t ProcessorCount();
// The memory a worker may be given, in bytes: MemAvailable, or the room left in /dev/shm when
// that is less; 0 when unknown.
uint64_t AvailableMemory();

// `processors` 0 means this machine's; `agents` (may be null) says how agents are found.
EncoderCtrlPtr CreateEncoderCtrl(const ProcessorPoolPtr& pool, int32_t grid_param_type,
                                 const DllLocationPtr& location, uint32_t mask,
                                 int32_t processors = 0, const AgentSettings* agents = nullptr);

// The number of workers to aim for: one more while free memory is above the threshold and
// the processors have room, one less while it is not; never below 1.
int32_t ComputeTargetCount(int32_t current, int32_t processors, uint64_t available,
                           uint64_t threshold);

// The most workers the pool grows to: one and a half per processor.
int32_t MostWorkerCount(int32_t processors);

// The workers an empty pool starts at once while the free memory is above the threshold.
int32_t FirstWorkerCount(int32_t processors);

// A manager with its own cycle, processor count and memory probe (tests).
OutprocManagerPtr CreateOutprocManager(const EncoderCtrlPtr& ctrl, std::chrono::milliseconds cycle,
                                       int32_t processors, std::function<uint64_t()> available);

}  // namespace detail
}  // namespace qvgridenc
