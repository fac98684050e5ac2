// Scales raw 8-bit YUYV frames through one width scaler element from memory and reports its
// frames per second; given ffmpeg's time for the same frames, the ratio as well.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../common/bench_flags.h"
#include "qvvfilter/scalers.h"
#include "qvvideo/video.h"

namespace {

// Times a scaler chosen by name on a file held in memory. The main function turns the flags into
// globals, because a benchmark function receives only its state, then registers and runs BM_Scale;
// the globals must be set by then. Each iteration calls ScaleOnce, which connects a new source to
// a new scaler and pulls frames until null. The fastest iteration and the frame count stay in
// globals, from which main works out the comparison with ffmpeg and the exit status.
class SizeInfo : public qvvideo::HasFrameSize {
 public:
  explicit SizeInfo(qvvideo::FrameSize s) : size_(s) {}
  qvvideo::FrameSize GetFrameSize() const override { return size_; }

 private:
  qvvideo::FrameSize size_;
};

// A view of one frame of the file's bytes.
class Frame : public qvvideo::VideoUnit {
 public:
  Frame(const uint8_t* data, int32_t width, int32_t height, qvvideo::VideoInfoPtr info)
      : data_(data), width_(width), height_(height), info_(std::move(info)) {}
  int32_t GetLineCount() const override { return height_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return const_cast<uint8_t*>(data_); }
  // YUYV takes two bytes per pixel and the rows have no padding: 1280 pixels make 2560 bytes.
  int32_t GetStride() const override { return width_ * 2; }
  qvvideo::Region GetRegion() const override { return qvvideo::kMpegDecodedRegion; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  const uint8_t* data_;
  int32_t width_, height_;
  qvvideo::VideoInfoPtr info_;
};

class Frames : public qvvideo::VideoSource {
 public:
  Frames(const std::vector<uint8_t>* bytes, qvvideo::FrameSize size)
      : bytes_(bytes), size_(size), info_(new SizeInfo(size)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { next_ = 0; }
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    const size_t frame = size_t(size_.width) * 2 * size_.height;
    // Only whole frames go out: with two and a half frames in the file, the third call finds 3
    // frames' worth beyond the end and leaves the unit null.
    if ((next_ + 1) * frame > bytes_->size()) return;
    out = new Frame(bytes_->data() + next_ * frame, size_.width, size_.height, info_);
    ++next_;
  }

 private:
  const std::vector<uint8_t>* bytes_;
  qvvideo::FrameSize size_;
  qvvideo::VideoInfoPtr info_;
  size_t next_ = 0;
};

using Maker = qvvfilter::VideoFilterSourcePtr (*)();
// Gives the scaler classes one function type, so that a single map can hold a maker for each.
template <class S>
qvvfilter::VideoFilterSourcePtr Make() {
  return S::CreateInstance();
}
// The digits before "to" also serve as the input width, so a new key must begin with it.
const std::map<std::string, Maker> kScalers = {
    {"1280to960", Make<qvvfilter::Scale1280to960>},
    {"960to1280", Make<qvvfilter::Scale960to1280>},
    {"1920to1440", Make<qvvfilter::Scale1920to1440>},
    {"1440to1920", Make<qvvfilter::Scale1440to1920>},
    {"1920to1280", Make<qvvfilter::Scale1920to1280>},
    {"1280to1920", Make<qvvfilter::Scale1280to1920>},
    {"1440to1280", Make<qvvfilter::Scale1440to1280>},
    {"1280to1440", Make<qvvfilter::Scale1280to1440>},
};

std::vector<uint8_t> g_bytes;
qvvideo::FrameSize g_size{0, 1080};
Maker g_make = nullptr;
double g_best = 0;
size_t g_frames = 0;

size_t ScaleOnce() {
  boost::intrusive_ptr<Frames> source(new Frames(&g_bytes, g_size));
  source->SafeActivate();
  qvvfilter::VideoFilterSourcePtr scaler = g_make();
  scaler->Connect(source);
  scaler->SafeActivate();
  size_t frames = 0;
  uint64_t touched = 0;
  while (qvvideo::VideoUnitPtr u = scaler->NextTypedUnit()) {
    // Reads a byte of each output frame and sums them, so that the results count as used.
    touched += u->GetData()[0];
    ++frames;
  }
  benchmark::DoNotOptimize(touched);
  return frames;
}

void BM_Scale(benchmark::State& state) {
  for (auto _ : state) {
    // The measured span includes making, connecting and activating the elements as well as the
    // scaling.
    const auto t0 = std::chrono::steady_clock::now();
    g_frames = ScaleOnce();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Zero means nothing measured yet. Runs of 0.50, 0.47 and 0.49 s leave 0.47.
    if (g_best == 0 || s < g_best) g_best = s;
    state.SetIterationTime(s);
  }
  state.counters["fps"] = g_best > 0 ? g_frames / g_best : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::string file, scaler;
  double ffmpeg_seconds = 0;
  // Starts at 0 so that the program name leads the arguments passed on, as in a normal argv.
  for (int i = 0; i < argc; ++i) {
    if (const char* v = benchflags::Value(argv[i], "--file="))
      file = v;
    else if (const char* v = benchflags::Value(argv[i], "--scaler="))
      scaler = v;
    else if (const char* v = benchflags::Value(argv[i], "--height="))
      g_size.height = std::atoi(v);
    else if (const char* v = benchflags::Value(argv[i], "--ffmpeg-seconds="))
      ffmpeg_seconds = std::atof(v);
    else
      rest.push_back(argv[i]);
  }
  const auto it = kScalers.find(scaler);
  if (file.empty() || it == kScalers.end()) {
    std::fprintf(stderr,
                 "usage: %s --file=YUYV --scaler=FROMtoTO [--height=N] [--ffmpeg-seconds=S]\n",
                 argv[0]);
    return 2;
  }
  g_make = it->second;
  // Conversion stops at the first letter: "1280to960" gives 1280. The lookup above has already
  // ruled out names without a width.
  g_size.width = std::atoi(scaler.c_str());
  std::ifstream in(file, std::ios::binary);
  g_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (g_bytes.empty()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  benchmark::RegisterBenchmark(("Scale" + scaler).c_str(), BM_Scale)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchflags::Run(rest);
  // The best time stays 0 if no iteration ran, which would leave nothing to compare.
  if (ffmpeg_seconds > 0 && g_best > 0 && g_frames > 0) {
    // With 300 frames, 2 s for ffmpeg and 1.5 s here, the rates are 150 and 200 fps, the ratio is
    // 1.33 and the exit status 0.
    const double theirs = g_frames / ffmpeg_seconds, ours = g_frames / g_best;
    std::printf(
        "Scale%s, %zu frames: ffmpeg -threads 1 %.1f fps; scaler %.1f fps (ratio %.2fx); "
        "target >= 1x\n",
        scaler.c_str(), g_frames, theirs, ours, ours / theirs);
    return ours >= theirs ? 0 : 1;
  }
  return 0;
}
