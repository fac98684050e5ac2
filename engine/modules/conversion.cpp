// The engine's conversion thread and the two sample paths between source and destination.
#include "conversion.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "job_manager_impl.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/text.h"

namespace vntkrnl::detail {

namespace {
constexpr size_t kVideoQueue = 8;
// Sound for more than the few seconds a grid target holds its pictures back (a whole segment is
// coded before it goes on), so that the source is not held up on sound while they are coded.
constexpr size_t kAudioQueue = 256;
// While the destination waits for one stream, the other may run this far ahead: a source that
// delivers sound late behind its pictures must not block on a full picture queue while the
// destination's multiplexer waits for that sound.
constexpr size_t kVideoQueueAhead = 120;
constexpr size_t kAudioQueueAhead = 1024;
// Hand-over in batches: a waiting pull is woken once this many samples are queued (or the
// stream ends, or the source is about to wait), and a waiting source once the queue is down to
// its low mark, so on one core the threads do not take turns for every sample.
constexpr size_t kVideoWakeMark = 3;
constexpr size_t kAudioWakeMark = 4;
constexpr size_t kVideoRoomMark = kVideoQueue / 2;
constexpr size_t kAudioRoomMark = kAudioQueue / 2;
// A source held up somewhere the engine does not see still hands over what is queued this late.
constexpr auto kHandOverGuard = std::chrono::milliseconds(20);
constexpr size_t kVideoAheadBytes = size_t{160} << 20;  // high-definition pictures fill it first
// How long nothing may move between source and target before the job is given up; the
// engine's "StallLimit" setting (seconds) overrides it.
constexpr uint32_t kStallSeconds = 30;
// Stalls, inside the engine only: the target stopped pulling; source and target each wait for
// the other's stream; the target waits for a source that gives nothing.
constexpr int kStalled = -1;
constexpr int kWaitingOnEachOther = -2;
constexpr int kSourceSilent = -3;
constexpr int kNoSampleMemory = -4;  // a sample refused for want of lent memory

std::chrono::seconds StallLimit() {
  const uint32_t v =
      platform::registry::GetDword(platform::registry::Root::CurrentUser,
                                   "SOFTWARE\\Veltrane\\Transvue 3\\Settings", "StallLimit")
          .value_or(kStallSeconds);
  return std::chrono::seconds(v >= 1 && v <= 3600 ? v : kStallSeconds);
}

// The running conversions, for the destinations' output-file notices (the notify service
// knows the plug-in, not the instance).
}  // namespace

std::mutex& ActiveMutex() {
  static std::mutex m;
  return m;
}

std::vector<Conversion*>& ActiveConversions() {
  static std::vector<Conversion*> active;
  return active;
}

namespace {

void CopyName(char* out, size_t size, const char* name) {
  platform::text::CopyToField(out, size, std::string_view(name, strnlen(name, size)));
}

// The file chosen by name is what the target's first output writes when that output is of its
// kind (the same extension); the target's other outputs are named after it as usual.
void NameFirstOutput(const Plugin* dp, uintptr_t di, const std::string& path) {
#pragma pack(push, 1)
  struct {
    uint32_t index;
    uint32_t value;
    char name[TPI_MAX_PATH];
  } entry{};
#pragma pack(pop)
  static_assert(sizeof entry == 268);
  if (dp->Execute(di, TPI_CMD_FIRST_OUTPUT_FILE, 0, 0) != 0 ||
      dp->Execute(di, TPI_CMD_NEXT_OUTPUT_FILE, 0, reinterpret_cast<uintptr_t>(&entry)) != 0)
    return;
  auto lower = [](std::string t) {
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  const std::string generated(entry.name, strnlen(entry.name, sizeof entry.name));
  if (lower(std::filesystem::path(generated).extension().string()) !=
      lower(std::filesystem::path(path).extension().string()))
    return;
  entry.index = 0;
  CopyName(entry.name, sizeof entry.name, path.c_str());
  dp->Execute(di, TPI_CMD_SET_OUTPUT_FILE_NAME, 0, reinterpret_cast<uintptr_t>(&entry));
}
}  // namespace

OutputPlace SplitOutputPath(const std::string& path) {
  namespace fs = std::filesystem;
  OutputPlace place{path, {}};
  if (path.empty() || path.back() == '/') return place;
  // A file chosen in a save dialog: no folder of that name, in a folder that exists, with an
  // extension. A folder yet to be made keeps being one.
  std::error_code ec;
  const fs::path p(path);
  if (fs::is_directory(p, ec) || !p.has_parent_path() || !p.has_stem() || !p.has_extension() ||
      !fs::is_directory(p.parent_path(), ec))
    return place;
  return {p.parent_path().string(), p.stem().string()};
}

VNTConvertItem* Conversion::Item(int index) {
  std::lock_guard<std::mutex> lock(items_mutex_);
  if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

void Conversion::PluginWarning(const Plugin* plugin, const char* text) {
  bool ours = false;
  for (const Pair& p : work_)
    ours = ours || (p.first && p.first->GetPlugin() == plugin) ||
           (p.second && p.second->GetPlugin() == plugin);
  if (!ours) return;
  SetError(VNT_W_PLUGIN, text, plugin ? plugin->name : std::string());
  notifier_->Notify(VNT_MSG_CONVERSION_WARNING, VNT_W_PLUGIN);
}

void Conversion::OutputFileNotice(const Plugin* plugin, int id, const char* name,
                                  const TPIOutputFileInfo* record) {
  VNTConvertItem* added = nullptr;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(items_mutex_);
    if (plugin != current_plugin_ || !current_target_) return;
    // The instance says which target it is by the user data the engine gave it.
    if (record && record->user_data &&
        record->user_data != reinterpret_cast<uintptr_t>(current_target_))
      return;
    if (id == TPI_HOST_OUTPUT_FILE_ADDED) {
      auto item = std::make_unique<VNTConvertItem>();
      *item = VNTConvertItem{};
      CopyName(item->path, sizeof item->path, name);
      item->width = static_cast<uint32_t>(std::max(0, current_video_.width));
      item->height = static_cast<uint32_t>(std::max(0, current_video_.height));
      // B frames last A ticks: one frame's duration as a fraction.
      item->duration_ticks = current_video_.frame_num;
      item->frames = current_video_.frame_den;
      // The pictures the target writes, as it tells them (they may be converted from the
      // source's; none for a target of sound only).
      if (record) {
        const bool timed = record->duration.IsSet();
        item->width = record->width;
        item->height = record->height;
        item->duration_ticks = timed ? record->duration.Num() : 0;
        item->frames = timed ? record->duration.Den() : 0;
      }
      item->target = current_target_;
      added = item.get();
      items_.push_back(std::move(item));
    } else if (!stop_ && error_ == 0) {
      // Only a file written to its end is announced as done.
      for (auto& item : items_)
        if (item->state == 0 && std::strncmp(item->path, name, sizeof item->path) == 0) {
          item->state = 1;
          changed = true;
        }
    }
  }
  if (added) notifier_->Notify(VNT_MSG_CONVERTLIST_ADDED, reinterpret_cast<intptr_t>(added));
  if (changed) notifier_->Notify(VNT_MSG_CONVERTLIST_CHANGED, 0);
}

Conversion::Conversion(Notifier* notifier, std::vector<Pair> work, int64_t job_length, bool stitch,
                       std::string stitched_name)
    : notifier_(notifier),
      work_(std::move(work)),
      job_length_(job_length),
      stitch_(stitch),
      stitched_name_(std::move(stitched_name)) {}

Conversion::~Conversion() {
  RequestStop();
  Join();
  std::lock_guard<std::mutex> lock(ActiveMutex());
  auto& a = ActiveConversions();
  a.erase(std::remove(a.begin(), a.end(), this), a.end());
  ClearQueues();
}

void Conversion::Start() {
  running_ = true;
  {
    std::lock_guard<std::mutex> lock(ActiveMutex());
    ActiveConversions().push_back(this);
  }
  thread_ = std::thread([this] { Run(); });
}

void Conversion::Join() {
  // A handler may stop the job from inside a notification, on the conversion's own thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Conversion::RequestStop() {
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    WakeAll();
  }
  std::lock_guard<std::mutex> lock(picture_mutex_);
  picture_cv_.notify_all();
}

void Conversion::SetPaused(bool paused) {
  paused_ = paused;
  std::lock_guard<std::mutex> lock(mutex_);
  WakeAll();
}

void Conversion::ClearQueues() {
  {
    std::lock_guard<std::mutex> lock(join_mutex_);
    for (TPISample* p : join_.held) PluginRegistry::Get().Release(p);
    join_.held.clear();
    join_.on = joining_ = false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (Stream& s : streams_) {
    for (TPISample* p : s.queue) PluginRegistry::Get().Release(p);
    s = Stream{};
  }
}

void Conversion::Run() {
  notifier_->Notify(VNT_MSG_CNV_PASS_START, intptr_t{PassCount(work_, job_length_)} << 16);
  names_used_.clear();
  last_name_.clear();
  files_taken_.clear();
  renamed_.clear();
  later_pass_ = false;
  int status = 0;
  std::vector<SourceModule*> sources;
  std::vector<TargetModule*> targets;
  for (const Pair& w : work_) {
    if (std::find(sources.begin(), sources.end(), w.first) == sources.end())
      sources.push_back(w.first);
    if (std::find(targets.begin(), targets.end(), w.second) == targets.end())
      targets.push_back(w.second);
  }
  bool complete = true;  // cleared when a stop after the output under way leaves work undone
  bool joined = stitch_ && sources.size() > 1;
  for (SourceModule* s : sources) joined = joined && !s->IsHostTimeline();
  if (joined) {
    // Every target takes all sources, each selection of each, as one output.
    std::vector<Piece> pieces;
    int64_t length = 0;
    for (SourceModule* s : sources)
      for (const SourceModule::Range& r : s->Ranges()) {
        pieces.emplace_back(s, r);
        length += s->RangeLength(r);
      }
    for (TargetModule* t : targets) {
      if (stop_ || status != 0) break;
      if (stop_after_item_) {
        complete = false;
        break;
      }
      const int passes = Plan(t, length).passes;
      for (int p = 0; p < passes && status == 0 && !stop_; ++p) {
        later_pass_ = p > 0;
        status = ConvertOne(pieces, t, 0, stitched_name_, p + 1 < passes);
      }
      done_before_ += length;
    }
  } else {
    for (const Pair& w : work_) {
      if (stop_after_item_) {
        complete = false;
        break;
      }
      // A source with segments converts each of them in turn, into outputs of their own; a
      // target with a split limit (its forced split) takes a longer one in pieces of the limit.
      std::vector<SourceModule::Range> ranges;
      int passes = 1;
      for (const SourceModule::Range& r : w.first->Ranges()) {
        const int64_t length = w.first->RangeLength(r);
        const TargetPlan plan = Plan(w.second, length);
        passes = std::max(passes, plan.passes);
        const int64_t limit = w.first->IsHostTimeline() ? 0 : plan.split;
        if (limit <= 0 || length <= limit) {
          ranges.push_back(r);
          continue;
        }
        const int64_t from = r.first < 0 ? 0 : r.first, end = from + length;
        for (int64_t at = from; at < end; at += limit)
          ranges.emplace_back(at, std::min(at + limit, end));
      }
      for (size_t i = 0; i < ranges.size() && status == 0 && !stop_; ++i) {
        if (stop_after_item_) {
          complete = false;
          break;
        }
        // A target of several passes (a two-pass encode) takes each output that many times.
        for (int p = 0; p < passes && status == 0 && !stop_; ++p) {
          later_pass_ = p > 0;
          status = ConvertOne({Piece(w.first, ranges[i])}, w.second,
                              ranges.size() > 1 ? static_cast<int>(i) + 1 : 0, std::string(),
                              p + 1 < passes);
        }
        done_before_ += w.first->RangeLength(ranges[i]);
      }
      if (stop_ || status != 0) break;
    }
  }
  running_ = false;
  // The outputs of a run that did not finish are read again: none is being written any more.
  if (status != 0 || stop_) notifier_->Notify(VNT_MSG_CONVERTLIST_CHANGED, 0);
  // A failure stops the instances the way the user's stop does, so it is told first.
  if (status != 0 && !asked_to_stop_) {
    notifier_->Notify(VNT_MSG_CNV_STOPWITHERROR, status);
  } else if (status != 0 || stop_ || !complete) {
    notifier_->Notify(VNT_MSG_CNV_USERSTOP, 0);
  } else {
    Progress(job_length_);
    notifier_->Notify(VNT_MSG_CNV_FINISHED, 0);
  }
}

void Conversion::MarkStart(SourceModule* source, const std::pair<int64_t, int64_t>& range) {
  const Plugin* sp = source->GetPlugin();
  const uintptr_t si = source->Instance();
  const FrameDuration& d = source->Format(0).video.duration;
  if (!sp || !source->HasStream(0) || !d.IsSet() || d.Num() <= 0 || d.Den() <= 0) return;
  // Marker times count from where delivery starts: one picture before an in point past the
  // first picture, as the source reads that one ahead.
  int64_t at = 0;
  if (range.first > 0 && (range.first * d.Den() + d.Num() / 2) / d.Num() >= 1)
    at = d.Num() / d.Den();
  const std::string name = InstanceLabel(sp, si);
  // The source keeps its markers: one placed by an earlier run stands.
  char held[512];
  int64_t time = 0;
  for (int i = 0; i < 4096 && sp->Execute(si, TPI_CMD_GET_MARKER, static_cast<uintptr_t>(i),
                                          reinterpret_cast<uintptr_t>(&time)) == 0;
       ++i) {
    held[0] = 0;
    if (time == at &&
        sp->Execute(si, TPI_CMD_GET_MARKER_NAME, static_cast<uintptr_t>(i),
                    reinterpret_cast<uintptr_t>(held)) == 0 &&
        name == std::string(held, strnlen(held, sizeof held)))
      return;
  }
  sp->Execute(si, TPI_CMD_ADD_MARKER, reinterpret_cast<uintptr_t>(&at),
              reinterpret_cast<uintptr_t>(name.c_str()));
}

namespace {
// Where a path's file type starts (its last dot in the file name), npos without one.
size_t TypeDot(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash)
             ? dot
             : std::string::npos;
}
}  // namespace

void Conversion::NameOutputs(TargetModule* target) {
  const Plugin* dp = target->GetPlugin();
  const uintptr_t di = target->Instance();
  // The engine cuts a split output into runs of its own: the target names one output a run.
  const uintptr_t no_split[2] = {0, 0};
  dp->Execute(di, TPI_CMD_SET_FILE_OPTION, reinterpret_cast<uintptr_t>(no_split), 0);
  std::string first_written, types;
  // A target whose names cannot be built says why when it starts.
  if (dp->Execute(di, TPI_CMD_FIRST_OUTPUT_FILE) == 0) {
#pragma pack(push, 1)
    struct {
      uint32_t index;
      uint32_t value;
      char name[TPI_MAX_PATH];
    } record{};
#pragma pack(pop)
    static_assert(sizeof record == 268);
    std::vector<decltype(record)> names;
    // Bounded: a target that never ends its list does not hold the run.
    while (names.size() < 1024 && dp->Execute(di, TPI_CMD_NEXT_OUTPUT_FILE, 0,
                                              reinterpret_cast<uintptr_t>(&record)) == 0) {
      record.name[sizeof record.name - 1] = 0;
      names.push_back(record);
      record = {};
    }
    // A file another output of this conversion writes (a second target of the same folder
    // and name) is numbered, so no output overwrites another; a later pass writes again
    // what its first pass named.
    std::map<std::string, std::string>& renamed = renamed_[target];
    if (!later_pass_) renamed.clear();
    for (auto& entry : names) {
      const std::string name = entry.name;
      if (name.empty()) continue;
      std::string taken = name;
      if (later_pass_) {
        if (auto it = renamed.find(name); it != renamed.end()) taken = it->second;
      } else if (files_taken_.count(name)) {
        const size_t slash = name.find_last_of("/\\");
        size_t dot = name.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
          dot = name.size();
        for (int n = 2; files_taken_.count(taken = name.substr(0, dot) + "_" + std::to_string(n) +
                                                   name.substr(dot));
             ++n) {
        }
        renamed[name] = taken;
      }
      if (taken != name && taken.size() < sizeof entry.name) {
        std::memcpy(entry.name, taken.c_str(), taken.size() + 1);
        if (dp->Execute(di, TPI_CMD_SET_OUTPUT_FILE_NAME, 0, reinterpret_cast<uintptr_t>(&entry)) !=
            0)
          taken = name;
      }
      files_taken_.insert(taken);
      if (first_written.empty()) first_written = taken;
      if (const size_t dot = TypeDot(taken); dot != std::string::npos) {
        const std::string type = taken.substr(dot + 1);
        if (!type.empty() && ("/" + types + "/").find("/" + type + "/") == std::string::npos)
          types += types.empty() ? type : "/" + type;
      }
    }
  }
  // The page's message field shows what the run writes, summed up as the target sums up its
  // names (the first name, its types after it), but with the names the run really writes: the
  // target's own summary is the preview, which still holds the name's placeholders.
  std::string shown = first_written;
  if (!shown.empty()) {
    if (const size_t dot = TypeDot(shown); dot != std::string::npos) shown.erase(dot);
    if (!types.empty()) shown += "(" + types + ")";
    notifier_->NotifyText(VNT_MSG_CNV_INFOTEXT, shown.c_str());
    return;
  }
  char display[TPI_MAX_PATH] = {};
  if (dp->Execute(di, TPI_CMD_GET_OUTPUT_DISPLAY_NAME, 0, reinterpret_cast<uintptr_t>(display)) ==
          0 &&
      display[0]) {
    display[sizeof display - 1] = 0;
    notifier_->NotifyText(VNT_MSG_CNV_INFOTEXT, display);
  }
}

Conversion::TargetPlan Conversion::Plan(TargetModule* target, int64_t length) {
  const Plugin* dp = target->GetPlugin();
  const uintptr_t di = target->Instance();
  dp->Execute(di, TPI_CMD_SET_DURATION, 0, reinterpret_cast<uintptr_t>(&length));
  TPITargetInfo info{};
  TargetPlan plan;
  if (dp->Execute(di, TPI_CMD_GET_TARGET_INFO, 0, reinterpret_cast<uintptr_t>(&info)) != 0)
    return plan;
  plan.split = info.split_limit > 0 ? info.split_limit : 0;
  // A bound far beyond any encoder's: a damaged record never runs a job for ever.
  plan.passes =
      info.segment_count > 1 ? static_cast<int>(std::min<uint32_t>(info.segment_count, 16)) : 1;
  return plan;
}

int Conversion::PassCount(const std::vector<Pair>& work, int64_t job_length) {
  int passes = 1;
  for (const Pair& w : work) passes = std::max(passes, Plan(w.second, job_length).passes);
  return passes;
}

int Conversion::ConvertOne(const std::vector<Piece>& pieces, TargetModule* target, int part,
                           const std::string& output_name, bool more_passes) {
  SourceModule* source = pieces.front().first;
  const SourceModule::Range& range = pieces.front().second;
  const Plugin* sp = source->GetPlugin();
  const Plugin* dp = target->GetPlugin();
  uintptr_t si = source->Instance(), di = target->Instance();
  ClearQueues();
  // The host's timeline has no plug-in: its samples come from the exporting thread.
  const bool host = source->IsHostTimeline();
  closed_ = false;
  offset_ = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_piece_ = pieces.size() == 1;
    piece_ended_[0] = piece_ended_[1] = false;
    source_finished_ = false;
    error_ = 0;
    error_from_target_ = false;
  }
  // Each run negotiates its formats afresh: what an earlier run or a preview chose is gone.
  dp->Execute(di, TPI_CMD_RESET);
  if (!host)
    for (size_t i = 0; i < pieces.size(); ++i)
      if (i == 0 || pieces[i].first != pieces[i - 1].first)
        pieces[i].first->GetPlugin()->Execute(pieces[i].first->Instance(), TPI_CMD_RESET);
  // Formats: the source's first offer of each stream, set on both sides (converted when the
  // target asks for another); streams the source lacks are switched off at the destination.
  TPIStreamFormat formats[2];
  bool has[2] = {false, false};
  // A target that describes one stream and not the other takes only that one.
  bool described[2];
  for (int kind : {0, 1}) {
    TPITargetStreamInfo info{};
    described[kind] = dp->Execute(di, TPI_CMD_GET_TARGET_STREAM_INFO, static_cast<uintptr_t>(kind),
                                  reinterpret_cast<uintptr_t>(&info)) == 0;
  }
  for (int kind : {0, 1}) {
    ignored_[kind] = !described[kind] && described[1 - kind];
    {
      std::lock_guard<std::mutex> lock(converter_mutex_[kind]);
      converters_[kind].reset();
      if (kind == 0) picture_converter_ = false;
    }
    formats[kind].Init(kind);
    if (host) {
      has[kind] = source->HasStream(kind);
      if (has[kind]) formats[kind] = source->Format(kind);
    } else {
      has[kind] = source->HasStream(kind) &&
                  sp->Execute(si, TPI_CMD_GET_OUTPUT_FORMAT, 0,
                              reinterpret_cast<uintptr_t>(&formats[kind])) == 0 &&
                  sp->Execute(si, TPI_CMD_SET_OUTPUT_FORMAT, 0,
                              reinterpret_cast<uintptr_t>(&formats[kind])) == 0;
    }
    if (ignored_[kind]) has[kind] = false;
    if (has[kind]) {
      if (int r = Negotiate(kind, &formats[kind], source, target, dp, di); r != 0) return r;
    }
    dp->Execute(di, TPI_CMD_SET_INPUT_STREAM, static_cast<uintptr_t>(kind),
                has[kind] ? reinterpret_cast<uintptr_t>(&formats[kind]) : 0);
    // The source delivers only what the target takes.
    if (!host)
      sp->Execute(si, TPI_CMD_SET_OUTPUT_STREAM, static_cast<uintptr_t>(kind),
                  has[kind] ? reinterpret_cast<uintptr_t>(&formats[kind]) : 0);
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[kind].ended = !has[kind];
    // A stream the source lacks has nothing to tell: a destination that takes only the other
    // one is done when that one is.
    streams_[kind].drained = !has[kind];
  }
  ResetJoining(has[0] && has[1], formats);
  {
    std::lock_guard<std::mutex> lock(items_mutex_);
    current_plugin_ = dp;
    current_target_ = target;
    picture_target_ = target;
    current_video_ = VNTVideoFormat{};
    if (has[0]) source->GetVideoFormat(0, &current_video_);
  }
  const uintptr_t self = reinterpret_cast<uintptr_t>(this);
  char path[TPI_MAX_PATH] = {};
  target->GetOutputPath(path);
  const OutputPlace place = SplitOutputPath(path);
  bool name_first = false;  // the file chosen by name is the first output's
  char folder[TPI_MAX_PATH] = {};
  CopyName(folder, sizeof folder, place.folder.c_str());
  if (folder[0]) dp->Execute(di, TPI_CMD_SET_TARGET_PATH, 0, reinterpret_cast<uintptr_t>(folder));
  int64_t duration = 0;
  for (const Piece& piece : pieces) duration += piece.first->RangeLength(piece.second);
  {
    // The destination names its files after the source: it is the one source of this run,
    // by its file name without folder and extension.
#pragma pack(push, 1)
    struct {
      char name[TPI_MAX_PATH];
      int64_t length;
    } record{};
#pragma pack(pop)
    static_assert(sizeof record == 268);
    std::string name = source->Path();
    name = name.substr(name.find_last_of("/\\") + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    // A joined output's name is a name: its folders are dropped, so the output stays in the
    // target folder.
    std::string given = output_name.substr(output_name.find_last_of("/\\") + 1);
    if (given == "." || given == "..") given.clear();
    if (!given.empty())
      name = given;
    else if (!place.file.empty())
      name = place.file;                                  // the outputs' own extensions follow
    if (part > 0) name += platform::Format("_%d", part);  // one output per segment
    // A later pass writes the output its first pass named; another output of the same name
    // in this run is numbered.
    std::set<std::string>& used = names_used_[target];
    if (later_pass_) {
      name = last_name_[target];
    } else if (!used.insert(name).second) {
      std::string numbered;
      for (int n = 2; !used.insert(numbered = platform::Format("%s_%d", name.c_str(), n)).second;
           ++n) {
      }
      name = numbered;
    }
    last_name_[target] = name;
    std::strncpy(record.name, name.c_str(), sizeof record.name - 1);
    record.length = duration;
    dp->Execute(di, TPI_CMD_CLEAR_OUTPUT_FILES, 0, 0);
    dp->Execute(di, TPI_CMD_ADD_OUTPUT_FILE, reinterpret_cast<uintptr_t>(&record), 0);
    dp->Execute(di, TPI_CMD_SELECT_OUTPUT, 0, 0);
    name_first = !place.file.empty() && output_name.empty() && part == 0 && name == place.file;
  }
  dp->Execute(di, TPI_CMD_SET_DURATION, 0, reinterpret_cast<uintptr_t>(&duration));
  {
    // The target learns of its run (segments, split) from the duration just set.
    TPITargetInfo info{};
    dp->Execute(di, TPI_CMD_GET_TARGET_INFO, 0, reinterpret_cast<uintptr_t>(&info));
  }
  NameOutputs(target);
  // Last, as the duration, the run's facts and the naming options above may name the outputs
  // afresh.
  if (name_first) NameFirstOutput(dp, di, path);
  // The selection to convert (-1 clears a point left from an earlier run), set before the
  // target starts: the source's time code at its start is the target's first.
  TPITimeCode start_tc{};
  if (!host) {
    int64_t in = range.first, out = range.second;
    sp->Execute(si, TPI_CMD_SET_IN_POINT, 0, reinterpret_cast<uintptr_t>(&in));
    sp->Execute(si, TPI_CMD_SET_OUT_POINT, 0, reinterpret_cast<uintptr_t>(&out));
    TPISourceInfo info{};
    if (sp->Execute(si, TPI_CMD_GET_SOURCE_INFO, 0, reinterpret_cast<uintptr_t>(&info)) == 0)
      start_tc = info.start_time_code;
  }
  dp->Execute(di, TPI_CMD_SET_START_TIME_CODE, 0, reinterpret_cast<uintptr_t>(&start_tc));
  dp->Execute(di, TPI_CMD_DST_SET_STATUS_CALLBACK, self, reinterpret_cast<uintptr_t>(&DestStatus));
  dp->Execute(di, TPI_CMD_DST_SET_SAMPLE_CALLBACK, self, reinterpret_cast<uintptr_t>(&DestSample));
  if (!host) {
    sp->Execute(si, TPI_CMD_SET_STATUS_CALLBACK, self, reinterpret_cast<uintptr_t>(&SourceStatus));
    sp->Execute(si, TPI_CMD_SET_SAMPLE_CALLBACK, self, reinterpret_cast<uintptr_t>(&SourceSample));
  }

  // A failing module's own text, when it gives one.
  auto module_text = [](const Plugin* p, uintptr_t inst, int code) {
    TPIErrorInfo info{};
    if (!p || p->Execute(inst, TPI_CMD_GET_ERROR_INFO, static_cast<uintptr_t>(code),
                         reinterpret_cast<uintptr_t>(&info)) != 0)
      return std::string();
    return std::string(info.text, strnlen(info.text, sizeof info.text));
  };
  // The label the failing instance was given, when it says more than its module's name.
  auto known_as = [](const Plugin* p, uintptr_t inst) {
    std::string label = InstanceLabel(p, inst);
    return p && label != p->name ? label : std::string();
  };
  uint32_t dst_record[8] = {};
  int r = dp->Execute(di, TPI_CMD_START, 0, reinterpret_cast<uintptr_t>(dst_record));
  if (r != 0) {
    const std::string why = module_text(dp, di, r);
    return SetError(VNT_FAILED,
                    "The target for " + source->Path() + " could not be started" +
                        (why.empty() ? "." : ": " + why),
                    dp->name, known_as(dp, di));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_at_start_ = PluginRegistry::Get().RefusedSamples();
  }
  StartPictureWorker();
  uint32_t src_record[8] = {};
  if (host) {
    // The loader learns of the pass and starts its pump; it may turn the pass down by
    // stopping the job from inside the call.
    source->AttachDelivery(this, has);
    source->PassBegins();
    r = 0;
  } else {
    if (pieces.size() > 1) MarkStart(source, range);
    r = sp->Execute(si, TPI_CMD_START, 0, reinterpret_cast<uintptr_t>(src_record));
  }
  if (r != 0) {
    RequestStop();
    dp->Execute(di, TPI_CMD_STOP, 2);
    StopPictureWorker();
    // The plug-in's own text says why (the file went away, it cannot be read ...).
    const std::string why = module_text(sp, si, r);
    return SetError(VNT_FAILED,
                    source->Path() + " could not be started" + (why.empty() ? "." : ": " + why),
                    sp->name, known_as(sp, si));
  }
  // Joined pieces: each later one starts when the one before has ended, its times following on.
  for (size_t i = 1; i < pieces.size(); ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      state_cv_.wait(lock, [&] {
        return stop_ || error_ != 0 ||
               ((!has[0] || piece_ended_[0]) && (!has[1] || piece_ended_[1]));
      });
      if (stop_ || error_ != 0) break;
    }
    sp->Execute(si, TPI_CMD_STOP, 0);
    offset_ += pieces[i - 1].first->RangeLength(pieces[i - 1].second);
    JoinNextPiece();
    SourceModule* next = pieces[i].first;
    if (int j = JoinFormats(next, target, formats, has); j != 0) {
      RequestStop();
      dp->Execute(di, TPI_CMD_STOP, 2);
      StopPictureWorker();
      return j;
    }
    sp = next->GetPlugin();
    si = next->Instance();
    for (int kind : {0, 1})
      sp->Execute(si, TPI_CMD_SET_OUTPUT_STREAM, static_cast<uintptr_t>(kind),
                  has[kind] ? reinterpret_cast<uintptr_t>(&formats[kind]) : 0);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_piece_ = i + 1 == pieces.size();
      piece_ended_[0] = piece_ended_[1] = false;
    }
    sp->Execute(si, TPI_CMD_SET_STATUS_CALLBACK, self, reinterpret_cast<uintptr_t>(&SourceStatus));
    sp->Execute(si, TPI_CMD_SET_SAMPLE_CALLBACK, self, reinterpret_cast<uintptr_t>(&SourceSample));
    int64_t in = pieces[i].second.first, out = pieces[i].second.second;
    sp->Execute(si, TPI_CMD_SET_IN_POINT, 0, reinterpret_cast<uintptr_t>(&in));
    sp->Execute(si, TPI_CMD_SET_OUT_POINT, 0, reinterpret_cast<uintptr_t>(&out));
    MarkStart(next, pieces[i].second);
    if (int s = sp->Execute(si, TPI_CMD_START, 0, reinterpret_cast<uintptr_t>(src_record));
        s != 0) {
      RequestStop();
      dp->Execute(di, TPI_CMD_STOP, 2);
      StopPictureWorker();
      const std::string why = module_text(sp, si, s);
      return SetError(VNT_FAILED,
                      next->Path() + " could not be started" + (why.empty() ? "." : ": " + why),
                      sp->name, known_as(sp, si));
    }
  }
  bool from_target = false;
  {
    // Done when the destination has been told both streams are over, or at a failure or stop.
    const auto limit = StallLimit();
    std::unique_lock<std::mutex> lock(mutex_);
    last_pull_ = last_move_ = std::chrono::steady_clock::now();
    auto done = [&] {
      return stop_ || error_ != 0 || (streams_[0].drained && streams_[1].drained);
    };
    while (!state_cv_.wait_for(lock, std::chrono::seconds(1), done)) {
      const auto now = std::chrono::steady_clock::now();
      if (paused_) {
        last_pull_ = last_move_ = now;  // a pause is no stall, nor is the moment after it
        continue;
      }
      // A destination that stopped pulling without a word, a target and a source each waiting
      // for the other's stream, or a source gone silent while the target waits: each would
      // hold the job for ever. A host that renders its timeline may take its time.
      if (pulls_waiting_ == 0 && now - last_pull_ > limit)
        error_ = kStalled;
      else if (pulls_waiting_ > 0 && now - last_move_ > limit)
        error_ = pushes_waiting_ > 0 ? kWaitingOnEachOther : host ? 0 : kSourceSilent;
      if (error_ != 0) break;
    }
    r = error_;
    from_target = error_from_target_;
  }
  // A stop answers the destination's pulls before either instance is stopped.
  if (r != 0) RequestStop();
  if (host) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;  // late samples are turned away, none waits for room any more
      WakeAll();
    }
    {
      std::lock_guard<std::mutex> lock(picture_mutex_);
      picture_cv_.notify_all();
    }
    source->DetachDelivery();
  } else {
    sp->Execute(si, TPI_CMD_STOP, 0);
  }
  dp->Execute(di, TPI_CMD_STOP, stop_ || r != 0 ? 2 : more_passes ? 1 : 0);
  StopPictureWorker();
  ClearQueues();
  {
    // The target's last writes and its authoring happen while it stops; their failure is
    // the conversion's. A refused sample is, whatever came of it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (SampleMemoryRanOut() || r == 0) {
      r = error_;
      from_target = error_from_target_;
    }
  }
  if (stop_ && r == 0) return 0;
  if (r == kNoSampleMemory)
    return SetError(
        VNT_FAILED,
        platform::Format("The conversion of %s stopped: the pictures and sound in use "
                         "took all of the %zu MiB the engine lends at once, so "
                         "further ones could not be made.",
                         source->Path().c_str(), PluginRegistry::LentSampleBytes() >> 20),
        kEngineModuleName);
  if (r == kStalled || r == kWaitingOnEachOther || r == kSourceSilent) {
    const char* why = r == kStalled ? "the target stopped taking pictures and sound"
                      : r == kWaitingOnEachOther
                          ? "the source and the target each waited for the other's stream"
                          : "the source stopped giving pictures and sound";
    return SetError(
        VNT_E_SOURCE,
        platform::Format("The conversion of %s stopped: %s.", source->Path().c_str(), why),
        r == kSourceSilent && sp ? sp->name : dp->name);
  }
  if (r != 0) {
    // The module that reported the failure says why, under its own name.
    const Plugin* failed = from_target ? dp : sp;
    std::string why = module_text(failed, from_target ? di : si, r);
    if (why.empty()) why = module_text(from_target ? sp : dp, from_target ? si : di, r);
    if (why.empty()) why = platform::Format("error 0x%05X", static_cast<unsigned>(r));
    return SetError(
        VNT_E_SOURCE,
        platform::Format("The conversion of %s stopped: %s", source->Path().c_str(), why.c_str()),
        failed ? failed->name : std::string(kEngineModuleName),
        known_as(failed, from_target ? di : si));
  }
  return 0;
}

void Conversion::Progress(int64_t time) {
  if (job_length_ <= 0) return;
  int p = static_cast<int>(std::clamp<int64_t>((done_before_ + time) * 255 / job_length_, 0, 255));
  if (p == last_progress_) return;
  last_progress_ = p;
  notifier_->Notify(VNT_MSG_CNV_PROGRESS, static_cast<intptr_t>(p) << 8);
}

int Conversion::Negotiate(int kind, TPIStreamFormat* format, SourceModule* source,
                          TargetModule* target, const Plugin* dp, uintptr_t di) {
  const char* what = kind == 0 ? "picture format" : "sound format";
  // The filters first: the target is offered what leaves them.
  std::vector<std::unique_ptr<StreamConverter>> stages;
  for (auto* chain : {&source->Filters(), &target->Filters()})
    for (const auto& filter : *chain) {
      if (filter->Kind() != kind) continue;
      std::string why;
      std::unique_ptr<StreamConverter> stage = filter->MakeStage(format, &why);
      if (!stage) {
        VNTPresetInfo info{};
        filter->GetDescription(&info);
        return SetError(VNT_FAILED,
                        platform::Format("The filter \"%s\" cannot take the %s of %s: %s.",
                                         info.name, what, source->Path().c_str(), why.c_str()));
      }
      stages.push_back(std::move(stage));
    }
  auto keep = [&](std::unique_ptr<StreamConverter> converter) {
    if (!stages.empty()) {
      if (converter) stages.push_back(std::move(converter));
      converter = ChainStages(std::move(stages));
    }
    std::lock_guard<std::mutex> lock(converter_mutex_[kind]);
    converters_[kind] = std::move(converter);
    if (kind == 0) picture_converter_ = converters_[0] != nullptr;
  };
  const TPIStreamFormat offered = *format;
  TPIStreamFormat f = offered;
  if (dp->Execute(di, TPI_CMD_SET_INPUT_FORMAT, 0, reinterpret_cast<uintptr_t>(&f)) == 0) {
    keep(nullptr);
    return 0;
  }
  // The target wants another format: ask for it and convert.
  TPIStreamFormat wanted;
  wanted.Init(kind);
  if (dp->Execute(di, TPI_CMD_GET_INPUT_FORMAT, 0, reinterpret_cast<uintptr_t>(&wanted)) != 0 ||
      wanted.kind != kind)
    return SetError(
        VNT_FAILED,
        platform::Format("The target does not take the %s of %s.", what, source->Path().c_str()),
        dp->name);
  TPIStreamFormat wanted_format = ResolveWanted(offered, wanted);
  std::string why;
  std::unique_ptr<StreamConverter> converter;
  // Interlaced packed pictures scaled to another height: a source that can hand them over as
  // its decoder makes them (planar 4:2:2) saves packing every whole picture before the
  // scaler reads it. It is only asked when nothing else reads its pictures first.
  if (kind == 0 && stages.empty() && !source->IsHostTimeline() &&
      offered.video.pixel_type == TPI_PIXEL_YUY2 &&
      wanted_format.video.pixel_type == TPI_PIXEL_YUY2 &&
      (offered.video.field_order == 1 || offered.video.field_order == 2) &&
      offered.video.height != wanted_format.video.height) {
    // Planar 4:2:0 first: a decoder can then hand over the very memory it decoded into.
    const Plugin* sp = source->GetPlugin();
    const uintptr_t si = source->Instance();
    for (uint32_t type : {TPI_PIXEL_I420, TPI_PIXEL_I422}) {
      TPIStreamFormat planar = offered;
      planar.video.SetPixelType(type);
      // Only a form the stage converts is asked for, so a source that takes it is served.
      std::string not_this;
      auto planar_converter =
          sp ? StreamConverter::Create(planar, wanted_format, &not_this) : nullptr;
      if (planar_converter && sp->Execute(si, TPI_CMD_SET_OUTPUT_FORMAT, 0,
                                          reinterpret_cast<uintptr_t>(&planar)) == 0) {
        converter = std::move(planar_converter);
        break;
      }
    }
  }
  if (!converter && !SameFormat(offered, wanted_format)) {
    converter = StreamConverter::Create(offered, wanted_format, &why);
    if (!converter)
      return SetError(VNT_FAILED,
                      platform::Format("The %s of %s cannot be converted for the target: %s.", what,
                                       source->Path().c_str(), why.c_str()),
                      dp->name);
  }
  f = wanted_format;
  if (dp->Execute(di, TPI_CMD_SET_INPUT_FORMAT, 0, reinterpret_cast<uintptr_t>(&f)) != 0)
    return SetError(
        VNT_FAILED,
        platform::Format("The target does not take the %s of %s.", what, source->Path().c_str()),
        dp->name);
  *format = wanted_format;
  keep(std::move(converter));
  return 0;
}

int Conversion::JoinFormats(SourceModule* source, TargetModule* target,
                            const TPIStreamFormat taken[2], const bool has[2]) {
  const Plugin* sp = source->GetPlugin();
  const uintptr_t si = source->Instance();
  for (int kind : {0, 1}) {
    const char* what = kind == 0 ? "pictures" : "sound";
    TPIStreamFormat f;
    f.Init(kind);
    const bool there =
        source->HasStream(kind) &&
        sp->Execute(si, TPI_CMD_GET_OUTPUT_FORMAT, 0, reinterpret_cast<uintptr_t>(&f)) == 0 &&
        sp->Execute(si, TPI_CMD_SET_OUTPUT_FORMAT, 0, reinterpret_cast<uintptr_t>(&f)) == 0;
    if (ignored_[kind]) continue;  // the target takes none: what the source has does not count
    if (there != has[kind])
      return SetError(VNT_FAILED,
                      platform::Format("%s cannot be joined to the sources before it: it %s %s.",
                                       source->Path().c_str(), there ? "has" : "has no", what));
    if (!there) continue;
    std::vector<std::unique_ptr<StreamConverter>> stages;
    std::string why;
    for (auto* chain : {&source->Filters(), &target->Filters()})
      for (const auto& filter : *chain) {
        if (filter->Kind() != kind) continue;
        std::unique_ptr<StreamConverter> stage = filter->MakeStage(&f, &why);
        if (!stage)
          return SetError(VNT_FAILED, platform::Format("A filter cannot take the %s of %s: %s.",
                                                       what, source->Path().c_str(), why.c_str()));
        stages.push_back(std::move(stage));
      }
    if (!SameFormat(f, taken[kind])) {
      std::unique_ptr<StreamConverter> c = StreamConverter::Create(f, taken[kind], &why);
      if (!c)
        return SetError(VNT_FAILED,
                        platform::Format("The %s of %s cannot be joined to the sources before "
                                         "it: %s.",
                                         what, source->Path().c_str(), why.c_str()));
      stages.push_back(std::move(c));
    }
    std::lock_guard<std::mutex> lock(converter_mutex_[kind]);
    converters_[kind] = stages.empty() ? nullptr : ChainStages(std::move(stages));
    if (kind == 0) picture_converter_ = converters_[0] != nullptr;
  }
  return 0;
}

int Conversion::Push(TPISample* sample) {
  int k = sample->stream_kind;
  if ((k != 0 && k != 1) || ignored_[k]) {
    PluginRegistry::Get().Release(sample);
    return 0;
  }
  if (const int64_t offset = offset_; offset != 0) {  // a joined piece follows the ones before
    sample->start += offset;
    sample->end += offset;
  }
  if (k == 0 && picture_converter_) return HandPicture(sample);
  std::vector<TPISample*> converted;
  {
    std::unique_lock<std::mutex> lock(converter_mutex_[k]);
    if (!converters_[k]) {
      converted.push_back(sample);
    } else if (k == 0) {
      lock.unlock();
      return HandPicture(sample);
    } else {
      converters_[k]->Push(sample, &converted);
    }
  }
  return EnqueueEach(converted, k == 1);
}

int Conversion::HandPicture(TPISample* sample) {
  std::unique_lock<std::mutex> lock(picture_mutex_);
  auto room = [&] {
    return pictures_.size() < 2 || picture_quit_ || picture_result_ != 0 || stop_ || closed_;
  };
  if (!room()) {
    // The source waits here: the sound it queued so far goes to the destination now.
    lock.unlock();
    {
      std::lock_guard<std::mutex> queues(mutex_);
      HandOverQueued();
    }
    lock.lock();
    picture_cv_.wait(lock, room);
  }
  if (picture_quit_ || picture_result_ != 0 || stop_ || closed_) {
    const int r = picture_result_ != 0 ? picture_result_ : 2;
    lock.unlock();
    PluginRegistry::Get().Release(sample);
    return r;  // no more samples wanted
  }
  pictures_.push_back(sample);
  picture_cv_.notify_all();
  return 0;
}

void Conversion::PictureWorker() {
  for (;;) {
    TPISample* sample = nullptr;
    {
      std::unique_lock<std::mutex> lock(picture_mutex_);
      picture_cv_.wait(lock, [&] { return !pictures_.empty() || picture_quit_; });
      if (pictures_.empty()) return;
      sample = pictures_.front();
      pictures_.pop_front();
      picture_busy_ = true;
      if (picture_result_ != 0) {
        picture_busy_ = false;
        picture_cv_.notify_all();
        lock.unlock();
        PluginRegistry::Get().Release(sample);
        continue;
      }
    }
    std::vector<TPISample*> converted;
    {
      std::lock_guard<std::mutex> lock(converter_mutex_[0]);
      if (converters_[0])
        converters_[0]->Push(sample, &converted);
      else
        converted.push_back(sample);
    }
    const int r = EnqueueEach(converted, false);
    std::lock_guard<std::mutex> lock(picture_mutex_);
    if (r != 0 && picture_result_ == 0) picture_result_ = r;
    picture_busy_ = false;
    picture_cv_.notify_all();
  }
}

void Conversion::StartPictureWorker() {
  {
    std::lock_guard<std::mutex> lock(picture_mutex_);
    pictures_.clear();
    picture_busy_ = picture_quit_ = false;
    picture_result_ = 0;
  }
  picture_thread_ = std::thread([this] { PictureWorker(); });
}

void Conversion::DrainPictureWorker() {
  std::unique_lock<std::mutex> lock(picture_mutex_);
  picture_cv_.wait(lock, [&] { return (pictures_.empty() && !picture_busy_) || picture_quit_; });
}

void Conversion::StopPictureWorker() {
  {
    std::lock_guard<std::mutex> lock(picture_mutex_);
    picture_quit_ = true;
    picture_result_ = picture_result_ != 0 ? picture_result_ : 2;
  }
  picture_cv_.notify_all();
  if (picture_thread_.joinable()) picture_thread_.join();
  std::deque<TPISample*> rest;
  {
    std::lock_guard<std::mutex> lock(picture_mutex_);
    rest.swap(pictures_);
  }
  for (TPISample* s : rest) PluginRegistry::Get().Release(s);
}

void Conversion::FlushConverter(int kind) {
  if (kind == 0) DrainPictureWorker();  // the pictures handed on before the end come first
  std::vector<TPISample*> rest;
  {
    std::lock_guard<std::mutex> lock(converter_mutex_[kind]);
    if (!converters_[kind]) return;
    converters_[kind]->Flush(&rest);
    converters_[kind].reset();  // nothing may follow the end
    if (kind == 0) picture_converter_ = false;
  }
  EnqueueEach(rest, kind == 1);
}

int Conversion::EnqueueEach(const std::vector<TPISample*>& samples, bool sound) {
  int r = 0;
  for (TPISample* s : samples) {
    if (r == 0)
      r = sound ? EnqueueSound(s) : Enqueue(s);
    else
      PluginRegistry::Get().Release(s);
  }
  return r;
}

int Conversion::Enqueue(TPISample* sample) {
  const int k = sample->stream_kind;
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t limit = k == 0 ? kVideoQueue : kAudioQueue;
  const size_t ahead = k == 0 ? kVideoQueueAhead : kAudioQueueAhead;
  const Stream& other = streams_[1 - k];
  const TPISampleBuffer* b = sample->GetBuffer();
  const size_t bytes =
      k == 0 && b && b->stride > 0 && b->height > 0 ? size_t(b->stride) * size_t(b->height) : 0;
  auto room = [&] {
    const size_t n = streams_[k].queue.size();
    return stop_ || closed_ || error_ != 0 || n < limit ||
           (n < ahead && (k != 0 || (n + 1) * bytes <= kVideoAheadBytes) && other.waiting > 0 &&
            other.queue.empty() && !other.ended);
  };
  if (!room()) {
    HandOverQueued();
    ++pushes_waiting_;
    cv_.wait(lock, room);
    --pushes_waiting_;
  }
  if (stop_ || closed_ || error_ != 0) {
    lock.unlock();
    PluginRegistry::Get().Release(sample);
    return 2;  // no more samples wanted
  }
  last_move_ = std::chrono::steady_clock::now();
  const int64_t start = sample->start, length = sample->end - sample->start;
  Stream& s = streams_[k];
  s.queue.push_back(sample);  // the reference handed over with the call
  if (s.waiting > 0 && (s.taking || s.queue.size() >= (k == 0 ? kVideoWakeMark : kAudioWakeMark)))
    pull_cv_[k].notify_all();
  lock.unlock();
  if (k == 0 && joining_) {
    bool first = false;
    {
      std::lock_guard<std::mutex> join(join_mutex_);
      if (join_.on) {
        join_.picture_ticks +=
            join_.frame_ticks > 0 ? join_.frame_ticks : std::max<int64_t>(length, 0);
        if (!join_.have_picture) {
          join_.have_picture = true;
          join_.first_picture = start;
          first = !join_.held.empty();
        }
      }
    }
    // Sound held for this picture goes on now: the source may next wait for room for pictures.
    if (first) return EnqueueSound(nullptr);
  }
  return 0;
}

void Conversion::ResetJoining(bool on, const TPIStreamFormat* formats) {
  std::lock_guard<std::mutex> lock(join_mutex_);
  for (TPISample* s : join_.held) PluginRegistry::Get().Release(s);
  join_ = Joining{};
  join_.on = on;
  joining_ = on;
  if (!on) return;
  const FrameDuration& d = formats[0].video.duration;
  join_.frame_ticks = d.Den() ? d.Num() / d.Den() : 0;
  join_.sound = formats[1];
}

void Conversion::JoinNextPiece() {
  {
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (!join_.on) return;
    join_.release = true;
  }
  EnqueueSound(nullptr);  // what the piece before still held
  std::lock_guard<std::mutex> lock(join_mutex_);
  for (TPISample* s : join_.held) PluginRegistry::Get().Release(s);
  join_.held.clear();
  join_.placed = join_.have_picture = join_.release = false;
  join_.skip = 0;
  join_.pictures_before = join_.picture_ticks;
}

int Conversion::EnqueueSound(TPISample* sample) {
  // A pass without pictures, or without sound, hands its sound straight on.
  if (!joining_) return sample ? Enqueue(sample) : 0;
  std::lock_guard<std::mutex> order(sound_order_mutex_);
  std::vector<TPISample*> out;
  {
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (!join_.on) {
      if (sample) out.push_back(sample);
    } else {
      if (sample) join_.held.push_back(sample);
      if (join_.have_picture || join_.release) PlaceHeldLocked(&out);
    }
  }
  return EnqueueEach(out, false);
}

// The held sound in order, the piece's first block placed where its picture is in the output.
void Conversion::PlaceHeldLocked(std::vector<TPISample*>* out) {
  std::vector<TPISample*> held;
  held.swap(join_.held);
  for (TPISample* s : held) {
    TPISampleBuffer* b = s->GetBuffer();
    const uint32_t rate = b ? b->sample_rate : 0;
    if (!b || !rate || !b->audio_data) {
      out->push_back(s);
      continue;
    }
    const uint32_t align = b->GetBlockAlign();
    if (!join_.placed) {
      join_.placed = true;
      if (join_.have_picture) {
        const int64_t at = join_.pictures_before + (s->start - join_.first_picture);
        // Split so hours of pictures at high rates do not overflow.
        auto frames = [rate](int64_t t) {
          return t / 27000000 * rate + ((t % 27000000) * rate + 13500000) / 27000000;
        };
        const int64_t want = at >= 0 ? frames(at) : -frames(-at);
        int64_t gap = want - join_.sound_frames;
        if (gap < 0) join_.skip = -gap;
        // Silence in the target's own format; blocks of at most a second.
        TPIStreamFormat f = join_.sound;
        while (gap > 0 && f.audio.sample_rate == rate) {
          f.audio.sample_count = static_cast<uint32_t>(std::min<int64_t>(gap, rate));
          TPISample* z = PluginRegistry::Get().Allocate(&f);
          TPISampleBuffer* zb = z ? z->GetBuffer() : nullptr;
          uint32_t n = 0;
          if (zb && zb->GetBlockAlign() == align) {
            z->start = s->start - (gap * 27000000) / rate;
            n = TPIFillSilence(z, f.audio.sample_count);
          }
          if (n == 0) {
            if (z) PluginRegistry::Get().Release(z);
            break;
          }
          gap -= n;
          join_.sound_frames += n;
          out->push_back(z);
        }
      }
    }
    if (join_.skip > 0) {
      if (int64_t{b->sample_count} <= join_.skip) {
        join_.skip -= b->sample_count;
        PluginRegistry::Get().Release(s);
        continue;
      }
      const uint32_t skip = static_cast<uint32_t>(join_.skip);
      std::memmove(b->audio_data, b->audio_data + size_t{skip} * align,
                   size_t{b->sample_count - skip} * align);
      b->sample_count -= skip;
      s->start += int64_t{skip} * 27000000 / rate;
      join_.skip = 0;
    }
    join_.sound_frames += b->sample_count;
    out->push_back(s);
  }
}

void Conversion::WakeAll() {
  cv_.notify_all();
  pull_cv_[0].notify_all();
  pull_cv_[1].notify_all();
  state_cv_.notify_all();
}

void Conversion::HandOverQueued() {
  for (int k : {0, 1}) {
    Stream& s = streams_[k];
    if (s.waiting > 0 && !s.queue.empty() && !s.taking) {
      s.taking = true;
      pull_cv_[k].notify_all();
    }
  }
}

// The stream's front block with its reference, or false once the stream is empty (then it is
// drained: the destination has been told there are no more). Called under the lock.
bool Conversion::PopFront(Stream& s, TPISample** taken) {
  if (s.queue.empty()) {
    s.drained = true;
    WakeAll();
    return false;
  }
  *taken = s.queue.front();
  s.queue.pop_front();
  if (s.queue.size() <= (&s == &streams_[0] ? kVideoRoomMark : kAudioRoomMark))
    cv_.notify_all();  // room in the queue for the source
  return true;
}

int Conversion::Pull(int k, TPISample** out) {
  if (k != 0 && k != 1) return TPI_NO_MORE_SAMPLES;
  std::unique_lock<std::mutex> lock(mutex_);
  Stream& s = streams_[k];
  ++pulls_waiting_;
  ++s.waiting;
  if (s.queue.empty()) {
    s.taking = false;
    cv_.notify_all();  // a source held by the other stream's full queue may go on
  }
  const size_t mark = k == 0 ? kVideoWakeMark : kAudioWakeMark;
  auto ready = [&] {
    return stop_ || error_ != 0 ||
           (!paused_ && (s.ended || (!s.queue.empty() && (s.taking || s.queue.size() >= mark))));
  };
  while (!ready()) {
    if (paused_)
      pull_cv_[k].wait(lock);
    else if (pull_cv_[k].wait_for(lock, kHandOverGuard) == std::cv_status::timeout &&
             !s.queue.empty())
      s.taking = true;
  }
  s.taking = true;  // woken: take what is queued before waiting for the mark again
  --s.waiting;
  --pulls_waiting_;
  last_pull_ = last_move_ = std::chrono::steady_clock::now();
  if (stop_ || error_ != 0 || SampleMemoryRanOut()) return TPI_SOURCE_STOPPED;
  if (k == 0) {
    TPISample* v = nullptr;
    if (!PopFront(s, &v)) return TPI_NO_MORE_SAMPLES;
    int64_t start = v->start;
    lock.unlock();
    if (TargetModule* t = picture_target_.load()) t->PicturePreview().Offer(v);
    *out = v;  // handed on with its reference
    Progress(start);
    return 0;
  }
  // Audio: fill the destination's buffer from the queued blocks.
  TPISample* dst = out ? *out : nullptr;
  if (out && !dst) {
    // A destination that brings no buffer of its own takes the queued blocks themselves, with
    // their reference, as it takes pictures.
    TPISample* a = nullptr;
    if (!PopFront(s, &a)) return TPI_NO_MORE_SAMPLES;
    TPISampleBuffer* ab = a->GetBuffer();
    if (s.offset != 0 && ab && ab->audio_data) {
      // Part of the block went out in an earlier buffer: only the rest is handed on.
      const uint32_t align = ab->GetBlockAlign();
      const uint32_t skip = std::min(s.offset, ab->sample_count);
      std::memmove(ab->audio_data, ab->audio_data + size_t(skip) * align,
                   size_t(ab->sample_count - skip) * align);
      ab->sample_count -= skip;
      if (ab->sample_rate) a->start += int64_t(skip) * 27000000 / ab->sample_rate;
    }
    s.offset = 0;
    *out = a;
    return 0;
  }
  TPISampleBuffer* db = dst ? dst->GetBuffer() : nullptr;
  if (!db || !db->audio_data) return 2;
  const uint32_t align = db->GetBlockAlign();
  uint32_t filled = 0;
  bool first = true;
  while (filled < db->capacity && !s.queue.empty()) {
    TPISample* src = s.queue.front();
    TPISampleBuffer* sb = src->GetBuffer();
    if (!sb || sb->GetBlockAlign() != align) {  // formats agree: both were set from one format
      error_ = SetError(VNT_FAILED, "The sound formats of source and target differ.");
      WakeAll();
      return 2;
    }
    uint32_t avail = sb->sample_count - std::min(sb->sample_count, s.offset);
    uint32_t n = std::min(avail, db->capacity - filled);
    if (size_t(s.offset + n) * align <= sb->audio_bytes &&
        size_t(filled + n) * align <= db->audio_bytes)
      std::memcpy(db->audio_data + size_t(filled) * align,
                  sb->audio_data + size_t(s.offset) * align, size_t(n) * align);
    if (first) {
      dst->start =
          src->start + (sb->sample_rate ? int64_t(s.offset) * 27000000 / sb->sample_rate : 0);
      first = false;
    }
    filled += n;
    s.offset += n;
    if (s.offset >= sb->sample_count) {
      s.queue.pop_front();
      s.offset = 0;
      PluginRegistry::Get().Release(src);
    }
  }
  if (s.queue.size() <= kAudioRoomMark) cv_.notify_all();  // room in the queue for the source
  db->sample_count = filled;
  if (db->sample_rate) dst->end = dst->start + int64_t(filled) * 27000000 / db->sample_rate;
  if (filled == 0 && s.ended) {
    s.drained = true;
    WakeAll();
    return TPI_NO_MORE_SAMPLES;
  }
  return 0;
}

bool Conversion::SampleMemoryRanOut() {
  if (PluginRegistry::Get().RefusedSamples() == refused_at_start_) return false;
  // A source or a stage that got no sample ends its stream or drops the picture: what
  // follows is not the source's, so the pass ends here with the reason.
  if (error_ == 0 || error_ == kStalled || error_ == kWaitingOnEachOther ||
      error_ == kSourceSilent) {
    error_ = kNoSampleMemory;
    error_from_target_ = false;
    WakeAll();
  }
  return true;
}

void Conversion::Status(int type, int index, bool from_target) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Whatever a module reports after a refused sample follows from it.
  if (SampleMemoryRanOut()) return;
  if (!from_target && !last_piece_ &&
      (type == TPI_STATUS_STREAM_END || type == TPI_STATUS_FINISHED)) {
    // A joined piece has ended: the target's streams go on with the next one.
    if (type == TPI_STATUS_FINISHED) piece_ended_[0] = piece_ended_[1] = true;
    if (type == TPI_STATUS_STREAM_END && (index == 0 || index == 1)) piece_ended_[index] = true;
    WakeAll();
    return;
  }
  if (type == TPI_STATUS_STREAM_END && (index == 0 || index == 1)) streams_[index].ended = true;
  if (type == TPI_STATUS_FINISHED) {
    source_finished_ = true;
    streams_[0].ended = streams_[1].ended = true;
  }
  if (type == TPI_STATUS_ERROR && error_ == 0) {
    error_ = index != 0 ? index : VNT_FAILED;
    error_from_target_ = from_target;
  }
  WakeAll();
}

int Conversion::HostDeliver(SourceModule* source, TPISample* sample) {
  if (!sample) {
    // The end of the pass's streams.
    SourceStatus(TPI_STATUS_FINISHED, 0, reinterpret_cast<uintptr_t>(this));
    return 0;
  }
  const int k = sample->stream_kind;
  const TPISampleBuffer* b = sample->GetBuffer();
  bool fits = (k == 0 || k == 1) && source->HasStream(k) && b;
  if (fits && k == 0) {
    const TPIVideoFormat& v = source->Format(0).video;
    fits = b->data && b->width == v.width && b->height == v.height && b->pixel_type == v.pixel_type;
  } else if (fits) {
    const TPIAudioFormat& a = source->Format(1).audio;
    fits = b->audio_data && b->channels == a.channels && b->bits_per_sample == a.bits_per_sample;
  }
  if (!fits) {
    PluginRegistry::Get().Release(sample);
    return SetError(VNT_E_BAD_ARGUMENT,
                    "A sample of the host's timeline does not have the timeline's format.");
  }
  return Push(sample) == 0 ? 0 : SetError(VNT_FAILED, "The conversion takes no more samples.");
}

int Conversion::SourceSample(TPISample* sample, uintptr_t context) {
  if (!sample) return 2;
  return reinterpret_cast<Conversion*>(context)->Push(sample);
}
int Conversion::SourceStatus(int type, int index, uintptr_t context) {
  auto* c = reinterpret_cast<Conversion*>(context);
  if (type == TPI_STATUS_STREAM_END && (index == 0 || index == 1)) c->FlushConverter(index);
  if (type == TPI_STATUS_FINISHED) c->FlushConverter(0), c->FlushConverter(1);
  // Sound held for a picture that did not come goes on as it is: at the sound's end, or at the
  // end of pictures that never began (rather than all of the sound held to its end).
  bool release = (type == TPI_STATUS_STREAM_END && index == 1) || type == TPI_STATUS_FINISHED;
  if (release || (type == TPI_STATUS_STREAM_END && index == 0)) {
    {
      std::lock_guard<std::mutex> lock(c->join_mutex_);
      release = release || !c->join_.have_picture;
      if (release) c->join_.release = true;
    }
    if (release) c->EnqueueSound(nullptr);
  }
  c->Status(type, index, false);
  return 0;
}
int Conversion::DestSample(int stream, TPISample** sample, uintptr_t context) {
  return reinterpret_cast<Conversion*>(context)->Pull(stream, sample);
}
int Conversion::DestStatus(int type, int index, uintptr_t context) {
  reinterpret_cast<Conversion*>(context)->Status(type, index, true);
  return 0;
}

}  // namespace vntkrnl::detail

namespace vntkrnl {

void OnOutputFileNotice(const Plugin* plugin, int id, const char* name,
                        const TPIOutputFileInfo* added) {
  std::lock_guard<std::mutex> lock(detail::ActiveMutex());
  for (detail::Conversion* c : detail::ActiveConversions())
    c->OutputFileNotice(plugin, id, name, added);
}

void OnPluginWarning(const Plugin* plugin, const char* text) {
  std::lock_guard<std::mutex> lock(detail::ActiveMutex());
  for (detail::Conversion* c : detail::ActiveConversions()) c->PluginWarning(plugin, text);
}

}  // namespace vntkrnl
