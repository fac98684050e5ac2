// Projects: the job as a data-container document ("stlmXML") with three keys —
//   Sources:         one child "Module_N" per source (N from 0): "Filename" (relative to the
//                    project's folder when the file lies inside it; full in an exported job),
//                    "InPoint", "OutPoint" (ticks, -1 none);
//   Destinations:    one child "Module_N" per target: "Class" (the plug-in's class id),
//                    "OutputPath", and a child "ModuleData" with one text value per property
//                    key ("VNT_P_Path" among them);
//   ProjectSettings: "StitchSources", "StitchedName", "DefaultTargetDir".
// The farm's job-path stamping walks this layout. Projects saved before it, with "Source" and
// "Destination" children, "Path" and "Settings", are still read: children go by position.
// A source or target with filters has a child "Filters": one child "Filter" per filter in chain
// order with the GUID "Class", the strings "Name" and "Description" and a child "Settings".
// Reading builds the whole job aside and takes it only when every part could be made, so a
// project with a missing source or a malformed text changes nothing.
#include <sys/stat.h>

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
int ApplySetting(CVNTProperty* p, const std::string& text) {
  int r;
  switch (p->GetValueType()) {
    case 2:
      r = p->SetString(text.c_str());
      break;
    case 5:
    case 6:
      r = p->SetDouble(std::strtod(text.c_str(), nullptr));
      break;
    default:
      r = p->SetLong(static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)));
      break;
  }
  return r == VNT_PROP_REREAD_ROW || r == VNT_PROP_REREAD_ALL || r == VNT_PROP_REBUILD ? 0 : r;
}

// Why a list setting's stored value cannot be taken: empty when it is one the list offers.
// The AVI target's compressor is found again from its stored type and name, whatever index
// the project holds.
std::string OutsideChoices(CVNTProperty* p, const std::string& text) {
  const char* choices = p->GetChoices();
  if (!choices || !choices[0] || p->GetValueType() != 4 ||
      std::strcmp(p->GetKey(), "video_encoder") == 0)
    return std::string();
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  std::string allowed;
  int index = 0;
  for (const char* c = choices;; ++index) {
    const char* nl = std::strchr(c, '\n');
    const std::string label = nl ? std::string(c, nl) : std::string(c);
    const int v = p->GetChoiceValue(index);
    if (end != text.c_str() && *end == 0 && v == value) return std::string();
    allowed += (allowed.empty() ? "" : ", ") + std::to_string(v) + " (" + label + ")";
    if (!nl) break;
    c = nl + 1;
  }
  return "allowed: " + allowed;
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

}  // namespace

int JobManagerImpl::WriteJob(CDAKey* root, const std::string& folder, bool targets_only) {
  if (!targets_only) {
    CDAKeyPtr sources(root->CreateChild("Sources"), false);
    if (!sources) return VNT_FAILED;
    int n = 0;
    for (const auto& s : sources_) {
      if (s->IsHostTimeline()) continue;  // it lives only as long as the host's export
      CDAKeyPtr k(sources->AddChild(("Module_" + std::to_string(n++)).c_str()), false);
      if (!k) return VNT_FAILED;
      k->SetString("Filename", Relative(s->Path(), folder).c_str());
      k->SetQword("InPoint", static_cast<uint64_t>(s->GetInPoint()));
      k->SetQword("OutPoint", static_cast<uint64_t>(s->GetOutPoint()));
      WriteFilters(k.get(), s->Filters());
    }
  }
  CDAKeyPtr targets(root->CreateChild("Destinations"), false);
  if (!targets) return VNT_FAILED;
  int n = 0;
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
    CVNTPropertyList* list = nullptr;
    if (settings && t->GetUpdatedPropertyList(&list) == 0 && list) {
      for (int i = 0; i < list->count; ++i) {
        CVNTProperty* p = list->items[i];
        char value[TPI_MAX_PATH] = {};
        // Read-only items only show a state (a name preview, a warning): no setting to keep.
        if (p && p->GetKey()[0] && !(p->GetFlags() & TPI_STATE_READ_ONLY) &&
            p->GetString(value) == 0)
          settings->SetString(p->GetKey(), value);
      }
    }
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
        s->SetInPoint(static_cast<int64_t>(k->GetQword("InPoint", static_cast<uint64_t>(-1))));
        s->SetOutPoint(static_cast<int64_t>(k->GetQword("OutPoint", static_cast<uint64_t>(-1))));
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
      if (MakeTarget(ToTpi(g), &t) != 0)
        return SetError(
            VNT_E_PROJECT,
            platform::Format("%s needs an export plug-in that is not installed.", what.c_str()));
      std::string out = GetText(k.get(), "OutputPath");
      if (!out.empty()) t->SetOutputPath(Resolve(out, folder).c_str());
      CDAKeyPtr settings(k->OpenChild("ModuleData"), false);
      if (!settings) settings = CDAKeyPtr(k->OpenChild("Settings"), false);  // earlier versions
      if (settings) {
        CVNTPropertyList* props = nullptr;
        if (t->GetUpdatedPropertyList(&props) == 0 && props) {
          for (int j = 0; j < props->count; ++j) {
            CVNTProperty* p = props->items[j];
            if (!p || !p->GetKey()[0] || !settings->HasValue(p->GetKey())) continue;
            if (!p->IsEnabled() || (p->GetFlags() & TPI_STATE_READ_ONLY)) continue;
            const std::string text = GetText(settings.get(), p->GetKey());
            // A value the setting does not offer is refused by name rather than replaced.
            if (const std::string why = OutsideChoices(p, text); !why.empty())
              return SetError(
                  VNT_E_PROJECT,
                  platform::Format("%s holds \"%s\" = %s, which the target does not "
                                   "offer; %s.",
                                   what.c_str(), p->GetKey(), text.c_str(), why.c_str()));
            if (ApplySetting(p, text) != 0) {
              VNTErrorInfo reason{};
              GetError(VNT_FAILED, &reason);
              return SetError(
                  VNT_E_PROJECT,
                  platform::Format("%s holds \"%s\" = %s, which the target refuses: %s",
                                   what.c_str(), p->GetKey(), text.c_str(), reason.message));
            }
          }
        }
      }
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

int JobManagerImpl::ProjectText(const std::string& folder, bool targets_only, char** text) {
  dacontainer::CDAXMLContainer doc;
  if (!doc.Create(dacontainer::CDA_DEFAULT_ROOT))
    return SetError(VNT_E_PROJECT, "The project document cannot be made.");
  CDAKeyPtr root(doc.GetRootKey(), false);
  if (!root || WriteJob(root.get(), folder, targets_only) != 0 || !doc.GetText(text, 1))
    return SetError(VNT_E_PROJECT, "The project document cannot be made.");
  return 0;
}

int JobManagerImpl::SaveProject(const char* path) {
  if (!path || !*path) return SetError(VNT_E_BAD_ARGUMENT, "No project file was given.");
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  char* text = nullptr;
  if (int r = ProjectText(FolderOf(path), false, &text); r != 0) return r;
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
  if (!f) return SetError(VNT_E_PROJECT, platform::Format("The project %s cannot be read.", path));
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
  if (!root || !CDAKeyPtr(root->OpenChild("Destinations"), false))
    return SetError(VNT_E_PROJECT, platform::Format("%s is not a project.", path));
  return ReadJob(root.get(), FolderOf(path), true, platform::Format("The project %s", path));
}

int JobManagerImpl::ExportProject(char** text, int, win::BOOL targets_only) {
  if (!text) return SetError(VNT_E_BAD_ARGUMENT, "No place for the project text was given.");
  *text = nullptr;
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  return ProjectText(std::string(), targets_only != FALSE, text);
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
  // Targets and settings: the sources of an imported job come from the caller.
  return ReadJob(root.get(), std::string(), false, "The project text");
}

}  // namespace vntkrnl::detail
