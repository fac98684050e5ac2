// One compile of the host's timeline: the stream descriptions from the host's values, the
// settings exchange, the engine job, and the pump that fetches the host's frames and sound and
// hands them to the job's host-timeline source pass after pass.
#include "hostexport/compile.h"

#include <unistd.h>

#include <cstring>
#include <numeric>

#include "platform/debug_output.h"

namespace hostexport {

// Runs one export of the host's timeline and answers the host's other selectors. CompileEntry
// routes a selector to OnStartup, OnDoCompile or the folder text. OnDoCompile describes the
// streams to the loader, runs the settings program, creates the job and then fetches sound and
// pictures from the host, one pass after another. The loader answers through CTvuExecuter, whose
// atomic flags tell the pump which streams a pass wants, when it begins and when the job ends. The
// descriptions have to be built before the settings program runs, and the pump allocates its
// samples from the same descriptions.
const BuildVariant kStandardBuild = {{'S', '2', 'T', 'V'},  {'T', 'V', 'S', '2'},
                                     "Transvue 3 Exporter", "C:\\Transvue 3",
                                     VNT_CLIENT_EXPORT,     0};
const BuildVariant kWizardBuild = {{'W', '2', 'T', 'V'},         {'T', 'V', 'W', '2'},
                                   "Transvue 3 Wizard Exporter", "C:\\Transvue 3 Wizard",
                                   VNT_CLIENT_EXPORT_WIZARD,     1};

namespace {

constexpr const char* kTitle = "Premiere Timeline (untitled)";

void Note(const std::string& text) {
  platform::DebugOutput("[CTvuExecuter::OnDoCompile] " + text + "\n");
}

// Text that is too long is cut and the result is terminated either way, so a 268-byte field keeps
// at most 267 characters. The size must be at least 1, because size - 1 would wrap at 0.
void CopyFolderText(char* field, size_t size, const char* text) {
  const size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(field, text, n);
  field[n] = 0;
}

// Copies bytes instead of storing through a pointer because offsets such as 49 and 565 in the
// settings are not multiples of four.
void Put32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// The host's functions one compile needs, checked once.
struct Host {
  HostStdParams* params;
  // Has to hold before Query or Markers is used, as both follow the pointers without a test. The
  // window table is left out because MainWindow copes without it.
  bool Complete() const {
    return params && params->render && params->util && params->util->query &&
           params->render->audio && params->render->audio->get_audio && params->render->video &&
           params->render->video->get_frame && params->render->video->render_setup &&
           params->util->markers && params->util->markers->first && params->util->markers->next &&
           params->util->markers->value;
  }
  int Query(int selector) const { return params->util->query(selector); }
  win::HWND MainWindow() const {
    HostWindowFuncs* w = params->util->window;
    return w && w->main_window ? w->main_window() : nullptr;
  }
  HostMarkerFuncs* Markers() const { return params->util->markers; }
};

// Position of a marker in 27 MHz ticks, -1 when the host does not know it.
int64_t MarkerTime(const Host& host, int marker, int64_t time_base) {
  int position = -1;
  const int v = host.Markers()->value(marker, 1, &position);
  if (v == -1) return -1;
  // Divides by the time base, so the caller must pass a non-zero one. A value of 50 at time base
  // 100 is half a second, 13,500,000 ticks.
  return int64_t(double(v) / double(time_base) * 27000000.0);
}

}  // namespace

// --- the executer --------------------------------------------------------------------------

CTvuExecuter::CTvuExecuter() {
  video.Init(0);
  audio.Init(1);
}

CTvuExecuter::~CTvuExecuter() {
  // The loader holds a pointer to this executer as its message handler. Deleting it in the body
  // means that the flags still exist if a message comes during its teardown.
  delete loader;
}

// Turns the loader's messages into flags that the pump polls. The answer is 1 because the loader
// stops the conversion when the pass-start message is answered with 0.
int CTvuExecuter::OnMessage(int type, intptr_t arg) {
  switch (type) {
    case 0:
      // The failure is stored before the end, so whoever sees finished set can already rely on
      // failed.
      if (arg != 0) failed.store(1);
      finished.store(1);
      break;
    case 1:
      // A needed flag stays set once raised; between passes the pump clears pass_started alone.
      if (arg == 0) video_needed.store(1);
      if (arg == 1) audio_needed.store(1);
      break;
    case 2:
      pass_started.store(1);
      break;
    default:
      break;
  }
  return 1;
}

namespace {

// Fills the executer's two formats from the host's values and gives each to the loader. The pump
// later allocates samples from these same formats, so a change here also changes buffer sizes and
// the audio arithmetic.
void BuildStreamFormats(CTvuExecuter& x, const Host& host, uintptr_t timeline_ref) {
  TPIStreamFormat& v = x.video;
  v.Init(0);
  v.video.SetPixelType(TPI_PIXEL_BGRA32);
  int64_t time_base = host.Query(kQueryTimeBase);
  // Keeps the denominator of the frame duration from being zero. OnDoCompile uses the same
  // fallback, so lengths and frame times agree.
  if (time_base == 0) time_base = 100;
  const int64_t per_frame = host.Query(kQueryTicksPerFrame);
  v.video.duration.Clear();
  // Ticks of the host become 27 MHz ticks: 4 per frame at time base 100 gives 108,000,000 / 100,
  // which is 1,080,000 ticks or 25 frames a second.
  v.video.duration.Set(per_frame * 27000000, time_base);
  v.video.duration.Normalize();
  SnapToStandardFrameRate(&v.video.duration);
  v.video.flags |= TPI_VF_FRAME_DURATION;
  const int fields = host.Query(kQueryFields);
  // Host value 1 becomes order 2, values 2 and 3 become order 1, and anything else becomes 3,
  // which the loader treats as progressive.
  v.video.field_order = fields == 1 ? 2 : (fields == 2 || fields == 3) ? 1 : 3;
  v.video.flags |= TPI_VF_FIELD_ORDER;
  const unsigned an = unsigned(host.Query(kQueryAspectNum));
  const unsigned ad = unsigned(host.Query(kQueryAspectDen));
  // The divisor is zero only when both aspect values are zero; otherwise the ratio is reduced, so
  // 16 and 12 become 4 and 3.
  const unsigned g = std::gcd(an, ad);
  if (g == 0)
    v.video.SetPixelAspect(1, 1);  // no aspect at all: square pixels
  else
    v.video.SetPixelAspect(int32_t(an / g), int32_t(ad / g));
  v.video.width = host.Query(kQueryWidth);
  v.video.height = host.Query(kQueryHeight);
  v.video.flags |= TPI_VF_SIZE;
  v.video.area[0] = v.video.area[1] = 0;
  v.video.area[2] = v.video.width;
  v.video.area[3] = v.video.height;
  v.video.flags |= TPI_VF_AREA;
  // The bit with value 4 tells the engine side whether the timeline has at least one marker.
  if (host.Markers()->first(timeline_ref) != -1)
    v.video.reserved |= 4;
  else
    v.video.reserved &= ~4u;
  x.loader->SetStreamDesc(&v);

  TPIStreamFormat& a = x.audio;
  a.Init(1);
  a.audio.size = 37;
  a.audio.sample_type = 1;
  a.audio.flags |= TPI_AF_SAMPLE_TYPE;
  if (host.Query(kQueryStereo))
    a.audio.SetChannels(3, 2);
  else
    a.audio.SetChannels(4, 1);
  a.audio.sample_rate = uint32_t(host.Query(kQuerySampleRate));
  a.audio.flags |= TPI_AF_SAMPLE_RATE;
  a.audio.bits_per_sample = host.Query(kQuery16Bit) ? 16 : 8;
  a.audio.flags |= TPI_AF_BITS;
  x.loader->SetStreamDesc(&a);
}

// Asks the host to render raw output at its own size and rate. It runs before the job is created
// and again at the start of each pass, and it divides by the frame length, which OnDoCompile has
// already required to be positive.
void PrepareHostRender(const Host& host, HostCompileRecord* record, const HostRange* range) {
  uint8_t settings[kOutputSettingsSize], further[kFurtherSettingsSize];
  // The changes are made in local copies, so the host's record keeps its own settings for the next
  // call.
  std::memcpy(settings, record->output_settings, sizeof settings);
  std::memcpy(further, record->further_settings, sizeof further);
  const uint32_t raw = 0x52415720;  // 'RAW '
  // The video switch is forced on in the copy; OnDoCompile reads the host's real switch from the
  // record.
  Put32(settings + 0, 1);
  Put32(settings + 4, 1);
  Put32(settings + 8, raw);
  Put32(settings + 49, raw);
  Put32(settings + 565, uint32_t(host.Query(kQueryWidth)));
  Put32(settings + 569, uint32_t(host.Query(kQueryHeight)));
  Put32(settings + 573, uint32_t(host.Query(kQueryTimeBase)));
  const int per_frame = host.Query(kQueryTicksPerFrame);
  Put32(settings + 577, uint32_t(per_frame));
  Put32(settings + 589, uint32_t(host.Query(kQuerySampleRate)));
  Put32(settings + 593, host.Query(kQuery16Bit) ? 16 : 8);
  Put32(settings + 597, uint32_t(host.Query(kQueryStereo)));
  Put32(settings + 605, 0);
  // The range goes over in frames: with 4 ticks per frame, ticks 400 to 1000 become frames 100 to
  // 250.
  host.params->render->video->render_setup(settings, further, range->start / per_frame,
                                           range->end / per_frame, record->compile_ref);
}

}  // namespace

int CopyHostFrame(TPISampleBuffer* buffer, const uint8_t* host_data, int row_bytes) {
  if (!buffer || !buffer->data || !host_data || buffer->width <= 0 || buffer->height <= 0) return 6;
  // Bits are rounded up to whole bytes per pixel, so 24 bits at width 720 make 2160 bytes. The
  // 64-bit product cannot overflow for large pictures.
  const int64_t row = int64_t((buffer->bits_per_pixel + 7) / 8) * buffer->width;
  // The host's rows must hold the picture, and the sample's too.
  if (row_bytes < row || buffer->stride < row) return 6;
  // The host's last row is the top of the picture, so reading starts there and moves backwards.
  // With 480 rows of 2880 bytes the first read is at offset 1,379,520.
  const uint8_t* src = host_data + int64_t(buffer->height - 1) * row_bytes;
  uint8_t* dst = buffer->data;
  for (int y = 0; y < buffer->height; ++y) {
    std::memcpy(dst, src, size_t(row));
    dst += buffer->stride;
    src -= row_bytes;
  }
  return 0;
}

// Tries the windows first and then the whole frame rates; a duration near none of them is left as
// it is. A zero denominator is refused before the division.
void SnapToStandardFrameRate(FrameDuration* d) {
  if (!d || d->Den() == 0) return;
  const double q = double(d->Num()) / double(d->Den());
  struct Window {
    double low, high;
    int64_t num, den;
  };
  // Bounds are in ticks per frame and exclusive. A host rate of 100 ticks at time base 2997 gives
  // about 900,900.9, which falls in the first window and becomes exactly 2702700/3. True 30 frames
  // a second, 900,000 ticks, lies below that window and is left to the loop further down.
  static const Window kWindows[] = {
      {270162405.0 / 300, 270378405.0 / 300, 2702700, 3},
      {26865000000.0 / 25000, 27135000000.0 / 25000, 1080000, 1},
      {269865000.0 / 240, 270135000.0 / 240, 1125000, 1},
      {270162405.0 / 600, 270378405.0 / 600, 2702700, 6},
      {540324810.0 / 300, 540756810.0 / 300, 5405400, 3},
      {270162405.0 / 240, 270378405.0 / 240, 27027000, 24},
  };
  for (const Window& w : kWindows) {
    if (q > w.low && q < w.high) {
      d->Clear();
      d->Set(w.num, w.den);
      return;
    }
  }
  const int64_t whole = d->Num() / d->Den();
  for (int rate : {12, 15, 24, 25, 30, 50, 60}) {
    // Each listed rate divides 27,000,000 evenly, so no remainder is lost. A duration of 900,020
    // is 20 ticks from the 900,000 of rate 30 and is replaced; one that is 25 ticks away is not.
    const int64_t standard = 27000000 / rate;
    if (std::llabs(standard - whole) <= 24) {
      d->Clear();
      d->Set(standard, 1);
      return;
    }
  }
}

// --- the entry -----------------------------------------------------------------------------

int OnStartup(const BuildVariant& build, HostStdParams* params, HostStartupRecord* record) {
  // The version is tested before the record is touched, so an older host gets its answer with
  // nothing written.
  if (!params || params->version < 3) return kCompileUnavailable;
  if (!record) return kCompileFailed;
  std::memcpy(record->code1, build.code1, 4);
  std::memcpy(record->code2, build.code2, 4);
  record->v12 = record->v24 = record->v28 = record->v36 = record->v300 = 0;
  record->v16 = record->v20 = record->v32 = record->v304 = 1;
  // Clearing 64 bytes and copying at most 63 guarantees a terminator; the rest of the 256-byte
  // field is not touched.
  std::memset(record->module_name, 0, 64);
  std::strncpy(record->module_name, build.module_name, 63);
  record->v296 = 3;
  return kCompileOk;
}

// Returns 2 for missing host functions, a bad frame length or a settings program without a result,
// 9 without a loader, and 4 when the job fails. A fetch error from the host is returned with the
// host's own number. The returns before the job leave the folder text unwritten.
int OnDoCompile(const BuildVariant& build, HostStdParams* params, HostCompileRecord* record,
                HostRange* range, const CompileOptions& options) {
  const Host host{params};
  if (!host.Complete() || !record || !range) {
    Note("the host did not give the functions a compile needs");
    return kCompileFailed;
  }
  const int per_frame = host.Query(kQueryTicksPerFrame);
  if (per_frame <= 0) {
    // Frames could be neither counted nor timed.
    Note("the host gives no length of a frame");
    return kCompileFailed;
  }
  const win::HWND main_window = host.MainWindow();

  // Owns the loader from here on, so each later return also takes down the loader.
  CTvuExecuter x;
  x.params = params;
  x.record = record;
  x.range = range;
  if (!options.create_loader || !options.create_loader(&x.loader, build.client_code) || !x.loader)
    return kCompileUnavailable;
  x.loader->SetMsgHandler(&x);
  x.loader->SetTitle(kTitle);

  int64_t time_base = host.Query(kQueryTimeBase);
  if (time_base == 0) time_base = 100;
  // Widened to 64 bits before multiplying: 1000 ticks times 27,000,000 would overflow 32 bits. At
  // time base 100 the result is 270,000,000, ten seconds. It travels as two halves, the low one
  // first.
  const int64_t duration = (int64_t(range->end) - range->start) * 27000000 / time_base;
  x.loader->SetSharedValues(uint32_t(uint64_t(duration)), uint32_t(uint64_t(duration) >> 32));
  const int first_frame = int(int64_t(range->start) / per_frame);
  const int end_frame = int(int64_t(range->end) / per_frame);

  BuildStreamFormats(x, host, record->timeline_ref);
  uint32_t video_switch;
  std::memcpy(&video_switch, record->output_settings, 4);
  // The pump makes picture samples only for kind 0, so -1 marks the executer's video format as
  // unusable.
  if (video_switch == 0) x.video.kind = -1;
  x.loader->SetOwnerWindow(main_window);

  if (x.loader->RunSettingsProgram(build.program_index) != 0) return kCompileFailed;

  int result = kCompileOk;
  PrepareHostRender(host, record, range);
  int passes = 0;
  if (!x.loader->CreateJob(&passes)) {
    result = kCompileJobFailed;
  } else {
    HostAudioFetchFn get_audio = params->render->audio->get_audio;
    HostFrameFetchFn get_frame = params->render->video->get_frame;
    HostMarkerFuncs* markers = host.Markers();
    const uintptr_t ref = record->compile_ref, timeline = record->timeline_ref;
    while (!x.finished.load()) {
      PrepareHostRender(host, record, range);
      int waited = 0;
      bool timed_out = false;
      // Polls every 100 ms. The default limit of 120,000 ms allows 1200 sleeps, and a job that
      // ends meanwhile also leaves the loop.
      while (!x.pass_started.load() && !x.finished.load()) {
        if (waited >= options.pass_wait_ms) {
          timed_out = true;
          break;
        }
        usleep(100 * 1000);
        waited += 100;
      }
      if (timed_out) {
        // The engine never began the pass: the job is stopped, not taken as done.
        Note("the engine did not begin a pass in time");
        x.loader->StopJob();
        result = kCompileJobFailed;
        break;
      }
      if (!x.pass_started.load()) break;  // finished while waiting

      // Each pass fetches the whole range again, so positions and times restart here. A stream the
      // engine did not ask for counts as done from the start.
      int video_pos = first_frame, audio_pos = first_frame;
      bool audio_done = !x.audio_needed.load(), video_done = !x.video_needed.load();
      // Cleared before any sample is delivered. Clearing it at the end of the pass could wipe out
      // the next pass's start message.
      x.pass_started.store(0);
      int64_t video_time = 0, audio_time = 0, next_marker = -1;
      int marker = markers->first(timeline);
      if (marker != -1) next_marker = MarkerTime(host, marker, time_base);
      int64_t frame_count = 0;

      while (!x.finished.load() && !(audio_done && video_done)) {
        if (!audio_done) {
          if (audio_pos >= end_frame) {
            audio_done = true;
          } else {
            // Asks for one position; the host puts in the number it really consumed, and audio_pos
            // moves on by that.
            int count = 1;
            unsigned bytes = 0;
            char** handle = nullptr;
            int r = get_audio(audio_pos, &count, &bytes, 0, &handle, ref);
            if (r == 0) {
              const uint32_t bits = x.audio.audio.bits_per_sample;
              // Depths from 17 to 32 bits are counted as 32-bit containers. Stereo at 16 bits
              // gives 4 bytes per frame, so 7680 bytes are 1920 frames.
              const uint32_t container = bits > 16 && bits <= 32 ? 32 : bits;
              const uint32_t align = (x.audio.audio.channels * container + 7) / 8;
              const uint32_t frames = align ? bytes / align : 0;
              // The allocation takes its format from here, so the count has to be set for each
              // block before AllocateSample.
              x.audio.audio.sample_count = frames;
              x.audio.audio.flags |= TPI_AF_SAMPLE_COUNT;
              TPISample* s = nullptr;
              if (!handle || !*handle || align == 0 || !x.loader->AllocateSample(&s, &x.audio) ||
                  !s) {
                r = kCompileJobFailed;
              } else {
                TPISampleBuffer* b = s->GetBuffer();
                const size_t n = size_t(frames) * align;
                // Never more than the sample holds, never more than the host gave.
                if (!b || !b->audio_data || b->capacity < frames || b->audio_bytes < n ||
                    b->sample_rate == 0) {
                  x.loader->ReleaseSample(s);
                  r = kCompileJobFailed;
                } else {
                  b->sample_count = frames;
                  std::memcpy(b->audio_data, *handle, n);
                  s->start = audio_time;
                  // Each block starts where the last one ended: 1920 frames at 48,000 Hz last
                  // 1,080,000 ticks.
                  audio_time += int64_t(frames) * 27000000 / b->sample_rate;
                  s->end = audio_time;
                  // A refused sample is not released here, since it passed to the engine with the
                  // call.
                  if (!x.loader->SetSourceParam(s)) r = kCompileJobFailed;
                }
              }
            }
            audio_pos += count;
            // An error in either stream ends both, and the number that caused it becomes the
            // result.
            if (r != 0) {
              audio_done = video_done = true;
              result = r;
            }
          }
        }
        if (result == kCompileFailed) audio_done = video_done = true;
        if (!video_done) {
          if (video_pos >= end_frame) {
            video_done = true;
          } else {
            void* data = nullptr;
            int row_bytes = 0;
            uint8_t info[64] = {};
            int r = get_frame(video_pos, &data, &row_bytes, info, 0, ref);
            if (r == 0) {
              TPISample* s = nullptr;
              if (x.video.kind != 0 || !x.loader->AllocateSample(&s, &x.video) || !s) {
                r = kCompileJobFailed;
              } else if (CopyHostFrame(s->GetBuffer(), static_cast<const uint8_t*>(data),
                                       row_bytes) != 0) {
                // A picture shorter than its rows claim is not read past its end.
                Note("the host's picture rows are shorter than the picture");
                x.loader->ReleaseSample(s);
                r = kCompileJobFailed;
              } else {
                ++video_pos;
                ++frame_count;
                s->start = video_time;
                const FrameDuration& d = x.video.video.duration;
                // Computed from the total frame count instead of adding a rounded duration each
                // time, so rounding errors do not build up.
                video_time = d.Den() ? frame_count * d.Num() / d.Den() : 0;
                s->end = video_time;
                // The marker goes on the first frame whose end reaches it. At 1,080,000 ticks per
                // frame, a marker at 13,500,000 flags the 13th frame, which ends at 14,040,000.
                // One frame takes at most one marker.
                if (next_marker != -1 && next_marker <= video_time) {
                  s->flags |= TPISample::kMarker;
                  next_marker = -1;
                  marker = markers->next(timeline, marker);
                  if (marker != -1) next_marker = MarkerTime(host, marker, time_base);
                }
                if (!x.loader->SetSourceParam(s)) r = kCompileJobFailed;
              }
            }
            if (r != 0) {
              audio_done = video_done = true;
              result = r;
            }
          }
        }
      }
      if (result != kCompileOk) {
        // Any failure ends the job: nothing more would come for it.
        x.loader->StopJob();
        break;
      }
      // Null in place of a sample closes the pass after both streams are done; a job that has
      // already finished needs no such end.
      if (!x.finished.load()) x.loader->SetSourceParam(nullptr);
    }
    // Applies only when the pump met no error of its own, so an earlier result is not overwritten.
    if (result == kCompileOk && x.failed.load()) result = kCompileJobFailed;
  }
  // Written after a failed job as well as after a good one.
  CopyFolderText(record->folder_text, sizeof record->folder_text, build.folder_text);
  return result;
}

// The meaning of the two parameters depends on the selector, so they are cast only inside its
// case. Unknown selectors answer 0. The compile runs with the default options, which use the
// module's own loader.
int CompileEntry(const BuildVariant& build, int selector, HostStdParams* params, uintptr_t param1,
                 uintptr_t param2) {
  switch (selector) {
    case kSelectorStartup:
      return OnStartup(build, params, reinterpret_cast<HostStartupRecord*>(param1));
    case kSelectorCompile:
      return OnDoCompile(build, params, reinterpret_cast<HostCompileRecord*>(param1),
                         reinterpret_cast<HostRange*>(param2));
    case kSelectorFolder:
      if (param1)
        CopyFolderText(reinterpret_cast<char*>(param1) + kFolderRecordText, kFolderRecordTextSize,
                       build.folder_text);
      return 0;
    default:
      return 0;
  }
}

}  // namespace hostexport
