// Byte source for the system-layer fuzz targets: the input cut into units whose size comes
// from its first byte, so syntax straddles unit boundaries everywhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvstream/media_source.h"

namespace mpegsystemfuzz {

// Cuts the fuzz input into units for a parser to pull. Source keeps a pointer into the input and a
// position, and each NextUnit call copies the next piece into a Unit, or returns null at the end.
// The input must therefore outlive the Source, but not the units.
class Unit : public qvstream::ContinuousBufferUnit {
 public:
  Unit(const uint8_t* p, size_t n) : bytes_(p, p + n) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

class Source : public qvstream::ContinuousBufferSource {
 public:
  Source(const uint8_t* data, size_t size) {
    if (size) {
      // A first byte of 0 gives one-byte units, and 255 gives 3316. Empty input keeps the
      // defaults, so NextUnit reports the end at once.
      chunk_ = 1 + size_t(data[0]) * 13;
      data_ = data + 1;
      size_ = size - 1;
    }
  }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (pos_ >= size_) return;
    const size_t n = std::min(chunk_, size_ - pos_);
    out = new Unit(data_ + pos_, n);
    pos_ += n;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0, pos_ = 0, chunk_ = 1;
};

inline boost::intrusive_ptr<Source> MakeSource(const uint8_t* data, size_t size) {
  boost::intrusive_ptr<Source> s(new Source(data, size));
  s->SafeActivate();
  return s;
}

}  // namespace mpegsystemfuzz
