// Cuts an Annex B byte stream into NAL units. Upstream units are queued by reference; each
// NAL unit's bytes are copied once, into its own buffer.
#include <cstring>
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
  // Only zero bytes change the count, so the bytes between them move as blocks (in place,
  // and not at all until the first removed byte).
  uint32_t w = 0, r = 0;
  int zeros = 0;
  while (r < size_) {
    if (buffer_[r] != 0) {
      if (zeros == 2 && buffer_[r] == 0x03) {
        zeros = 0;
        ++r;
        continue;
      }
      const void* zero = std::memchr(buffer_ + r, 0, size_ - r);
      const uint32_t next =
          zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - buffer_) : size_;
      if (w != r) std::memmove(buffer_ + w, buffer_ + r, next - r);
      w += next - r;
      r = next;
      zeros = 0;
      continue;
    }
    buffer_[w++] = 0;
    ++r;
    zeros = zeros == 0 ? 1 : (zeros == 1 ? 2 : 0);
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
      // The unit ends at the first 00 00 00 or 00 00 01.
      for (;;) {
        if (!Ensure(p + 3)) {
          p = queue_.GetSize();
          last = true;
          break;
        }
        // The bytes of one queued unit are searched in place; only a start code across two
        // units is read byte by byte.
        const qvmpeg::StreamDeque::Iterator it = head + p;
        const int32_t run = it.ContiguousBytes();
        const uint8_t* d = it[0];
        int32_t i = 0;
        while (i + 2 < run) {
          if (d[i + 2] > 1)
            i += 3;
          else if (d[i + 1] != 0)
            i += 2;
          else if (d[i] != 0)
            i += 1;
          else
            break;
        }
        p += i;
        if (i + 2 < run) break;
        if (!Ensure(p + 3)) continue;
        const qvmpeg::StreamDeque::Iterator at = head + p;
        if (*at == 0 && *(at + 1) == 0 && *(at + 2) <= 1) break;
        ++p;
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
