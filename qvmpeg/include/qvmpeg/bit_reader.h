// Most-significant-bit-first reader over a byte range: flat bytes (PES headers, PSI sections,
// descriptors) or queued bytes (StreamDeque iterators). Reading never passes the range end:
// past it reads give 0, so short or damaged syntax yields zeros instead of stray memory.
#pragma once

#include <cstdint>

#include "qvmpeg/stream_deque.h"

namespace qvmpeg {

template <class It>
class BitReader {
 public:
  BitReader(It begin, It end) : current_(begin), end_(end) {}

  // Next n bits (1..8), right-aligned.
  uint32_t Read8(int n) { return ReadBits(n); }
  // Next n bits (1..16), right-aligned.
  uint32_t Read16(int n) { return ReadBits(n); }
  // Next n bits (1..32). Above 16 bits it is n / 8 byte reads and one read of the rest, so
  // bits missing at the end of the range come out as zeros below those that were there.
  uint32_t Read32(int n) {
    if (n <= 16) return ReadBits(n);
    uint32_t v = 0;
    for (int i = 0; i < n / 8; ++i) v = (v << 8) | ReadBits(8);
    const int rest = n % 8;
    if (rest) v = (v << rest) | ReadBits(rest);
    return v;
  }
  void Skip(int n) {
    while (n > 0) {
      const int step = n > 16 ? 16 : n;
      ReadBits(step);
      n -= step;
    }
  }

  // Bits read so far, including bits asked for past the end.
  uint64_t GetBitCount() const { return count_; }
  // Bits taken from the current byte (0..7).
  int GetBitOffset() const { return bit_; }
  // The byte the next read starts in.
  It GetCurrent() const { return current_; }
  bool AtEnd() const { return current_ == end_; }

 private:
  uint32_t ReadBits(int n) {
    if (current_ == end_ || n <= 0) return 0;
    count_ += static_cast<uint64_t>(n);
    uint32_t v = 0;
    while (n > 0 && current_ != end_) {
      const int avail = kBitsPerByte - bit_;
      const int take = n < avail ? n : avail;
      const uint32_t byte = static_cast<uint8_t>(*current_);
      v = (v << take) | ((byte >> (avail - take)) & ((1u << take) - 1u));
      bit_ += take;
      n -= take;
      if (bit_ == kBitsPerByte) {
        ++current_;
        bit_ = 0;
      }
    }
    return v;
  }

  static constexpr int kBitsPerByte = 8;
  It current_;
  It end_;
  int bit_ = 0;
  uint64_t count_ = 0;
};

using FlatBitReader = BitReader<const uint8_t*>;
using DequeBitReader = BitReader<StreamDeque::Iterator>;

}  // namespace qvmpeg
