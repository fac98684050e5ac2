// Cuts an Annex B byte stream into NAL units. Upstream units are queued by reference; each
// NAL unit's bytes are copied once, into its own buffer.
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvh264/nal.h"
#include "qvmpeg/stream_deque.h"

namespace qvh264 {
namespace detail {

namespace {
constexpr const char* kModule = "qvh264\\modules\\byte_stream_parser.cpp";
}

void ByteStreamNalUnit::RemoveEmulationPrevention() {
  uint32_t w = 0;
  int zeros = 0;
  for (uint32_t r = 0; r < size_; ++r) {
    const uint8_t b = buffer_[r];
    if (zeros == 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    buffer_[w++] = b;
    if (b == 0x00)
      zeros = zeros == 0 ? 1 : (zeros == 1 ? 2 : 0);
    else
      zeros = 0;
  }
  size_ = w;
}

class ByteStreamParser : public qvh264::ByteStreamParser {
 public:
  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {
    searching_ = true;
    done_ = false;
    upstream_ended_ = false;
    queue_.Clear();
  }
  void Inactivate() override {}

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (done_) return;
    if (!source_) throw qverror::LogicException("[ByteStreamParser] not connected", kModule, 54);
    if (searching_) {
      FindFirstStartCode();
      searching_ = false;
    }
    for (;;) {
      // The head is at the zeros of a start code (or just after the first one).
      if (!SkipStartCode()) {
        done_ = true;
        return;
      }
      qvmpeg::StreamDeque::Iterator head = queue_.Begin();
      int32_t p = 0;
      bool last = false;
      for (;;) {
        if (!Ensure(p + 3)) {
          p = queue_.GetSize();
          last = true;
          break;
        }
        qvmpeg::StreamDeque::Iterator it = head + p;
        if (*it == 0 && *(it + 1) == 0 && *(it + 2) <= 1) break;
        // Jump to the next zero byte.
        qvmpeg::StreamDeque::Iterator zero = queue_.FindByte(it + 1, queue_.End(), 0);
        p = zero - head;
      }
      if (p > 0) {
        boost::intrusive_ptr<ByteStreamNalUnit> unit(
            new ByteStreamNalUnit(static_cast<uint32_t>(p)));
        queue_.CopyBytes(head, head + p, unit->GetWritableBuffer());
        queue_.EraseUntil(head + p);
        unit->RemoveEmulationPrevention();
        if (last) done_ = true;
        out = unit;
        return;
      }
      if (last) {
        done_ = true;
        return;
      }
    }
  }

 private:
  // True when n bytes are queued, pulling as needed.
  bool Ensure(int32_t n) {
    while (queue_.GetSize() < n) {
      if (upstream_ended_) return false;
      boost::intrusive_ptr<qvstream::ContinuousBufferUnit> unit = source_->NextTypedUnit();
      if (!unit) {
        upstream_ended_ = true;
        return false;
      }
      if (unit->GetSize()) queue_.AddUnit(unit);
    }
    return true;
  }

  // A start code may sit at any byte offset; the bytes before it are not part of the stream.
  void FindFirstStartCode() {
    for (;;) {
      if (!Ensure(3))
        throw qverror::InvalidStreamException(
            "[ByteStreamParser::Activate] Failed to find four-byte sequence 0x00000001. Invalid "
            "ByteStream.",
            kModule, 110);
      qvmpeg::StreamDeque::Iterator b = queue_.Begin();
      if (*b == 0 && *(b + 1) == 0 && *(b + 2) == 1) return;
      const qvmpeg::StreamDeque::Iterator zero = queue_.FindByte(b + 1, queue_.End(), 0);
      // Keep a possible start of a start code at the end of what is queued.
      queue_.EraseUntil(zero);
    }
  }

  // Drops the zeros and the 01 of a start code; false at the end of the stream.
  bool SkipStartCode() {
    for (;;) {
      if (!Ensure(1)) return false;
      const uint8_t b = *queue_.Begin();
      // After zeros that are not a start code, the next byte begins the next unit.
      if (b > 1) return true;
      queue_.EraseUntil(queue_.Begin() + 1);
      if (b == 1) return true;
    }
  }

  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  qvmpeg::StreamDeque queue_;
  bool searching_ = true;
  bool done_ = false;
  bool upstream_ended_ = false;
};

}  // namespace detail

boost::intrusive_ptr<ByteStreamParser> ByteStreamParser::CreateInstance() {
  return new detail::ByteStreamParser();
}

}  // namespace qvh264
