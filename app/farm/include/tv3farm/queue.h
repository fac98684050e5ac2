// Handing the current job to the render farm: as a queued job to the farm's job server (the
// job-queue dialog's work), or as sources for one drop box of a farm machine (the drop-box
// dialog's). The forms hold what those dialogs show; the submissions export the project from
// the engine, add the farm's settings and send it, and say how it went.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "tv3farm/farm_link.h"

class JobManager;

namespace tv3farm {

// The texts the submissions show, by number (the main program's string table).
enum FarmStringId : uint32_t {
  IDS_FARM_DESCRIPTION_PREFIX = 61319,  // the description's leading text
  IDS_FARM_NO_JOB_SERVER = 61307,
  IDS_FARM_TARGET_RENAME = 15,
  IDS_FARM_TARGET_OVERWRITE = 14,
  IDS_FARM_JOB_REFUSED = 61440,
  IDS_FARM_DROP_BOX_FAILED = 61441,
  IDS_FARM_NO_DROP_BOX = 61442,
  IDS_FARM_NOT_EXPORTED = 61443,
};
std::string FarmText(uint32_t id);

// "Job (%m-%d-%y,%H:%M:%S)" and the description of local time `now`.
std::string DefaultJobName(time_t now);
std::string DefaultJobDescription(time_t now);

// The virtual source name: the stitched name ("{stitched sources}" when empty) when the job
// stitches, the one source's file name without folder and extension, else "N/A (batch job)"
// and not in use.
struct VirtualSource {
  std::string text;
  bool used = false;
};
VirtualSource DefaultVirtualSource(JobManager* jm);

struct QueueJobForm {
  std::string name, description;
  VirtualSource source;
  int priority_index = 4;  // "5"
  bool split_targets = false;
  int policy_index = 0;  // 0: rename an existing target file, 1: overwrite it
  bool grid_allowed = false, grid_checked = false;
  int segment_index = 2;  // "4"
};
QueueJobForm DefaultQueueJobForm(JobManager* jm, time_t now);

struct DropBoxForm {
  std::string name, description;
  VirtualSource source;
  std::string host;          // the chosen machine's host name
  std::string machine_name;  // its display name (remembered as string setting 7)
  CRemoteDropBox box;        // the chosen drop box (remembered as string setting 8)
  bool has_box = false;
};
DropBoxForm DefaultDropBoxForm(JobManager* jm, time_t now);
// Fills the machine and box from the farm: the remembered choices, else the first ones.
void ChooseDropBox(DropBoxForm* form, const CFarmMachineList& machines);

enum class FarmOutcome {
  Submitted,
  NotExported,  // the engine gave no project text: nothing was sent
  NoServer,     // the job server is not there and cannot be started
  Refused,      // the job server answered with a failure
  NoDropBox,    // no machine, no drop box or an empty watch path: nothing was sent
  SendFailed,   // the machine's farm service could not be reached, or sending failed
};

// The project text with the queue's settings added to `ProjectSettings`; the text as it was
// when it is not a document.
struct QueueProjectSettings {
  bool drop_box = false;  // only MultiSourceSplitting
  uint32_t overwrite = 0;
  bool stitch = false;
  bool split_targets = false;
  bool grid = false;
  int segments = 0;
  std::string default_target_dir;  // empty: not written
};
std::string AddQueueSettings(const std::string& project, const QueueProjectSettings& s);

// The WatchCommand document for a drop box: root attributes, the command, then the exported
// project's content with the job paths stamped.
std::string BuildWatchCommand(const std::string& project, const CRemoteDropBox& box,
                              const std::string& name, const std::string& description);

struct QueueRunOptions {
  bool started_with_queue = false;  // "/Queue"
  std::string target_dir;           // "/Targetdir", with its trailing separator
};

// The job-queue dialog's Queue command. `server_result` receives the server's answer.
FarmOutcome SubmitQueueJob(JobManager* jm, const QueueJobForm& form, const QueueRunOptions& options,
                           COrbiqInterface& farm, int32_t* server_result = nullptr);
// The drop-box dialog's Queue command.
FarmOutcome SubmitToDropBox(JobManager* jm, const DropBoxForm& form);

// The main frame's Queue command without its dialogs: a job with targets goes to the job
// server, one without to the remembered (else the first) drop box of the farm.
FarmOutcome RunQueueCommand(JobManager* jm, const QueueRunOptions& options, int32_t* server_result);

// The text shown for an outcome that did not submit ("" for none).
std::string OutcomeMessage(FarmOutcome outcome, int32_t server_result);

// String settings 7 and 8 of the program: the last farm machine and drop box.
std::string LastFarmChoice(int id);
void RememberFarmChoice(int id, const std::string& text);

}  // namespace tv3farm
