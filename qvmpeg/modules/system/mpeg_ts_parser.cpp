// Transport-stream parser: synchronises once on the packet layout, then cuts packets. A
// packet is only taken when the byte after it is a sync byte again (or the stream ends there),
// so a cut or damaged region costs the packets it touches instead of a run of bogus ones.
#include <boost/thread/mutex.hpp>
#include <cstring>
#include <new>
#include <stdexcept>

#include "qvmpeg/stream_deque.h"
#include "qvmpeg/ts_parser.h"
#include "qverror/exceptions.h"

namespace qvmpeg {
namespace detail {

namespace {
const char kModule[] = "qvmpeg\\modules\\mpeg_ts_parser";
constexpr uint8_t kSync = 0x47;
constexpr int32_t kSyncFill = 16 * 204;
constexpr int32_t kMinAfterCandidate = 7 * 204;
constexpr int kPoolBatch = 1025;
}  // namespace

struct TSPacketUnitPool::Impl {
  struct Block {
    Block* next;
  };
  boost::mutex mutex;
  Block* free_list = nullptr;
  size_t blocks = 0;
  static constexpr size_t kBlockSize =
      sizeof(ParsedMpegTSPacketUnit) > sizeof(Block) ? sizeof(ParsedMpegTSPacketUnit)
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

void* TSPacketUnitPool::Allocate() {
  Impl& impl = GetImpl();
  boost::mutex::scoped_lock lock(impl.mutex);
  if (!impl.free_list) {
    char* batch = static_cast<char*>(
        ::operator new(Impl::kStride * kPoolBatch, std::align_val_t(Impl::kBlockAlign)));
    for (int i = kPoolBatch - 1; i >= 0; --i) {
      auto* b = reinterpret_cast<Impl::Block*>(batch + Impl::kStride * i);
      b->next = impl.free_list;
      impl.free_list = b;
    }
    impl.blocks += kPoolBatch;
  }
  Impl::Block* b = impl.free_list;
  impl.free_list = b->next;
  return b;
}

void TSPacketUnitPool::Release(void* block) {
  if (!block) return;
  Impl& impl = GetImpl();
  boost::mutex::scoped_lock lock(impl.mutex);
  auto* b = static_cast<Impl::Block*>(block);
  b->next = impl.free_list;
  impl.free_list = b;
}

size_t TSPacketUnitPool::GetBlockCount() const {
  Impl& impl = GetImpl();
  boost::mutex::scoped_lock lock(impl.mutex);
  return impl.blocks;
}

ParsedMpegTSPacketUnit::ParsedMpegTSPacketUnit(uint16_t pid, const uint8_t* packet, bool pusi,
                                               uint8_t cc, int32_t adaptation_field_offset,
                                               int32_t payload_offset)
    : pid_(pid),
      pusi_(pusi),
      cc_(cc),
      adaptation_field_offset_(adaptation_field_offset),
      payload_offset_(payload_offset) {
  std::memcpy(packet_, packet, kTSPacketSize);
}

void* ParsedMpegTSPacketUnit::operator new(size_t) {
  return TSPacketUnitPool::Instance().Allocate();
}

void ParsedMpegTSPacketUnit::operator delete(void* block) {
  TSPacketUnitPool::Instance().Release(block);
}

ParsedNullPacket::ParsedNullPacket(const uint8_t* packet, bool pusi, uint8_t cc)
    : pusi_(pusi), cc_(cc) {
  std::memcpy(packet_, packet, kTSPacketSize);
}

class MpegTSParser : public qvmpeg::MpegTSParser {
 public:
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
    unit.reset();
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

 private:
  void FindPacketSync() {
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
    for (;;) {
      queue_.EraseUntil(candidate);
      candidate = queue_.Begin();
      if (candidate == queue_.End() || queue_.End() - candidate < kMinAfterCandidate)
        throw qverror::InvalidStreamException(
            "[MpegTSParser::Activate] failed to find sync code in the first 204 x 15 bytes",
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
  bool ParsePacket(boost::intrusive_ptr<qvstream::MediaUnit>& unit, bool at_end) {
    const int32_t packet_span = static_cast<int32_t>(kTSPacketSize) + trailing_;
    for (;;) {
      StreamDeque::Iterator sync = queue_.Begin();
      const uint8_t* p = nullptr;
      // Fast path: the queue starts with a sync byte and the packet lies in one unit.
      if (sync.ContiguousBytes() > packet_span && *sync[0] == kSync) {
        p = sync[0];
        if (p[packet_span] != kSync) {
          queue_.EraseUntil(sync + 1);
          continue;
        }
      } else {
        sync = queue_.FindByte(queue_.Begin(), queue_.End(), kSync);
        queue_.EraseUntil(sync);  // bytes before a sync byte can never be part of a packet
        sync = queue_.Begin();
        const int32_t left = queue_.End() - sync;
        if (left <= 0) return false;
        if (left <= packet_span) {
          if (!at_end || left < static_cast<int32_t>(kTSPacketSize)) return false;
        } else if (*(sync + packet_span) != kSync) {
          queue_.EraseUntil(sync + 1);
          continue;
        }
        queue_.CopyBytes(sync, sync + static_cast<int32_t>(kTSPacketSize), flat_);
        p = flat_;
      }
      const bool pusi = (p[1] & 0x40) != 0;
      const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
      const uint8_t cc = p[3] & 0x0F;
      const int afc = (p[3] >> 4) & 3;
      const int32_t consumed = std::min<int32_t>(packet_span, queue_.End() - sync);
      if (pid == 0x1FFF) {
        unit = new ParsedNullPacket(p, pusi, cc);
      } else if (afc == 0) {
        // Reserved control value: the packet carries nothing usable.
        queue_.EraseUntil(sync + consumed);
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
        unit = new ParsedMpegTSPacketUnit(pid, p, pusi, cc, af, payload);
      }
      queue_.EraseUntil(sync + consumed);
      return true;
    }
  }

  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  StreamDeque queue_;
  int32_t trailing_ = 0;
  bool armed_ = false;
  uint8_t flat_[kTSPacketSize];
};

}  // namespace detail

boost::intrusive_ptr<MpegTSParser> MpegTSParser::CreateInstance() {
  return new detail::MpegTSParser();
}

}  // namespace qvmpeg
