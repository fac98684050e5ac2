// Fuzzes the MPEG readers: the input after its first byte is the file, the first byte picks
// the in point; an indexer of the fuzzer's own answers every clock with the file's start.
#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include "qvmpegrd/index_info.h"
#include "qvmpegrd/indexer.h"
#include "qvmpegrd/reader.h"
#include "qvmpegrd/reader_base.h"
#include "qvmpegrd/reader_branch.h"
#include "qvstream/graph_manager.h"

namespace {

// Builds a reader over an in-memory file and drains several typed branches one after another.
// StartIndexer holds a graph and the MemoryFile registered with it, and gives both out as one
// shared record. MemoryFile serves the bytes as MemoryUnit copies from a movable position, while
// index questions are answered by StartPoint objects that sit at position and clock 0. The entry
// point picks the branches by the type of reader CreateInstance returned, and activates the reader
// before them.
class MemoryUnit : public qvstream::ContinuousBufferUnit {
 public:
  MemoryUnit(const uint8_t* p, size_t n) : bytes_(p, p + n) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

class MemoryFile : public qvstream::SeekableCBSource {
 public:
  MemoryFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { pos_ = 0; }
  void Inactivate() override {}
  bool QueryCapability() override { return true; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    // A null unit signals the end of the file, so the caller's pointer is cleared first.
    out.reset();
    if (pos_ >= size_) return;
    // A file of 10000 bytes comes out as units of 4096, 4096 and 1808.
    const size_t n = std::min<size_t>(4096, size_ - pos_);
    out = new MemoryUnit(data_ + pos_, n);
    pos_ += n;
  }
  uint64_t Seek(int32_t origin, int64_t offset) override {
    int64_t base = origin == qvstream::kSeekBegin ? 0
                   : origin == qvstream::kSeekEnd ? int64_t(size_)
                                                  : int64_t(pos_);
    // Clamping keeps pos_ within 0..size_, so the subtraction in NextUnit cannot wrap. With 100
    // bytes, offset -10 from the end gives 90, and -200 gives 0.
    pos_ = size_t(std::clamp<int64_t>(base + offset, 0, int64_t(size_)));
    return pos_;
  }
  uint64_t GetSize() override { return size_; }

 private:
  // Not owned: the fuzz input must outlive the file.
  const uint8_t* data_;
  size_t size_, pos_ = 0;
};

class StartPoint : public qvmpegrd::IndexInfo {
 public:
  explicit StartPoint(std::vector<qvmpeg::CID> cids) : cids_(std::move(cids)) {}
  int64_t GetPosition() const override { return 0; }
  int64_t GetClock(const qvmpeg::CID&) const override { return 0; }
  int64_t GetBaseClock() const override { return 0; }
  // The point lies at clock 0, so it counts as before clock 0 itself and anything later, but not
  // before a negative clock.
  bool IsBefore(int64_t clock) const override { return clock >= 0; }
  int64_t GetAverageClock() const override { return 0; }
  int64_t GetMaxClock() const override { return 0; }
  int64_t GetMinClock() const override { return 0; }

 private:
  std::vector<qvmpeg::CID> cids_;
};

class StartIndexer : public qvmpegrd::Indexer {
 public:
  StartIndexer(const uint8_t* data, size_t size) : record_(new UT_GRAPH_SOURCE) {
    record_->graph = qvstream::GraphManager::CreateInstance();
    record_->source = new MemoryFile(data, size);
    record_->graph->Register(record_->source);
  }
  GraphSourcePtr GetGraphSource() override { return record_; }
  int64_t SetIndexInterval(int64_t interval) override { return interval; }
  void AddIndex(const qvmpeg::CID& cid) override { cids_.push_back(cid); }
  void Start() override { started_ = true; }
  void Stop() override {}
  // Reports an index once Start has been called; Stop does not take it back.
  bool HasIndex() override { return started_; }
  uint32_t FindStream(const qvmpeg::CID&, boost::shared_array<uint8_t>&) override { return 0; }
  qvmpegrd::IndexInfoPtr GetIndex(int64_t) override { return Point(); }
  qvmpegrd::IndexInfoPtr GetLastIndex() override { return Point(); }

 private:
  // Each call makes a new point with a copy of the ids added so far.
  qvmpegrd::IndexInfoPtr Point() { return qvmpegrd::IndexInfoPtr(new StartPoint(cids_)); }
  GraphSourcePtr record_;
  std::vector<qvmpeg::CID> cids_;
  bool started_ = false;
};

// Leaves the branch connected but not activated, since the reader has to be activated first.
template <class Branch>
qvstream::MediaSourcePtr Add(const qvmpegrd::MpegReaderPtr& reader, const qvmpeg::CID& cid) {
  auto b = Branch::CreateInstance(cid);
  b->Connect(reader);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte is needed for the in point and at least one for the file.
  if (size < 2) return 0;
  // Steps of 1080000: a first byte of 2 gives 2160000, and 255 gives 275400000.
  const int64_t in_point = int64_t(data[0]) * 1080000;
  try {
    boost::shared_ptr<qvmpegrd::Indexer> indexer(new StartIndexer(data + 1, size - 1));
    qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
    reader->SetInPoint(in_point);
    // The low bit of the same byte decides this, so odd in-point steps run with the adjuster and
    // even ones without.
    reader->SetUseTSAdjuster(data[0] & 1);
    std::vector<qvstream::MediaSourcePtr> branches;
    using namespace qvmpegrd;
    // Program streams address streams by stream id, transport streams by PID.
    if (dynamic_cast<detail::MpegPSReader*>(reader.get())) {
      branches.push_back(Add<MpegReaderVideoBranch>(reader, {0, 0xE0, 0}));
      branches.push_back(Add<MpegReaderAudioBranch>(reader, {0, 0xC0, 0}));
      // This branch and the next two share stream id 0xBD; the third value tells them apart.
      branches.push_back(Add<MpegReaderAc3Branch>(reader, {0, 0xBD, 0x80}));
      branches.push_back(Add<MpegReaderPcmAudioBranch>(reader, {0, 0xBD, 0xA0}));
      branches.push_back(Add<MpegReaderSubPicBranch>(reader, {0, 0xBD, 0x20}));
    } else if (dynamic_cast<detail::MpegTSReader*>(reader.get())) {
      branches.push_back(Add<MpegReaderVideoBranch>(reader, {0x100, 0xE0, 0}));
      branches.push_back(Add<MpegReaderAudioBranch>(reader, {0x101, 0xC0, 0}));
      branches.push_back(Add<MpegReaderAc3Branch>(reader, {0x102, 0xBD, 0}));
      // Shares 0xBD with the AC-3 branch and differs by PID.
      branches.push_back(Add<MpegReaderSmpte302mBranch>(reader, {0x103, 0xBD, 0}));
      branches.push_back(Add<MpegReaderAacBranch>(reader, {0x104, 0xC0, 0}));
    } else {
      branches.push_back(Add<MpegReaderVideoBranch>(reader, {0, 0xE0, 0}));
    }
    reader->SafeActivate();
    for (auto& b : branches) {
      // A branch that fails to activate is skipped and the others still run. An exception while
      // draining goes to the outer handler instead and ends the input.
      try {
        b->SafeActivate();
      } catch (const std::exception&) {
        continue;
      }
      for (int i = 0; i < 20000; ++i)
        if (!b->GetNextUnit()) break;
    }
    reader->SafeInactivate();
  } catch (const std::exception&) {
  }
  return 0;
}
