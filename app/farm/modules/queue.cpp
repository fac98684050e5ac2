// The job queue and drop-box submissions: the forms' starting values, the project text with
// the farm's settings, the WatchCommand document, and the two sends.
#include "tv3farm/queue.h"

#include <cstdlib>
#include <cstring>

#include "dacontainer/dacontainer.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "tv3farm/job_paths.h"
#include "vntkrnl/job_manager.h"

namespace tv3farm {

namespace {

using dacontainer::CDAContainer;
using dacontainer::CDAKeyPtr;
using dacontainer::CDAXMLContainer;
using platform::resources::StringEntry;

// Hands the current project to the render farm, either through the job server or through a drop
// box on a farm machine. RunQueueCommand chooses by whether the project has targets, fills a form
// with defaults and calls SubmitQueueJob or SubmitToDropBox. Both export the project as text, add
// the farm's settings and remember the choice in the registry; the first submits that text, the
// second wraps it in a WatchCommand document. The FarmOutcome they return becomes a message in
// OutcomeMessage, drawn from the string tables.
const StringEntry kStrings[] = {
    {IDS_FARM_DESCRIPTION_PREFIX, "Queued on"},
    {IDS_FARM_NO_JOB_SERVER, "The render farm's job server is not installed or cannot be started."},
    {IDS_FARM_TARGET_RENAME, "Rename the target file when it exists"},
    {IDS_FARM_TARGET_OVERWRITE, "Overwrite the target file when it exists"},
    {IDS_FARM_JOB_REFUSED, "The render farm's job server refused the job (error 0x%08X)."},
    {IDS_FARM_DROP_BOX_FAILED,
     "The job could not be handed to the drop box: the farm machine cannot be reached or did "
     "not answer."},
    {IDS_FARM_NO_DROP_BOX,
     "The job was not queued: no farm machine with a drop box was chosen, or the drop box has "
     "no folder."},
    {IDS_FARM_NOT_EXPORTED, "The job was not queued: the project could not be exported."},
};
// The ids match the table above. The refusal text must keep its one hexadecimal conversion,
// because OutcomeMessage uses it as a format string.
const StringEntry kStringsJapanese[] = {
    {IDS_FARM_DESCRIPTION_PREFIX, "キュー登録元"},
    {IDS_FARM_NO_JOB_SERVER,
     "レンダー ファームのジョブ サーバーがインストールされていないか、開始できません。"},
    {IDS_FARM_TARGET_RENAME, "ターゲット ファイルがあるときは名前を変える"},
    {IDS_FARM_TARGET_OVERWRITE, "ターゲット ファイルがあるときは上書きする"},
    {IDS_FARM_JOB_REFUSED,
     "レンダー ファームのジョブ サーバーがジョブを拒否しました (エラー 0x%08X)。"},
    {IDS_FARM_DROP_BOX_FAILED,
     "ジョブをドロップ ボックスに渡せませんでした: ファーム マシンに接続できないか、応答が"
     "ありませんでした。"},
    {IDS_FARM_NO_DROP_BOX,
     "ジョブはキューに登録されませんでした: ドロップ ボックスのあるファーム マシンが選ばれて"
     "いないか、ドロップ ボックスにフォルダがありません。"},
    {IDS_FARM_NOT_EXPORTED,
     "ジョブはキューに登録されませんでした: プロジェクトを書き出せませんでした。"},
};
// Beneath the program's own table: a text the program defines itself wins.
const bool kRegistered = [] {
  // Runs during static initialisation. Both languages are registered under the module of kStrings,
  // the same one FarmText asks for.
  platform::resources::RegisterStringTable(platform::resources::ModuleOf(kStrings),
                                           platform::resources::kLanguageDefault, kStrings,
                                           sizeof kStrings / sizeof kStrings[0], false);
  platform::resources::RegisterStringTable(
      platform::resources::ModuleOf(kStrings), platform::resources::kLanguageJapanese,
      kStringsJapanese, sizeof kStringsJapanese / sizeof kStringsJapanese[0], false);
  return true;
}();

constexpr const char* kAppKey = "SOFTWARE\\Veltrane\\Transvue 3\\App";

std::string TimeText(const std::string& format, time_t now) {
  tm local{};
  localtime_r(&now, &local);
  char buffer[512];
  // strftime returns 0 when the text does not fit the buffer, and the result is then an empty
  // string.
  const size_t n = strftime(buffer, sizeof buffer, format.c_str(), &local);
  return std::string(buffer, n);
}

// Cuts the text to leave room for the terminator, so a field of 10 bytes holds 9. The size must
// not be 0, as size - 1 would wrap round.
void CopyText(char* out, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// The file name without folder and extension.
std::string BareName(const std::string& path) {
  // Both kinds of slash count as separators, so a network name with backslashes is cut correctly
  // too.
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // clip.final.mov becomes clip.final, while .profile keeps its name because its only dot comes
  // first.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// The container hands over a buffer that has to be released with free. Failure gives an empty
// string, which AddQueueSettings and BuildWatchCommand's caller test for.
std::string Text(CDAXMLContainer& c) {
  char* text = nullptr;
  if (!c.GetText(&text, 0) || !text) return {};
  std::string s(text);
  free(text);
  return s;
}

// Exports the project with the virtual source name as the stitched name for the export, and
// the previous stitched name back afterwards.
bool Export(JobManager* jm, const VirtualSource& source, win::BOOL overwrite, std::string* out) {
  char saved[1040] = {};
  jm->GetStitchedName(saved, sizeof saved);
  if (source.used) jm->SetStitchedName(source.text.c_str());
  char* text = nullptr;
  const int status = jm->ExportProject(&text, 0, overwrite);
  // Done before the status is examined, so a failed export also leaves the project with its former
  // name.
  jm->SetStitchedName(saved);
  if (status != 0 || !text) {
    // free accepts null, so one branch serves both a bad status and a missing text.
    free(text);
    return false;
  }
  *out = text;
  free(text);
  return true;
}

}  // namespace

std::string FarmText(uint32_t id) {
  (void)kRegistered;
  return platform::resources::LoadString(platform::resources::ModuleOf(kStrings), id).value_or("");
}

std::string DefaultJobName(time_t now) {
  return "Job (" + TimeText("%m-%d-%y,%H:%M:%S", now) + ")";
}

// The prefix becomes part of the strftime format, so a percent sign in a translation would be read
// as a conversion.
std::string DefaultJobDescription(time_t now) {
  return TimeText(FarmText(IDS_FARM_DESCRIPTION_PREFIX) + " %A, %B %d, %Y, %H:%M", now);
}

// Stitched sources take the stitched name or a placeholder, a single source takes its bare file
// name, and everything else counts as a batch. In a batch used is not set here, and Export leaves
// the stitched name alone when used is false.
VirtualSource DefaultVirtualSource(JobManager* jm) {
  VirtualSource v;
  if (jm->GetStitchSources()) {
    char name[1040] = {};
    jm->GetStitchedName(name, sizeof name);
    v.text = name[0] ? name : "{stitched sources}";
    v.used = true;
  } else if (jm->GetSourceCount() == 1) {
    VNTModuleInfo info{};
    CVNTSrcModule* source = jm->GetSource(0);
    if (source && source->GetInfo(&info, 0) == 0) {
      // Terminates the name in case it fills the whole array, since BareName takes it as a C
      // string.
      info.file_name[sizeof info.file_name - 1] = 0;
      v.text = BareName(info.file_name);
    }
    v.used = true;
  } else {
    v.text = "N/A (batch job)";
  }
  return v;
}

QueueJobForm DefaultQueueJobForm(JobManager* jm, time_t now) {
  QueueJobForm f;
  f.name = DefaultJobName(now);
  f.description = DefaultJobDescription(now);
  f.source = DefaultVirtualSource(jm);
  // Only the local device is offered, so grid rendering is never on.
  f.grid_allowed = false;
  f.grid_checked = false;
  return f;
}

DropBoxForm DefaultDropBoxForm(JobManager* jm, time_t now) {
  DropBoxForm f;
  f.name = DefaultJobName(now);
  f.description = DefaultJobDescription(now);
  f.source = DefaultVirtualSource(jm);
  return f;
}

// Prefers the machine and the box remembered from last time and falls back to the first of each.
// Host and machine name can be set while has_box stays false, when the machine offers no box.
void ChooseDropBox(DropBoxForm* form, const CFarmMachineList& machines) {
  form->has_box = false;
  if (machines.hosts.empty()) return;
  const std::string last_machine = LastFarmChoice(7);
  size_t index = 0;
  for (size_t i = 0; i < machines.names.size(); ++i) {
    if (machines.names[i] == last_machine) {
      index = i;
      break;
    }
  }
  // The index was found in names but is used on hosts as well, so the two lists must run in
  // parallel.
  form->host = machines.hosts[index];
  form->machine_name = machines.names[index];
  std::vector<CRemoteDropBox> boxes = LoadDropBoxesFromFarm(form->host.c_str());
  if (boxes.empty()) return;
  const std::string last_box = LastFarmChoice(8);
  form->box = boxes.front();
  for (const CRemoteDropBox& b : boxes) {
    if (b.display_name == last_box) {
      form->box = b;
      break;
    }
  }
  form->has_box = true;
}

// When the text cannot be loaded or written back, the project is returned unchanged, so the job
// goes out without the settings rather than not at all.
std::string AddQueueSettings(const std::string& project, const QueueProjectSettings& s) {
  CDAXMLContainer c;
  if (project.empty() || !c.Load(project.c_str(), 0, nullptr)) return project;
  CDAKeyPtr root(c.GetRootKey(), false);
  if (!root) return project;
  CDAKeyPtr settings(root->CreateChild("ProjectSettings"), false);
  if (!settings) return project;
  // A drop box job carries only the source setting; those about targets and the grid are for the
  // job server.
  if (!s.drop_box) settings->SetDword("TargetOverWrite", s.overwrite);
  // The stored value is the reverse of the flag: sources stitched into one must not be split, so
  // stitch writes 0.
  settings->SetDword("MultiSourceSplitting", s.stitch ? 0 : 1);
  if (!s.drop_box) {
    settings->SetDword("MultiTargetSplitting", s.split_targets ? 1 : 0);
    settings->SetDword("RenderMacroGrid", s.grid ? 1 : 0);
    if (s.grid) settings->SetDword("MacroGridSegments", uint32_t(s.segments));
    if (!s.default_target_dir.empty())
      settings->SetString("DefaultTargetDir", s.default_target_dir.c_str());
  }
  std::string text = Text(c);
  return text.empty() ? project : text;
}

// An empty result means failure. The command's own keys are written first, then the project's root
// is merged in beside them.
std::string BuildWatchCommand(const std::string& project, const CRemoteDropBox& box,
                              const std::string& name, const std::string& description) {
  CDAXMLContainer command;
  if (!command.Create(dacontainer::CDA_DEFAULT_ROOT)) return {};
  CDAKeyPtr root(command.GetRootKey(), false);
  if (!root) return {};
  root->SetString("MirellAPIVer", "1");
  root->SetString("TaskType", "WatchCommand");
  CDAKeyPtr watch(root->CreateChild("WatchCommand"), false);
  if (!watch) return {};
  watch->SetString("Command", "SubmitSources");
  // The GUID tells the farm machine which of its boxes the job is for.
  watch->SetGuid("GUID", &box.guid);
  watch->SetString("Name", name.c_str());
  watch->SetString("Description", description.c_str());
  watch->SetString("User", "Transvue 3");
  CDAXMLContainer exported;
  if (exported.Load(project.c_str(), 0, nullptr)) {
    CDAKeyPtr source(exported.GetRootKey(), false);
    if (source) root->Import(source.get(), 1);
  }
  // Must follow the import, which brings in the Sources and Destinations that StampJobPaths looks
  // for.
  StampJobPaths(root.get(), JobPathEnvironment::System());
  return Text(command);
}

FarmOutcome SubmitQueueJob(JobManager* jm, const QueueJobForm& form, const QueueRunOptions& options,
                           COrbiqInterface& farm, int32_t* server_result) {
  // Cleared at once, so a return before the submission reports 0.
  if (server_result) *server_result = 0;
  FarmJobInfo info{};
  CopyText(info.name, sizeof info.name, form.name);
  CopyText(info.description, sizeof info.description, form.description);
  CopyText(info.application, sizeof info.application, "Transvue 3");
  // List positions start at 0 and priorities at 1, so index 2 sends priority 3.
  info.priority = form.priority_index + 1;
  info.constant = 16;
  const uint32_t overwrite = form.policy_index == 1 ? 1 : 0;
  std::string text;
  if (!Export(jm, form.source, overwrite, &text)) return FarmOutcome::NotExported;
  QueueProjectSettings s;
  s.overwrite = overwrite;
  s.stitch = jm->GetStitchSources() != 0;
  s.split_targets = form.split_targets;
  s.grid = form.grid_allowed && form.grid_checked;
  // The shortest choice is two segments: index 0 gives 2 and index 3 gives 5.
  s.segments = form.segment_index + 2;
  if (options.started_with_queue) s.default_target_dir = options.target_dir;
  text = AddQueueSettings(text, s);
  // Stored before the server is asked, so the choice is kept even when the submission fails.
  RememberFarmChoice(7, "Local");
  JobServerPtr server = farm.GetServer();
  if (!server) return FarmOutcome::NoServer;
  int32_t job = 0;
  const int32_t result = server->Submit(info, int32_t(text.size()), text.c_str(), &job);
  if (server_result) *server_result = result;
  // A call that got no reply also lands in Refused, with its failure code in server_result.
  return result == 0 ? FarmOutcome::Submitted : FarmOutcome::Refused;
}

FarmOutcome SubmitToDropBox(JobManager* jm, const DropBoxForm& form) {
  std::string text;
  // The TRUE asks the export to overwrite; AddQueueSettings writes no overwrite setting for a drop
  // box job.
  if (!Export(jm, form.source, TRUE, &text)) return FarmOutcome::NotExported;
  QueueProjectSettings s;
  s.drop_box = true;
  s.stitch = jm->GetStitchSources() != 0;
  text = AddQueueSettings(text, s);
  if (!form.machine_name.empty()) RememberFarmChoice(7, form.machine_name);
  if (form.has_box) RememberFarmChoice(8, form.box.display_name);
  // Tested only after the choices are stored, so a machine without a usable box is still
  // remembered.
  if (form.host.empty() || !form.has_box || form.box.submit_path.empty())
    return FarmOutcome::NoDropBox;
  COrbiqNetworkInterfaceImpInternal link;
  if (!link.Connect(form.host.c_str())) return FarmOutcome::SendFailed;
  const std::string command = BuildWatchCommand(text, form.box, form.name, form.description);
  // An empty command is not sent, and the failure then passes through the common Disconnect below.
  bool ok = !command.empty() && link.Send(command);
  if (ok) {
    // The farm's answer is a document; what it says is not examined.
    auto reply = link.Receive();
    CDAContainer parsed;
    // A missing reply or one that does not parse as XML counts as a failed send although the
    // command went out, so SendFailed does not prove that the job never arrived.
    ok = reply && parsed.Open(reply->c_str(), dacontainer::CDA_CONTAINER_XML, nullptr);
  }
  link.Disconnect();
  return ok ? FarmOutcome::Submitted : FarmOutcome::SendFailed;
}

FarmOutcome RunQueueCommand(JobManager* jm, const QueueRunOptions& options,
                            int32_t* server_result) {
  // Needed here too, because the drop box branch never touches the value.
  if (server_result) *server_result = 0;
  const time_t now = time(nullptr);
  // A project with targets of its own goes to the job server; one without any goes to a drop box.
  if (jm->GetTargetCount() > 0) {
    COrbiqInterfaceImp farm;
    return SubmitQueueJob(jm, DefaultQueueJobForm(jm, now), options, farm, server_result);
  }
  DropBoxForm form = DefaultDropBoxForm(jm, now);
  ChooseDropBox(&form, CFarmMachineList());
  return SubmitToDropBox(jm, form);
}

std::string OutcomeMessage(FarmOutcome outcome, int32_t server_result) {
  char text[512];
  switch (outcome) {
    case FarmOutcome::Submitted:
      return {};
    case FarmOutcome::NotExported:
      return FarmText(IDS_FARM_NOT_EXPORTED);
    case FarmOutcome::NoServer:
      return FarmText(IDS_FARM_NO_JOB_SERVER);
    case FarmOutcome::Refused:
      // The cast prints the code as eight hexadecimal digits: -2147467259 appears as 0x80004005.
      snprintf(text, sizeof text, FarmText(IDS_FARM_JOB_REFUSED).c_str(), unsigned(server_result));
      return text;
    case FarmOutcome::NoDropBox:
      return FarmText(IDS_FARM_NO_DROP_BOX);
    case FarmOutcome::SendFailed:
      return FarmText(IDS_FARM_DROP_BOX_FAILED);
  }
  return {};
}

// Id 7 holds the machine and 8 the drop box, stored per user as Module_7 and Module_8. A missing
// value reads as an empty string, which ChooseDropBox treats as a name to look up like any other.
std::string LastFarmChoice(int id) {
  return platform::registry::GetString(platform::registry::Root::CurrentUser, kAppKey,
                                       "Module_" + std::to_string(id))
      .value_or("");
}

void RememberFarmChoice(int id, const std::string& text) {
  platform::registry::SetString(platform::registry::Root::CurrentUser, kAppKey,
                                "Module_" + std::to_string(id), text);
}

}  // namespace tv3farm
