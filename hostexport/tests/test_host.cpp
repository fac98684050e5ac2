/*
 * Plays the host editor for an export module: it fills the host's function tables with static
 * callbacks, calls the module's entry point and serves made-up pictures and sound from a Timeline.
 * Load must succeed before Startup or Compile, which call the entry without checking it. During a
 * compile the module calls back; the fetch and setup callbacks find their host through the
 * reference they are given, the query and marker ones through a single global. Requests are logged
 * in the host for tests to check, and pictures and sound are computed by functions a test can call
 * too.
 */
#include "test_host.h"

#include <cmath>
#include <cstring>

namespace tvexhost {

namespace {
// Needed because Query and the marker callbacks are given no usable host reference. With several
// hosts alive it points at the one constructed or compiled last.
TestHost* g_host = nullptr;  // the host whose compile runs
}

// Levels run from 40 to 217 in steps of 3 and start over every 60 frames: frame 10 gives 70, frame
// 60 gives 40 again.
uint8_t FrameLevel(int n) {
  return static_cast<uint8_t>(40 + (3 * n) % 180);
}

// A 1000 Hz sine counted at 48000 a second, so one period is 48 sound frames. The channels differ
// in loudness, which makes a swap visible.
int16_t SoundValue(int64_t i, int c) {
  return static_cast<int16_t>((c ? 6000 : 8000) * std::sin(2 * M_PI * 1000.0 * double(i) / 48000));
}

// Multiplies in 64 bits before dividing, rounding down. With the default timing position 1 starts
// at 1601 (1601.6) and position 2 at 3203 (3203.2). A time base of 0 counts as 100 to avoid
// dividing by zero.
int64_t SoundStart(const Timeline& t, int p) {
  return int64_t(p) * t.ticks_per_frame * t.sample_rate / (t.time_base ? t.time_base : 100);
}

uint8_t TimelineLevel(const Timeline& t, int n) {
  // The gap wins over the flash. With the default -1 and -1 no frame falls inside it.
  if (n >= t.gap_from && n < t.gap_to) return 0;
  if (t.flash_frame >= 0) return n == t.flash_frame ? 255 : 0;
  return FrameLevel(n);
}

int16_t TimelineSound(const Timeline& t, int64_t i, int c) {
  if (t.flash_frame >= 0) {
    const int64_t click = SoundStart(t, t.flash_frame);
    // 48 sound frames at full click level on both channels, 1 ms at 48000 a second.
    return i >= click && i < click + 48 ? 20000 : 0;
  }
  return SoundValue(i, c);
}

// The tables point at one another and at this object's members, so the host must stay at its
// address while the module uses them.
TestHost::TestHost(Timeline timeline) : timeline_(std::move(timeline)) {
  audio_.get_audio = &GetAudio;
  video_.get_frame = &GetFrame;
  video_.render_setup = &RenderSetup;
  render_.audio = &audio_;
  render_.video = &video_;
  window_.main_window = &MainWindow;
  markers_.first = &FirstMarker;
  markers_.next = &NextMarker;
  markers_.value = &MarkerValue;
  util_.window = &window_;
  util_.query = &Query;
  util_.markers = &markers_;
  params_.version = 3;
  params_.render = &render_;
  params_.util = &util_;
  std::memcpy(record_.output_settings, &timeline_.video_switch, 4);
  record_.compile_ref = reinterpret_cast<uintptr_t>(this);
  record_.timeline_ref = 0x7100;
  range_.start = 0;
  range_.end = timeline_.frames * timeline_.ticks_per_frame;
  g_host = this;
}

TestHost::~TestHost() {
  // A newer host may have taken over; its pointer must survive this one's end.
  if (g_host == this) g_host = nullptr;
}

bool TestHost::Load(const std::string& module, std::string* why) {
  module_ = platform::LoadedModule::Load(module, why);
  if (!module_) return false;
  entry_ = module_->Function<hostexport::CompileEntryFn>("xCompileEntry");
  if (!entry_) *why = "no xCompileEntry in " + module;
  return entry_ != nullptr;
}

int TestHost::Startup(hostexport::HostStartupRecord* record, int version) {
  // The version stays in the shared parameters, so a later Compile sends it too.
  params_.version = version;
  return entry_(hostexport::kSelectorStartup, &params_, reinterpret_cast<uintptr_t>(record), 0);
}

int TestHost::Compile() {
  g_host = this;
  return entry_(hostexport::kSelectorCompile, &params_, reinterpret_cast<uintptr_t>(&record_),
                reinterpret_cast<uintptr_t>(&range_));
}

int TestHost::Query(int selector) {
  const Timeline& t = g_host->timeline_;
  switch (selector) {
    case hostexport::kQueryWidth:
      return t.width;
    case hostexport::kQueryHeight:
      return t.height;
    case hostexport::kQueryFields:
      return t.fields;
    case hostexport::kQueryStereo:
      return t.stereo;
    case hostexport::kQuery16Bit:
      return t.sixteen_bit;
    case hostexport::kQuerySampleRate:
      return t.sample_rate;
    case hostexport::kQueryTicksPerFrame:
      return t.ticks_per_frame;
    case hostexport::kQueryTimeBase:
      return t.time_base;
    case hostexport::kQueryAspectNum:
      return t.aspect_num;
    case hostexport::kQueryAspectDen:
      return t.aspect_den;
    default:
      return 0;
  }
}

win::HWND TestHost::MainWindow() {
  return nullptr;
}

int TestHost::GetAudio(int position, int* count, unsigned* bytes, int, char*** handle,
                       uintptr_t ref) {
  TestHost* h = reinterpret_cast<TestHost*>(ref);
  const Timeline& t = h->timeline_;
  // Logged before the failure check, so a refused fetch still shows up in the list.
  h->audio_fetched.push_back(position);
  if (position == t.fail_audio) return t.fail_code;
  const int channels = t.stereo ? 2 : 1;
  // The block ends where the next position starts, so lengths vary (1601, then 1602 by default)
  // but no sound frame is lost or repeated.
  const int64_t first = SoundStart(t, position), last = SoundStart(t, position + 1);
  const size_t width = t.sixteen_bit ? 2 : 1;
  h->sound_.assign(size_t(last - first) * channels * width, 0);
  for (int64_t i = first; i < last; ++i)
    for (int c = 0; c < channels; ++c) {
      const size_t at = size_t((i - first) * channels + c) * width;
      const int16_t v = TimelineSound(t, i, c);
      if (width == 2)
        std::memcpy(&h->sound_[at], &v, 2);
      else
        h->sound_[at] = static_cast<uint8_t>(128 + v / 256);
    }
  // The module gets a pointer to this pointer, so both must be members; the next fetch replaces
  // the data.
  h->sound_data_ = reinterpret_cast<char*>(h->sound_.data());
  *handle = &h->sound_data_;
  *bytes = unsigned(h->sound_.size()) + unsigned(t.extra_audio_bytes);
  *count = 1;
  return 0;
}

int TestHost::GetFrame(int frame, void** data, int* row_bytes, void*, int, uintptr_t ref) {
  TestHost* h = reinterpret_cast<TestHost*>(ref);
  const Timeline& t = h->timeline_;
  h->frames_fetched.push_back(frame);
  if (frame == t.fail_frame) return t.fail_code;
  const int rows = t.row_bytes ? t.row_bytes : t.width * 4;
  // Bottom-up BGRA, flat grey; the bottom row's first pixel carries the frame number in red
  // and the top row's first pixel is white, so orientation shows.
  h->picture_.assign(size_t(rows) * t.height, TimelineLevel(t, frame));
  uint8_t* bottom = h->picture_.data();
  // One byte holds the number, so frame 256 reads as 0 again.
  bottom[2] = static_cast<uint8_t>(frame);
  uint8_t* top = h->picture_.data() + size_t(t.height - 1) * rows;
  top[0] = top[1] = top[2] = 255;
  *data = h->picture_.data();
  *row_bytes = rows;
  return 0;
}

int TestHost::RenderSetup(void* settings, void*, int first, int end, uintptr_t ref) {
  TestHost* h = reinterpret_cast<TestHost*>(ref);
  const uint8_t* s = static_cast<const uint8_t*>(settings);
  Setup setup{first, end, 0, 0, 0, 0};
  // The fields lie at odd offsets in the settings bytes, hence memcpy rather than a cast.
  std::memcpy(&setup.width, s + 565, 4);
  std::memcpy(&setup.height, s + 569, 4);
  std::memcpy(&setup.time_base, s + 573, 4);
  std::memcpy(&setup.per_frame, s + 577, 4);
  h->setups.push_back(setup);
  return 0;
}

int TestHost::FirstMarker(uintptr_t) {
  return g_host->timeline_.markers.empty() ? -1 : 0;
}

int TestHost::NextMarker(uintptr_t, int marker) {
  // Markers are plain indexes into the list; -1 ends the walk.
  return marker + 1 < int(g_host->timeline_.markers.size()) ? marker + 1 : -1;
}

int TestHost::MarkerValue(int marker, int, int* position) {
  const auto& m = g_host->timeline_.markers;
  // A bad marker gives -1 and leaves *position as it was.
  if (marker < 0 || marker >= int(m.size())) return -1;
  *position = m[size_t(marker)];
  return m[size_t(marker)];
}

}  // namespace tvexhost
