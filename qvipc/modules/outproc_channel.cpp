// The controller's and the worker's ends of one outproc channel.
#include "qvipc/outproc_channel.h"

#include <cstdio>

#include "qvipc/cleanup.h"
#include "qvipc/exception.h"
#include "qvipc/process.h"
#include "vntkrnl/shared_pictures.h"

namespace qvgridenc::detail {

namespace {

boost::shared_ptr<qvipc::Queue<int64_t>> MakeQueue(const char* format, const std::string& name) {
  return boost::shared_ptr<qvipc::Queue<int64_t>>(
      new qvipc::Queue<int64_t>(std::string(format) + name, 1));
}

// Deactivation must not fail in a destructor; a mutex abandoned by a killed peer refuses the
// first lock and is usable again at the second.
void DeactivateQuietly(qvipc::Queue<int64_t>& queue) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      queue.Deactivate();
      return;
    } catch (const qvipc::Exception&) {
    }
  }
}

}  // namespace

std::string OutprocChannelName(pid_t pid) {
  const auto start = qvipc::ProcessStartTime(pid);
  if (!start) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "GRID_OUTPROC_CHANNEL_0x%08x_%llu", unsigned(pid),
                static_cast<unsigned long long>(*start));
  return buf;
}

int RemoveAbandonedGridObjects() {
  int removed = 0;
  for (const char* prefix : {"CTRL_TO_OUTPROC_QUEUE_GRID_OUTPROC_CHANNEL_",
                             "OUTPROC_TO_CTRL_QUEUE_GRID_OUTPROC_CHANNEL_", "GRID_OUTPROC_CHANNEL_",
                             "GRID_SOURCE_UNIT_"})
    removed += qvipc::RemoveAbandonedObjects(prefix);
  RemoveDeadRunsSharedPictures();  // the engine's picture samples of a killed run
  return removed;
}

// What killed controllers and workers left behind with nobody holding it any more.
static bool SweepAbandoned() {
  RemoveAbandonedGridObjects();
  return true;
}

OutprocChannel::OutprocChannel(const std::string& name)
    : name_((SweepAbandoned(), name)),
      to_outproc_(MakeQueue("CTRL_TO_OUTPROC_QUEUE_", name)),
      to_ctrl_(MakeQueue("OUTPROC_TO_CTRL_QUEUE_", name)) {}

OutprocChannel::~OutprocChannel() {
  Deactivate();
}

// A worker killed while it held a queue's lock leaves the lock abandoned: the channel has then
// ended as surely as when the worker's end is seen, and is answered the same way.
bool OutprocChannel::Send(int64_t value, bool& ok) {
  try {
    ok = to_outproc_->Push(value);
  } catch (const qvipc::Exception&) {
    ok = false;
  }
  return ok;
}

int64_t OutprocChannel::Receive(bool& ok) {
  int64_t value = -1;
  try {
    ok = to_ctrl_->Pop(value);
  } catch (const qvipc::Exception&) {
    ok = false;
  }
  return ok ? value : -1;
}

void OutprocChannel::Deactivate() {
  DeactivateQuietly(*to_outproc_);
  DeactivateQuietly(*to_ctrl_);
}

OutprocWorkerChannel::OutprocWorkerChannel(const std::string& name)
    : name_(name),
      to_outproc_(MakeQueue("CTRL_TO_OUTPROC_QUEUE_", name)),
      to_ctrl_(MakeQueue("OUTPROC_TO_CTRL_QUEUE_", name)) {}

// Leaving does not deactivate the shared queues: the last answer (to QUIT) may still be unread,
// and a deactivated queue gives nothing more. A worker that dies is seen by the controller's
// process watch instead.
OutprocWorkerChannel::~OutprocWorkerChannel() = default;

bool OutprocWorkerChannel::ReceiveCommand(int64_t& value) {
  return to_outproc_->Pop(value);
}

bool OutprocWorkerChannel::Reply(int64_t value) {
  return to_ctrl_->Push(value);
}

void OutprocWorkerChannel::Deactivate() {
  DeactivateQuietly(*to_outproc_);
  DeactivateQuietly(*to_ctrl_);
}

boost::shared_ptr<OutprocChannel> CreateOutprocChannel(const std::string& name) {
  return boost::shared_ptr<OutprocChannel>(new OutprocChannel(name));
}

}  // namespace qvgridenc::detail
