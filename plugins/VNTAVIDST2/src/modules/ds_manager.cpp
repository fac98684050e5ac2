// The graph of one AVI target: the filters it owns, their configuration and connection, the
// event listener, encoder discovery with its test graphs, the output-volume guard and the
// loader of the private filter modules.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "avidst/dst_avi.h"
#include "platform/module_loader.h"
#include "platform/registry.h"

namespace avidst {

using namespace dshow;

// AVI_THROW carries an HRESULT that BuildGraph must translate with CodeOfHresult, while
// AVI_THROW_CODE carries a finished result code that BuildGraph returns unchanged. Choose by which
// of the two the caller should see.
#define AVI_THROW(hr) throw Exception((hr), "VNTAVIDST2\\DSManager.cpp", __LINE__)
#define AVI_THROW_CODE(code) throw PLException((code), "VNTAVIDST2\\DSManager.cpp", __LINE__)

namespace {

// Drops whatever reaches it; ends the test graphs of encoder analysis.
class NullRenderer : public BaseFilter {
  class Pin : public BaseInputPin {
   public:
    Pin(BaseFilter* f, std::recursive_mutex* lock) : BaseInputPin(f, lock, u"In") {}
    // Any type is accepted, so a test connection fails only because of what the upstream filter
    // offers or refuses.
    HRESULT CheckMediaType(const MediaType* mt) override { return mt ? S_OK : S_FALSE; }
    HRESULT Receive(MediaSample*) override { return S_OK; }
  };

 public:
  NullRenderer() { pin_ = new Pin(this, &lock_); }
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override { return n == 0 ? pin_.get() : nullptr; }

 private:
  ComPtr<Pin> pin_;
};

// Returns the last pin of the wanted direction, or null when there is none or the filter is null.
// Callers must use it only where the last pin is the right one; for the multiplexer's inputs
// FreeInput is used instead.
BasePin* LastPin(BaseFilter* f, PinDirection dir) {
  BasePin* found = nullptr;
  if (!f) return nullptr;
  for (int i = 0; i < f->GetPinCount(); ++i)
    if (BasePin* p = f->GetPin(i); p && p->QueryDirection() == dir) found = p;
  return found;
}

// Picks the first input not yet connected. BuildGraphOrThrow calls it again after each connection
// to the multiplexer, so video and audio land on different pins.
BasePin* FreeInput(BaseFilter* f) {
  for (int i = 0; f && i < f->GetPinCount(); ++i)
    if (BasePin* p = f->GetPin(i);
        p && p->QueryDirection() == PinDirection::Input && !p->ConnectedTo())
      return p;
  return nullptr;
}

template <class T>
ComPtr<T> Query(IUnknown* from, const IID& iid) {
  ComPtr<T> out;
  QueryInterfaceAs(from, iid, &out);
  return out;
}

// Describes uncompressed video for the source pin. The colour is 0 for RGB32, 1 for RGB24 and
// anything else for YUY2.
MediaType VideoMediaType(int32_t w, int32_t h, int64_t ticks, int colour) {
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.formattype = FORMAT_VideoInfo;
  VIDEOINFOHEADER v{};
  v.bmiHeader.biSize = 40;
  v.bmiHeader.biPlanes = 1;
  v.rcSource = v.rcTarget = {0, 0, w, h};
  v.bmiHeader.biWidth = w;
  v.bmiHeader.biHeight = h;
  switch (colour) {
    case 0:
      v.bmiHeader.biBitCount = 32, mt.subtype = MEDIASUBTYPE_RGB32;
      break;
    case 1:
      v.bmiHeader.biBitCount = 24, mt.subtype = MEDIASUBTYPE_RGB24;
      break;
    default:
      v.bmiHeader.biBitCount = 16, v.bmiHeader.biCompression = MakeFourcc('Y', 'U', 'Y', '2');
      mt.subtype = MEDIASUBTYPE_YUY2;
  }
  // Rows are padded to a multiple of four bytes. RGB24 at a width of 318 needs 954 bytes, which
  // becomes 956.
  const uint32_t row = (uint32_t(w) * v.bmiHeader.biBitCount / 8 + 3) & ~3u;
  v.bmiHeader.biSizeImage = row * uint32_t(h);
  // Converts ticks of a 27 MHz clock to DirectShow's units of 100 ns. The 1800000 ticks used by
  // RunAnalysis become 666666, about 15 frames a second.
  v.AvgTimePerFrame = ticks * 10 / 27;
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = v.bmiHeader.biSizeImage;
  const auto* b = reinterpret_cast<const uint8_t*>(&v);
  mt.format.assign(b, b + sizeof v);
  return mt;
}

MediaType AudioMediaType(uint32_t rate, uint16_t bits, uint16_t channels) {
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.wBitsPerSample = bits;
  w.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  w.nAvgBytesPerSec = rate * w.nBlockAlign;
  // Each sample holds up to half a second of sound: 32000 Hz, 16 bits and two channels make 128000
  // bytes a second and 64000 bytes here.
  mt.lSampleSize = w.nAvgBytesPerSec / 2;
  const auto* b = reinterpret_cast<const uint8_t*>(&w);
  mt.format.assign(b, b + sizeof w);
  return mt;
}

}  // namespace

// ---- private filters

ComPtr<BaseFilter> LoadPrivateFilter(const char* dll, const GUID& clsid) {
  // Guards the map below, which is shared by all callers. Only successful loads are entered, so a
  // module that failed to load is tried again on the next call.
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<platform::LoadedModule>> loaded;  // stay loaded
  char folder[260] = {};
  CTPIPlugin* plugin = CTPIPlugin::Get();
  // Without a plugin object the folder stays empty and the bare file name goes to the loader.
  if (plugin) plugin->GetConfigString(TPI_CFGCHAR_PLUGINDIR, folder, sizeof folder);
  std::string path = folder;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += dll;
  using GetClassObject = HRESULT (*)(const GUID&, const GUID&, void**);
  GetClassObject get = nullptr;
  {
    std::lock_guard lock(m);
    auto it = loaded.find(path);
    if (it == loaded.end()) {
      std::string why;
      auto module = platform::LoadedModule::Load(path, &why);
      if (!module) return {};
      it = loaded.emplace(path, std::move(module)).first;
    }
    // The entry point can be called after the lock is released because modules are never removed
    // from the map.
    get = it->second->Function<GetClassObject>("DllGetClassObject");
  }
  if (!get) return {};
  void* f = nullptr;
  if (FAILED(get(clsid, IID_IClassFactory, &f)) || !f) return {};
  // Attach takes over the reference that DllGetClassObject already added; an ordinary assignment
  // would add one more and the factory would never be freed. The same holds for the filter below.
  ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::Attach(static_cast<IClassFactory*>(f));
  void* obj = nullptr;
  if (FAILED(factory->CreateInstance(nullptr, IID_IBaseFilter, &obj)) || !obj) return {};
  return ComPtr<BaseFilter>::Attach(static_cast<BaseFilter*>(obj));
}

// ---- listener

void DSEventListener::Start() {
  // The previous thread must be joined first: assigning to a std::thread that is still joinable
  // ends the program. It also lets that thread finish its queue before the queue is cleared.
  Stop();
  {
    std::lock_guard lock(m_);
    stop_ = false;
    events_.clear();
  }
  completed_ = false;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    AVI_THROW(E_OUTOFMEMORY);
  }
}

// Only queues the event, so the filter thread that reports it does not wait for the notifiee; Loop
// does the work on the listener's own thread.
void DSEventListener::NotifyEvent(int32_t code, intptr_t p1, intptr_t) {
  std::lock_guard lock(m_);
  events_.emplace_back(code, p1);
  cv_.notify_all();
}

void DSEventListener::Loop() {
  for (;;) {
    std::pair<int32_t, intptr_t> e;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stop_ || !events_.empty(); });
      // Tests the queue and not stop_, so events queued before Stop are still handled before the
      // thread ends.
      if (events_.empty()) return;
      e = events_.front();
      events_.pop_front();
    }
    // Handled with the lock released, so that NotifyEvent can go on queueing while the notifiee
    // runs.
    if (e.first == EC_COMPLETE || e.first == EC_USERABORT) {
      completed_ = true;
    } else if (e.first == EC_ERRORABORT) {
      completed_ = true;
      if (notifiee_)
        notifiee_->Notify(3, static_cast<int>(CodeOfHresult(static_cast<HRESULT>(e.second))));
    }
    std::lock_guard lock(m_);
    // Wakes WaitForCompletion, which sleeps on the same condition variable, as soon as completed_
    // may have changed.
    cv_.notify_all();
  }
}

// Returns on completion or once progress has kept the same value for more than idle seconds.
// Without a progress function the value is constantly 0, so idle becomes a limit on the whole
// wait.
void DSEventListener::WaitForCompletion(const std::function<int64_t()>& progress, int idle) {
  int64_t last = progress ? progress() : 0;
  auto since = std::chrono::steady_clock::now();
  std::unique_lock lock(m_);
  while (thread_.joinable() && !completed_) {
    cv_.wait_for(lock, std::chrono::milliseconds(100));
    // Called with m_ held, so progress must not call back into the listener's locking methods.
    const int64_t now = progress ? progress() : 0;
    if (now != last) last = now, since = std::chrono::steady_clock::now();
    // A graph that has stopped moving is not waited for without end.
    if (std::chrono::steady_clock::now() - since > std::chrono::seconds(idle)) break;
  }
}

// Waits until the queued events are handled. It must not be called from the notifiee's callback,
// which runs on the very thread being joined. A second call finds nothing to join and returns.
void DSEventListener::Stop() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// ---- output volume

int OutputVolumeGuard::KindOf(const std::string& folder) {
  if (folder.size() < 1) return 0;
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return 0;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x4d44:  // MSDOS_SUPER_MAGIC: FAT file systems cap a file at 4 GiB
      return 3;
    case 0x5346544e:  // NTFS
    case 0x7366746e:  // ntfs3
      return 4;
  }
  return 1;
}

void OutputVolumeGuard::SetPath(const std::string& path) {
  path_ = path;
  const size_t slash = path.find_last_of("/\\");
  // The folder is examined because the output file may not exist yet. "out/a.avi" gives "out",
  // "/a.avi" gives "/" and a bare "a.avi" gives the current folder.
  folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  kind_ = KindOf(folder_);
}

int64_t OutputVolumeGuard::Remaining() const {
  struct statvfs vfs {};
  const int64_t free_bytes =
      ::statvfs(folder_.c_str(), &vfs) == 0 ? int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize) : -1;
  if (kind_ == 3) {
    struct stat st {};
    const int64_t size = ::stat(path_.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
    // On FAT the tighter of two limits counts: what the file may still grow and what the volume
    // has free. A 3 GiB file on a volume with 10 GiB free has 1 GiB left. A failed query of the
    // free space gives -1, which wins here and makes Check report kNone.
    return std::min<int64_t>((int64_t(1) << 32) - size, free_bytes);
  }
  if (kind_ >= 0 && kind_ <= 4) return free_bytes;
  return -1;
}

OutputVolumeGuard::Room OutputVolumeGuard::Check() const {
  const int64_t room = Remaining();
  // Exactly kReserve bytes already count as low; zero and the -1 of a failed query count as none.
  if (room > kReserve) return kEnough;
  return room > 0 ? kLow : kNone;
}

// ---- encoder discovery

FilterInfo::FilterInfo(std::string name, int32_t index, Moniker moniker, int kind, DSManager* ds)
    : name_(std::move(name)), index_(index), moniker_(std::move(moniker)), kind_(kind), ds_(ds) {}

// The encoder is created on first need, and the same instance then serves the capability query,
// the dialog query and the test graph. A failed creation is not remembered, so the next call tries
// again.
ComPtr<BaseFilter> FilterInfo::GetFilter() {
  if (!filter_) {
    void* obj = nullptr;
    if (SUCCEEDED(moniker_.BindToObject(IID_IBaseFilter, &obj)) && obj)
      filter_ = ComPtr<BaseFilter>::Attach(static_cast<BaseFilter*>(obj));
  }
  return filter_;
}

// The compression interface sits on the output pin, not on the filter. When it is absent or
// GetInfo fails, info_read_ stays false, and the next getter asks again.
void FilterInfo::ReadInfo() {
  if (info_read_) return;
  ComPtr<BaseFilter> f = GetFilter();
  BasePin* out = f ? LastPin(f.get(), PinDirection::Output) : nullptr;
  ComPtr<IAMVideoCompression> vc = Query<IAMVideoCompression>(out, IID_IAMVideoCompression);
  if (!vc) return;
  std::string version, description;
  if (SUCCEEDED(vc->GetInfo(&version, &description, &key_, &pframes_, &quality_, &caps_)))
    info_read_ = true;
}

bool FilterInfo::HasConfigDialog() {
  if (!dialog_known_) {
    ComPtr<BaseFilter> f = GetFilter();
    ComPtr<IAMVfwCompressDialogs> d =
        Query<IAMVfwCompressDialogs>(f.get(), IID_IAMVfwCompressDialogs);
    // The query form shows no window. Only S_OK means yes, because S_FALSE is also a success code.
    // Either answer is kept, so the encoder is asked once.
    has_dialog_ = d && d->ShowDialog(VfwCompressDialog_QueryConfig, 0) == S_OK;
    dialog_known_ = true;
  }
  return has_dialog_;
}

int32_t FilterInfo::GetCompressionCaps() {
  ReadInfo();
  return caps_;
}
double FilterInfo::GetDefaultQuality() {
  ReadInfo();
  return quality_;
}
int32_t FilterInfo::GetDefaultKeyFrameRate() {
  ReadInfo();
  return key_;
}
int32_t FilterInfo::GetDefaultPFramesPerKey() {
  ReadInfo();
  return pframes_;
}

const NameRules& FilterInfo::GetNameRules() {
  if (!rules_made_) rules_ = NameRulesOf(name_), rules_made_ = true;
  return rules_;
}

int32_t FilterInfo::GetPreferredColour() {
  Analyse();
  return colour_;
}

GUID FilterInfo::GetOutputSubtype() {
  // An all-zero GUID marks an encoder that did not pass; Enumerate relies on this to leave it out.
  return Analyse() ? subtype_ : GUID{};
}

namespace {

// The per-user cache of analysis results: one key per encoder name.
std::string CacheKey(const std::string& name) {
  char settings[520] = {};
  if (CTPIPlugin* p = CTPIPlugin::Get())
    p->GetConfigString(TPI_CFGCHAR_SETTINGSREGKEY, settings, sizeof settings);
  std::string key = settings;
  if (!key.empty() && key.back() != '\\') key += '\\';
  return key + "codec_data_base\\" + name;
}

}  // namespace

// Looks for the answer in memory, then in the registry, and runs the test graph only when neither
// has it. The last path rebuilds the graph of ds_, so the first call must not come while that
// graph is in use.
bool FilterInfo::Analyse() {
  if (analysed_) return usable_;
  namespace reg = platform::registry;
  const std::string key = CacheKey(name_);
  const auto usable = reg::GetDword(reg::Root::CurrentUser, key, "is_usable");
  const auto colour = reg::GetDword(reg::Root::CurrentUser, key, "color_format");
  const auto subtype = reg::GetBinary(reg::Root::CurrentUser, key, "sub_type");
  // A stored failure needs no other values, so it is accepted on is_usable alone.
  if (usable && *usable == 0) {
    analysed_ = true;
    usable_ = false;
    return false;
  }
  // A stored success counts only when all three values are there and the subtype has the 16 bytes
  // of a GUID, which also keeps the copy below within bounds.
  if (usable && colour && subtype && subtype->size() == 16) {
    analysed_ = usable_ = true;
    colour_ = static_cast<int32_t>(*colour);
    std::memcpy(&subtype_, subtype->data(), 16);
    return true;
  }
  // A damaged entry is analysed again.
  reg::DeleteKey(reg::Root::CurrentUser, key);
  try {
    // A failure here is turned into a result and stored like a success, so an encoder that failed
    // is not tested again while its entry exists.
    RunAnalysis();
  } catch (const Exception&) {
    analysed_ = true;
    usable_ = false;
    colour_ = 0;
    subtype_ = GUID{};
  }
  const auto* b = reinterpret_cast<const uint8_t*>(&subtype_);
  // The subtype is written last and only after the other two. If a write fails for a usable
  // encoder, the entry lacks a value, and a later session analyses it again.
  if (reg::SetDword(reg::Root::CurrentUser, key, "is_usable", usable_ ? 1 : 0) &&
      reg::SetDword(reg::Root::CurrentUser, key, "color_format", static_cast<uint32_t>(colour_)))
    reg::SetBinary(reg::Root::CurrentUser, key, "sub_type", std::vector<uint8_t>(b, b + 16));
  return usable_;
}

// Proves the encoder in a test graph ending in a null renderer, learning the input colour it
// prefers and the subtype of its output.
void FilterInfo::RunAnalysis() {
  analysed_ = true;
  usable_ = false;
  // The target's own graph and encoders are used for the test. On success both encoders end up
  // unset and the source keeps the test format, so the real settings must be applied after
  // discovery.
  ds_->RemoveAllFilters();
  ComPtr<BaseFilter> f = GetFilter();
  if (!f) AVI_THROW_CODE(kErrSubtype);
  if (kind_ == 1) {
    struct Try {
      int32_t w, h;
      int colour;  // source colour kind: 2 YUY2, 1 RGB24
    } tries[] = {{320, 240, 2}, {320, 240, 1}, {720, 480, 2}, {720, 576, 2}, {1280, 1080, 2}};
    bool ok = false;
    for (const Try& t : tries) {
      ds_->RemoveAllFilters();
      ds_->SetVideoEncoder(f);
      ds_->SetVideoSourceFormat(t.w, t.h, 1800000, t.colour);
      if (ds_->BuildGraph(true, false, false) == 0) {
        // The stored preference has its own numbering: 0 for RGB24 and 1 for YUY2, not the source
        // colour kinds of the table above.
        colour_ = t.colour == 1 ? 0 : 1;
        ok = true;
        break;
      }
    }
    if (!ok) {
      ds_->SetVideoEncoder({});
      ds_->RemoveAllFilters();
      AVI_THROW_CODE(kErrVideoFormat);
    }
  } else {
    ds_->SetAudioSourceFormat(32000, 16, 2);
    ds_->SetAudioEncoder(f);
    if (ds_->BuildGraph(false, true, false) != 0) {
      ds_->SetAudioEncoder({});
      ds_->RemoveAllFilters();
      AVI_THROW_CODE(kErrSubtype);
    }
  }
  // The types must be read while the test graph is still connected, since a DirectShow transform
  // filter normally offers output types only once its input has one.
  BasePin* out = LastPin(f.get(), PinDirection::Output);
  bool found = false;
  for (int i = 0; out && !found; ++i) {
    MediaType mt;
    if (out->GetMediaType(i, &mt) != S_OK) break;
    // The first type that is not PCM is taken, so an audio encoder that also offers plain PCM is
    // known by its compressed format.
    if (!(mt.subtype == MEDIASUBTYPE_PCM)) subtype_ = mt.subtype, found = true;
  }
  ds_->RemoveAllFilters();
  ds_->SetVideoEncoder({});
  ds_->SetAudioEncoder({});
  if (!found) AVI_THROW_CODE(kErrSubtype);
  usable_ = true;
}

std::vector<std::unique_ptr<FilterInfo>>& FilterManager::GetList() {
  // An empty result is not treated as final, so each call searches again until at least one
  // encoder is found.
  if (!enumerated_) Enumerate();
  return list_;
}

void FilterManager::Enumerate() {
  // Destroys the FilterInfo objects, so pointers obtained from Find or FindByIndex must not be
  // kept across a new enumeration.
  list_.clear();
  if (kind_ == 1)
    RegisterVideoCompressors();
  else
    RegisterAudioEncoders();
  FilterQuery q;
  // Video places no limit on the output type in the query; the loop below does the sorting by
  // category.
  if (kind_ == 1) q.output_types = {};
  std::vector<Moniker> found = EnumMatchingFilters(q);
  int32_t index = 1024;
  for (Moniker& m : found) {
    const FilterRegistration& reg = m.Registration();
    // The category: compressors take raw video (or PCM) and give video (or sound).
    bool in_category = false;
    // Video encoders are recognised by the major type of an input, audio encoders by a PCM
    // subtype. One matching input is enough.
    for (const TypePair& t : reg.input_types)
      if (kind_ == 1 ? t.major == MEDIATYPE_Video : t.sub == MEDIASUBTYPE_PCM) in_category = true;
    bool out_ok = false;
    for (const TypePair& t : reg.output_types)
      if (t.major == (kind_ == 1 ? MEDIATYPE_Video : MEDIATYPE_Audio)) out_ok = true;
    if (!in_category || !out_ok) continue;
    std::u16string name16;
    if (FAILED(m.ReadFriendlyName(&name16))) continue;
    std::string name;
    // Names are reduced to ASCII, with a question mark for each other UTF-16 unit. This reduced
    // name is the one used for the registry key, the name rules and the comparison in Find.
    for (char16_t c : name16) name += c < 0x80 ? char(c) : '?';
    // The number is used up even if the encoder is dropped on the next line, so gaps are normal:
    // if the second candidate fails, the list holds 1024 and 1026.
    auto info = std::make_unique<FilterInfo>(name, index++, m, kind_, ds_);
    // Asking for the subtype runs Analyse, so the first enumeration may build several test graphs
    // for each encoder; later sessions mostly read the registry.
    if (info->GetOutputSubtype() == GUID{} || !info->GetNameRules().usable) continue;
    list_.push_back(std::move(info));
  }
  enumerated_ = !list_.empty();
}

FilterInfo* FilterManager::FindByIndex(int32_t index) {
  for (auto& f : GetList())
    if (f->Index() == index) return f.get();
  return nullptr;
}

// An exact match of subtype and name wins. Otherwise the first encoder with the same subtype
// stands in, so a choice stored under a name that is not present here still finds an encoder of
// that format.
FilterInfo* FilterManager::Find(const GUID& subtype, const std::string& name) {
  for (auto& f : GetList())
    if (f->GetOutputSubtype() == subtype && f->Name() == name) return f.get();
  for (auto& f : GetList())
    if (f->GetOutputSubtype() == subtype) return f.get();
  return nullptr;
}

// ---- graph

DSManager::DSManager() {
  graph_ = std::make_unique<FilterGraph>();
  mux_ = new AviMux;
  video_source_ = LoadPrivateFilter("vntdssrc.ax", CLSID_VideoSource);
  audio_source_ = LoadPrivateFilter("vntdssrc.ax", CLSID_AudioSource);
  if (!video_source_ || !audio_source_) AVI_THROW(E_FAIL);  // no code of ours: result 2
  writer_ = new FileWriter;
}

DSManager::~DSManager() {
  // A running graph must be stopped while its filters are alive, because Stop has the multiplexer
  // finish the file.
  Stop();
  graph_.reset();
}

// The sources, encoders, multiplexer and writer are also held by members, so they survive and keep
// their settings for the next BuildGraph. The methods that set formats or compression call this
// first, so they work on unconnected pins and BuildGraph must follow them.
void DSManager::RemoveAllFilters() {
  // A new graph: the old one lets go of every pin connection and filter reference.
  graph_ = std::make_unique<FilterGraph>();
  in_graph_.clear();
}

void DSManager::SetVideoSourceFormat(int32_t w, int32_t h, int64_t ticks, int colour) {
  RemoveAllFilters();
  ComPtr<IAMStreamConfig> sc = Query<IAMStreamConfig>(
      LastPin(video_source_.get(), PinDirection::Output), IID_IAMStreamConfig);
  if (!sc) AVI_THROW(E_NOINTERFACE);
  const MediaType mt = VideoMediaType(w, h, ticks, colour);
  if (HRESULT hr = sc->SetFormat(&mt); FAILED(hr)) AVI_THROW(hr);
}

void DSManager::SetAudioSourceFormat(uint32_t rate, uint16_t bits, uint16_t channels) {
  RemoveAllFilters();
  ComPtr<IAMStreamConfig> sc = Query<IAMStreamConfig>(
      LastPin(audio_source_.get(), PinDirection::Output), IID_IAMStreamConfig);
  if (!sc) AVI_THROW(E_NOINTERFACE);
  const MediaType mt = AudioMediaType(rate, bits, channels);
  if (HRESULT hr = sc->SetFormat(&mt); FAILED(hr)) AVI_THROW(hr);
}

void DSManager::ConfigureVideoSource(int32_t w, int32_t h, int64_t ticks, int colour,
                                     IVideoFrameServer* server) {
  SetVideoSourceFormat(w, h, ticks, colour);
  ComPtr<IVideoSourceConfig> c =
      Query<IVideoSourceConfig>(video_source_.get(), IID_IVideoSourceConfig);
  if (!c) AVI_THROW(E_NOINTERFACE);
  if (HRESULT hr = c->SetFrameServer(server); FAILED(hr)) AVI_THROW(hr);
}

// Touches only what the encoder says it supports. A negative key, pframes or quality selects the
// encoder's own default. With no encoder, or one without the interface, nothing is set and no
// error is raised.
void DSManager::ConfigureVideoCompression(int32_t key, int32_t pframes, double quality,
                                          int32_t window, int32_t bit_rate) {
  RemoveAllFilters();
  if (!video_encoder_) return;
  ComPtr<IAMVideoCompression> vc = Query<IAMVideoCompression>(
      LastPin(video_encoder_.get(), PinDirection::Output), IID_IAMVideoCompression);
  if (!vc) return;
  int32_t caps = 0, dkey = 0, dp = 0;
  double dq = 0;
  if (FAILED(vc->GetInfo(nullptr, nullptr, &dkey, &dp, &dq, &caps))) return;
  if (caps & CompressionCaps_CanQuality) vc->put_Quality(quality < 0 ? dq : quality);
  if (caps & CompressionCaps_CanKeyFrame) vc->put_KeyFrameRate(key < 0 ? dkey : key);
  if (caps & CompressionCaps_CanBFrame) vc->put_PFramesPerKeyFrame(pframes < 0 ? dp : pframes);
  if (caps & CompressionCaps_CanWindow) vc->put_WindowSize(uint64_t(window));
  // The rate is only remembered here; BuildGraphOrThrow applies it once the encoder's input is
  // connected.
  if (caps & CompressionCaps_CanCrunch) video_bit_rate_ = bit_rate;
}

void DSManager::SetVideoKeyFrameEvery(int64_t length) {
  if (!video_encoder_) return;
  ComPtr<IKeyFrameTimes> k = Query<IKeyFrameTimes>(
      LastPin(video_encoder_.get(), PinDirection::Output), IID_IKeyFrameTimes);
  if (k) k->SetKeyFrameEvery(length);
}

void DSManager::SetOutputFile(const std::string& path) {
  // The longest path accepted is 259 characters, which with the terminating null fills the 260 of
  // MAX_PATH.
  if (path.size() >= 260) AVI_THROW(E_INVALIDARG);
  if (HRESULT hr = writer_->SetFileName(path); FAILED(hr)) AVI_THROW(hr);
}

void DSManager::ConfigureMux(bool compatible, int64_t preroll, int64_t interleave) {
  mux_->SetOutputCompatibilityIndex(compatible);
  mux_->SetInterleaving(interleave, preroll);
}

// The boundary where exceptions become result codes, with 0 for success. After a failure the
// partly built graph stays until the next RemoveAllFilters, with which each build starts.
uint32_t DSManager::BuildGraph(bool video, bool audio, bool to_file) {
  try {
    BuildGraphOrThrow(video, audio, to_file);
    return 0;
  } catch (const PLException& e) {
    return e.Code();
  } catch (const Exception& e) {
    return CodeOfHresult(e.Result());
  }
}

void DSManager::BuildGraphOrThrow(bool video, bool audio, bool to_file) {
  RemoveAllFilters();
  // Each filter goes both into the graph and into in_graph_, which Run and Stop walk to set and
  // clear the event sink. A filter added to the graph alone would be missed there.
  auto add = [&](BaseFilter* f, const char16_t* name) {
    if (HRESULT hr = graph_->AddFilter(f, name); FAILED(hr)) AVI_THROW(hr);
    in_graph_.emplace_back(f);
  };
  BasePin* video_up = nullptr;
  BasePin* audio_up = nullptr;
  if (video) {
    add(video_source_.get(), u"video source");
    // From here on video_up is the pin the next filter connects to: the source's output at first,
    // the encoder's once one is inserted. audio_up works the same way.
    video_up = LastPin(video_source_.get(), PinDirection::Output);
    if (video_encoder_) {
      add(video_encoder_.get(), u"video encoder");
      if (FAILED(graph_->ConnectDirect(video_up, LastPin(video_encoder_.get(), PinDirection::Input),
                                       nullptr)))
        AVI_THROW_CODE(kErrVideoFormat);
      video_up = LastPin(video_encoder_.get(), PinDirection::Output);
      if (video_bit_rate_ > 0) {
        // The data rate rides in the output format; a compressor that refuses it keeps its own.
        if (auto sc = Query<IAMStreamConfig>(video_up, IID_IAMStreamConfig)) {
          MediaType mt;
          // The format block must be large enough for a VIDEOINFOHEADER before its rate field is
          // written, as an encoder may use another format structure.
          if (SUCCEEDED(sc->GetFormat(&mt)) && mt.format.size() >= sizeof(VIDEOINFOHEADER)) {
            reinterpret_cast<VIDEOINFOHEADER*>(mt.format.data())->dwBitRate =
                static_cast<uint32_t>(video_bit_rate_);
            sc->SetFormat(&mt);
          }
        }
      }
    }
  }
  if (audio) {
    add(audio_source_.get(), u"audio source");
    audio_up = LastPin(audio_source_.get(), PinDirection::Output);
    if (audio_encoder_) {
      add(audio_encoder_.get(), u"audio encoder");
      if (FAILED(graph_->ConnectDirect(audio_up, LastPin(audio_encoder_.get(), PinDirection::Input),
                                       nullptr)))
        AVI_THROW_CODE(kErrAudioFormat);
      audio_up = LastPin(audio_encoder_.get(), PinDirection::Output);
    }
  }
  if (to_file) {
    add(mux_.get(), u"multiplexer");
    add(writer_.get(), u"file writer");
    // Video connects before audio and so gets the earlier free input of the multiplexer.
    if (video && FAILED(graph_->ConnectDirect(video_up, FreeInput(mux_.get()), nullptr)))
      AVI_THROW_CODE(kErrVideoCodecAvi);
    if (audio) {
      if (HRESULT hr = graph_->ConnectDirect(audio_up, FreeInput(mux_.get()), nullptr); FAILED(hr))
        AVI_THROW(hr);
    }
    if (HRESULT hr = graph_->ConnectDirect(LastPin(mux_.get(), PinDirection::Output),
                                           LastPin(writer_.get(), PinDirection::Input), nullptr);
        FAILED(hr))
      AVI_THROW(hr);
  } else {
    if (video) {
      // Made on first use and kept, so the repeated test graphs share one renderer for each
      // stream.
      if (!video_null_) video_null_ = new NullRenderer;
      add(video_null_.get(), u"video_null_renderer");
      if (FAILED(graph_->ConnectDirect(video_up, LastPin(video_null_.get(), PinDirection::Input),
                                       nullptr)))
        AVI_THROW_CODE(kErrVideoCodecAvi);
    }
    if (audio) {
      if (!audio_null_) audio_null_ = new NullRenderer;
      add(audio_null_.get(), u"audio_null_renderer");
      if (FAILED(graph_->ConnectDirect(audio_up, LastPin(audio_null_.get(), PinDirection::Input),
                                       nullptr)))
        AVI_THROW_CODE(kErrAudioCodecAvi);
    }
  }
  // No reference clock: the graph runs as fast as the sources deliver.
  if (HRESULT hr = graph_->SetSyncSource(nullptr); FAILED(hr)) AVI_THROW(hr);
}

HRESULT DSManager::Run(IGraphEvents* sink) {
  // The sink is set before the graph starts, so that an event raised right at the start is not
  // lost.
  for (auto& f : in_graph_)
    if (auto t = Query<IGraphEventsTarget>(f.get(), IID_IGraphEventsTarget)) t->SetEventSink(sink);
  mux_->SetEventSink(sink);
  writer_->SetEventSink(sink);
  HRESULT hr = graph_->Run();
  running_ = SUCCEEDED(hr);
  return hr;
}

void DSManager::Stop() {
  // Does nothing unless Run succeeded, so the destructor can call it after an earlier Stop.
  if (!running_) return;
  running_ = false;
  // The sources stop pulling first, then the multiplexer closes the file with its index while
  // the writer still takes bytes, then everything stops.
  mux_->BeginClose();
  video_source_->Stop();
  audio_source_->Stop();
  if (video_encoder_) video_encoder_->Stop();
  if (audio_encoder_) audio_encoder_->Stop();
  mux_->Finish();
  graph_->Stop();
  // The sinks are cleared last, so events raised while the file is being closed still arrive, and
  // afterwards these filters no longer point to a sink that its owner may destroy.
  for (auto& f : in_graph_)
    if (auto t = Query<IGraphEventsTarget>(f.get(), IID_IGraphEventsTarget))
      t->SetEventSink(nullptr);
  mux_->SetEventSink(nullptr);
  writer_->SetEventSink(nullptr);
}

}  // namespace avidst
