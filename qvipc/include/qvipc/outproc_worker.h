// The worker's end of the outproc command protocol: reads the controller's commands, opens the
// sections they announce, hands their records to the worker's segment handler and answers each
// command with exactly one word.
#pragma once

#include <sys/types.h>

#include <array>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvipc/outproc_channel.h"
#include "qvipc/outproc_protocol.h"
#include "qvipc/outproc_records.h"
#include "qvipc/picture_ring.h"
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
  // When the controller made a picture ring, the segment's units may come through it from
  // here on (the segment is then described): the encode takes them with `intake` as it needs
  // them. A handler that ignores it is handed units only by the words of the channel.
  virtual void OnIntake(const std::shared_ptr<class OutprocIntake>& intake) { (void)intake; }
  // The unit as its section holds it; a handler that keeps the section keeps the view valid,
  // and the controller reuses the section only after that.
  virtual void OnSourceUnit(const SourceUnitView& unit,
                            const boost::shared_ptr<qvipc::SharedSection>& section) = 0;
  virtual void OnEndUnit() = 0;
  // Whether the encode has taken every unit handed over and waits for the next.
  virtual bool WaitsForUnits() const { return false; }
  // The next encoded unit of the segment; false when all have been delivered.
  virtual bool NextResult(std::vector<uint8_t>& bytes) = 0;
  // The next encoded unit if it is coded already; false, without waiting, otherwise.
  virtual bool TakeResult(std::vector<uint8_t>& bytes) {
    (void)bytes;
    return false;
  }
  virtual void OnEndSegment() = 0;
};

// How the worker's encode takes its units from the picture ring, on the encode's own thread.
class OutprocIntake {
 public:
  virtual ~OutprocIntake() = default;
  // Hands every unit posted so far to the handler's OnSourceUnit; false when none was.
  virtual bool Pull() = 0;
  // Whether a unit is posted and not pulled.
  virtual bool Pending() const = 0;
  // Sleeps until a unit is posted, Wake is called, `done` holds or `limit` has passed.
  virtual void Wait(std::chrono::milliseconds limit, const std::function<bool()>& done) = 0;
  virtual void Wake() = 0;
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

  // How long WAIT_SLOT waits for a slot before it asks whether the encode starves.
  static constexpr std::chrono::milliseconds kStarvedAfter{100};

  // Serves commands until QUIT (true) or until the channel ends (false).
  bool Run();

 private:
  int64_t Serve(int64_t command);
  int64_t Follow();
  int64_t TakeSourceSlot(int64_t word);
  // Maps the slot the word names and hands its unit to the handler; throws on a bad word.
  void Intake(int64_t word, bool from_ring);
  class RingIntake;
  int64_t WaitForSlot();
  int64_t CopyResult();

  // The ring slots this worker has mapped, and those it has let go of since it last said so.
  struct Ring;
  struct MappedSlot {
    uint64_t generation = 0;
    boost::shared_ptr<qvipc::SharedSection> section;
  };

  std::string channel_name_;
  pid_t controller_pid_;
  uint32_t module_id_;
  std::string codec_folder_;
  OutprocSegmentHandler& handler_;
  std::unique_ptr<OutprocWorkerChannel> channel_;
  std::unique_ptr<qvipc::ProcessWatch> watch_;
  ResultIdCounter result_ids_;
  std::map<int64_t, boost::shared_ptr<qvipc::SharedSection>> results_;
  std::shared_ptr<Ring> ring_;
  std::array<MappedSlot, kMostRingSlots> slots_;
  std::shared_ptr<PictureRing> pictures_;
  boost::shared_ptr<qvipc::SharedSection> result_section_;
  uint32_t result_generation_ = 0;
  // A result taken for an answer it did not fit in: the next answer's first.
  std::vector<uint8_t> pending_result_;
  bool pending_empty_ = false;
  bool channel_ended_ = false;
};

}  // namespace qvgridenc::detail
