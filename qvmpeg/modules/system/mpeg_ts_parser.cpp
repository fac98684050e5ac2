// Transport-stream parser: synchronises once on the packet layout, then cuts packets. A
// packet is only taken when the byte after it is a sync byte again (or the stream ends there),
// or when it follows such a packet and the layout does not resume soon after it (the last
// packet before padding), so a cut or damaged region costs the packets it touches instead of a run
// of bogus ones.
#include <boost/thread/mutex.hpp>
#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmpeg/stream_deque.h"
#include "qvmpeg/ts_parser.h"
#include "ts_packet_run.h"

namespace qvmpeg {
namespace detail {

namespace {
const char kModule[] = "qvmpeg\\modules\\mpeg_ts_parser";
constexpr uint8_t kSync = 0x47;
constexpr int32_t kSyncFill = 16 * 204;
constexpr int32_t kMinAfterCandidate = 7 * 204;
constexpr int64_t kSyncSearch = 1 << 20;
// How far after a packet without a following sync byte the layout must not resume.
constexpr int32_t kResumeWindow = 16384;
constexpr int kPoolBatch = 1025;
constexpr int32_t kPrefetchAhead = 8192;
}  // namespace

struct TSPacketUnitPool::Impl {
  struct Block {
    Block* next;
  };
  // Free blocks as whole chains, taken and given back in one step: a thread never walks
  // blocks that another core freed while it holds the mutex.
  struct Chain {
    Block* head;
    int count;
  };
  boost::mutex mutex;
  std::vector<Chain> chains;
  size_t blocks = 0;
  static constexpr size_t kBlockSize = sizeof(ParsedMpegTSPacketUnit) > sizeof(Block)
                                           ? sizeof(ParsedMpegTSPacketUnit)
                                           : sizeof(Block);
  static constexpr size_t kBlockAlign = alignof(ParsedMpegTSPacketUnit) > alignof(Block)
                                            ? alignof(ParsedMpegTSPacketUnit)
                                            : alignof(Block);
  static constexpr size_t kStride = (kBlockSize + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
  // Batches stay allocated for the life of the process: units may die on any thread, late.
};

TSPacketUnitPool::Impl& TSPacketUnitPool::GetImpl() {
  static Impl* impl = new Impl();  // never destroyed: units may be released at exit
  return *impl;
}

TSPacketUnitPool& TSPacketUnitPool::Instance() {
  static TSPacketUnitPool pool;
  return pool;
}

namespace {

// Each thread keeps a few blocks of its own, so the pool mutex is taken once per batch of
// packets instead of twice per packet; a thread's blocks go back to the pool when it ends.
// Packets queued in a splitter come and go in waves of hundreds: a thread keeps enough that
// its blocks stay in its own cache rather than cycling, cold, through the shared list.
//
// A thread keeps two chains: the blocks it freed last (`head`, up to kLocalHalf) and one whole
// chain freed before them (`older`). When the newest chain fills, the older one goes back to
// the pool in one step and the newest becomes the older, so no chain is walked (the packets of
// a graph are mostly freed on other threads than the parser's, whose chains fill over and
// over; walking one read every block's first line, long out of the cache).
constexpr int kLocalHalf = 2048;

// Trivial, so reaching it costs no initialisation check; the returner below is touched only
// once per thread and gives the blocks back when the thread ends.
struct LocalCache {
  TSPacketUnitPool::Impl::Block* head;
  TSPacketUnitPool::Impl::Block* older;
  int count;
  int older_count;
  bool registered;
};
thread_local LocalCache t_cache;

struct LocalCacheReturner {
  ~LocalCacheReturner();
};
thread_local LocalCacheReturner t_returner;

inline void Register(LocalCache& local) {
  if (local.registered) return;
  local.registered = true;
  static_cast<void>(&t_returner);
}

// The paths that take the pool mutex, apart: kept inline they made every packet's allocation
// and release save and restore the registers they use.
[[gnu::noinline, gnu::cold]] void Refill(LocalCache& local) {
  if (local.older) {
    local.head = std::exchange(local.older, nullptr);
    local.count = std::exchange(local.older_count, 0);
    return;
  }
  Register(local);
  TSPacketUnitPool::Impl& impl = TSPacketUnitPool::GetImplForCache();
  boost::mutex::scoped_lock lock(impl.mutex);
  if (impl.chains.empty()) {
    using Impl = TSPacketUnitPool::Impl;
    char* batch = static_cast<char*>(
        ::operator new(Impl::kStride* kPoolBatch, std::align_val_t(Impl::kBlockAlign)));
    Impl::Block* head = nullptr;
    for (int i = kPoolBatch - 1; i >= 0; --i) {
      auto* b = reinterpret_cast<Impl::Block*>(batch + Impl::kStride * i);
      b->next = head;
      head = b;
    }
    impl.blocks += kPoolBatch;
    impl.chains.push_back({head, kPoolBatch});
  }
  local.head = impl.chains.back().head;
  local.count = impl.chains.back().count;
  impl.chains.pop_back();
}

// The newest chain is full: it becomes the older one, and the older one goes back.
[[gnu::noinline, gnu::cold]] void GiveBack(LocalCache& local) {
  const TSPacketUnitPool::Impl::Chain give{std::exchange(local.older, local.head),
                                           std::exchange(local.older_count, local.count)};
  local.head = nullptr;
  local.count = 0;
  if (!give.head) return;
  TSPacketUnitPool::Impl& impl = TSPacketUnitPool::GetImplForCache();
  boost::mutex::scoped_lock lock(impl.mutex);
  impl.chains.push_back(give);
}

// The pool's work, inline in the packet unit's own new and delete.
inline void* AllocateBlock() {
  using Impl = TSPacketUnitPool::Impl;
  LocalCache& local = t_cache;
  if (!local.head) Refill(local);
  Impl::Block* b = local.head;
  local.head = b->next;
  --local.count;
  // The next packet will be copied into the next block: start fetching its lines now.
  if (local.head)
    for (size_t line = 0; line < Impl::kStride; line += 64)
      __builtin_prefetch(reinterpret_cast<char*>(local.head) + line, 1);
  return b;
}

inline void ReleaseBlock(void* block) {
  if (!block) return;
  LocalCache& local = t_cache;
  Register(local);
  auto* b = static_cast<TSPacketUnitPool::Impl::Block*>(block);
  b->next = local.head;
  local.head = b;
  if (++local.count >= kLocalHalf) GiveBack(local);
}

}  // namespace

void* TSPacketUnitPool::Allocate() {
  return AllocateBlock();
}

void TSPacketUnitPool::Release(void* block) {
  ReleaseBlock(block);
}

LocalCacheReturner::~LocalCacheReturner() {
  LocalCache& local = t_cache;
  if (!local.head && !local.older) return;
  TSPacketUnitPool::Impl& impl = TSPacketUnitPool::GetImplForCache();
  boost::mutex::scoped_lock lock(impl.mutex);
  if (local.head) impl.chains.push_back({local.head, local.count});
  if (local.older) impl.chains.push_back({local.older, local.older_count});
  local.head = local.older = nullptr;
  local.count = local.older_count = 0;
}

size_t TSPacketUnitPool::GetBlockCount() const {
  Impl& impl = GetImpl();
  boost::mutex::scoped_lock lock(impl.mutex);
  return impl.blocks;
}

void* ParsedMpegTSPacketUnit::operator new(size_t) {
  return AllocateBlock();
}

void ParsedMpegTSPacketUnit::operator delete(void* block) {
  ReleaseBlock(block);
}

ParsedNullPacket::ParsedNullPacket(const uint8_t* packet, bool pusi, uint8_t cc)
    : pusi_(pusi), cc_(cc) {
  std::memcpy(packet_, packet, kTSPacketSize);
}

}  // namespace detail

boost::intrusive_ptr<MpegTSPacketUnit> MpegTSPacketSource::NextTypedUnit() {
  boost::intrusive_ptr<qvstream::MediaUnit> u;
  GetNextUnit(u);
  return AsPacket(std::move(u));
}

boost::intrusive_ptr<MpegTSPacketUnit> MpegTSPacketSource::AsPacket(
    boost::intrusive_ptr<qvstream::MediaUnit>&& u) {
  if (!u) return nullptr;
  // The reference held by u is handed on, not counted again.
  const qvstream::MediaUnit& unit = *u;
  if (typeid(unit) == typeid(detail::ParsedMpegTSPacketUnit)) {
    // The most derived object is the parser's unit; no base search is needed.
    auto* packet = static_cast<detail::ParsedMpegTSPacketUnit*>(dynamic_cast<void*>(u.get()));
    u.detach();
    return boost::intrusive_ptr<MpegTSPacketUnit>(packet, false);
  }
  auto* packet = dynamic_cast<MpegTSPacketUnit*>(u.get());
  if (!packet) return nullptr;
  u.detach();
  return boost::intrusive_ptr<MpegTSPacketUnit>(packet, false);
}

namespace detail {

class MpegTSParser : public qvmpeg::MpegTSParser, public TSPacketRunSource, public TSPidFilter {
 public:
  void KeepOnlyPids(const std::vector<uint16_t>& pids) override {
    qvstream::ElementLock::scoped_lock lock(ElementMutex());
    keep_.assign(pids.empty() ? 0 : 0x2000, false);
    for (uint16_t pid : pids) keep_[pid & 0x1FFF] = true;
  }
  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {
    if (!source_)
      throw std::logic_error("[MpegTSParser::Activate] source element has not been connected.");
    armed_ = true;
  }
  void Inactivate() override { queue_.Clear(); }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    boost::intrusive_ptr<MpegTSPacketUnit> packet;
    NextPacket(packet);
    unit = std::move(packet);
  }
  size_t PullPacketRun(boost::intrusive_ptr<MpegTSPacketUnit>* packets, size_t n,
                       std::exception_ptr& error) override {
    return PullRunLocked(
        ElementMutex(), [this] { return GetActivationState() != 0; }, packets, n, error,
        [this](boost::intrusive_ptr<MpegTSPacketUnit>& packet) { NextPacket(packet); });
  }

 private:
  void NextPacket(boost::intrusive_ptr<MpegTSPacketUnit>& unit) {
    unit.reset();
    if (!armed_ && ParsePacket(unit, false)) return;
    NextPacketSlowly(unit);
  }

  // NextPacket where the queue holds no whole packet or the layout is still to be found.
  [[gnu::noinline]] void NextPacketSlowly(boost::intrusive_ptr<MpegTSPacketUnit>& unit) {
    if (armed_) {
      FindPacketSync();
      armed_ = false;
    }
    for (;;) {
      if (ParsePacket(unit, false)) return;
      boost::intrusive_ptr<qvstream::ContinuousBufferUnit> in = source_->NextTypedUnit();
      if (!in) {
        // The last packet of a 192-byte layout has no trailing bytes after it.
        if (ParsePacket(unit, true)) return;
        armed_ = true;
        return;
      }
      queue_.AddUnit(in);
    }
  }

  void FindPacketSync() {
    locked_ = false;
    while (queue_.GetSize() < kSyncFill) {
      boost::intrusive_ptr<qvstream::ContinuousBufferUnit> in = source_->NextTypedUnit();
      if (!in)
        throw qverror::StreamTooShortException(
            "[MpegTSParser::Activate] incomming stream is too short. It needs at least 204 x 16 "
            "bytes.",
            kModule, __LINE__);
      queue_.AddUnit(in);
    }
    StreamDeque::Iterator candidate = queue_.FindByte(queue_.Begin(), queue_.End(), kSync);
    int64_t skipped = 0;
    for (;;) {
      skipped += candidate - queue_.Begin();
      queue_.EraseUntil(candidate);
      candidate = queue_.Begin();
      // Junk before the first packet: the search reads on, as far as readers can seek.
      while (queue_.End() - candidate < kMinAfterCandidate && skipped < kSyncSearch) {
        boost::intrusive_ptr<qvstream::ContinuousBufferUnit> in = source_->NextTypedUnit();
        if (!in || in->GetSize() == 0) break;
        queue_.AddUnit(in);
        candidate = queue_.Begin();
        if (*candidate != kSync) candidate = queue_.FindByte(candidate, queue_.End(), kSync);
        skipped += candidate - queue_.Begin();
        queue_.EraseUntil(candidate);
        candidate = queue_.Begin();
      }
      if (candidate == queue_.End() || queue_.End() - candidate < kMinAfterCandidate ||
          skipped >= kSyncSearch)
        throw qverror::InvalidStreamException(
            platform::Format("[MpegTSParser::Activate] failed to find the transport-stream "
                             "packet layout (sync byte 0x47 every 188, 192 or 204 bytes) in the "
                             "first %lld bytes",
                             static_cast<long long>(skipped + (queue_.End() - candidate))),
            kModule, __LINE__);
      static const int32_t kLayouts[3][2] = {{204, 16}, {188, 0}, {192, 4}};
      for (const auto& layout : kLayouts) {
        bool all = true;
        for (int k = 1; k <= 6 && all; ++k) all = *(candidate + layout[0] * k) == kSync;
        if (all) {
          trailing_ = layout[1];
          return;
        }
      }
      candidate = queue_.FindByte(candidate + 1, queue_.End(), kSync);
    }
  }

  // One attempt to cut one packet; at_end accepts a final packet without trailing bytes or a
  // following sync byte.
  bool ParsePacket(boost::intrusive_ptr<MpegTSPacketUnit>& unit, bool at_end) {
    const int32_t packet_span = static_cast<int32_t>(kTSPacketSize) + trailing_;
    for (;;) {
      int32_t run = 0;
      const uint8_t* p = queue_.FrontRun(run);
      int32_t consumed = packet_span;
      bool confirmed = true;
      // Fast path: the queue starts with a sync byte, the packet lies in one unit and the
      // next one follows it.
      if (run > packet_span && p[0] == kSync && p[packet_span] == kSync) {
        // Sequential reading crosses a page every 22 packets and the hardware does not fetch
        // across pages: fetch every line of the packet two pages ahead, since each locked
        // operation further down the chain waits for outstanding loads.
        if (run > kPrefetchAhead + 256) {
          __builtin_prefetch(p + kPrefetchAhead);
          __builtin_prefetch(p + kPrefetchAhead + 64);
          __builtin_prefetch(p + kPrefetchAhead + 128);
          __builtin_prefetch(p + kPrefetchAhead + 192);
        }
      } else {
        const int front = SlowFront(at_end, run, p, consumed, confirmed);
        if (front == kNeedMore) return false;
        if (front == kReject) continue;
      }
      const bool pusi = (p[1] & 0x40) != 0;
      const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
      const uint8_t cc = p[3] & 0x0F;
      const int afc = (p[3] >> 4) & 3;
      if (!keep_.empty() && !keep_[pid]) {
        // Nobody takes this PID: the packet is passed over as if its consumer had dropped it.
        queue_.Consume(consumed);
        locked_ = confirmed;
        continue;
      }
      if (pid == 0x1FFF) {
        unit = qvstream::AdoptNew(new ParsedNullPacket(p, pusi, cc));
      } else if (afc == 0) {
        // Reserved control value: the packet carries nothing usable.
        queue_.Consume(consumed);
        locked_ = confirmed;
        continue;
      } else {
        const int32_t af = (afc & 2) ? 4 : 0;
        int32_t payload = 0;
        if (afc == 1) {
          payload = 4;
        } else if (afc == 3) {
          payload = p[4] + 5;
          if (payload >= static_cast<int32_t>(kTSPacketSize)) payload = 0;
        }
        // Built in a block taken from the pool here, as the unit's own operator new would
        // take it (its operator delete gives it back), so that both inline in this loop.
        unit = qvstream::AdoptNew(::new (AllocateBlock())
                                      ParsedMpegTSPacketUnit(pid, p, pusi, cc, af, payload));
      }
      queue_.Consume(consumed);
      locked_ = confirmed;
      return true;
    }
  }

  static constexpr int kReject = 0, kAccept = 1, kNeedMore = 2;

  // The front packet where the fast path does not hold: no sync byte where one should be, a
  // packet across units, the end of the stream. kAccept with p, consumed and confirmed set;
  // kReject where a byte was dropped and the search goes on; kNeedMore where more must come.
  // Apart from ParsePacket, so that the fast path saves no registers for it.
  [[gnu::noinline]] int SlowFront(bool at_end, int32_t run, const uint8_t*& p, int32_t& consumed,
                                  bool& confirmed) {
    const int32_t packet_span = static_cast<int32_t>(kTSPacketSize) + trailing_;
    // The packet lies in one unit but no sync byte follows it.
    if (run > packet_span && p[0] == kSync) return Judge(queue_.Begin(), at_end, confirmed);
    StreamDeque::Iterator sync = queue_.FindByte(queue_.Begin(), queue_.End(), kSync);
    queue_.EraseUntil(sync);  // bytes before a sync byte can never be part of a packet
    sync = queue_.Begin();
    const int32_t left = queue_.End() - sync;
    if (left <= 0) return kNeedMore;
    if (left <= packet_span) {
      if (!at_end || left < static_cast<int32_t>(kTSPacketSize)) return kNeedMore;
      consumed = left < packet_span ? left : packet_span;
      confirmed = false;
    } else if (*(sync + packet_span) != kSync) {
      const int verdict = Judge(sync, at_end, confirmed);
      if (verdict != kAccept) return verdict;
    }
    queue_.CopyBytes(sync, sync + static_cast<int32_t>(kTSPacketSize), flat_);
    p = flat_;
    return kAccept;
  }

  // The verdict on the packet at sync (the front of the queue) with no sync byte after it:
  // kReject drops its first byte, kAccept takes it unconfirmed.
  int Judge(StreamDeque::Iterator sync, bool at_end, bool& confirmed) {
    const int verdict = Unconfirmed(sync, at_end);
    if (verdict == kReject) {
      queue_.Consume(1);
      locked_ = false;
    } else if (verdict == kAccept) {
      confirmed = false;
    }
    return verdict;
  }

  // A packet right after a confirmed one whose next byte is no sync byte: the last packet
  // before padding (zeros, junk) is whole, while after a cut or an insertion the packet
  // layout resumes somewhere close by and the packet is not to be trusted.
  int Unconfirmed(StreamDeque::Iterator sync, bool at_end) {
    if (!locked_) return kReject;
    const int32_t span = static_cast<int32_t>(kTSPacketSize) + trailing_;
    const int32_t window = kResumeWindow;
    const int32_t left = queue_.End() - sync;
    if (left < window + 2 * span + 1 && !at_end) return kNeedMore;
    for (int32_t o = 1; o <= window && o < left; ++o) {
      if (*(sync + o) != kSync) continue;
      // Bytes past the end count as agreeing: at the end of the stream a short run decides.
      if ((o + span >= left || *(sync + (o + span)) == kSync) &&
          (o + 2 * span >= left || *(sync + (o + 2 * span)) == kSync))
        return kReject;
    }
    return kAccept;
  }

  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  StreamDeque queue_;
  int32_t trailing_ = 0;
  bool armed_ = false;
  // The last packet taken ended where the queue starts and was followed by a sync byte.
  bool locked_ = false;
  std::vector<bool> keep_;  // by PID, where not every packet is handed out; else empty
  uint8_t flat_[kTSPacketSize];
};

}  // namespace detail

boost::intrusive_ptr<MpegTSParser> MpegTSParser::CreateInstance() {
  return new detail::MpegTSParser();
}

}  // namespace qvmpeg
