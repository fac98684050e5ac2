// The plug-in registry: finds the plug-in modules in the plug-in folder, initialises each with
// the engine's host services and keeps its identity, kind and extensions. The host services
// (samples with reference counts, notifications, configuration values and strings) are
// answered here for every plug-in.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "engine_internal.h"
#include "platform/module_loader.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "shared_pictures.h"

namespace vntkrnl {

namespace {

// Sample bytes start on 64-byte bounds: a decoder may write its pictures straight into them.
// Shared sections start on a page.
struct FreeBytes {
  void operator()(uint8_t* p) const {
    if (!detail::FreeSharedPicture(p)) std::free(p);
  }
};
using SampleBytesPtr = std::unique_ptr<uint8_t[], FreeBytes>;

// A sample's bytes come from the pool below and go back to it on the last release. They are
// not cleared: every producer writes the picture or the sound it hands on.
struct HostSample {
  TPISample sample{};
  TPISampleBuffer buffer{};
  SampleBytesPtr bytes;
  size_t size = 0;
  // However a sample goes (given back, or still held when the process ends), its annotations
  // go with it.
  ~HostSample() { sample.annotations.Clear(); }
};

// Which plug-in a service call comes from: the context word given at initialisation.
Plugin* FromContext(uintptr_t context) {
  return reinterpret_cast<Plugin*>(context);
}

int SampleService(uintptr_t, int code, uintptr_t a, uintptr_t b) {
  auto** out = reinterpret_cast<TPISample**>(b);
  if (!out) return 0;
  PluginRegistry& reg = PluginRegistry::Get();
  switch (code) {
    case TPI_SAMPLE_ALLOCATE:
      *out = reg.Allocate(reinterpret_cast<const TPIStreamFormat*>(a));
      return *out != nullptr;
    case TPI_SAMPLE_CLONE:
      *out = reg.Clone(reinterpret_cast<const TPISample*>(a));
      return *out != nullptr;
    case TPI_SAMPLE_RELEASE:
      reg.Release(*out);
      *out = nullptr;
      return 1;
    default:
      return 0;
  }
}

std::atomic<win::HWND> g_parent_window{nullptr};

intptr_t NotifyService(uintptr_t context, int id, uintptr_t argument) {
  switch (id) {
    case TPI_HOST_PARENT_WINDOW:
      // The program's window owns the plug-ins' dialogs; none without a window.
      return reinterpret_cast<intptr_t>(g_parent_window.load());
    case TPI_HOST_OUTPUT_FILE_ADDED:
      if (argument) {
        const auto* info = reinterpret_cast<const TPIOutputFileInfo*>(argument);
        OnOutputFileNotice(FromContext(context), id, info->name, info);
      }
      return 1;
    case TPI_HOST_OUTPUT_FILE_DONE:
      if (argument)
        OnOutputFileNotice(FromContext(context), id, reinterpret_cast<const char*>(argument),
                           nullptr);
      return 1;
    case TPI_HOST_WARNING:
      if (argument) OnPluginWarning(FromContext(context), reinterpret_cast<const char*>(argument));
      return 1;
    default:
      return 1;
  }
}

// An encoder module counts as offered when it lies in the codec folder.
bool CodecPresent(const char* name) {
  const std::string folder = CodecFolder();
  if (folder.empty()) return false;
  struct stat st {};
  const std::string path = platform::ModuleFileName(folder + "/" + name);
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The engine's settings the plug-ins ask for, each under the user's settings key by name, with
// the value a plug-in assumes when it is not told.
struct HostSetting {
  int id;
  const char* name;
  int32_t default_value;
};
constexpr HostSetting kHostValues[] = {
    {TPI_CFGVAL_4060, "DestinationStopMode", 0},
    {TPI_CFGVAL_4103, "RememberPixelAspect", 0},       // per-codec pixel-aspect memory
    {TPI_CFGVAL_4106, "QuickTimeShortExtensions", 1},  // the import's short extension list
    {TPI_CFGBOOL_OWNAC3DECODER, "OwnAc3Decoder", 1},
    {TPI_CFGVAL_4148, "ProgramStreamTiming", 0},
    {TPI_CFGBOOL_4168, "CombineAudioStreams", 1},
    {TPI_CFGVAL_4171, "QuickTimeRestricted", 0},
};
constexpr const char* kSettingsKey = "SOFTWARE\\Veltrane\\Transvue 3\\Settings";

int ConfigValue(int id, int32_t* value) {
  if (!value) return 0;
  for (const HostSetting& h : kHostValues)
    if (h.id == id) {
      *value = static_cast<int32_t>(
          platform::registry::GetDword(platform::registry::Root::CurrentUser, kSettingsKey, h.name)
              .value_or(static_cast<uint32_t>(h.default_value)));
      return 1;
    }
  switch (id) {
    case TPI_CFGBOOL_DROPFRAMEDISPLAY:
      *value = DropFrameDisplay() ? 1 : 0;
      return 1;
    case TPI_CFGBOOL_4136:  // the AC-3 encoder
      *value = CodecPresent("qvac3e.dll") ? 1 : 0;
      return 1;
    case TPI_CFGBOOL_4137:  // the professional AC-3 encoder
      *value = CodecPresent("quoac3enc.dll") ? 1 : 0;
      return 1;
    default:
      return 0;
  }
}

int ConfigValueService(uintptr_t, int id, int32_t* value) {
  return ConfigValue(id, value);
}

int CopyOut(const std::string& text, char* buffer, uint32_t size) {
  if (!buffer || size == 0 || text.size() >= size) return 0;  // never truncated
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

int ConfigStringService(uintptr_t context, int id, char* buffer, uint32_t size) {
  Plugin* p = FromContext(context);
  switch (id) {
    case TPI_CFGCHAR_PLUGINDIR:
      return CopyOut(CodecFolder(), buffer, std::min<uint32_t>(size, TPI_MAX_PATH));
    case TPI_CFGCHAR_PLUGINREGKEY:
      return CopyOut("SOFTWARE\\Veltrane\\Transvue 3\\Plugins", buffer,
                     std::min<uint32_t>(size, TPI_REGKEY_SIZE));
    case TPI_CFGCHAR_SETTINGSREGKEY:
      return CopyOut(std::string("SOFTWARE\\Veltrane\\Transvue 3\\PluginSettings\\") +
                         (p ? p->name : std::string()),
                     buffer, std::min<uint32_t>(size, TPI_REGKEY_SIZE));
    case TPI_CFGCHAR_4129:  // the DVD-Video import's preferred sub-picture language
    case TPI_CFGCHAR_4130:  // its preferred sound language (two letters; empty: none)
      return CopyOut(platform::registry::GetString(
                         platform::registry::Root::CurrentUser, kSettingsKey,
                         id == TPI_CFGCHAR_4129 ? "DvdSubpictureLanguage" : "DvdAudioLanguage")
                         .value_or(std::string()),
                     buffer, std::min<uint32_t>(size, TPI_MAX_PATH));
    default:
      return 0;
  }
}

int ReservedService(uintptr_t, int, uintptr_t, uintptr_t) {
  return 0;
}

TPIServiceProc GetService(uint32_t selector) {
  switch (selector) {
    case TPI_SVC_SAMPLE:
      return reinterpret_cast<TPIServiceProc>(&SampleService);
    case TPI_SVC_NOTIFY:
      return reinterpret_cast<TPIServiceProc>(&NotifyService);
    case TPI_SVC_GET_CONFIG_VALUE:
      return reinterpret_cast<TPIServiceProc>(&ConfigValueService);
    case TPI_SVC_GET_CONFIG_STRING:
      return reinterpret_cast<TPIServiceProc>(&ConfigStringService);
    default:
      return reinterpret_cast<TPIServiceProc>(&ReservedService);
  }
}

std::mutex g_samples_mutex;
std::unordered_map<TPISample*, std::unique_ptr<HostSample>>& Samples() {
  static std::unordered_map<TPISample*, std::unique_ptr<HostSample>> samples;
  return samples;
}

// Sample buffers by size. A released buffer is handed out again for the next sample of its
// size, so a running job neither clears nor faults in fresh memory for each picture. The
// bytes held by live samples are bounded: a holder that never gives its samples back gets an
// allocation failure, not an ever-growing process. Both under g_samples_mutex.
constexpr size_t kLiveSampleBytes = size_t{512} << 20;
constexpr size_t kKeptSampleBytes = size_t{96} << 20;
struct SampleBytes {
  std::unordered_map<size_t, std::vector<SampleBytesPtr>> free;
  std::unordered_map<size_t, std::vector<SampleBytesPtr>> shared_free;  // shared sections
  size_t live = 0;
  size_t kept = 0;
};
SampleBytes& Pool() {
  static SampleBytes pool;
  return pool;
}

// Maps in the pages of a fresh buffer that its producer will write whole, in one call instead
// of one fault a page (dear under a hypervisor). Where the kernel cannot, the pages fault in
// as they are written.
void Populate(uint8_t* data, size_t size) {
#ifdef MADV_POPULATE_WRITE
  constexpr size_t kWorthIt = size_t{256} << 10;
  if (size < kWorthIt) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)data, (void)size;
#endif
}

std::atomic<uint64_t> g_refused_samples{0};

// Pictures at least this large go to shared sections while a destination wants them there.
constexpr size_t kSharedPictureBytes = size_t{256} << 10;

// A buffer of `size` bytes for a new sample, or null past the live bound.
SampleBytesPtr TakeBytes(size_t size, bool picture) {
  SampleBytes& pool = Pool();
  const bool shared = picture && size >= kSharedPictureBytes && detail::SharedPicturesWanted();
  {
    std::lock_guard<std::mutex> lock(g_samples_mutex);
    if (size > kLiveSampleBytes - pool.live) {
      g_refused_samples.fetch_add(1);
      return nullptr;
    }
    pool.live += size;
    auto& kept = shared ? pool.shared_free : pool.free;
    auto it = kept.find(size);
    if (it != kept.end() && !it->second.empty()) {
      SampleBytesPtr bytes = std::move(it->second.back());
      it->second.pop_back();
      pool.kept -= size;
      return bytes;
    }
  }
  // A fresh buffer is made outside the lock: the others' samples need not wait for it.
  const size_t whole = std::max<size_t>(64, (size + 63) & ~size_t{63});  // a multiple of 64
  SampleBytesPtr bytes;
  if (shared) bytes.reset(detail::MakeSharedPicture(whole));  // its pages already in
  if (!bytes) {
    bytes.reset(static_cast<uint8_t*>(std::aligned_alloc(64, whole)));
    if (bytes) Populate(bytes.get(), whole);
  }
  if (!bytes) {
    g_refused_samples.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_samples_mutex);
    pool.live -= size;
  }
  return bytes;
}

// Called under g_samples_mutex with the last reference gone.
void GiveBackBytes(HostSample& hs) {
  SampleBytes& pool = Pool();
  pool.live -= hs.size;
  if (!hs.bytes || hs.size > kKeptSampleBytes) return;  // freed with the sample
  const bool shared = detail::IsSharedPicture(hs.bytes.get());
  // The size and kind given back are those in use now: kept buffers of others, left by an
  // earlier job, make room for it.
  for (auto* kept : {&pool.free, &pool.shared_free})
    for (auto it = kept->begin(); hs.size > kKeptSampleBytes - pool.kept && it != kept->end();) {
      if (it->first != hs.size || (kept == &pool.shared_free) != shared)
        while (!it->second.empty() && hs.size > kKeptSampleBytes - pool.kept) {
          it->second.pop_back();
          pool.kept -= it->first;
        }
      it = it->second.empty() ? kept->erase(it) : std::next(it);
    }
  if (hs.size > kKeptSampleBytes - pool.kept) return;
  pool.kept += hs.size;
  (shared ? pool.shared_free : pool.free)[hs.size].push_back(std::move(hs.bytes));
}

std::vector<std::string> SplitExtensions(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t bar = text.find_first_of("|;", start);
    std::string e = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    while (!e.empty() && (e.front() == '*' || e.front() == '.' || e.front() == ' ')) e.erase(0, 1);
    while (!e.empty() && e.back() == ' ') e.pop_back();
    if (!e.empty()) out.push_back(platform::ToLowerAscii(e));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

std::string FolderSetting(const char* env, const char* value, const char* built_in) {
  if (const char* e = std::getenv(env); e && *e) return e;
  if (auto v =
          platform::registry::GetString(platform::registry::Root::LocalMachine, kCommonKey, value);
      v && !v->empty())
    return *v;
  return built_in;
}

}  // namespace

int HostConfigValue(int id, int32_t* value) {
  return ConfigValue(id, value);
}

bool DropFrameDisplay() {
  return platform::registry::GetDword(platform::registry::Root::CurrentUser,
                                      "SOFTWARE\\Veltrane\\Transvue 3\\Settings", "DropFrame")
             .value_or(1) != 0;
}

std::string PluginFolder() {
  return FolderSetting("TRANSVUE_PLUGIN_DIR", "PluginDir", TV3_PLUGIN_DIR);
}

std::string CodecFolder() {
  return FolderSetting("TRANSVUE_CODEC_DIR", "CodecDir", TV3_CODEC_DIR);
}

PluginRegistry& PluginRegistry::Get() {
  static PluginRegistry* registry = new PluginRegistry;  // lives as long as the module
  return *registry;
}

void SetPluginParentWindow(win::HWND window) {
  g_parent_window = window;
}

bool PluginRegistry::Initialize(Plugin* p) {
  TPIHostInit init{};
  init.GetService = &GetService;
  init.context = reinterpret_cast<uintptr_t>(p);
  init.version = TPI_HOST_VERSION;
  p->initialized = p->Execute(0, TPI_CMD_INITIALIZE, 0, reinterpret_cast<uintptr_t>(&init)) == 0;
  return p->initialized;
}

void PluginRegistry::Use() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++users_;
  // Plug-ins ended with the last job are started again for the next one.
  for (auto& p : plugins_)
    if (!p->initialized) Initialize(p.get());
}

void PluginRegistry::EndUse() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (users_ > 0 && --users_ > 0) return;
  // The last job has gone with its instances: the plug-ins are ended as the engine unloads.
  g_parent_window = nullptr;
  for (auto& p : plugins_)
    if (p->initialized) {
      p->Execute(0, TPI_CMD_TERMINATE);
      p->initialized = false;
    }
}

void PluginRegistry::EnsureLoaded(const std::function<void(const std::string&)>& progress) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (loaded_) {
    for (auto& p : plugins_)
      if (!p->initialized) Initialize(p.get());
    return;
  }
  loaded_ = true;
  LoadFolder(PluginFolder(), progress);
  if (progress) progress(std::string());
}

void PluginRegistry::LoadFolder(const std::string& folder,
                                const std::function<void(const std::string&)>& progress) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    problems_.push_back(platform::Format("The plug-in folder %s cannot be read.", folder.c_str()));
    return;
  }
  std::vector<std::string> files;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n.size() > 3 && platform::ToLowerAscii(n.substr(n.size() - 3)) == ".so") files.push_back(n);
  }
  closedir(dir);
  std::sort(files.begin(), files.end());  // the same order of plug-ins in every run
  for (const std::string& f : files) {
    if (progress) progress("Loading " + f.substr(0, f.size() - 3) + "...");
    auto p = std::make_unique<Plugin>();
    p->path = folder + "/" + f;
    std::string why;
    p->module = platform::LoadedModule::Load(p->path, &why, "The plug-in module %s was not found.");
    if (!p->module) {
      problems_.push_back(why);
      continue;
    }
    p->execute = p->module->Function<TPIExecuteFn>("TPIExecute");
    if (!p->execute) continue;  // not a plug-in
    TPIQuery query{};
    if (int r = p->Execute(0, TPI_CMD_QUERY, 0, reinterpret_cast<uintptr_t>(&query)); r != 0) {
      problems_.push_back(
          platform::Format("%s cannot work on this machine (its query answers 0x%X).",
                           p->path.c_str(), unsigned(r)));
      continue;
    }
    if (!Initialize(p.get()) ||
        p->Execute(1, TPI_CMD_GET_PLUGIN_INFO, 0, reinterpret_cast<uintptr_t>(&p->info)) != 0) {
      problems_.push_back(p->path + " refused to initialise.");
      continue;
    }
    std::vector<char> name(260, 0), ext(1024, 0), desc(1024, 0);
    TPIPluginNames names{};
    names.name_size = static_cast<uint32_t>(name.size());
    names.name = name.data();
    names.extensions_size = static_cast<uint32_t>(ext.size());
    names.extensions = ext.data();
    names.description_size = static_cast<uint32_t>(desc.size());
    names.description = desc.data();
    if (p->Execute(1, TPI_CMD_GET_PLUGIN_NAMES, 0, reinterpret_cast<uintptr_t>(&names)) == 0) {
      p->name.assign(name.data(), strnlen(name.data(), name.size()));
      p->description.assign(desc.data(), strnlen(desc.data(), desc.size()));
      if (p->IsSource())
        p->extensions = SplitExtensions(std::string(ext.data(), strnlen(ext.data(), ext.size())));
    }
    if (p->name.empty()) p->name = f.substr(0, f.size() - 3);
    plugins_.push_back(std::move(p));
  }
}

const std::vector<std::unique_ptr<Plugin>>& PluginRegistry::Plugins() {
  EnsureLoaded();
  return plugins_;
}

std::vector<std::string> PluginRegistry::Problems() {
  EnsureLoaded();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return problems_;
}

const Plugin* PluginRegistry::SourceForExtension(const std::string& ext) {
  std::string e = platform::ToLowerAscii(ext);
  for (const auto& p : Plugins())
    if (p->IsSource() &&
        std::find(p->extensions.begin(), p->extensions.end(), e) != p->extensions.end())
      return p.get();
  return nullptr;
}

std::vector<const Plugin*> PluginRegistry::SourcesForExtension(const std::string& ext) {
  std::string e = platform::ToLowerAscii(ext);
  std::vector<const Plugin*> out;
  for (const auto& p : Plugins())
    if (p->IsSource() &&
        std::find(p->extensions.begin(), p->extensions.end(), e) != p->extensions.end())
      out.push_back(p.get());
  return out;
}

const Plugin* PluginRegistry::ByClass(const TPIGuid& id) {
  for (const auto& p : Plugins())
    if (SameGuid(p->info.guid, id)) return p.get();
  return nullptr;
}

std::vector<const Plugin*> PluginRegistry::Destinations() {
  std::vector<const Plugin*> out;
  for (const auto& p : Plugins())
    if (p->IsDestination()) out.push_back(p.get());
  return out;
}

int PluginRegistry::LiveSamples() {
  std::lock_guard<std::mutex> lock(g_samples_mutex);
  return static_cast<int>(Samples().size());
}

uint64_t PluginRegistry::RefusedSamples() {
  return g_refused_samples.load();
}

size_t PluginRegistry::LentSampleBytes() {
  return kLiveSampleBytes;
}

TPISample* PluginRegistry::Allocate(const TPIStreamFormat* f) {
  if (!f || (f->kind != 0 && f->kind != 1)) return nullptr;
  auto hs = std::make_unique<HostSample>();
  TPISample& s = hs->sample;
  TPISampleBuffer& b = hs->buffer;
  s.refs = 1;
  s.stream_kind = f->kind;
  s.buffer = &b;
  if (f->kind == 0) {
    const TPIVideoFormat& v = f->video;
    const bool planar = v.pixel_type == TPI_PIXEL_I422;
    const bool planar420 = v.pixel_type == TPI_PIXEL_I420;
    uint32_t bits = planar ? 16 : planar420 ? 12 : PixelTypeBits(v.pixel_type);
    if (v.width <= 0 || v.height <= 0 || v.width > 8192 || v.height > 8192 || bits == 0)
      return nullptr;
    b.pixel_type = v.pixel_type;
    b.bits_per_pixel = bits;
    b.width = v.width;
    b.height = v.height;
    // Planar lines start on 32-byte bounds, so both chroma planes' lines do on 16.
    b.stride = planar      ? (v.width + 31) & ~31
               : planar420 ? TPIPlanar420Stride(v.width)
                           : static_cast<int32_t>((v.width * bits + 7) / 8);
    hs->size = planar      ? TPIPlanar422Size(b.stride, v.height)
               : planar420 ? TPIPlanar420Size(b.stride, v.height)
                           : static_cast<size_t>(b.stride) * v.height;
    hs->bytes = TakeBytes(hs->size, true);
    if (!hs->bytes) return nullptr;
    b.data = hs->bytes.get();
    b.field_order = v.field_order & 3;
  } else {
    const TPIAudioFormat& a = f->audio;
    if (a.channels == 0 || a.channels > 32 || a.bits_per_sample == 0 || a.bits_per_sample > 64)
      return nullptr;
    b.sample_type = a.sample_type;
    b.sample_rate = a.sample_rate;
    b.channels = a.channels;
    b.bits_per_sample = a.bits_per_sample;
    b.speaker_mask = a.speaker_mask;
    // A buffer holds at most one second; a format without a count gets a tenth of a second.
    uint32_t rate = a.sample_rate ? a.sample_rate : 48000;
    // Read the packed field into a value first: a reference into the record may be misaligned.
    const uint32_t count = a.sample_count;
    uint32_t cap = count ? std::min(count, rate) : rate / 10;
    b.capacity = cap;
    hs->size = size_t{cap} * b.GetBlockAlign();
    hs->bytes = TakeBytes(hs->size, false);
    if (!hs->bytes) return nullptr;
    b.audio_data = hs->bytes.get();
    b.audio_bytes = hs->size;
  }
  TPISample* p = &hs->sample;
  std::lock_guard<std::mutex> lock(g_samples_mutex);
  Samples()[p] = std::move(hs);
  return p;
}

TPISample* PluginRegistry::Clone(const TPISample* src) {
  size_t size = 0;
  bool picture = false;
  {
    std::lock_guard<std::mutex> lock(g_samples_mutex);
    auto it = Samples().find(const_cast<TPISample*>(src));
    if (it == Samples().end()) return nullptr;
    size = it->second->size;
    picture = it->second->sample.stream_kind == 0;
  }
  auto hs = std::make_unique<HostSample>();
  hs->size = size;
  hs->bytes = TakeBytes(size, picture);
  if (!hs->bytes) return nullptr;
  {
    // The source is still held by the caller, so its record and bytes stay put.
    std::lock_guard<std::mutex> lock(g_samples_mutex);
    auto it = Samples().find(const_cast<TPISample*>(src));
    if (it == Samples().end() || it->second->size != size) {
      hs->size = size;
      GiveBackBytes(*hs);
      return nullptr;
    }
    const HostSample& o = *it->second;
    hs->buffer = o.buffer;
    if (o.bytes) std::memcpy(hs->bytes.get(), o.bytes.get(), size);
    const bool video = o.sample.stream_kind == 0;
    hs->buffer.data = video ? hs->bytes.get() : nullptr;
    hs->buffer.audio_data = video ? nullptr : hs->bytes.get();
    hs->sample.refs = 1;
    hs->sample.stream_kind = o.sample.stream_kind;
    hs->sample.buffer = &hs->buffer;
  }
  hs->sample.CopyAttributes(*src);
  TPISample* p = &hs->sample;
  std::lock_guard<std::mutex> lock(g_samples_mutex);
  Samples()[p] = std::move(hs);
  return p;
}

bool PluginRegistry::Release(TPISample* sample) {
  std::unique_ptr<HostSample> gone;
  {
    std::lock_guard<std::mutex> lock(g_samples_mutex);
    auto it = Samples().find(sample);
    // A pointer never handed out, or one already freed, is refused rather than freed twice.
    if (it == Samples().end() || it->second->sample.refs.load() <= 0) return false;
    if (it->second->sample.refs.fetch_sub(1) == 1) {
      gone = std::move(it->second);
      Samples().erase(it);
      GiveBackBytes(*gone);
    }
  }
  return true;
}

}  // namespace vntkrnl
