// Byte-stream test doubles: a unit owning a copy of some bytes, a source handing out a byte
// string in units of a fixed size, and a source handing out a list of units.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace tv3test {

class BytesUnit : public qvstream::ContinuousBufferUnit {
 public:
  BytesUnit(const uint8_t* p, size_t n) : bytes_(p, p + n) { ++Live(); }
  explicit BytesUnit(std::vector<uint8_t> b) : bytes_(std::move(b)) { ++Live(); }
  ~BytesUnit() override { --Live(); }
  // Units alive now: shows whether a parser lets go of the bytes it has consumed.
  // Atomic: units are made and dropped on the graph's threads.
  static std::atomic<int>& Live() {
    static std::atomic<int> live{0};
    return live;
  }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

// Hands out the bytes in units of `chunk` bytes (the last may be shorter), then null.
class BytesSource : public qvstream::ContinuousBufferSource {
 public:
  BytesSource(std::vector<uint8_t> bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { pos_ = 0; }  // activated again, the bytes start over
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    ++pulls;
    if (pos_ >= bytes_.size()) return;
    const size_t n = std::min(chunk_, bytes_.size() - pos_);
    out = new BytesUnit(bytes_.data() + pos_, n);
    pos_ += n;
  }
  int pulls = 0;

 private:
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A byte source already activated, ready to connect.
inline boost::intrusive_ptr<BytesSource> MakeSource(std::vector<uint8_t> bytes, size_t chunk) {
  boost::intrusive_ptr<BytesSource> s(new BytesSource(std::move(bytes), chunk));
  s->SafeActivate();
  return s;
}

// Hands out the given units in order, then null; `Base` is the source interface to offer.
template <class Base, class U>
class ListSource : public Base {
 public:
  explicit ListSource(std::deque<boost::intrusive_ptr<U>> units) : units_(std::move(units)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    ++pulls;
    if (units_.empty()) return;
    out = units_.front();
    units_.pop_front();
  }
  int pulls = 0;

 private:
  std::deque<boost::intrusive_ptr<U>> units_;
};

// A list source of type `S` over `units`, already activated.
template <class S, class U>
boost::intrusive_ptr<S> Activated(std::deque<boost::intrusive_ptr<U>> units) {
  boost::intrusive_ptr<S> s(new S(std::move(units)));
  s->SafeActivate();
  return s;
}

}  // namespace tv3test
