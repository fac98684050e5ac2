// Program-stream multiplexing speed: elementary MPEG-2 video and MPEG audio files (made by
// run.sh) parsed, timed and multiplexed into DVD packs in memory; bytes per second are those
// of the streams read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mpeg_ps_muxer.h"
#include "qvmpeg/mpeg_video.h"
#include "qvstream/graph_manager.h"

namespace {

// Measures how fast two in-memory streams become DVD packs. Each iteration builds a fresh graph of
// two chains, source to parser to timer, that meet in one muxer; pulling units from the muxer
// until it returns null draws the input through. The files are read once before the loop, and
// sources and units only point into those vectors, which therefore have to outlive the graphs.
// Elements are connected and registered before the graph is activated.
class Unit : public qvstream::ContinuousBufferUnit {
 public:
  Unit(const uint8_t* p, size_t n) : p_(p), n_(static_cast<uint32_t>(n)) {}
  // The interface wants a writable pointer. Writing through it would change the vector that later
  // iterations read again.
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(p_); }
  uint32_t GetSize() const override { return n_; }

 private:
  const uint8_t* p_;
  uint32_t n_;
};

// The file's bytes in 64 KiB units, without copies.
class Bytes : public qvstream::ContinuousBufferSource {
 public:
  explicit Bytes(const std::vector<uint8_t>& b) : b_(b) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { pos_ = 0; }
  void Inactivate() override {}
  // A null unit means the end of the stream. A 150000-byte file goes out as 65536, 65536 and 18928
  // bytes, then null.
  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    if (pos_ >= b_.size()) return;
    const size_t n = std::min<size_t>(65536, b_.size() - pos_);
    out = new Unit(b_.data() + pos_, n);
    pos_ += n;
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

class DvdParam : public qvmpeg::MpegPSParam {
 public:
  int GetStreamFormat() const override { return 2; }
  bool GetOption1() const override { return true; }
  bool GetOption2() const override { return true; }
  bool GetOption3() const override { return false; }
  bool GetOption4() const override { return false; }
  bool GetOption5() const override { return false; }
  bool GetOption6() const override { return false; }
  bool GetOption7() const override { return true; }
  // A DVD sector holds 2048 bytes, so a pack fills one sector.
  int32_t GetPackSize() const override { return 2048; }
};

std::vector<uint8_t> Read(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void BM_Multiplex(benchmark::State& state) {
  const char* video_path = std::getenv("MUX_BENCH_VIDEO");
  const char* audio_path = std::getenv("MUX_BENCH_AUDIO");
  if (!video_path || !audio_path) {
    state.SkipWithError("MUX_BENCH_VIDEO and MUX_BENCH_AUDIO must name the streams (run.sh)");
    return;
  }
  const std::vector<uint8_t> video = Read(video_path), audio = Read(audio_path);
  // Lives outside the loop so that the last iteration's size is still there for the counter, which
  // reports one run and not a sum.
  size_t out = 0;
  for (auto _ : state) {
    // Graph and elements are made inside the timed loop, so their construction counts in the
    // result.
    auto graph = qvstream::GraphManager::CreateInstance();
    auto vbytes = new Bytes(video);
    auto vparser = qvmpeg::MpegVideoParser::CreateInstance();
    auto vtimer = qvmpeg::MpegVideoTimer::CreateInstance();
    vparser->Connect(vbytes);
    vtimer->Connect(vparser);
    auto abytes = new Bytes(audio);
    auto aparser = qvmpeg::MpegAudioParser::CreateInstance();
    auto atimer = qvmpeg::MpegAudioTimer::CreateInstance();
    aparser->Connect(abytes);
    atimer->Connect(aparser);
    auto muxer = qvmpeg::MpegPSMuxer::CreateInstance(new DvdParam, TV3_XQEMPEG_PATH);
    // 0xE0 and 0xC0 are the first MPEG video and audio stream ids.
    muxer->AddStream({0, 0xE0, 0}, vtimer);
    muxer->AddStream({0, 0xC0, 0}, atimer);
    for (qvstream::ElementPtr e :
         {qvstream::ElementPtr(vbytes), qvstream::ElementPtr(vparser), qvstream::ElementPtr(vtimer),
          qvstream::ElementPtr(abytes), qvstream::ElementPtr(aparser), qvstream::ElementPtr(atimer),
          qvstream::ElementPtr(muxer)})
      graph->Register(e);
    graph->Activate();
    out = 0;
    while (auto u = muxer->NextTypedUnit()) out += u->GetSize();
    graph->Inactivate();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (video.size() + audio.size())));
  state.counters["output_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_Multiplex)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
