// Small hand-made units and sources shared by the system-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <cstring>
#include <deque>
#include <vector>

#include "qvmpeg/system_units.h"
#include "qvstream/media_source.h"
#include "tv3test/stream_doubles.h"

namespace qvmpegtest {

using tv3test::BytesUnit;

inline boost::intrusive_ptr<qvstream::ContinuousBufferUnit> Unit(std::vector<uint8_t> b) {
  return new BytesUnit(std::move(b));
}

// Hands out the given units in order, then null (again and again).
class ListSource : public qvstream::ContinuousBufferSource {
 public:
  explicit ListSource(std::vector<boost::intrusive_ptr<qvstream::MediaUnit>> units,
                      bool capability = false)
      : units_(units.begin(), units.end()), capability_(capability) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  bool QueryCapability() override { return capability_; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    // The count goes up before the queue is looked at, so pulls that return null are counted too:
    // three pulls on a source of two units leave pulls at 3.
    ++pulls;
    if (units_.empty()) {
      unit.reset();
      return;
    }
    unit = units_.front();
    units_.pop_front();
  }
  int pulls = 0;

 private:
  std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> units_;
  bool capability_;
};

// Cuts a byte string into units of the given size.
inline boost::intrusive_ptr<tv3test::BytesSource> ChunkedSource(const std::vector<uint8_t>& bytes,
                                                                size_t chunk) {
  return tv3test::MakeSource(bytes, chunk);
}

// A 5-byte PES time field with the given 4-bit prefix.
inline void PutTime(std::vector<uint8_t>& b, int prefix, int64_t v) {
  // The 33-bit time is cut into 3, 15 and 15 bits, each part closed by a marker bit of 1. For
  // prefix 2 and v = 90000 (0x15F90) the five bytes are 21 00 05 BF 21 in hex.
  b.push_back(static_cast<uint8_t>((prefix << 4) | (((v >> 30) & 7) << 1) | 1));
  b.push_back(static_cast<uint8_t>(v >> 22));
  b.push_back(static_cast<uint8_t>(((v >> 15) & 0x7F) << 1 | 1));
  b.push_back(static_cast<uint8_t>(v >> 7));
  b.push_back(static_cast<uint8_t>((v & 0x7F) << 1 | 1));
}

// An MPEG-2 PES packet with optional PTS/DTS (90 kHz) and payload.
inline std::vector<uint8_t> Pes2(uint8_t stream_id, const std::vector<uint8_t>& payload,
                                 int64_t pts = -1, int64_t dts = -1) {
  std::vector<uint8_t> h;
  // The prefix agrees with the flags byte below: 2 for a PTS alone, 3 for a PTS with a DTS after
  // it, 1 for the DTS itself. A negative time means absent, so 0 is a real time and gets written.
  if (pts >= 0) PutTime(h, dts >= 0 ? 3 : 2, pts);
  if (dts >= 0) PutTime(h, 1, dts);
  std::vector<uint8_t> b = {0,
                            0,
                            1,
                            stream_id,
                            0,
                            0,
                            0x80,
                            static_cast<uint8_t>(pts < 0   ? 0
                                                 : dts < 0 ? 0x80
                                                           : 0xC0),
                            static_cast<uint8_t>(h.size())};
  b.insert(b.end(), h.begin(), h.end());
  b.insert(b.end(), payload.begin(), payload.end());
  // The length field counts what follows it, hence the 6 bytes taken off. Pes2(0xE0, {1, 2, 3},
  // 90000) has 9 fixed bytes, 5 of PTS and 3 of payload, so it stores 17 - 6 = 11. The field holds
  // 16 bits, which bounds the payload.
  const size_t len = b.size() - 6;
  b[4] = static_cast<uint8_t>(len >> 8);
  b[5] = static_cast<uint8_t>(len);
  return b;
}

// An MPEG-2 pack header (no stuffing) with SCR base and extension.
inline std::vector<uint8_t> PackHeader2(int64_t base, int ext = 0) {
  // The 33 bits of base are spread as 3, 15 and 15 with a marker bit after each part, which the
  // constants 0x44 and 4 supply; the 9 bits of ext follow as 2 and 7. Higher bits are masked off.
  return {0,
          0,
          1,
          0xBA,
          static_cast<uint8_t>(0x44 | (((base >> 30) & 7) << 3) | ((base >> 28) & 3)),
          static_cast<uint8_t>(base >> 20),
          static_cast<uint8_t>((((base >> 15) & 0x1F) << 3) | 4 | ((base >> 13) & 3)),
          static_cast<uint8_t>(base >> 5),
          static_cast<uint8_t>(((base & 0x1F) << 3) | 4 | ((ext >> 7) & 3)),
          static_cast<uint8_t>(((ext & 0x7F) << 1) | 1),
          0x01,
          0x89,
          0xC3,
          0xF8};
}

inline void Append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
}

}  // namespace qvmpegtest
