// Demultiplexes a transport stream into the PES payloads of every PID of its program table:
// file reader -> TS parser -> PSI decoder -> packet splitter -> one branch, TS-to-PES and
// packet-to-payload per PID. The outputs are pulled by one thread that serves the fullest
// queue (the measured figure), or with --threads each on its own thread, as decoders' worker
// threads pull them. Prints the rate and, given ffmpeg's time on the same file, the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_flags.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/psi_decoder.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_to_pes.h"
#include "qvstream/file_reader.h"

namespace {

// These sources hand out the file reader's 256 KiB units from the page cache, without its
// device paths and copy workers, so that the figure is the demultiplexer's: read() into
// recycled buffers, or a mapping.
class CachedFileSource : public qvstream::ContinuousBufferSource {
 public:
  static constexpr size_t kUnit = 0x40000;
  explicit CachedFileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  ~CachedFileSource() override { ::close(fd_); }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    // The file reader's own units: page-aligned blocks, reused. The kernel's copy into a
    // buffer a few bytes into its page runs at a fraction of its speed on some processors,
    // which would be measured instead of the demultiplexer.
    boost::intrusive_ptr<qvstream::detail::StreamUnit> block(
        new qvstream::detail::StreamUnit(kUnit));
    const ssize_t n = ::read(fd_, block->GetBlock(), kUnit);
    if (n <= 0) return;
    block->SetValidSize(static_cast<uint32_t>(n));
    unit = std::move(block);
  }

 private:
  int fd_;
};

// Units that point straight into a read-only mapping of the file (page cache, no copy).
class MappedFileSource : public qvstream::ContinuousBufferSource {
 public:
  static constexpr size_t kUnit = 0x40000;
  explicit MappedFileSource(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    map_ = std::make_shared<Mapping>();
    map_->size = static_cast<size_t>(st.st_size);
    map_->data = static_cast<uint8_t*>(
        ::mmap(nullptr, map_->size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0));
    ::close(fd);
    if (map_->data == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    ::madvise(map_->data, map_->size, MADV_SEQUENTIAL);
  }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (offset_ >= map_->size) return;
    const size_t n = std::min(kUnit, map_->size - offset_);
    unit = new Unit(map_, map_->data + offset_, static_cast<uint32_t>(n));
    offset_ += n;
  }

 private:
  struct Mapping {
    uint8_t* data = nullptr;
    size_t size = 0;
    ~Mapping() {
      if (data && data != MAP_FAILED) ::munmap(data, size);
    }
  };
  class Unit : public qvstream::ContinuousBufferUnit {
   public:
    Unit(std::shared_ptr<Mapping> m, uint8_t* p, uint32_t n) : map_(std::move(m)), p_(p), n_(n) {}
    uint8_t* GetBuffer() const override { return p_; }
    uint32_t GetSize() const override { return n_; }

   private:
    std::shared_ptr<Mapping> map_;
    uint8_t* p_;
    uint32_t n_;
  };
  std::shared_ptr<Mapping> map_;
  size_t offset_ = 0;
};

// The mapping as the file reader reads: its reads run ahead of the parser (the reader queues
// asynchronous reads), here a helper thread that maps the window a few windows ahead of the
// consumer into the page tables and unmaps the windows whose units are all gone. The parser
// thread then only reads mapped memory, as it would read the reader's filled buffers.
class ReadAheadMapSource : public qvstream::ContinuousBufferSource {
 public:
  static constexpr size_t kUnit = 0x40000;
  static constexpr size_t kWindow = 16u << 20;
  static constexpr size_t kAhead = 4;  // windows mapped in advance
  explicit ReadAheadMapSource(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    map_ = std::make_shared<Mapping>(static_cast<size_t>(st.st_size), fd);
    ::close(fd);
  }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (offset_ >= map_->size) return;
    const size_t n = std::min(kUnit, map_->size - offset_);
    const size_t w = offset_ / kWindow;
    if (w != window_) {
      window_ = w;
      map_->Advance(w);
    }
    unit = new Unit(map_, w, map_->data + offset_, static_cast<uint32_t>(n));
    offset_ += n;
  }

 private:
  struct Mapping {
    uint8_t* data = nullptr;
    size_t size = 0, windows = 0;
    std::unique_ptr<std::atomic<int32_t>[]> live;  // units alive per window
    std::vector<bool> unmapped;                    // helper thread only
    std::mutex mutex;
    std::condition_variable wake;
    size_t consumer = 0;  // window of the newest unit; under mutex
    bool stop = false;
    std::thread helper;

    Mapping(size_t n, int fd) : size(n), windows((n + kWindow - 1) / kWindow) {
      data = static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
      if (data == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
      }
      live.reset(new std::atomic<int32_t>[windows]);
      for (size_t i = 0; i < windows; ++i) live[i] = 0;
      unmapped.assign(windows, false);
      Populate(0);
      helper = std::thread([this] { Run(); });
    }
    ~Mapping() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
      }
      wake.notify_all();
      helper.join();
      for (size_t w = 0; w < windows; ++w)
        if (!unmapped[w]) ::munmap(data + w * kWindow, Length(w));
    }
    size_t Length(size_t w) const { return std::min(kWindow, size - w * kWindow); }
    void Populate(size_t w) {
      if (::madvise(data + w * kWindow, Length(w), MADV_POPULATE_READ) != 0) {
        // Older kernels: fault the pages in by touching them.
        volatile uint8_t sink = 0;
        for (size_t o = 0; o < Length(w); o += 4096) sink = sink + data[w * kWindow + o];
      }
    }
    void Advance(size_t w) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        consumer = w;
      }
      wake.notify_one();
    }
    void Run() {
      size_t populated = 1;  // windows [0, populated) are mapped in
      size_t behind = 0;     // windows [0, behind) are unmapped
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        const size_t at = consumer;
        if (stop) return;
        bool worked = false;
        if (populated < windows && populated <= at + kAhead) {
          lock.unlock();
          Populate(populated++);
          worked = true;
          lock.lock();
        }
        if (behind < at && live[behind].load(std::memory_order_acquire) == 0) {
          lock.unlock();
          ::munmap(data + behind * kWindow, Length(behind));
          unmapped[behind++] = true;
          worked = true;
          lock.lock();
        }
        if (!worked) wake.wait_for(lock, std::chrono::milliseconds(1));
      }
    }
  };
  class Unit : public qvstream::ContinuousBufferUnit {
   public:
    Unit(std::shared_ptr<Mapping> m, size_t w, uint8_t* p, uint32_t n)
        : map_(std::move(m)), w_(w), p_(p), n_(n) {
      map_->live[w_].fetch_add(1, std::memory_order_relaxed);
    }
    ~Unit() override { map_->live[w_].fetch_sub(1, std::memory_order_release); }
    uint8_t* GetBuffer() const override { return p_; }
    uint32_t GetSize() const override { return n_; }

   private:
    std::shared_ptr<Mapping> map_;
    size_t w_;
    uint8_t* p_;
    uint32_t n_;
  };
  std::shared_ptr<Mapping> map_;
  size_t offset_ = 0;
  size_t window_ = 0;
};

// The file is read as the transport-stream source reads it, through the file reader (direct
// I/O; what the page cache holds is copied from there, by its copy workers where cores are
// free). --read reads it with read() into recycled buffers on the pulling thread, as ffmpeg
// reads it; --map (a mapping read ahead by a helper) and --sync-map (one mapping, faulted in on
// the pulling thread) map it instead. A mapping's first touch of each page costs a fault,
// which under some hypervisors is dearer than the copy.
bool g_map = false;
bool g_sync_map = false;
bool g_read = false;
bool g_threads = false;  // one thread per output instead of one for all

qvstream::ContinuousBufferSourcePtr OpenSource(const std::string& file) {
  if (!g_read && !g_map && !g_sync_map) {
    qvstream::FileReaderPtr reader = qvstream::FileReader::CreateInstance();
    reader->SetFilename(file);
    reader->SafeActivate();
    return reader;
  }
  qvstream::ContinuousBufferSourcePtr s;
  if (g_sync_map)
    s = new MappedFileSource(file);
  else if (g_map)
    s = new ReadAheadMapSource(file);
  else
    s = new CachedFileSource(file);
  s->SafeActivate();
  return s;
}

std::string g_file;
double g_ffmpeg_seconds = 0;
double g_best_seconds = 0;

uint64_t DemuxOnce(const std::string& file, size_t* pids) {
  using namespace qvmpeg;
  qvstream::ContinuousBufferSourcePtr reader = OpenSource(file);
  MpegTSParserPtr parser = MpegTSParser::CreateInstance();
  parser->Connect(reader);
  parser->SafeActivate();
  MpegTSPsiDecoderPtr psi = MpegTSPsiDecoder::CreateInstance();
  psi->Connect(parser);
  psi->SafeActivate();
  boost::shared_ptr<MpegTSPsiDecoder::ProgramTable> table;
  psi->GetProgramTable(table);
  if (!table) {
    std::fprintf(stderr, "no program table in %s\n", file.c_str());
    std::exit(1);
  }
  MpegTSPacketSplitterPtr splitter = MpegTSPacketSplitter::CreateInstance();
  splitter->Connect(psi);
  std::vector<MpegPacketToPayloadPtr> outputs;
  std::vector<qvstream::ElementPtr> keep;
  for (const auto& p : table->GetPrograms())
    for (const auto& s : p->GetStreams()) {
      MpegTSPacketSplitterBranchPtr b =
          MpegTSPacketSplitterBranch::CreateInstance(s->GetElementaryPid());
      b->Connect(splitter);
      MpegTStoPESPtr pes = MpegTStoPES::CreateInstance();
      pes->Connect(b);
      MpegPacketToPayloadPtr payload = MpegPacketToPayload::CreateInstance();
      payload->Connect(pes);
      keep.push_back(b);
      keep.push_back(pes);
      outputs.push_back(payload);
    }
  splitter->SafeActivate();
  for (size_t i = 0; i < outputs.size(); ++i) {
    keep[2 * i]->SafeActivate();
    keep[2 * i + 1]->SafeActivate();
    outputs[i]->SafeActivate();
  }
  std::atomic<uint64_t> total{0};
  if (g_threads) {
    std::vector<std::thread> threads;
    for (auto& out : outputs)
      threads.emplace_back([&total, out] {
        uint64_t bytes = 0;
        while (MpegPayloadUnitPtr u = out->NextTypedUnit()) bytes += u->GetSize();
        total += bytes;
      });
    for (auto& t : threads) t.join();
  } else {
    // One thread, always serving the output whose packets queue up most, as a reader that
    // interleaves its streams does.
    std::vector<bool> done(outputs.size(), false);
    std::vector<uint16_t> pid(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i)
      pid[i] = boost::dynamic_pointer_cast<MpegTSPacketSplitterBranch>(keep[2 * i])->GetPID();
    size_t left = outputs.size();
    uint64_t bytes = 0;
    boost::shared_ptr<qvstream::SplitterBufferStatus> status;
    while (left) {
      size_t pick = outputs.size();
      int32_t most = -1;
      for (size_t i = 0; i < outputs.size(); ++i) {
        if (done[i]) continue;
        splitter->GetCurrentBufferStatus(status, pid[i]);
        if (status->queued_units > most) {
          most = status->queued_units;
          pick = i;
        }
      }
      MpegPayloadUnitPtr u = outputs[pick]->NextTypedUnit();
      if (!u) {
        done[pick] = true;
        --left;
        continue;
      }
      bytes += u->GetSize();
    }
    total = bytes;
  }
  *pids = outputs.size();
  return total.load();
}

// The stages alone, to see where the time goes.
void BM_ReadOnly(benchmark::State& state) {
  for (auto _ : state) {
    qvstream::ContinuousBufferSourcePtr reader = OpenSource(g_file);
    uint64_t bytes = 0;
    while (auto u = reader->NextTypedUnit()) bytes += u->GetSize();
    benchmark::DoNotOptimize(bytes);
  }
}
void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    qvstream::ContinuousBufferSourcePtr reader = OpenSource(g_file);
    qvmpeg::MpegTSParserPtr parser = qvmpeg::MpegTSParser::CreateInstance();
    parser->Connect(reader);
    parser->SafeActivate();
    uint64_t packets = 0;
    while (auto u = parser->NextTypedUnit()) ++packets;
    benchmark::DoNotOptimize(packets);
  }
}

void BM_DemuxAllPids(benchmark::State& state) {
  uint64_t bytes = 0;
  size_t pids = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = DemuxOnce(g_file, &pids);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (g_best_seconds == 0 || s < g_best_seconds) g_best_seconds = s;
    state.SetIterationTime(s);
  }
  state.counters["payload_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["pids"] = static_cast<double>(pids);
}

}  // namespace

BENCHMARK(BM_ReadOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemuxAllPids)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (const char* v = benchflags::Value(argv[i], "--file="))
      g_file = v;
    else if (std::strcmp(argv[i], "--threads") == 0)
      g_threads = true;
    else if (std::strcmp(argv[i], "--map") == 0)
      g_map = true;
    else if (std::strcmp(argv[i], "--sync-map") == 0)
      g_sync_map = true;
    else if (std::strcmp(argv[i], "--read") == 0)
      g_read = true;
    else if (const char* v = benchflags::Value(argv[i], "--ffmpeg-seconds="))
      g_ffmpeg_seconds = std::atof(v);
    else
      rest.push_back(argv[i]);
  }
  if (g_file.empty()) {
    std::fprintf(stderr, "usage: %s --file=TS [--ffmpeg-seconds=S] [benchmark flags]\n", argv[0]);
    return 2;
  }
  benchflags::Run(rest);
  if (g_ffmpeg_seconds > 0 && g_best_seconds > 0)
    std::printf("demux %.3f s, ffmpeg -c copy %.3f s, ratio %.2fx (target >= 3x)\n", g_best_seconds,
                g_ffmpeg_seconds, g_ffmpeg_seconds / g_best_seconds);
  return 0;
}
