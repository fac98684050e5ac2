/*
 * Drives a plug-in through its one exported function and plays the engine behind it. Commands go
 * out through Execute; the plug-in fetches its services through GetService, allocates samples
 * here, and hands them back through SampleCallback and StatusCallback, which copy what arrived
 * into records the tests read. Those calls may come from the plug-in's own threads, so the records
 * and the sample table are used under mutex_, and cv_ wakes a test waiting for the end. The usual
 * order is Load, Initialize, CreateInstance, open and choose formats, SetCallbacks, Start, wait,
 * Stop.
 */
#include "tpihost/host.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/text.h"
#include "tpi/config_list.h"

namespace tpihost {

namespace {
// GetService finds its host here. The other services get theirs from the context in TPIHostInit
// instead.
std::atomic<Host*> g_host{nullptr};
}

// The sample, its buffer record and its bytes share one heap object, so the TPISample pointer
// given out stays valid while the owning unique_ptr moves into the samples_ map. Only one of the
// two byte vectors is filled, according to the stream kind.
struct Host::HostSample {
  TPISample sample{};
  TPISampleBuffer buffer{};
  // Holds kVideoAlign bytes more than the picture; buffer.data points at the aligned start inside
  // it.
  std::vector<uint8_t> video;
  std::vector<uint8_t> audio;
};

namespace {
// Limit on the bytes of all live samples together; Allocate and Clone return null rather than pass
// it.
constexpr size_t kLiveSampleBytes = size_t{512} << 20;
// Limit on the given-back bytes held for reuse; what does not fit is freed.
constexpr size_t kKeptSampleBytes = size_t{96} << 20;
}  // namespace

Host::Host() = default;

// Unload comes first, while this host is still current, because instances being destroyed may
// still ask for services and release samples. The exchange then clears g_host only if it still
// points here, so a host made current later keeps its place. Samples never fully released get
// their annotations cleared last.
Host::~Host() {
  Unload();
  Host* self = this;
  g_host.compare_exchange_strong(self, nullptr);
  for (auto& [p, hs] : samples_) hs->sample.annotations.Clear();
}

// The old module goes first, so a failed load leaves the host with none. A module lacking the
// export is dropped again, which keeps execute_ and module_ either both set or both null.
bool Host::Load(const std::string& path, std::string* error) {
  Unload();
  std::string why;
  module_ = platform::LoadedModule::Load(path, &why, "The plug-in module %s was not found.");
  if (!module_) {
    if (error) *error = why;
    return false;
  }
  execute_ = module_->Function<TPIExecuteFn>("TPIExecute");
  if (!execute_) {
    if (error) *error = "The module does not export TPIExecute.";
    module_.reset();
    return false;
  }
  return true;
}

void Host::Unload() {
  // Walks a copy, because DestroyInstance erases from instances_ and would invalidate the iterator
  // of this loop. It must run before execute_ is cleared, or the destroy commands would not reach
  // the module.
  for (uintptr_t inst : std::set<uintptr_t>(instances_)) DestroyInstance(inst);
  instances_.clear();
  execute_ = nullptr;
  module_.reset();
}

int Host::Execute(uintptr_t instance, uint32_t command, uintptr_t p1, uintptr_t p2) {
  if (!execute_) return -1;
  return execute_(instance, command, p1, p2);
}

// The context is this host's address; the services cast it back to Host*, so the host must outlive
// the plug-in's use of it.
TPIHostInit Host::HostInit(uint32_t version) {
  TPIHostInit init{};
  init.reserved0 = 0x11;
  init.GetService = &Host::GetService;
  init.reserved2 = 0x22;
  init.context = reinterpret_cast<uintptr_t>(this);
  init.version = version;
  return init;
}

void Host::MakeCurrent() {
  g_host = this;
}

int Host::Initialize(uint32_t version) {
  // Set before the command runs, since the plug-in may call GetService while it initialises.
  g_host = this;
  TPIHostInit init = HostInit(version);
  return Execute(0, TPI_CMD_INITIALIZE, 0, Arg(&init));
}

int Host::GetPluginInfo(TPIPluginInfo* info, uintptr_t index) {
  return Execute(index, TPI_CMD_GET_PLUGIN_INFO, 0, Arg(info));
}

int Host::GetPluginNames(std::string* name, std::string* extensions, std::string* description,
                         uint32_t ext_size, uintptr_t index) {
  // The extension buffer has at least one byte even for ext_size 0, so the pointer is valid while
  // the size told to the plug-in stays 0.
  std::vector<char> n(260, 0), e(ext_size ? ext_size : 1, 0), d(1024, 0);
  TPIPluginNames names{};
  names.name_size = static_cast<uint32_t>(n.size());
  names.name = n.data();
  names.extensions_size = ext_size;
  names.extensions = e.data();
  names.description_size = static_cast<uint32_t>(d.size());
  names.description = d.data();
  int r = Execute(index, TPI_CMD_GET_PLUGIN_NAMES, 0, Arg(&names));
  // Stops at the buffer's end when the plug-in filled it without a terminator.
  auto text = [](const std::vector<char>& v) {
    return std::string(v.data(), strnlen(v.data(), v.size()));
  };
  if (name) *name = text(n);
  if (extensions) *extensions = text(e);
  if (description) *description = text(d);
  return r;
}

// The pointer, not the result code, decides whether the instance is remembered: anything the
// plug-in hands out is destroyed by Unload.
uintptr_t Host::CreateInstance(uint32_t command, int* result) {
  CTPIInstance* out = nullptr;
  int r = Execute(0, command, 1, Arg(&out));
  if (result) *result = r;
  if (out) instances_.insert(reinterpret_cast<uintptr_t>(out));
  return reinterpret_cast<uintptr_t>(out);
}

int Host::DestroyInstance(uintptr_t instance) {
  // Forgotten whatever the command answers, so Unload does not destroy it a second time.
  instances_.erase(instance);
  return Execute(instance, TPI_CMD_DESTROY_INSTANCE, 0, 0);
}

int Host::OpenSource(uintptr_t instance, const std::string& path) {
  return Execute(instance, TPI_CMD_OPEN_SOURCE, Arg(path.c_str()), 0);
}

int Host::GetSourceInfo(uintptr_t instance, TPISourceInfo* info) {
  return Execute(instance, TPI_CMD_GET_SOURCE_INFO, 0, Arg(info));
}

// The format is set up for its kind before the plug-in sees it. A null format or a kind that Init
// refuses gives 2 without calling the plug-in.
int Host::GetOutputFormat(uintptr_t instance, int kind, TPIStreamFormat* format, int index) {
  if (!format) return 2;
  if (format->Init(kind) != 0) return 2;
  return Execute(instance, TPI_CMD_GET_OUTPUT_FORMAT, static_cast<uintptr_t>(index), Arg(format));
}

// Takes the format by value: the plug-in gets the address of a copy, so nothing it writes there
// reaches the caller.
int Host::SetOutputFormat(uintptr_t instance, TPIStreamFormat format) {
  return Execute(instance, TPI_CMD_SET_OUTPUT_FORMAT, 0, Arg(&format));
}

void Host::UseDefaultFormats(uintptr_t instance) {
  for (int kind : {0, 1}) {
    TPIStreamFormat f;
    if (GetOutputFormat(instance, kind, &f) == 0) SetOutputFormat(instance, f);
  }
}

TPIConfigList* Host::ConfigList(uintptr_t instance) {
  TPIConfigList* list = nullptr;
  if (Execute(instance, TPI_CMD_GET_CONFIG_LIST, 0, Arg(&list)) != 0) return nullptr;
  return list;
}

std::string Host::ErrorText(uintptr_t instance, int code) {
  TPIErrorInfo info{};
  if (Execute(instance, TPI_CMD_GET_ERROR_INFO, static_cast<uintptr_t>(code), Arg(&info)) != 0)
    return std::string();
  return std::string(info.text, strnlen(info.text, sizeof info.text));
}

// Stop follows a timeout too, but not a failed start. ClearRecords must not be called during the
// wait, because the starting index would then lie past the new events.
int Host::Deliver(uintptr_t instance, std::chrono::milliseconds timeout) {
  int r = SetCallbacks(instance);
  if (r != 0) return r;
  // Only this run's end counts: a finish left from an earlier delivery must not end the wait.
  size_t from = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before Start, as the finish may arrive before Start returns. With 3 events already
    // recorded, only those from index 3 on can end the wait.
    from = statuses_.size();
  }
  r = Start(instance);
  if (r != 0) return r;
  bool finished = WaitFinishedFrom(from, timeout);
  Stop(instance);
  return finished ? 0 : -1;
}

// Both commands are sent even if the first fails; the first non-zero result is returned.
int Host::SetCallbacks(uintptr_t instance) {
  int a = Execute(instance, TPI_CMD_SET_STATUS_CALLBACK, Arg(this),
                  reinterpret_cast<uintptr_t>(&Host::StatusCallback));
  int b = Execute(instance, TPI_CMD_SET_SAMPLE_CALLBACK, Arg(this),
                  reinterpret_cast<uintptr_t>(&Host::SampleCallback));
  return a != 0 ? a : b;
}

int Host::Start(uintptr_t instance) {
  uint32_t record[8] = {};
  return Execute(instance, TPI_CMD_START, 0, Arg(record));
}

int Host::Stop(uintptr_t instance, int mode) {
  return Execute(instance, TPI_CMD_STOP, static_cast<uintptr_t>(mode), 0);
}

// Looks at all recorded events, so a finish from an earlier delivery satisfies it at once unless
// ClearRecords ran in between.
bool Host::WaitFinished(std::chrono::milliseconds timeout) {
  return WaitFinishedFrom(0, timeout);
}

bool Host::WaitFinishedFrom(size_t from, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so a finish that came earlier is not missed. It scans
  // the whole range because other events may follow the finish.
  return cv_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < statuses_.size(); ++i)
      if (statuses_[i].type == TPI_STATUS_FINISHED) return true;
    return false;
  });
}

void Host::SetSampleAnswer(int stream, int answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Other stream numbers are ignored; answers_ has just these two places.
  if (stream == 0 || stream == 1) answers_[stream] = answer;
}

void Host::SetConfigValue(int id, int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[id] = value;
}

void Host::SetConfigString(int id, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  strings_[id] = value;
}

void Host::DisableService(uint32_t selector) {
  std::lock_guard<std::mutex> lock(mutex_);
  disabled_.insert(selector);
}

std::vector<Delivered> Host::Samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned as a copy, so a test can walk it without the lock while delivery goes on.
  return delivered_;
}

std::vector<Delivered> Host::Samples(int stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Delivered> out;
  for (const Delivered& d : delivered_)
    if (d.stream == stream) out.push_back(d);
  return out;
}

std::vector<StatusEvent> Host::Statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

std::vector<Notification> Host::Notifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifications_;
}

std::vector<std::string> Host::NotificationTexts(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [i, t] : notification_texts_)
    if (i == id) out.push_back(t);
  return out;
}

std::vector<uint32_t> Host::ServiceRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Empties the records only. Live samples, their counters, the configuration tables and the sample
// answers stay as they are.
void Host::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  delivered_.clear();
  statuses_.clear();
  notifications_.clear();
  notification_texts_.clear();
  requests_.clear();
}

int Host::LiveSamples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts samples, not references: one sample with three references counts once.
  return static_cast<int>(samples_.size());
}
int64_t Host::Allocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocations_;
}
int64_t Host::Clones() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clones_;
}
int64_t Host::Releases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return releases_;
}
int64_t Host::BadReleases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bad_releases_;
}

// The sample starts with one reference, which the caller gives back through ReleaseSample. Null
// when Allocate refuses.
TPISample* Host::AllocateSample(const TPIStreamFormat& format) {
  return Allocate(&format);
}
void Host::ReleaseSample(TPISample* sample) {
  Release(sample);
}

namespace {
constexpr size_t kVideoAlign = 64;
// Steps forward to the next 64-byte bound: an address with remainder 16 moves by 48, one with
// remainder 0 stays put. The step is at most 63, which the extra kVideoAlign bytes in the vector
// cover.
uint8_t* AlignedVideo(std::vector<uint8_t>& bytes) {
  const auto at = reinterpret_cast<uintptr_t>(bytes.data());
  return bytes.data() + ((kVideoAlign - at % kVideoAlign) % kVideoAlign);
}
}  // namespace

// Works out the buffer description and byte size first, then takes the lock to claim the bytes. A
// format refused in the first part uses up none of the failures set by FailAllocations and changes
// no counter.
TPISample* Host::Allocate(const TPIStreamFormat* f) {
  if (!f || (f->kind != 0 && f->kind != 1)) return nullptr;
  auto hs = std::make_unique<HostSample>();
  TPISample& s = hs->sample;
  TPISampleBuffer& b = hs->buffer;
  s.refs = 1;
  s.stream_kind = f->kind;
  s.buffer = &b;
  size_t size = 0;
  if (f->kind == 0) {
    const TPIVideoFormat& v = f->video;
    // Negative sizes would turn huge in the size_t product below.
    if (v.width < 0 || v.height < 0 || v.width > 8192 || v.height > 8192) return nullptr;
    const bool planar = v.pixel_type == TPI_PIXEL_I422;
    const bool planar420 = v.pixel_type == TPI_PIXEL_I420;
    b.pixel_type = v.pixel_type;
    b.bits_per_pixel = planar ? 16 : planar420 ? 12 : PixelTypeBits(v.pixel_type);
    b.width = v.width;
    b.height = v.height;
    // Planar widths round up to even, so 5 gives 6. Packed rows round up to whole bytes without
    // further padding: 5 pixels at 24 bits are 120 bits, hence 15 bytes.
    b.stride = planar      ? (v.width + 1) & ~1
               : planar420 ? TPIPlanar420Stride(v.width)
                           : static_cast<int32_t>((v.width * b.bits_per_pixel + 7) / 8);
    // Pictures start on 64-byte bounds, as the engine's do (a decoder may write into them).
    size = kVideoAlign + (planar      ? TPIPlanar422Size(b.stride, v.height)
                          : planar420 ? TPIPlanar420Size(b.stride, v.height)
                                      : static_cast<size_t>(b.stride) * v.height);
  } else {
    const TPIAudioFormat& a = f->audio;
    b.sample_type = a.sample_type;
    b.sample_rate = a.sample_rate;
    b.channels = a.channels;
    b.bits_per_sample = a.bits_per_sample;
    b.speaker_mask = a.speaker_mask;
    uint32_t cap = audio_capacity_ ? audio_capacity_ : a.sample_count;
    // At 48000 Hz a count of 0 or 100000 becomes 48000, while 1024 stays. A rate of 0 leads to
    // 4800 frames.
    if (cap == 0 || cap > a.sample_rate) cap = a.sample_rate ? a.sample_rate : 4800;
    if (b.channels > 32 || b.bits_per_sample > 64) return nullptr;
    b.capacity = cap;
    size = size_t{cap} * b.GetBlockAlign();
  }
  std::vector<uint8_t>& bytes = f->kind == 0 ? hs->video : hs->audio;
  // Taken before hs is moved into the map, after which hs is null; the object itself does not
  // move.
  TPISample* p = &hs->sample;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fail_allocations_ > 0) {
    --fail_allocations_;
    return nullptr;
  }
  // Subtracting from the limit avoids overflow in a sum, and live_bytes_ never exceeds the limit,
  // so the difference cannot wrap. With 500 MiB live, 12 MiB still fits and 13 does not.
  if (size > kLiveSampleBytes - live_bytes_) return nullptr;
  live_bytes_ += size;
  auto spare = free_bytes_.find(size);
  // Only an exact size match is reused, so the swapped-in vector needs no resize.
  if (spare != free_bytes_.end() && !spare->second.empty()) {
    bytes.swap(spare->second.back());
    spare->second.pop_back();
    kept_bytes_ -= size;
  } else {
    bytes.resize(size);  // fresh bytes start cleared; given-back ones keep what they held
  }
  // The pointers are set only now, because the swap or resize above decides where the bytes lie.
  if (f->kind == 0) {
    b.data = AlignedVideo(hs->video);
  } else {
    b.audio_data = hs->audio.data();
    b.audio_bytes = hs->audio.size();
  }
  ++allocations_;
  samples_[p] = std::move(hs);
  return p;
}

// Makes a full copy with a single reference of its own, not another reference to the source. The
// caller must hold a reference to the source for the whole call, since its attributes are read
// after the lock is let go. FailAllocations does not affect clones.
TPISample* Host::Clone(const TPISample* src) {
  std::unique_ptr<HostSample> hs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = samples_.find(const_cast<TPISample*>(src));
    if (it == samples_.end()) return nullptr;
    const HostSample& o = *it->second;
    const size_t size = o.video.size() + o.audio.size();
    if (size > kLiveSampleBytes - live_bytes_) return nullptr;
    live_bytes_ += size;
    hs = std::make_unique<HostSample>();
    hs->buffer = o.buffer;
    hs->video = o.video;
    hs->audio = o.audio;
    // The copied buffer record still points into the source's bytes; both data pointers are
    // replaced here and below.
    hs->buffer.data = nullptr;
    if (!hs->video.empty()) {  // the picture where its new bytes are aligned
      hs->buffer.data = AlignedVideo(hs->video);
      // The two vectors can need different steps to reach alignment. If the source picture starts
      // at offset 48 and the new one at 16, the plain vector copy left it in the wrong place, so
      // it is copied again from start to start, without the kVideoAlign extra.
      std::memcpy(hs->buffer.data, o.buffer.data, o.video.size() - kVideoAlign);
    }
    hs->buffer.audio_data = hs->audio.empty() ? nullptr : hs->audio.data();
    hs->sample.refs = 1;
    hs->sample.stream_kind = o.sample.stream_kind;
    hs->sample.buffer = &hs->buffer;
  }
  hs->sample.CopyAttributes(*src);
  TPISample* p = &hs->sample;
  std::lock_guard<std::mutex> lock(mutex_);
  ++clones_;
  samples_[p] = std::move(hs);
  return p;
}

// Drops one reference; the last one removes the sample from the table and keeps its bytes for
// reuse. Null, unknown or already freed pointers are only counted and never dereferenced.
bool Host::Release(TPISample* sample) {
  // Keeps the sample alive past the locked block, so its annotations are cleared and its memory
  // freed without holding up other threads.
  std::unique_ptr<HostSample> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = samples_.find(sample);
    if (it == samples_.end() || it->second->sample.refs.load() <= 0) {
      ++bad_releases_;
      return false;
    }
    ++releases_;
    // fetch_sub gives the value before the subtraction, so 1 means this was the last reference.
    if (it->second->sample.refs.fetch_sub(1) == 1) {
      gone = std::move(it->second);
      samples_.erase(it);
      std::vector<uint8_t>& bytes = gone->video.empty() ? gone->audio : gone->video;
      // Must come before the bytes are moved away, as a moved-from vector no longer tells its
      // size.
      live_bytes_ -= gone->video.size() + gone->audio.size();
      if (!bytes.empty() && bytes.size() <= kKeptSampleBytes - kept_bytes_) {
        kept_bytes_ += bytes.size();
        free_bytes_[bytes.size()].push_back(std::move(bytes));
      }
    }
  }
  if (gone) gone->sample.annotations.Clear();
  return true;
}

// A request is recorded even when the answer is null. Selectors not listed get ReservedService, so
// null means that no host is current or that the selector is disabled. The caller must cast the
// pointer back to the service's real signature before calling it.
TPIServiceProc Host::GetService(uint32_t selector) {
  Host* h = g_host.load();
  if (!h) return nullptr;
  {
    std::lock_guard<std::mutex> lock(h->mutex_);
    h->requests_.push_back(selector);
    if (h->disabled_.count(selector)) return nullptr;
  }
  switch (selector) {
    case TPI_SVC_SAMPLE:
      return reinterpret_cast<TPIServiceProc>(&Host::SampleService);
    case TPI_SVC_NOTIFY:
      return reinterpret_cast<TPIServiceProc>(&Host::NotifyService);
    case TPI_SVC_GET_CONFIG_VALUE:
      return reinterpret_cast<TPIServiceProc>(&Host::ConfigValueService);
    case TPI_SVC_GET_CONFIG_STRING:
      return reinterpret_cast<TPIServiceProc>(&Host::ConfigStringService);
    default:
      return reinterpret_cast<TPIServiceProc>(&Host::ReservedService);
  }
}

// Returns 1 for success and 0 for failure; b is the address of the caller's sample pointer in all
// three codes.
int Host::SampleService(uintptr_t ctx, int code, uintptr_t a, uintptr_t b) {
  auto* h = reinterpret_cast<Host*>(ctx);
  if (!h) return 0;
  auto** out = reinterpret_cast<TPISample**>(b);
  switch (code) {
    case TPI_SAMPLE_ALLOCATE:
      if (!out) return 0;
      *out = h->Allocate(reinterpret_cast<const TPIStreamFormat*>(a));
      return *out != nullptr;
    case TPI_SAMPLE_CLONE:
      if (!out) return 0;
      *out = h->Clone(reinterpret_cast<const TPISample*>(a));
      return *out != nullptr;
    // The caller's pointer is cleared and the answer is 1 even if the release was a bad one; that
    // shows only in BadReleases.
    case TPI_SAMPLE_RELEASE:
      if (!out) return 0;
      h->Release(*out);
      *out = nullptr;
      return 1;
    default:
      return 0;
  }
}

intptr_t Host::NotifyService(uintptr_t ctx, int id, uintptr_t argument) {
  auto* h = reinterpret_cast<Host*>(ctx);
  if (!h) return 0;
  std::lock_guard<std::mutex> lock(h->mutex_);
  h->notifications_.push_back({id, argument});
  // The argument is read as a pointer only for ids registered through SetTextNotification; for
  // others it is stored as a plain number. At most 4096 bytes of text are taken.
  if (h->text_ids_.count(id) && argument) {
    // An added file comes as its record, whose name is a text of its own.
    const char* t = id == TPI_HOST_OUTPUT_FILE_ADDED
                        ? reinterpret_cast<const TPIOutputFileInfo*>(argument)->name
                        : reinterpret_cast<const char*>(argument);
    h->notification_texts_.emplace_back(id, std::string(t, strnlen(t, 4096)));
  }
  return id == TPI_HOST_PARENT_WINDOW ? h->parent_window_ : 1;
}

int Host::ConfigValueService(uintptr_t ctx, int id, int32_t* value) {
  auto* h = reinterpret_cast<Host*>(ctx);
  if (!h || !value) return 0;
  std::lock_guard<std::mutex> lock(h->mutex_);
  auto it = h->values_.find(id);
  // An unknown id leaves *value untouched, so the plug-in can keep its default.
  if (it == h->values_.end()) return 0;
  *value = it->second;
  return 1;
}

int Host::ConfigStringService(uintptr_t ctx, int id, char* buffer, uint32_t size) {
  auto* h = reinterpret_cast<Host*>(ctx);
  if (!h || !buffer || size == 0) return 0;
  std::lock_guard<std::mutex> lock(h->mutex_);
  auto it = h->strings_.find(id);
  if (it == h->strings_.end()) return 0;
  // Leaves room for the terminator: "hello" into 4 bytes becomes "hel" and still counts as
  // success. The cut is by bytes, so it may split a UTF-8 character.
  size_t n = std::min<size_t>(it->second.size(), size - 1);
  std::memcpy(buffer, it->second.data(), n);
  buffer[n] = 0;
  return 1;
}

int Host::ReservedService(uintptr_t, int, uintptr_t, uintptr_t) {
  return 0;
}

// Copies everything a test may want before giving the sample back, because that release may free
// it. A sample is recorded whatever the stream's answer is.
int Host::SampleCallback(TPISample* sample, uintptr_t ctx) {
  auto* h = reinterpret_cast<Host*>(ctx);
  if (!h || !sample) return 2;
  // Sleeps before taking the lock, so only the delivering thread is slowed.
  if (int64_t ms = h->delay_ms_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  Delivered d;
  d.stream = sample->stream_kind;
  d.start = sample->start;
  d.end = sample->end;
  d.flags = sample->flags;
  d.refs = sample->refs.load();
  if (const TPISampleBuffer* b = sample->buffer) {
    d.buffer_flags = b->flags;
    if (d.stream == 0) {
      d.time_code = b->time_code;
      d.caption = b->caption;
      // keep_video_ is read without the lock, so KeepVideoData belongs before Start.
      if (h->keep_video_ && b->data && b->stride > 0)
        d.data.assign(b->data, b->data + (b->pixel_type == TPI_PIXEL_I422
                                              ? TPIPlanar422Size(b->stride, b->height)
                                          : b->pixel_type == TPI_PIXEL_I420
                                              ? TPIPlanar420Size(b->stride, b->height)
                                              : static_cast<size_t>(b->stride) * b->height));
    } else {
      d.sample_count = b->sample_count;
      size_t bytes = size_t{b->sample_count} * b->GetBlockAlign();
      // A sample claiming more frames than its buffer holds keeps its sample_count in the record,
      // but data stays empty.
      if (b->audio_data && bytes <= b->audio_bytes)
        d.data.assign(b->audio_data, b->audio_data + bytes);
    }
  }
  if (const char16_t* m = sample->annotations.Find(u"vntMarkerName"))
    d.marker = platform::text::Utf16ToUtf8(m).value_or("");
  int answer;
  {
    // The lock must end before Release below, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(h->mutex_);
    h->delivered_.push_back(std::move(d));
    answer = (sample->stream_kind == 0 || sample->stream_kind == 1)
                 ? h->answers_[sample->stream_kind]
                 : 0;
  }
  h->Release(sample);  // the reference handed over with the call
  return answer;
}

int Host::StatusCallback(int type, int index, uintptr_t ctx) {
  auto* h = reinterpret_cast<Host*>(ctx);
  if (!h) return 2;
  std::lock_guard<std::mutex> lock(h->mutex_);
  h->statuses_.push_back({type, index});
  // Wakes waiters on every event; their condition decides whether it was the finish.
  h->cv_.notify_all();
  return 0;
}

}  // namespace tpihost
