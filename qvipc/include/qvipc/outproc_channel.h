// The channel between the grid controller and one out-of-process encoder worker: two queues of
// capacity 1 carrying one 64-bit word at a time, controller to worker and worker to controller.
#pragma once

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "qvipc/queue.h"

namespace qvgridenc::detail {

// The channel name of worker process `pid`: "GRID_OUTPROC_CHANNEL_0x%08x" of the id, then "_"
// and the process's start time, so that a later process given the same id never meets a dead
// worker's channel. Empty when no such process runs.
std::string OutprocChannelName(pid_t pid);

// Removes the grid's shared objects (channels, their queues, source units, results and the
// engine's picture sections) that killed controllers and workers left with nobody holding
// them; objects in use stay. Every controller runs it when it starts, whatever encoders it then
// uses. How many went (picture sections aside).
int RemoveAbandonedGridObjects();

class OutprocChannel {
 public:
  explicit OutprocChannel(const std::string& name);
  // Deactivates both queues, releasing a peer still blocked on them.
  virtual ~OutprocChannel();

  // Pushes towards the worker; false once the channel is deactivated.
  bool Send(int64_t value, bool& ok);
  // Pops from the worker; -1 with ok false once the channel is deactivated.
  int64_t Receive(bool& ok);
  std::string GetName() const { return name_; }
  // Ends the channel for both sides at once, e.g. when the peer process was seen to end.
  void Deactivate();

 private:
  std::string name_;
  boost::shared_ptr<qvipc::Queue<int64_t>> to_outproc_, to_ctrl_;
};

// The worker's side: the same queues, used the other way round.
class OutprocWorkerChannel {
 public:
  explicit OutprocWorkerChannel(const std::string& name);
  virtual ~OutprocWorkerChannel();
  // Pops the next word from the controller; false once the channel is deactivated.
  bool ReceiveCommand(int64_t& value);
  // Pushes a reply word to the controller; false once the channel is deactivated.
  bool Reply(int64_t value);
  std::string GetName() const { return name_; }
  void Deactivate();

 private:
  std::string name_;
  boost::shared_ptr<qvipc::Queue<int64_t>> to_outproc_, to_ctrl_;
};

boost::shared_ptr<OutprocChannel> CreateOutprocChannel(const std::string& name);

}  // namespace qvgridenc::detail
