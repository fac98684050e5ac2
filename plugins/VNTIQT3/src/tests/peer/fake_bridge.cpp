// A worker that breaks the grid-decoding protocol in the way FAKE_BRIDGE_MODE names, for the
// controller's tests: it takes one job, then answers wrongly.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qvipc/ipc_mutex.h"
#include "qvipc/queue.h"
#include "qvipc/shared_section.h"
#include "vntiqt3/grid_protocol.h"

namespace grid = vntiqt3::grid;

// Opens the three sections and four queues whose names start with the -cn: argument, waits for the
// ready code and one job, acknowledges the job and then misbehaves as the mode says. An unexpected
// code in either wait ends it with 1. The modes that send an answer go on to wait on the queues,
// so the process is still there while the answer is read; exit_quietly leaves at once.
int main(int argc, char** argv) {
  std::string channel;
  uint32_t size = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strncmp(argv[i], "-cn:", 4)) channel = argv[i] + 4;
    if (!std::strncmp(argv[i], "-ss:", 4)) size = uint32_t(std::atol(argv[i] + 4));
  }
  const char* env = std::getenv("FAKE_BRIDGE_MODE");
  const std::string mode = env ? env : "";
  using qvipc::SharedSection;
  auto job = SharedSection::OpenInstance(channel + grid::kJobSection, SharedSection::READ);
  auto result = SharedSection::OpenInstance(channel + grid::kResultSection,
                                            SharedSection::READ | SharedSection::WRITE);
  auto status = SharedSection::OpenInstance(channel + grid::kStatusSection,
                                            SharedSection::READ | SharedSection::WRITE);
  qvipc::Queue<int64_t> jobIn(channel + grid::kJobSend, 1), jobAck(channel + grid::kJobReceive, 1);
  qvipc::Queue<int64_t> resultAck(channel + grid::kResultSend, 1),
      resultOut(channel + grid::kResultReceive, 1);
  int64_t code = 0;
  if (!resultAck.Pop(code) || code != grid::kMsgReady) return 1;
  if (!jobIn.Pop(code) || code != grid::kMsgData) return 1;
  // The answer repeats this id, except under foreign_id, which sends it raised by 100.
  const int64_t id = grid::LoadI64(job->GetPt());
  jobAck.Push(grid::kMsgAck);

  if (mode == "stopped_holding_a_lock") {
    // Stopped (as by a debugger or a signal) inside the channel the import waits on.
    auto lock = qvipc::IpcMutex::CreateInstance(channel + grid::kResultReceive + "_mutex");
    // The process halts with the lock held, and the return below is reached only if something
    // continues it.
    lock->Lock();
    raise(SIGSTOP);
    return 0;
  }
  if (mode == "exit_quietly") {
    status->GetPt()[0] = grid::kStatusDone;
    return 0;
  }
  if (mode == "early_end") {
    resultOut.Push(grid::kMsgEnd);
  } else if (mode == "unknown_code") {
    resultOut.Push(9);
  } else {
    // A 16 by 4 picture in four lines of 32 bytes. The modes below each spoil one value of the
    // record, and a mode that matches none of them sends it unaltered.
    grid::RawStruct r;
    r.hasMode = r.hasRate = r.hasSize = r.hasAspect = 1;
    r.rateNum = 25, r.width = 16, r.height = 4;
    r.aspect[0] = 16, r.aspect[1] = 4, r.aspect[2] = 4, r.aspect[3] = 1;
    r.lineCount = 4, r.stride = 32;
    uint32_t length = uint32_t(grid::kRawStruct + 4 * 32);
    int64_t sent = id;
    if (mode == "foreign_id") sent = id + 100;
    if (mode == "too_long") length = size;
    // Forty lines of 32 bytes would be 1280 bytes, while length still covers only 128 bytes of
    // lines.
    if (mode == "bad_lines") r.lineCount = 40;
    if (mode == "bad_offset") r.lineOffset = 4;
    uint8_t* p = result->GetPt();
    grid::Store(p, sent);
    grid::Store(p + 8, length);
    grid::WriteRawStruct(r, p + grid::kRecordHead);
    resultOut.Push(grid::kMsgData);
  }
  // Waits until the controller closes the channel.
  resultAck.Pop(code);
  jobIn.Pop(code);
  return 0;
}
