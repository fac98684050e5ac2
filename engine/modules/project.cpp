// Projects: the job as a data-container document ("stlmXML") with three keys —
//   Sources:         one child "Module_N" per source (N from 0): "Filename" (relative to the
//                    project's folder when the file lies inside it; full in an exported job),
//                    "InPoint", "OutPoint" (ticks, -1 none), and a child "ModuleData" with
//                    the source plug-in's settings;
//   Destinations:    one child "Module_N" per target: "Class" (the plug-in's class id),
//                    "OutputPath", and a child "ModuleData" with one value per property key
//                    ("VNT_P_Path" among them);
//   ProjectSettings: "StitchSources", "StitchedName", "DefaultTargetDir".
// "ModuleData" holds a text per setting, and the bytes of a data setting (a codec's state, a
// dialog's choice) as a binary (base64) value. Settings are put back in the plug-in's own
// order, then the plug-in is told to apply them.
// The farm's job-path stamping walks this layout. Projects saved before it, with "Source" and
// "Destination" children, "Path" and "Settings", are still read: children go by position.
// A source or target with filters has a child "Filters": one child "Filter" per filter in chain
// order with the GUID "Class", the strings "Name" and "Description" and a child "Settings".
// Reading builds the whole job aside and takes it only when every part could be made, so a
// project with a missing source or a malformed text changes nothing.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dacontainer/dacontainer.h"
#include "job_manager_impl.h"
#include "platform/strings.h"
#include "presets.h"

namespace vntkrnl::detail {

using dacontainer::CDAKey;
using dacontainer::CDAKeyPtr;

namespace {

constexpr size_t kMaxProjectBytes = 16u << 20;  // far beyond any real project
// The layout written here; projects saved before it was stamped have none and are read as it.
constexpr uint32_t kProjectVersion = 1;
constexpr int kMaxDataBytes = 1 << 20;  // one data setting (a codec state is 4 KiB)

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsAbsolute(const std::string& path) {
  return !path.empty() &&
         (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'));
}

std::string Relative(const std::string& path, const std::string& folder) {
  if (folder.empty()) return path;
  std::string prefix = folder + "/";
  return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

std::string Resolve(const std::string& path, const std::string& folder) {
  if (IsAbsolute(path) || folder.empty()) return path;
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  return folder + "/" + p;
}

std::string GetText(CDAKey* key, const char* name) {
  char buffer[1024] = {};
  key->GetString(name, buffer, sizeof buffer, "");
  return buffer;
}

TPIGuid ToTpi(const dacontainer::GUID& g) {
  TPIGuid t{};
  std::memcpy(&t, &g, sizeof t);
  return t;
}
dacontainer::GUID FromTpi(const TPIGuid& t) {
  dacontainer::GUID g{};
  std::memcpy(&g, &t, sizeof g);
  return g;
}

// Sets a property from its saved text by the property's own value type.
// A number must be the whole text, and a list's value one of its entries': the plug-in would
// take another as it stands.
int ApplySetting(CVNTProperty* p, const std::string& text) {
  int r;
  char* end = nullptr;
  switch (p->GetValueType()) {
    case 2:
      r = p->SetString(text.c_str());
      break;
    case 5:
    case 6: {
      const double v = std::strtod(text.c_str(), &end);
      if (text.empty() || *end) return VNT_FAILED;
      r = p->SetDouble(v);
      break;
    }
    default: {
      const long v = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end || v < INT32_MIN || v > INT32_MAX) return VNT_FAILED;
      if (const char* choices = p->GetChoices(); *choices) {
        int n = 1;
        for (const char* c = choices; *c; ++c) n += *c == '\n';
        bool listed = false;
        for (int i = 0; i < n && !listed; ++i) listed = p->GetChoiceValue(i) == v;
        if (!listed) return VNT_FAILED;
      }
      r = p->SetLong(static_cast<int32_t>(v));
      break;
    }
  }
  return r == VNT_PROP_REREAD_ROW || r == VNT_PROP_REREAD_ALL || r == VNT_PROP_REBUILD ? 0 : r;
}

// Every setting of an instance into `saved`: texts, and data items as binary values.
void WriteModuleData(CDAKey* saved, const Plugin* plugin, uintptr_t instance) {
  PropertySet all(plugin, instance);
  if (!saved || all.Build(true) != 0) return;
  for (int i = 0; i < all.Count(); ++i) {
    Property* p = all.At(i);
    if (!p->GetKey()[0]) continue;
    if (p->IsData()) {
      std::vector<uint8_t> data = p->GetData();
      if (!data.empty() && data.size() <= static_cast<size_t>(kMaxDataBytes))
        saved->SetBinary(p->GetKey(), data.data(), static_cast<int>(data.size()));
      continue;
    }
    char value[TPI_MAX_PATH] = {};
    // Read-only items only show a state (a name preview, a warning): no setting to keep.
    if (!(p->GetFlags() & TPI_STATE_READ_ONLY) && p->GetString(value) == 0)
      saved->SetString(p->GetKey(), value);
  }
}

// Puts the saved settings back into an instance, item by item in the plug-in's order (a change
// may add, remove or fill items after it), then has the plug-in apply them. A saved setting
// the plug-in does not have, a value it refuses or data larger than its item refuse the whole.
// `refusal` gets the status and text of a plug-in that turned the applied settings down: it
// stands until the settings are applied again, and a start is refused with it.
int ReadModuleData(CDAKey* saved, const Plugin* plugin, uintptr_t instance, const std::string& what,
                   const char* whose, PendingRefusal* refusal) {
  PropertySet all(plugin, instance);
  // Hidden data goes first: it names choices (a compressor by its type and name) whose list
  // entries may stand elsewhere on this machine, and other settings' ranges follow them. The
  // plug-in finds them again when the data is applied; a list value it derives so is taken as
  // it derived it, not from the project's copy of the old entry.
  std::vector<std::string> derived;
  int data_refused = 0;
  bool data_first = false;
  if (all.Build(true) == 0) {
    for (int i = 0; i < all.Count() && !data_first; ++i)
      data_first = all.At(i)->IsData() && all.At(i)->Item()->control_type == TPI_CTRL_HIDDEN &&
                   all.At(i)->GetKey()[0] && saved->HasValue(all.At(i)->GetKey());
  }
  for (int pass = data_first ? 0 : 1; pass < 2; ++pass) {
    std::vector<std::pair<std::string, std::string>> before;
    if (pass == 1 && data_first && all.Build(true) == 0) {
      for (int i = 0; i < all.Count(); ++i)
        if (char now[TPI_MAX_PATH] = {}; !all.At(i)->IsData() && all.At(i)->GetString(now) == 0)
          before.emplace_back(all.At(i)->GetKey(), now);
      // Data the plug-in turns down (a compressor not installed here) is what the settings
      // after it depend on: they are not laid over it, and its refusal stands.
      PendingRefusal data;
      data.Set(plugin->Execute(instance, TPI_CMD_APPLY_CONFIG), "");
      if (data.status != 0) {
        data_refused = data.status;
        break;
      }
      if (all.Build(true) == 0)
        for (const auto& [key, value] : before)
          for (int i = 0; i < all.Count(); ++i)
            if (char now[TPI_MAX_PATH] = {};
                key == all.At(i)->GetKey() && all.At(i)->GetString(now) == 0 && value != now)
              derived.push_back(key);
    }
    for (int i = 0;; ++i) {
      if (all.Build(true) != 0 || i >= all.Count()) break;
      Property* p = all.At(i);
      const char* key = p->GetKey();
      if (!key[0] || !saved->HasValue(key)) continue;
      const bool early = p->IsData() && p->Item()->control_type == TPI_CTRL_HIDDEN;
      if ((pass == 0) != early) continue;
      if (std::find(derived.begin(), derived.end(), key) != derived.end()) continue;
      if (p->IsData()) {
        const int size = saved->GetValueSize(key);
        if (size < 0 || size > kMaxDataBytes || static_cast<uint32_t>(size) > p->Item()->value_size)
          return SetError(
              VNT_E_PROJECT,
              platform::Format("%s holds more data for %s than %s keeps (%u bytes).", what.c_str(),
                               key, whose, static_cast<unsigned>(p->Item()->value_size)));
        std::vector<uint8_t> data(static_cast<size_t>(size));
        if (size > 0 && saved->GetBinary(key, data.data(), size, nullptr) != size)
          return SetError(VNT_E_PROJECT,
                          platform::Format("%s holds damaged data for %s.", what.c_str(), key));
        if (p->SetData(data) != 0)
          return SetError(VNT_E_PROJECT, platform::Format("%s holds a value of %s %s refuses.",
                                                          what.c_str(), key, whose));
        continue;
      }
      // A setting the plug-in offers only now and then stays as the plug-in has it.
      if (!p->IsEnabled() || (p->GetFlags() & TPI_STATE_READ_ONLY)) continue;
      const std::string value = GetText(saved, key);
      // What the plug-in holds already needs no setting: a plug-in may hold a value its list
      // offers only in another state (a title's own frame mode), and it wrote it so itself.
      if (char now[TPI_MAX_PATH] = {}; p->GetString(now) == 0 && value == now) continue;
      if (ApplySetting(p, value) != 0)
        return SetError(
            VNT_E_PROJECT,
            platform::Format("%s holds %s=\"%s\", which %s refuses; it takes %s.", what.c_str(),
                             key, value.c_str(), whose, AllowedValues(p).c_str()));
    }
  }
  // Every saved name must be one the plug-in has now.
  std::vector<std::string> known;
  if (all.Build(true) == 0)
    for (int i = 0; i < all.Count(); ++i)
      known.push_back(platform::ToLowerAscii(all.At(i)->GetKey()));
  for (int j = 0;; ++j) {
    char name[256] = {};
    if (!saved->EnumValue(j, name, sizeof name)) break;
    if (!name[0]) continue;
    if (std::find(known.begin(), known.end(), platform::ToLowerAscii(name)) == known.end())
      return SetError(VNT_E_PROJECT, platform::Format("%s holds the setting %s, which %s no "
                                                      "longer has.",
                                                      what.c_str(), name, whose));
  }
  const int r = data_refused ? data_refused : plugin->Execute(instance, TPI_CMD_APPLY_CONFIG);
  if (refusal) refusal->Set(r, PluginErrorText(plugin, instance, r));
  return 0;
}

void WriteFilters(CDAKey* owner, const std::vector<std::unique_ptr<FilterModule>>& chain) {
  if (chain.empty()) return;
  CDAKeyPtr list(owner->CreateChild("Filters"), false);
  if (!list) return;
  for (const auto& f : chain) {
    CDAKeyPtr k(list->AddChild("Filter"), false);
    if (!k) return;
    dacontainer::GUID g = FromTpi(f->Class());
    k->SetGuid("Class", &g);
    VNTPresetInfo d{};
    f->GetDescription(&d);
    k->SetString("Name", d.name);
    k->SetString("Description", d.description);
    CDAKeyPtr settings(k->CreateChild("Settings"), false);
    if (settings)
      for (const auto& [key, value] : ReadSettings(f->Properties()))
        settings->SetString(key.c_str(), value.c_str());
  }
}

int ReadFilters(CDAKey* owner, std::vector<std::unique_ptr<FilterModule>>* chain,
                const std::string& what) {
  CDAKeyPtr list(owner->OpenChild("Filters"), false);
  if (!list) return 0;
  for (int i = 0;; ++i) {
    CDAKeyPtr k(list->OpenChildByIndex(i), false);
    if (!k) break;
    dacontainer::GUID g{};
    k->GetGuid("Class", &g, nullptr);
    std::unique_ptr<FilterModule> f = FilterModule::Create(ToTpi(g));
    if (!f)
      return SetError(
          VNT_E_PROJECT,
          platform::Format("%s holds a filter this engine does not have.", what.c_str()));
    Settings settings;
    if (CDAKeyPtr saved{k->OpenChild("Settings"), false}) {
      CVNTPropertyList* props = f->Properties();
      for (int j = 0; props && j < props->count; ++j) {
        const char* key = props->items[j]->GetKey();
        if (saved->HasValue(key)) settings.emplace_back(key, GetText(saved.get(), key));
      }
    }
    FilterModule* raw = f.get();
    if (ApplySettings([raw] { return raw->Properties(); }, settings, what) != 0)
      return SetError(VNT_E_PROJECT,
                      platform::Format("%s holds a filter setting that is refused.", what.c_str()));
    f->SetTexts(GetText(k.get(), "Name").c_str(), GetText(k.get(), "Description").c_str());
    chain->push_back(std::move(f));
  }
  return 0;
}

// A source's ranges: "InPoint" and "OutPoint" hold the in/out pair outside segments (all that
// earlier projects held), a child "Segments" one "Segment" per segment in order with its two
// points, and "SelectedSegment" the one being edited (-1 none).
int WriteRanges(CDAKey* k, CVNTSrcModule* s) {
  const int selected = s->GetSelectedSegment();
  s->SelectSegment(-1);
  k->SetQword("InPoint", static_cast<uint64_t>(s->GetInPoint()));
  k->SetQword("OutPoint", static_cast<uint64_t>(s->GetOutPoint()));
  const int count = s->GetSegmentCount();
  int r = 0;
  if (count > 0) {
    CDAKeyPtr list(k->CreateChild("Segments"), false);
    for (int i = 0; list && i < count; ++i) {
      CDAKeyPtr seg(list->AddChild("Segment"), false);
      if (!seg) break;
      s->SelectSegment(i);
      seg->SetQword("InPoint", static_cast<uint64_t>(s->GetInPoint()));
      seg->SetQword("OutPoint", static_cast<uint64_t>(s->GetOutPoint()));
    }
    k->SetDword("SelectedSegment", static_cast<uint32_t>(selected));
    if (!list) r = VNT_FAILED;
  }
  s->SelectSegment(selected);
  return r;
}

// A point left out is none (-1). One that is there must be a count of ticks: a text (a
// hand-written "InPoint" without its ".QWD") or no number would otherwise be taken as none.
bool GetPoint(CDAKey* k, const char* name, int64_t* point) {
  *point = -1;
  if (!k->HasValue(name)) return true;
  uint64_t v = 0;
  if (k->GetValue(dacontainer::CDA_QWORD, name, &v, sizeof v, nullptr) != 8) return false;
  *point = static_cast<int64_t>(v);
  return true;
}

// Sets the saved ranges through the source's own checks: a point outside the source, or a
// segment whose in point is not before its out point, refuses the project.
int ReadRanges(CDAKey* k, CVNTSrcModule* s, const std::string& what) {
  auto refuse = [&](const std::string& range) {
    return SetError(VNT_E_PROJECT,
                    platform::Format("%s holds %s that does not fit the source %s.", what.c_str(),
                                     range.c_str(), GetText(k, "Filename").c_str()));
  };
  auto not_ticks = [&](const char* name) {
    return SetError(VNT_E_PROJECT,
                    platform::Format("%s holds %s for the source %s, which is not a count of "
                                     "27 MHz ticks (%s.QWD).",
                                     what.c_str(), name, GetText(k, "Filename").c_str(), name));
  };
  int64_t in = -1, out = -1;
  if (!GetPoint(k, "InPoint", &in)) return not_ticks("InPoint");
  if (!GetPoint(k, "OutPoint", &out)) return not_ticks("OutPoint");
  if (s->SetInPoint(in) != 0 || s->SetOutPoint(out) != 0) return refuse("an in or out point");
  CDAKeyPtr list(k->OpenChild("Segments"), false);
  if (!list) return 0;
  int count = 0;
  for (;; ++count) {
    CDAKeyPtr seg(list->OpenChildByIndex(count), false);
    if (!seg) break;
    if (!GetPoint(seg.get(), "InPoint", &in)) return not_ticks("InPoint");
    if (!GetPoint(seg.get(), "OutPoint", &out)) return not_ticks("OutPoint");
    if (s->SelectSegment(count) != 0 || s->SetInPoint(in) != 0 || s->SetOutPoint(out) != 0)
      return refuse(platform::Format("segment %d", count + 1));
  }
  const int selected = static_cast<int32_t>(k->GetDword("SelectedSegment", 0xFFFFFFFFu));
  s->SelectSegment(selected >= 0 && selected < count ? selected : -1);
  return 0;
}

// Only our own documents are read as jobs: the root "stlmXML" and a version this engine knows.
int CheckDocument(dacontainer::CDAXMLContainer& doc, CDAKey* root, const std::string& what) {
  const std::string name = doc.GetRootName();
  if (name != dacontainer::CDA_DEFAULT_ROOT)
    return SetError(VNT_E_PROJECT,
                    platform::Format("%s is not a project: its document is <%s>, not <%s>.",
                                     what.c_str(), name.c_str(), dacontainer::CDA_DEFAULT_ROOT));
  const uint32_t version = root->GetDword("ProjectVersion", kProjectVersion);
  if (version != kProjectVersion)
    return SetError(VNT_E_PROJECT,
                    platform::Format("%s has project version %u; this version reads version %u.",
                                     what.c_str(), version, kProjectVersion));
  return 0;
}

}  // namespace

int JobManagerImpl::WriteJob(CDAKey* root, const std::string& folder) {
  root->SetDword("ProjectVersion", kProjectVersion);
  CDAKeyPtr sources(root->CreateChild("Sources"), false);
  if (!sources) return VNT_FAILED;
  int n = 0;
  for (const auto& s : sources_) {
    if (s->IsHostTimeline()) continue;  // it lives only as long as the host's export
    CDAKeyPtr k(sources->AddChild(("Module_" + std::to_string(n++)).c_str()), false);
    if (!k) return VNT_FAILED;
    k->SetString("Filename", Relative(s->Path(), folder).c_str());
    if (WriteRanges(k.get(), s.get()) != 0) return VNT_FAILED;
    if (s->GetPlugin()) {
      CDAKeyPtr settings(k->CreateChild("ModuleData"), false);
      if (settings) WriteModuleData(settings.get(), s->GetPlugin(), s->Instance());
    }
    WriteFilters(k.get(), s->Filters());
  }
  CDAKeyPtr targets(root->CreateChild("Destinations"), false);
  if (!targets) return VNT_FAILED;
  n = 0;
  for (const auto& t : targets_) {
    CDAKeyPtr k(targets->AddChild(("Module_" + std::to_string(n++)).c_str()), false);
    if (!k) return VNT_FAILED;
    dacontainer::GUID g = FromTpi(t->GetPlugin()->info.guid);
    k->SetGuid("Class", &g);
    char out[TPI_MAX_PATH] = {};
    t->GetOutputPath(out);
    k->SetString("OutputPath", out);
    WriteFilters(k.get(), t->Filters());
    CDAKeyPtr settings(k->CreateChild("ModuleData"), false);
    if (settings) WriteModuleData(settings.get(), t->GetPlugin(), t->Instance());
  }
  CDAKeyPtr settings(root->CreateChild("ProjectSettings"), false);
  if (!settings) return VNT_FAILED;
  settings->SetDword("StitchSources", stitch_ ? 1 : 0);
  settings->SetString("StitchedName", stitched_name_.c_str());
  settings->SetString("DefaultTargetDir", default_dir_.c_str());
  return 0;
}

int JobManagerImpl::ReadJob(CDAKey* root, const std::string& folder, bool with_sources,
                            const std::string& what) {
  std::vector<std::unique_ptr<SourceModule>> sources;
  std::vector<std::unique_ptr<TargetModule>> targets;
  if (with_sources) {
    if (CDAKeyPtr list{root->OpenChild("Sources"), false}) {
      for (int i = 0;; ++i) {
        CDAKeyPtr k(list->OpenChildByIndex(i), false);
        if (!k) break;
        std::string name = GetText(k.get(), "Filename");
        if (name.empty()) name = GetText(k.get(), "Path");  // saved by earlier versions
        std::string path = Resolve(name, folder);
        std::unique_ptr<SourceModule> s;
        if (int r = OpenSource(path, &s); r != 0) {
          VNTErrorInfo why{};
          GetError(r, &why);
          return SetError(VNT_E_PROJECT,
                          platform::Format("%s cannot be opened: %s", what.c_str(), why.message));
        }
        if (CDAKeyPtr settings{k->OpenChild("ModuleData"), false}; settings && s->GetPlugin())
          if (int r = ReadModuleData(settings.get(), s->GetPlugin(), s->Instance(),
                                     platform::Format("%s (source %s)", what.c_str(), name.c_str()),
                                     "the source", &s->Refusal());
              r != 0)
            return r;
        // The saved settings may choose another part of the file (a title, its parts).
        s->RefreshInfo();
        if (int r = ReadRanges(k.get(), s.get(), what); r != 0) return r;
        if (int r = ReadFilters(k.get(), &s->Filters(), what); r != 0) return r;
        sources.push_back(std::move(s));
      }
    }
  }
  if (CDAKeyPtr list{root->OpenChild("Destinations"), false}) {
    for (int i = 0;; ++i) {
      CDAKeyPtr k(list->OpenChildByIndex(i), false);
      if (!k) break;
      dacontainer::GUID g{};
      if (k->GetGuid("Class", &g, nullptr) == 0 && g == dacontainer::GUID{})
        return SetError(VNT_E_PROJECT,
                        platform::Format("%s names a target without its class.", what.c_str()));
      std::unique_ptr<TargetModule> t;
      const Plugin* plugin = PluginRegistry::Get().ByClass(ToTpi(g));
      if (!plugin || !plugin->IsDestination())
        return SetError(VNT_E_PROJECT,
                        platform::Format("%s names the target class %s, which no installed "
                                         "export plug-in has.",
                                         what.c_str(), GuidText(ToTpi(g)).c_str()));
      if (int r = MakeTarget(ToTpi(g), &t); r != 0) return r;
      std::string out = GetText(k.get(), "OutputPath");
      if (!out.empty()) t->SetOutputPath(Resolve(out, folder).c_str());
      CDAKeyPtr settings(k->OpenChild("ModuleData"), false);
      if (!settings) settings = CDAKeyPtr(k->OpenChild("Settings"), false);  // earlier versions
      if (settings)
        if (int r = ReadModuleData(settings.get(), t->GetPlugin(), t->Instance(), what,
                                   "the target", &t->Refusal());
            r != 0)
          return r;
      if (int r = ReadFilters(k.get(), &t->Filters(), what); r != 0) return r;
      targets.push_back(std::move(t));
    }
  }
  // Everything could be made: the job is replaced.
  if (with_sources) sources_ = std::move(sources);
  targets_ = std::move(targets);
  if (CDAKeyPtr s{root->OpenChild("ProjectSettings"), false}) {
    stitch_ = s->GetDword("StitchSources", 0) != 0;
    stitched_name_ = GetText(s.get(), "StitchedName");
    default_dir_ = GetText(s.get(), "DefaultTargetDir");
  }
  return 0;
}

int JobManagerImpl::ProjectText(const std::string& folder, char** text) {
  dacontainer::CDAXMLContainer doc;
  if (!doc.Create(dacontainer::CDA_DEFAULT_ROOT))
    return SetError(VNT_E_PROJECT, "The project document cannot be made.");
  CDAKeyPtr root(doc.GetRootKey(), false);
  if (!root || WriteJob(root.get(), folder) != 0 || !doc.GetText(text, 1))
    return SetError(VNT_E_PROJECT, "The project document cannot be made.");
  return 0;
}

int JobManagerImpl::SaveProject(const char* path) {
  if (!path || !*path) return SetError(VNT_E_BAD_ARGUMENT, "No project file was given.");
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  char* text = nullptr;
  if (int r = ProjectText(FolderOf(path), &text); r != 0) return r;
  // Written aside and renamed, so a failed save never leaves half a project.
  std::string temp = std::string(path) + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  size_t n = std::strlen(text);
  bool ok = f && std::fwrite(text, 1, n, f) == n;
  if (f) ok = std::fclose(f) == 0 && ok;
  std::free(text);
  if (!ok || std::rename(temp.c_str(), path) != 0) {
    std::remove(temp.c_str());
    return SetError(VNT_E_PROJECT, platform::Format("The project %s cannot be written.", path));
  }
  return 0;
}

int JobManagerImpl::OpenProject(const char* path) {
  if (!path || !*path) return SetError(VNT_E_BAD_ARGUMENT, "No project file was given.");
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  std::FILE* f = std::fopen(path, "rb");
  if (!f)
    return SetError(VNT_E_PROJECT, platform::Format("The project %s cannot be read: %s.", path,
                                                    std::strerror(errno)));
  std::string text;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() <= kMaxProjectBytes)
    text.append(chunk, n);
  std::fclose(f);
  if (text.size() > kMaxProjectBytes)
    return SetError(VNT_E_PROJECT, platform::Format("%s is too large to be a project.", path));
  dacontainer::CDAXMLContainer doc;
  if (!doc.Create(dacontainer::CDA_DEFAULT_ROOT) ||
      !doc.Load(text.c_str(), 0, dacontainer::CDA_DEFAULT_ROOT))
    return SetError(VNT_E_PROJECT, platform::Format("The project %s is damaged: %s", path,
                                                    doc.GetErrorText().c_str()));
  CDAKeyPtr root(doc.GetRootKey(), false);
  const std::string what = platform::Format("The project %s", path);
  if (!root) return SetError(VNT_E_PROJECT, platform::Format("%s is not a project.", path));
  if (int r = CheckDocument(doc, root.get(), what); r != 0) return r;
  if (!CDAKeyPtr(root->OpenChild("Destinations"), false))
    return SetError(VNT_E_PROJECT, platform::Format("%s is not a project.", path));
  return ReadJob(root.get(), FolderOf(path), true, what);
}

// The target-file policy is the queue's to write: the job goes out as it stands.
int JobManagerImpl::ExportProject(char** text, int, win::BOOL /*overwrite*/) {
  if (!text) return SetError(VNT_E_BAD_ARGUMENT, "No place for the project text was given.");
  *text = nullptr;
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  return ProjectText(std::string(), text);
}

int JobManagerImpl::ImportProject(const char* text) {
  if (!text) return SetError(VNT_E_BAD_ARGUMENT, "No project text was given.");
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  dacontainer::CDAXMLContainer doc;
  if (!doc.Create(dacontainer::CDA_DEFAULT_ROOT) ||
      !doc.Load(text, 0, dacontainer::CDA_DEFAULT_ROOT))
    return SetError(VNT_E_PROJECT, platform::Format("The project text is damaged: %s",
                                                    doc.GetErrorText().c_str()));
  CDAKeyPtr root(doc.GetRootKey(), false);
  if (!root) return SetError(VNT_E_PROJECT, "The project text is damaged.");
  if (int r = CheckDocument(doc, root.get(), "The project text"); r != 0) return r;
  // Targets and settings: the sources of an imported job come from the caller.
  return ReadJob(root.get(), std::string(), false, "The project text");
}

}  // namespace vntkrnl::detail
