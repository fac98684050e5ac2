// The engine's overhead on the main job's kind of conversion: a 1080i transport stream with
// SMPTE 302M sound through the engine into a DVD program stream, against the two halves run
// alone through a bare plug-in host: the import plug-in delivering every sample into a host
// that takes and drops them (decode alone), and the DVD destination encoding the same
// material already in its own format, served from memory (encode alone).
// Inputs (made by run.sh): ENGINE_BENCH_TS the transport stream, ENGINE_BENCH_YUY2 its
// pictures as 720x480 YUY2 frames letterboxed as the engine makes them, ENGINE_BENCH_PCM its
// sound as 48 kHz interleaved 16-bit stereo.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/module_loader.h"
#include "tpihost/host.h"
#include "vntkrnl/vntkrnl.h"

namespace {

using namespace std::chrono_literals;

// An unset variable becomes an empty string, since a std::string cannot be built from the null
// that getenv returns.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A file that cannot be opened gives an empty vector rather than an error, so callers test for
// emptiness.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A scratch output folder, emptied per run.
struct Scratch {
  Scratch() {
    // The process id keeps two runs at the same time from emptying each other's folder.
    path =
        std::filesystem::temp_directory_path() / ("tv3-engine-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Removes the contents but keeps the folder, whose path is handed to the targets again in each
  // iteration.
  void Empty() {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(path, ec))
      std::filesystem::remove_all(e, ec);
  }
  std::filesystem::path path;
};

// The VNT_PROP_ codes count as success next to 0, so a setter that returns one of them has not
// refused the value.
bool Accepted(int status) {
  return status == 0 || status == VNT_PROP_REREAD_ROW || status == VNT_PROP_REREAD_ALL ||
         status == VNT_PROP_REBUILD;
}

// ---- through the engine -------------------------------------------------------------------

struct EndWaiter : CBaseClass {
  // Keeps only the three codes that end a conversion and ignores the rest. The code is stored
  // under the lock, so Wait cannot miss it between testing and sleeping.
  int OnMessage(int code, intptr_t) override {
    if (code == VNT_MSG_CNV_FINISHED || code == VNT_MSG_CNV_USERSTOP ||
        code == VNT_MSG_CNV_STOPWITHERROR) {
      std::lock_guard<std::mutex> lock(mutex);
      end = code;
      cv.notify_all();
    }
    return 1;
  }
  // Returns at once if the end came before the call. After ten minutes without one it returns the
  // initial 0, which the caller's comparison with the finished code is there to catch.
  int Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, 600s, [&] { return end != 0; });
    return end;
  }
  std::mutex mutex;
  std::condition_variable cv;
  int end = 0;
};

void BM_ThroughEngine(benchmark::State& state) {
  std::string why;
  // Loaded once, outside the loop, and declared ahead of the job managers, so the engine's code
  // stays in memory until the last of them is destroyed.
  auto module = platform::LoadedModule::Load(ENGINE_BENCH_ENGINE, &why);
  if (!module) return state.SkipWithError(why.c_str());
  auto create = module->Function<VNTCreateCustomJobMgrFn>("CreateCustomJobMgr");
  Scratch out;
  for (auto _ : state) {
    out.Empty();
    // Declared before jm so that it is destroyed after it; the job manager holds its address and
    // may still send messages while closing down.
    EndWaiter waiter;
    JobManager* raw = nullptr;
    if (create(&raw, &waiter, VNT_CLIENT_EXPORT) != 0) return state.SkipWithError("no job manager");
    std::unique_ptr<JobManager> jm(raw);
    CVNTSrcModule* src = nullptr;
    if (jm->AddSourceFile(Env("ENGINE_BENCH_TS").c_str(), &src, nullptr, 0) != 0)
      return state.SkipWithError("the source was refused");
    jm->SetDefaultTargetDir(out.path.c_str());
    CVNTDstModule* target = nullptr;
    // Takes the first template with "DVD" in its name, so the order of the templates decides which
    // target is measured.
    for (int i = 0; i < jm->GetTemplateCount(); ++i) {
      VNTPresetInfo t{};
      if (jm->GetTemplate(i, &t) == 0 && std::strstr(t.name, "DVD")) {
        jm->AddTargetsFromTemplate(&t, &target);
        break;
      }
    }
    if (!target) return state.SkipWithError("no DVD template");
    CVNTPropertyList* list = nullptr;
    target->GetUpdatedPropertyList(&list);
    // Without a list, or without a "format" row, the target keeps the format its template gave it.
    for (int i = 0; list && i < list->count; ++i)
      if (list->items[i] && std::string(list->items[i]->GetKey()) == "format" &&
          !Accepted(list->items[i]->SetLong(1)))
        return state.SkipWithError("the program-stream format was refused");
    // The clock starts after the source and target are set up, so only the conversion is counted.
    const auto t0 = std::chrono::steady_clock::now();
    // A refused start ends the test here without waiting for a message.
    if (jm->StartConversion(FALSE) != 0 || waiter.Wait() != VNT_MSG_CNV_FINISHED)
      return state.SkipWithError("the conversion failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

// Loads a plug-in with the build's codec folder and starts it; false with the reason when
// either fails.
bool StartPlugin(tpihost::Host& host, const char* module, const char* refusal, std::string* why) {
  if (!host.Load(module, why)) return false;
  // The folder is set between loading and Initialize, so the plug-in has it when it starts.
  host.SetConfigString(TPI_CFGCHAR_PLUGINDIR, ENGINE_BENCH_CODEC_DIR);
  if (host.Initialize() == 0) return true;
  *why = refusal;
  return false;
}

// ---- the source alone -----------------------------------------------------------------------

void BM_SourceDecodeAlone(benchmark::State& state) {
  // Each iteration loads a fresh host, so no decoder state carries over, and all of that stays
  // outside the timed part.
  for (auto _ : state) {
    tpihost::Host host;
    std::string why;
    if (!StartPlugin(host, ENGINE_BENCH_IMPORT, "the import plug-in did not start", &why))
      return state.SkipWithError(why.c_str());
    int r = -1;
    const uintptr_t inst = host.CreateInstance(TPI_CMD_CREATE_SOURCE_INSTANCE, &r);
    if (!inst || host.OpenSource(inst, Env("ENGINE_BENCH_TS")) != 0)
      return state.SkipWithError("the source was refused");
    host.UseDefaultFormats(inst);
    const auto t0 = std::chrono::steady_clock::now();
    // Times the delivery alone, with a limit of ten minutes; opening the source and choosing
    // formats came before the clock.
    if (host.Deliver(inst, 600s) != 0) return state.SkipWithError("the delivery failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    host.DestroyInstance(inst);
  }
}

// ---- the destination alone ------------------------------------------------------------------

// Serves the prepared pictures and sound in the destination's own formats.
struct Feed {
  tpihost::Host* host = nullptr;
  const std::vector<uint8_t>* yuy2 = nullptr;
  const std::vector<uint8_t>* pcm = nullptr;
  TPIStreamFormat video{}, audio{};
  // One picture at 30000/1001 per second on a 27 MHz clock: 27000000 * 1001 / 30000 = 900900.
  int64_t frame_ticks = 900900;
  size_t next_frame = 0, next_audio = 0;  // audio in sample frames
  std::mutex mutex;
  std::atomic<int> errors{0};

  // The plug-in gets a plain function pointer, so the Feed travels as the context value. Stream 0
  // is the pictures, anything else the sound.
  static int Sample(int stream, TPISample** sample, uintptr_t ctx) {
    auto* f = reinterpret_cast<Feed*>(ctx);
    return stream == 0 ? f->Video(sample) : f->Audio(sample);
  }
  // Errors are only counted here; the benchmark reads the count after the stop.
  static int Status(int type, int, uintptr_t ctx) {
    if (type == TPI_STATUS_ERROR) ++reinterpret_cast<Feed*>(ctx)->errors;
    return 0;
  }
  int Video(TPISample** out) {
    const size_t frame = 720 * 480 * 2;
    const size_t n = next_frame;
    // Only whole pictures are served. At 691200 bytes each, a file of 1400000 bytes gives two, and
    // the remainder is left out.
    if ((n + 1) * frame > yuy2->size()) return TPI_NO_MORE_SAMPLES;
    TPISample* s = host->AllocateSample(video);
    if (!s) return 2;
    // Copied line by line because the sample's stride may be wider than the 1440 bytes of a packed
    // line.
    for (int y = 0; y < 480; ++y)
      std::memcpy(s->buffer->data + size_t(y) * s->buffer->stride,
                  yuy2->data() + n * frame + size_t(y) * 1440, 1440);
    s->start = int64_t(n) * frame_ticks;
    s->end = s->start + frame_ticks;
    next_frame = n + 1;
    *out = s;
    return 0;
  }
  int Audio(TPISample** out) {
    std::lock_guard<std::mutex> lock(mutex);
    // A sample frame is 4 bytes, two channels of 16 bits, which matches the format set on
    // feed.audio.
    const size_t total = pcm->size() / 4;
    if (next_audio >= total) return TPI_NO_MORE_SAMPLES;
    TPIStreamFormat f = audio;
    f.audio.sample_count = 1600;
    TPISample* s = host->AllocateSample(f);
    if (!s) return 2;
    // The last block may be short: 4000 sample frames go out as 1600, 1600 and 800, with
    // sample_count set to the real length.
    const size_t n = std::min<size_t>(1600, total - next_audio);
    std::memcpy(s->buffer->audio_data, pcm->data() + next_audio * 4, n * 4);
    s->buffer->sample_count = static_cast<uint32_t>(n);
    // Multiplies before dividing, as 27000000 / 48000 is 562.5 and would lose its half. A full
    // block of 1600 lasts 900000 ticks. Starting from the running total keeps rounding from adding
    // up.
    s->start = int64_t(next_audio) * 27000000 / 48000;
    s->end = s->start + int64_t(n) * 27000000 / 48000;
    next_audio += n;
    *out = s;
    return 0;
  }
};

void BM_TargetEncodeAlone(benchmark::State& state) {
  // Read once before the loop, so disk reading stays out of the measured encode.
  const std::vector<uint8_t> yuy2 = ReadAll(Env("ENGINE_BENCH_YUY2"));
  const std::vector<uint8_t> pcm = ReadAll(Env("ENGINE_BENCH_PCM"));
  if (yuy2.empty() || pcm.empty()) return state.SkipWithError("no prepared pictures or sound");
  Scratch out;
  for (auto _ : state) {
    out.Empty();
    tpihost::Host host;
    std::string why;
    if (!StartPlugin(host, ENGINE_BENCH_DVD, "the DVD plug-in did not start", &why))
      return state.SkipWithError(why.c_str());
    int r = -1;
    const uintptr_t inst = host.CreateInstance(TPI_CMD_CREATE_TARGET_INSTANCE, &r);
    if (!inst) return state.SkipWithError("no DVD instance");
    host.Execute(inst, TPI_CMD_SET_TARGET_PATH, 0, tpihost::Host::Arg(out.path.c_str()));
    char source[268] = "bench";
    host.Execute(inst, TPI_CMD_ADD_OUTPUT_FILE, tpihost::Host::Arg(source));
    host.Execute(inst, TPI_CMD_SELECT_OUTPUT, 0);
    if (TPIConfigItem* item = host.ConfigList(inst)->FindKey("format")) {
      *static_cast<int32_t*>(item->value) = 1;  // program stream
      // The value was written straight into the item, so the plug-in has to be told of the change.
      host.Execute(inst, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(item));
    }
    Feed feed;
    feed.host = &host;
    feed.yuy2 = &yuy2;
    feed.pcm = &pcm;
    for (TPIStreamFormat* f : {&feed.video, &feed.audio}) {
      // Init sets the stream number, 0 or 1, before the plug-in is asked to fill in the format it
      // wants for it.
      f->Init(f == &feed.video ? 0 : 1);
      host.Execute(inst, TPI_CMD_GET_INPUT_FORMAT, 0, tpihost::Host::Arg(f));
    }
    // Overrides the plug-in's answer with the layout of the prepared sound, which Audio relies on
    // when it counts 4 bytes to a sample frame.
    feed.audio.audio.channels = 2;
    feed.audio.audio.bits_per_sample = 16;
    feed.audio.audio.sample_rate = 48000;
    if (host.Execute(inst, TPI_CMD_SET_INPUT_FORMAT, 0, tpihost::Host::Arg(&feed.video)) != 0 ||
        host.Execute(inst, TPI_CMD_SET_INPUT_FORMAT, 0, tpihost::Host::Arg(&feed.audio)) != 0)
      return state.SkipWithError("the DVD destination refused the formats");
    // Both callbacks hold the address of feed, so it must stay alive until the stop has returned.
    host.Execute(inst, TPI_CMD_DST_SET_STATUS_CALLBACK, tpihost::Host::Arg(&feed),
                 reinterpret_cast<uintptr_t>(&Feed::Status));
    host.Execute(inst, TPI_CMD_DST_SET_SAMPLE_CALLBACK, tpihost::Host::Arg(&feed),
                 reinterpret_cast<uintptr_t>(&Feed::Sample));
    uint32_t record[8] = {};
    const auto t0 = std::chrono::steady_clock::now();
    if (host.Execute(inst, TPI_CMD_START, 0, tpihost::Host::Arg(record)) != 0)
      return state.SkipWithError("the DVD destination did not start");
    host.Execute(inst, TPI_CMD_STOP, 0, 0);  // waits for the encode job
    // Taken after the stop, because the start returning does not mean that the encode is done.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Checked once the job is over, when no more errors can be reported.
    if (feed.errors.load() != 0) return state.SkipWithError("the encode failed");
    host.DestroyInstance(inst);
  }
}

// Manual time makes the library use the value from SetIterationTime, leaving each iteration's
// setup out; three fixed iterations bound the length of the run.
BENCHMARK(BM_SourceDecodeAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TargetEncodeAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ThroughEngine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
