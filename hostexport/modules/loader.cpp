// The export loader: loads the engine in the host's process, builds the job of the host's
// timeline and relays what the engine and its host-timeline source say to the compile.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "loader_internal.h"
#include "platform/debug_output.h"
#include "platform/registry.h"
#include "win/dialogs.h"

namespace hostexport {

namespace {

// Connects the compile to the engine library and turns the engine's callbacks into the four
// message types of the loader's client. CreateVNTLoader loads the library named in the registry
// and obtains a job manager from it. CreateJob then builds the project from the returned settings
// text and the parameter block, and keeps the source through which samples are delivered. Messages
// come back on two ways, from the engine and from the source, and the client learns of a new pass
// from the source. The remaining methods read the project's targets for disc burning and for the
// formats they require.
constexpr const char* kCommonKey = "SOFTWARE\\Veltrane\\Transvue 3\\Common";
constexpr const char* kCaption = "Transvue 3";
constexpr TPIGuid kDiscVideoTarget = {
    0xA7264AEF, 0xFF57, 0x42E0, {0xBB, 0xAD, 0xCC, 0xF5, 0x46, 0xCD, 0x51, 0x5F}};
constexpr TPIGuid kWmTarget = {
    0xC5331673, 0x4636, 0x426A, {0x83, 0xE0, 0xC3, 0xC0, 0x9B, 0xE0, 0xC1, 0xF3}};

bool IsClass(const TPIGuid& a, const TPIGuid& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Same length and equal ignoring case; null never matches.
bool KeyEquals(const char* a, const char* b) {
  return a && b && std::strlen(a) == std::strlen(b) && strcasecmp(a, b) == 0;
}

// Takes the first match and skips empty slots. The property stays part of the list, so it must be
// used before the list is released.
CVNTProperty* FindPropertyByKey(CVNTPropertyList* list, const char* key) {
  if (!list) return nullptr;
  for (int i = 0; i < list->count; ++i)
    if (list->items[i] && KeyEquals(list->items[i]->GetKey(), key)) return list->items[i];
  return nullptr;
}

}  // namespace

// --- the module's engine binding ---------------------------------------------------------

int VNTKernel::Load(const std::string& path) {
  // A second load is refused while a module is held; Unload has to come first.
  if (module_) return VNT_FAILED;
  std::string why;
  module_ = platform::LoadedModule::Load(path, &why);
  if (!module_) {
    platform::DebugOutput("[CVNTInternalLoader::LoadEngine] " + why + "\n");
    return VNT_FAILED;
  }
  // A function that was not found does not make the load fail. The wrappers below test their
  // pointer before each call and answer VNT_FAILED instead.
  create_ = module_->Function<VNTCreateJobMgrFn>("CreateJobMgr");
  error_info_ = module_->Function<VNTGetErrorInfoFn>("GetVNTErrorInfo");
  allocate_ = module_->Function<VNTAllocateSampleFn>("AllocateSampleMFC");
  release_ = module_->Function<VNTReleaseSampleFn>("ReleaseSampleMFC");
  return 0;
}

void VNTKernel::Unload() {
  // The pointers lead into the module's code, so they are cleared before the module is let go; a
  // later call then fails instead of jumping into unloaded code.
  create_ = nullptr;
  error_info_ = nullptr;
  allocate_ = nullptr;
  release_ = nullptr;
  module_.reset();
}

int VNTKernel::CreateJobMgr(JobManager** out, win::HWND window, const char* name,
                            int client) const {
  return create_ ? create_(out, window, name, client) : VNT_FAILED;
}

int VNTKernel::AllocateSample(TPISample** out, const TPIStreamFormat* format) const {
  return allocate_ ? allocate_(out, format) : VNT_FAILED;
}

int VNTKernel::ReleaseSample(TPISample* sample) const {
  return release_ ? release_(sample) : VNT_FAILED;
}

// --- construction --------------------------------------------------------------------------

CVNTInternalLoader::CVNTInternalLoader() {
  std::memset(block_.bytes, 0, sizeof block_.bytes);
  // Kind 0 means video, so a block of zeros would describe a stream. Setting both kinds to -1
  // marks them as absent until a description is set.
  const int32_t none = -1;
  std::memcpy(block_.bytes + kBlockVideo, &none, 4);
  std::memcpy(block_.bytes + kBlockAudio, &none, 4);
  FixNames();
}

// The job manager comes from the engine module and has to be deleted while that module is still
// loaded, so Unload comes after it. The settings text is released with free and must therefore
// come from malloc or its relatives.
CVNTInternalLoader::~CVNTInternalLoader() {
  free(result_text_);
  delete job_manager_;
  job_manager_ = nullptr;
  CloseEvent();
  kernel_.Unload();
  burn_items_.clear();
}

// On success the caller owns the loader. A failed engine load deletes the half-built loader, whose
// destructor undoes whatever was reached, and the caller gets null and 0.
int CreateVNTLoader(CVNTLoader** out, int client_code) {
  if (!out) return 0;
  auto* loader = new CVNTInternalLoader;
  if (!loader->LoadEngine(client_code)) {
    delete loader;
    *out = nullptr;
    return 0;
  }
  *out = loader;
  return 1;
}

win::BOOL CVNTInternalLoader::LoadEngine(int client_code) {
  std::optional<std::string> path = platform::registry::GetString(
      platform::registry::Root::LocalMachine, kCommonKey, "KernelDLL");
  // A missing or empty setting and a path of 260 characters or more all count as no engine.
  if (!path || path->empty() || path->size() >= 260) return FALSE;
  if (kernel_.Load(*path) != 0) return FALSE;
  JobManager* jm = nullptr;
  if (kernel_.CreateJobMgr(&jm, nullptr, nullptr, client_code) != 0 || !jm) return FALSE;
  job_manager_ = jm;
  // Set up before the loader is handed out: the manager is silent, knows the current owner window
  // and reports to OnEngineMessage.
  job_manager_->SetSilent(TRUE);
  job_manager_->SetOwnerWindow(owner_);
  job_manager_->SetMessageHandler(static_cast<CBaseClass*>(this));
  return TRUE;
}

int CVNTInternalLoader::SetMsgHandler(CVNTMsgHandler* handler) {
  handler_ = handler;
  return 1;
}

void CVNTInternalLoader::SetOwnerWindow(win::HWND window) {
  // Kept even without a job manager, because the message boxes here use it too.
  owner_ = window;
  if (job_manager_) job_manager_->SetOwnerWindow(window);
}

void CVNTInternalLoader::ShowMessage(const char* text) {
  win::MessageBox(owner_, text, kCaption, win::MB_OK);
}

// --- the job -------------------------------------------------------------------------------

win::BOOL CVNTInternalLoader::CreateJob(int* pass_count) {
  // Rebuilds the project from nothing, so it can follow an earlier attempt. A start that the
  // engine refuses shows the engine's own text; without a job manager or a source it fails without
  // a message.
  if (!job_manager_) return FALSE;
  job_manager_->ClearProject();
  job_manager_->ImportProject(result_text_ ? result_text_ : "");
  job_manager_->AddSourceModule(CLSID_HostTimelineSource, block_.bytes, nullptr, 0);
  // The host's timeline is expected to be the first source of the project, and samples are
  // delivered through this pointer from now on.
  source_ = job_manager_->GetSource(0);
  if (!source_) {
    job_manager_->ClearProject();
    return FALSE;
  }
  if (pass_count) *pass_count = 0;
  // Must come before StartConversion, or requests of the first pass would have nowhere to go. The
  // cast picks the handler base first, because the receiver gets only a void pointer and cannot
  // adjust it.
  source_->SetParam(VNT_PARAM_REQUEST_SINK, static_cast<CVNTLoaderMsgHandler*>(this));
  const int status = job_manager_->StartConversion(start_argument_);
  if (status == 0) {
    if (pass_count) *pass_count = job_manager_->GetPassCount();
    return TRUE;
  }
  VNTErrorInfo info{};
  if (job_manager_->GetErrorInfo(status, &info) == 0) {
    // Ends the text inside its array whatever the engine wrote there.
    info.message[sizeof info.message - 1] = 0;
    ShowMessage(info.message);
  }
  return FALSE;
}

win::BOOL CVNTInternalLoader::StopJob() {
  if (!job_manager_) return FALSE;
  // Set before the stop, so that a source message arriving during StopConversion is already passed
  // on as the end of the job.
  stop_requested_.store(1);
  return job_manager_->StopConversion(2) == 0;
}

win::BOOL CVNTInternalLoader::AllocateSample(TPISample** out, const TPIStreamFormat* format) {
  // The engine answers 0 for success, and the comparison turns that into TRUE.
  return kernel_.AllocateSample(out, format) == 0;
}

win::BOOL CVNTInternalLoader::ReleaseSample(TPISample* sample) {
  return sample && kernel_.ReleaseSample(sample) == 0;
}

// Null is passed on like a sample; the pump sends it to close a pass. Before CreateJob has found a
// source the call fails.
win::BOOL CVNTInternalLoader::SetSourceParam(void* value) {
  if (!source_) return FALSE;
  return source_->SetParam(VNT_PARAM_DELIVER_SAMPLE, value) == 0;
}

// --- what the engine and the source say ----------------------------------------------------

int CVNTInternalLoader::Forward(int type, intptr_t arg) {
  return handler_ ? handler_->OnMessage(type, arg) : 0;
}

// Passes on the end, errors, texts and warnings. The other known codes are answered here with 1,
// and an unknown code gets 0.
int CVNTInternalLoader::OnEngineMessage(int code, intptr_t param) {
  switch (code) {
    case VNT_MSG_CNV_FINISHED:
      platform::DebugOutput("VNT_MSG_CNV_FINISHED\n");
      return Forward(0, 0);
    case VNT_MSG_CNV_USERSTOP:
      platform::DebugOutput("VNT_MSG_CNV_USERSTOP\n");
      return 1;
    case VNT_MSG_CNV_PASS_START:
      platform::DebugOutput("VNT_MSG_CNV_PASS_START\n");
      // Not passed on: the pump begins a pass on the source's request in OnSourceMessage, after
      // the wanted streams are known.
      return 1;
    case VNT_MSG_CNV_STOPWITHERROR: {
      platform::DebugOutput("VNT_MSG_CNV_STOPWITHERROR\n");
      // The text is shown first and the client is told afterwards. A status of 0 is replaced by
      // VNT_FAILED, since 0 would tell the compile that the job ended well.
      VNTErrorInfo info{};
      if (job_manager_ && job_manager_->GetErrorInfo(int(param), &info) == 0) {
        info.message[sizeof info.message - 1] = 0;
        ShowMessage(info.message);
      }
      // The compile is told the job ended, and that it ended on an error.
      return Forward(0, param ? param : VNT_FAILED);
    }
    case VNT_MSG_CNV_APPCALLSTOPNOW:
      platform::DebugOutput("VNT_MSG_CNV_APPCALLSTOPNOW\n");
      // Stops the engine without setting stop_requested_, unlike StopJob.
      if (job_manager_) job_manager_->StopConversion(2);
      return 1;
    case VNT_MSG_MESSAGEBOX: {
      const char* text = reinterpret_cast<const char*>(param);
      platform::DebugOutput(std::string("VNT_MSG_MESSAGEBOX :") + (text ? text : "") + "\n");
      return Forward(3, param);
    }
    case VNT_MSG_CONVERSION_WARNING: {
      VNTErrorInfo info{};
      if (job_manager_ && job_manager_->GetErrorInfo(int(param), &info) == 0) {
        info.message[sizeof info.message - 1] = 0;
        platform::DebugOutput(std::string("VNT_MSG_CONVERSION_WARNING") + info.message + "\n");
      } else {
        char text[64];
        std::snprintf(text, sizeof text, "VNT_MSG_CONVERSION_WARNING :0x%08X\n", unsigned(param));
        platform::DebugOutput(text);
      }
      return Forward(3, param);
    }
    default:
      return 0;
  }
}

int CVNTInternalLoader::OnSourceMessage(int code, int) {
  // Code 0 opens a pass. The needed streams are announced before the pass start, because the pump
  // reads the needed flags as soon as it sees the pass begin.
  if (code == 0) {
    for (int n : {0, 1}) {
      int32_t kind;
      std::memcpy(&kind, block_.bytes + (n == 0 ? kBlockVideo : kBlockAudio), 4);
      // Streams without a description are not offered to the source.
      if (kind == -1 || !source_) continue;
      // The stream number itself travels as the pointer's value, not the address of a number. Only
      // a source that answers 0 gets its stream announced.
      if (source_->SetParam(VNT_PARAM_STREAM_WANTED, reinterpret_cast<void*>(intptr_t{n})) == 0 &&
          handler_)
        handler_->OnMessage(1, n);
    }
    const int r = handler_ ? handler_->OnMessage(2, 0) : 0;
    // A missing or refusing client means nobody would deliver samples, so the conversion is
    // stopped.
    if (r == 0) {
      if (job_manager_) job_manager_->StopConversion(2);
      return 0;
    }
    return 1;
  }
  // Counts as the end of the job only after StopJob was called. It is reported with 0, so it does
  // not mark the job as failed.
  if (code == 1 && stop_requested_.load() && handler_) handler_->OnMessage(0, 0);
  return 1;
}

// --- disc burning and the targets' formats ------------------------------------------------

int CVNTInternalLoader::CheckTarget(const TPIGuid& target_class, const char* key,
                                    std::initializer_list<uint32_t> match) {
  // Answers 1 when the first target is of the class and the property has a listed value, 2 when
  // the value is another one, and 3 when there is no such target or the property cannot be read.
  CVNTDstModule* target = job_manager_ ? job_manager_->GetTarget(0) : nullptr;
  if (!target) return 3;
  VNTPresetInfo info{};
  if (target->GetDescription(&info) != 0 || !IsClass(info.target_class, target_class)) return 3;
  CVNTPropertyList* list = nullptr;
  if (target->GetUpdatedPropertyList(&list) != 0 || !list) return 3;
  int result = 3;
  // From here on there is a single way out, so the list is released whether or not the property
  // was found.
  if (CVNTProperty* p = FindPropertyByKey(list, key)) {
    uint32_t value = 0;
    if (p->GetDword(&value) == 0) {
      result = 2;
      for (uint32_t m : match)
        if (value == m) result = 1;
    }
  }
  target->ReleasePropertyList(list);
  return result;
}

win::BOOL CVNTInternalLoader::CollectBurnItems() {
  if (!job_manager_) return FALSE;
  burn_items_.clear();
  int kind = 0;
  // The first match decides. A disc target with stream_format 7 gives 2 in the first test and 1 in
  // the second, so its kind is 2.
  if (CheckTarget(kDiscVideoTarget, "stream_format", {3}) == 1)
    kind = 1;
  else if (CheckTarget(kDiscVideoTarget, "stream_format", {7}) == 1)
    kind = 2;
  else if (CheckTarget(kWmTarget, "video_profile", {4, 5}) == 1)
    kind = 3;
  if (kind) {
    // The number of items is not asked for; the first null item ends the list.
    for (int i = 0;; ++i) {
      VNTConvertItem* item = job_manager_->GetConvertItem(i);
      if (!item) break;
      // Reads no further than the array, so a path that fills it without a terminator is still
      // taken correctly.
      burn_items_.push_back(
          {kind, std::string(item->path, strnlen(item->path, sizeof item->path))});
    }
  }
  // Called after the items are copied. They stay collected even if this stop fails and FALSE is
  // returned.
  return job_manager_->StopConversion(1) == 0;
}

win::BOOL CVNTInternalLoader::BuildBurnArguments() {
  // Needs a burn request and the items that CollectBurnItems gathered earlier.
  if (burn_request_ == 0 || burn_items_.empty()) return FALSE;
  std::string program;
  if (!GetProgramPath(&program, 1)) return FALSE;
  // Indexed directly by the item's kind; the empty first entry stands for kind 0, which the loop
  // skips.
  static const char* const kSwitch[] = {"", "/BurnDVD:", "/BurnHVD:", "/BurnWM:", "/BurnDIVX:"};
  // Each output is an argument of its own: a path never changes what the program is asked.
  std::vector<std::string> args;
  for (const BurnItem& item : burn_items_) {
    if (item.kind < 1 || item.kind > 4) continue;
    std::string path = item.path;
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    args.push_back(kSwitch[item.kind] + path);
  }
  return LaunchProgram(program, args, nullptr);
}

// Combines what all answering targets ask for into one format that covers the most demanding of
// them. It replaces the job manager's current project and leaves it empty at the end.
win::BOOL CVNTInternalLoader::GetRequiredFormats(int kind, TPIStreamFormat* out) {
  if (!job_manager_ || !out) return FALSE;
  job_manager_->ClearProject();
  job_manager_->ImportProject(result_text_ ? result_text_ : "");
  // Marks the result as no stream first, so a project without targets or a kind other than 0 and 1
  // leaves it that way and returns FALSE.
  out->kind = -1;
  win::BOOL ok = FALSE;
  const int targets = job_manager_->GetTargetCount();
  if (targets >= 1 && (kind == 0 || kind == 1)) {
    out->Init(kind);
    uint32_t channels = 0, mask = 0, count = 0, rate = 0, bits = 0;
    // These starting values stand when no target answers; the call still succeeds then.
    int32_t width = 640, height = 480, an = 1, ad = 1;
    int64_t best_area = -1;
    uint32_t field = 3, pixel = TPI_PIXEL_BGRA32;
    bool progressive = false, any_field = false;
    FrameDuration duration{};
    duration.Clear();
    int64_t best_rate = -1;
    for (int i = 0; i < targets; ++i) {
      CVNTDstModule* t = job_manager_->GetTarget(i);
      if (!t) continue;
      TPITargetStreamInfo info{};
      info.valid = 1;
      TPIStreamFormat f;
      f.kind = -1;
      // A target that cannot answer both questions has no influence on the result.
      if (t->GetStreamFormat(kind, &info) != 0 || t->QueryStream(kind, 0, &f) != 0) continue;
      if (kind == 1) {
        // The record is packed: its fields are read by value.
        const uint32_t c = f.audio.channels, n = f.audio.sample_count, r = f.audio.sample_rate,
                       b = f.audio.bits_per_sample;
        // The speaker mask goes with the largest channel count, so the two always come from the
        // same target.
        if (c > channels) {
          channels = c;
          mask = f.audio.speaker_mask;
        }
        // Each maximum is taken separately: targets with 48,000 Hz at 16 bits and 44,100 Hz at 24
        // bits together give 48,000 Hz at 24 bits.
        count = std::max(count, n);
        rate = std::max(rate, r);
        bits = std::max(bits, b);
      } else {
        const int64_t area = int64_t(f.video.width) * f.video.height;
        // The largest picture wins and brings its pixel aspect along: 720 by 576 covers 414,720
        // pixels and beats 720 by 480 with 345,600. Equal areas keep the earlier target.
        if (area > best_area) {
          best_area = area;
          width = f.video.width;
          height = f.video.height;
          an = f.video.aspect_num;
          ad = f.video.aspect_den;
        }
        const FrameDuration& d = f.video.duration;
        if (!(d.Num() == 0 && d.Den() == 1)) {
          // Whole frames per second, rounded down; a zero duration counts as rate 0 instead of
          // dividing by it. Two durations with the same whole rate keep the first.
          const int64_t r = d.Num() ? kTicksPerSecond * d.Den() / d.Num() : 0;
          if (r > best_rate) {
            best_rate = r;
            duration = d;
          }
        }
        any_field = true;
        // Field order and pixel type come from the last target that answered, while progressive
        // stays set once one target has asked for it.
        field = f.video.field_order;
        progressive = progressive || field == 3;
        pixel = f.video.pixel_type;
      }
    }
    if (kind == 1) {
      out->audio.sample_type = 1;
      out->audio.SetChannels(mask, channels);
      out->audio.sample_count = count;
      out->audio.sample_rate = rate;
      out->audio.bits_per_sample = bits;
      out->audio.flags |= TPI_AF_SAMPLE_TYPE | TPI_AF_CHANNELS | TPI_AF_SAMPLE_COUNT |
                          TPI_AF_SAMPLE_RATE | TPI_AF_BITS;
    } else {
      // Without a duration from any target, 2702700/3 is used, which is 900,900 ticks per frame.
      if (!duration.IsSet()) duration.Set(2702700, 3);
      // One progressive target makes the whole result progressive, and so does having no answer at
      // all.
      out->video.field_order = progressive || !any_field ? 3 : field;
      out->video.duration = duration;
      out->video.flags |= TPI_VF_FIELD_ORDER | TPI_VF_FRAME_DURATION;
      out->video.SetPixelAspect(an, ad);
      out->video.width = width;
      out->video.height = height;
      out->video.flags |= TPI_VF_SIZE;
      out->video.SetPixelType(pixel);
    }
    ok = TRUE;
  }
  job_manager_->ClearProject();
  return ok;
}

}  // namespace hostexport
