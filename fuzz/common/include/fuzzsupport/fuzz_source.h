// The fuzzer's bytes as a byte stream: the input after its first byte, cut into units of
// 1 + first byte * `step` bytes, so syntax straddles unit boundaries everywhere (or the whole
// input in units of a fixed size, `MakeFixedSource`).
#pragma once

#include <algorithm>
#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace fuzzsupport {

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
  Source(const uint8_t* data, size_t size, size_t step) {
    if (size) {
      chunk_ = 1 + size_t(data[0]) * step;
      data_ = data + 1;
      size_ = size - 1;
    }
  }
  // The whole input in units of `chunk` bytes.
  static boost::intrusive_ptr<Source> Fixed(const uint8_t* data, size_t size, size_t chunk) {
    boost::intrusive_ptr<Source> s(new Source(nullptr, 0, 0));
    s->data_ = data;
    s->size_ = size;
    s->chunk_ = chunk ? chunk : 1;
    return s;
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

inline boost::intrusive_ptr<Source> MakeSource(const uint8_t* data, size_t size, size_t step) {
  boost::intrusive_ptr<Source> s(new Source(data, size, step));
  s->SafeActivate();
  return s;
}

inline boost::intrusive_ptr<Source> MakeFixedSource(const uint8_t* data, size_t size,
                                                    size_t chunk) {
  boost::intrusive_ptr<Source> s = Source::Fixed(data, size, chunk);
  s->SafeActivate();
  return s;
}

}  // namespace fuzzsupport
