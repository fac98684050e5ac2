// The worker's end of the outproc command protocol: reads the controller's commands, opens the
// sections they announce, hands their records to the worker's segment handler and answers each
// command with exactly one word.
#pragma once

#include <sys/types.h>

#include <array>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvipc/outproc_channel.h"
#include "qvipc/outproc_protocol.h"
#include "qvipc/outproc_records.h"
#include "qvipc/process.h"

namespace qvgridenc::detail {

// What the worker does with a segment. A handler that throws fails the command: the controller
// then gets a non-zero answer.
class OutprocSegmentHandler {
 public:
  virtual ~OutprocSegmentHandler() = default;
  virtual void OnStartSegment() = 0;
  virtual void OnEncodeParam(const GridParamRecord& param) = 0;
  virtual void OnSourceInfo(const SourceVideoInfoRecord& info) = 0;
  virtual void OnExtraData(const std::vector<uint8_t>& bytes) = 0;
  // The codec module paths, each checked to lie inside the codec folder (empty: none).
  virtual void OnDllLocation(const std::array<std::string, kDllLocationCount>& paths) = 0;
  virtual void OnSourceType(SourceUnitKind type) = 0;
  // The unit as its section holds it; a handler that keeps the section keeps the view valid,
  // and the controller reuses the section only after that.
  virtual void OnSourceUnit(const SourceUnitView& unit,
                            const boost::shared_ptr<qvipc::SharedSection>& section) = 0;
  virtual void OnEndUnit() = 0;
  // The next encoded unit of the segment; false when all have been delivered.
  virtual bool NextResult(std::vector<uint8_t>& bytes) = 0;
  virtual void OnEndSegment() = 0;
};

class OutprocWorker {
 public:
  // The reply to RESULT_UNIT when no result could be made: names no section, so the
  // controller's open fails and the segment with it.
  static constexpr int64_t kResultFailed = -1;

  // `controller_pid` and `module_id` name the source units; when the controller process ends
  // the channel is ended too, so the worker never waits for a dead controller.
  OutprocWorker(const std::string& channel_name, pid_t controller_pid, uint32_t module_id,
                const std::string& codec_folder, OutprocSegmentHandler& handler);
  ~OutprocWorker();

  // Serves commands until QUIT (true) or until the channel ends (false).
  bool Run();

 private:
  int64_t Serve(int64_t command);
  int64_t Follow();

  std::string channel_name_;
  pid_t controller_pid_;
  uint32_t module_id_;
  std::string codec_folder_;
  OutprocSegmentHandler& handler_;
  std::unique_ptr<OutprocWorkerChannel> channel_;
  std::unique_ptr<qvipc::ProcessWatch> watch_;
  ResultIdCounter result_ids_;
  std::map<int64_t, boost::shared_ptr<qvipc::SharedSection>> results_;
  bool channel_ended_ = false;
};

}  // namespace qvgridenc::detail
