// Encodes 720x480 packed 4:2:2 frames into a DVD MPEG-2 stream through the video encoder element
// (frame supply, conversion to planar 4:2:0 and the codec module) and reports its frames per
// second; given ffmpeg's time for the same frames, the ratio as well. The last stream is
// written out so the caller can compare its quality with ffmpeg's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../common/bench_flags.h"
#include "../common/encode_setup.h"
#include "qvmpeg/mpeg_video_encoder.h"
#include "qvstream/media_source.h"
#include "qvvideo/video.h"

namespace {

constexpr int kWidth = 720, kHeight = 480;

class MemorySource : public qvvideo::VideoSource {
 public:
  explicit MemorySource(const std::vector<uint8_t>* bytes)
      : bytes_(bytes), info_(new benchenc::FrameInfo({kWidth, kHeight}, {30000, 1001}, 0)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  // Starts again at the first frame; NextUnit counts in whole frames, not bytes.
  void Activate() override { next_ = 0; }
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    // Packed 4:2:2 takes two bytes per pixel, so a frame is 720 * 480 * 2 = 691,200 bytes.
    const size_t frame = size_t{kWidth} * kHeight * 2;
    // Hands out whole frames only. With 1,500,000 bytes, two frames fit (1,382,400); a third would
    // need 2,073,600, so the unit stays null and the stream ends.
    if ((next_ + 1) * frame > bytes_->size()) return;
    // Each row is kWidth * 2 = 1440 bytes, and the picture carries the same info object that
    // GetInfo returns.
    unit = new benchenc::Picture(bytes_->data() + next_ * frame, kHeight, kWidth * 2, info_);
    ++next_;
  }

 private:
  // Borrowed: the vector has to stay alive and unchanged while the source is in use.
  const std::vector<uint8_t>* bytes_;
  qvvideo::VideoInfoPtr info_;
  size_t next_ = 0;
};

// The DVD setting of the comparison (the record's own): variable rate up to 9.8 Mbit/s in the
// DVD buffer, GOPs of 15, the finest quantiser floor.
std::string g_file, g_out;
std::string g_codec = TV3_XQEMPEG_PATH;
std::vector<uint8_t> g_bytes;
double g_ffmpeg_seconds = 0;
int g_ip_distance = 1;
// Seconds of the fastest run; 0 until one has finished.
double g_best = 0;
size_t g_frames = 0;

// Encodes all the frames with a new source and encoder and leaves the whole stream in *stream. The
// source is active and the parameters are set before the encoder is activated. The count returned
// is worked out from the size of the input, rounded down to whole frames as the source does; it is
// not a count of what the encoder put out.
size_t EncodeOnce(std::vector<uint8_t>* stream) {
  boost::intrusive_ptr<MemorySource> source = new MemorySource(&g_bytes);
  source->SafeActivate();
  boost::intrusive_ptr<benchenc::Param> param = new benchenc::Param;
  param->ip_distance = g_ip_distance;
  qvmpeg::MpegVideoEncoderPtr encoder = qvmpeg::MpegVideoEncoder::CreateInstance(g_codec);
  encoder->Connect(source);
  encoder->SetParam(param);
  encoder->SafeActivate();
  // Drops the previous run's stream but keeps the vector's capacity, so later runs spend less time
  // growing it.
  stream->clear();
  // A null unit ends the stream. The appending is inside the timed part.
  while (qvstream::ContinuousBufferUnitPtr u = encoder->NextTypedUnit())
    stream->insert(stream->end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
  encoder->SafeInactivate();
  return g_bytes.size() / (size_t{kWidth} * kHeight * 2);
}

void BM_EncodeDvd(benchmark::State& state) {
  std::vector<uint8_t> stream;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    g_frames = EncodeOnce(&stream);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (g_best == 0 || s < g_best) g_best = s;
    state.SetIterationTime(s);
  }
  state.counters["frames"] = static_cast<double>(g_frames);
  state.counters["fps"] = g_best > 0 ? g_frames / g_best : 0;
  // Stream bits over playing time at 30000/1001 frames per second: 300 frames last 10.01 s, so
  // 10,010,000 bytes make 8 Mbit/s. The frame count cannot be 0 here, since main turns away input
  // shorter than one frame.
  state.counters["mbit_per_s"] = stream.size() * 8.0 / (g_frames * 1001.0 / 30000.0) / 1e6;
  // Written after the timing loop, so the disk does not count towards the encoder's time.
  if (!g_out.empty()) {
    std::ofstream out(g_out, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<long>(stream.size()));
  }
}

}  // namespace

BENCHMARK(BM_EncodeDvd)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (const char* v = benchflags::Value(argv[i], "--file="))
      g_file = v;
    else if (const char* v = benchflags::Value(argv[i], "--out="))
      g_out = v;
    else if (const char* v = benchflags::Value(argv[i], "--codec="))
      g_codec = v;
    else if (const char* v = benchflags::Value(argv[i], "--ip-distance="))
      g_ip_distance = std::atoi(v);
    else if (const char* v = benchflags::Value(argv[i], "--ffmpeg-seconds="))
      g_ffmpeg_seconds = std::atof(v);
    else
      rest.push_back(argv[i]);
  }
  if (g_file.empty()) {
    std::fprintf(stderr,
                 "usage: %s --file=YUYV_720x480 [--out=M2V] [--codec=PATH] [--ip-distance=N] "
                 "[--ffmpeg-seconds=S]\n",
                 argv[0]);
    return 2;
  }
  std::ifstream in(g_file, std::ios::binary);
  g_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // At least one whole frame is needed; a file that cannot be opened gives no bytes and fails here
  // too.
  if (g_bytes.size() < size_t{kWidth} * kHeight * 2) {
    std::fprintf(stderr, "cannot read frames from %s\n", g_file.c_str());
    return 1;
  }
  benchflags::Run(rest);
  if (g_best > 0) {
    std::printf("encoder element: %zu frames in %.3f s (%.1f fps)\n", g_frames, g_best,
                g_frames / g_best);
    // The time ratio equals the speed ratio because both sides encode the same frames: 9 s for
    // ffmpeg against a best run of 10 s is 0.90x.
    if (g_ffmpeg_seconds > 0)
      std::printf("ffmpeg: %.3f s; element / ffmpeg speed: %.2fx (target >= 0.90x)\n",
                  g_ffmpeg_seconds, g_ffmpeg_seconds / g_best);
  }
  // The target does not affect the exit status; the ratio is only printed.
  return 0;
}
