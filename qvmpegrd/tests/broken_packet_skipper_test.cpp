// Broken-packet skipper and sequence-end trimmer.
#include "qvmpegrd/broken_packet_skipper.h"

#include <gtest/gtest.h>

#include <deque>

using qvmpegrd::detail::BrokenPacketSkipper;
using qvmpegrd::detail::SequenceEndCodeTrimmer;

namespace {

// Checks two pass-through filters: one drops packets with implausible times from program stream
// packs, the other cuts a sequence end code off video units. Hand-made units wait in a
// deque-backed source, and the test pulls them through the filter until a null unit marks the end.
// The source is activated first, then the filter is connected and activated, and only then are
// units requested. Buffers are compared by address, so the test keeps its own references to the
// units it queued.
void PutTime(std::vector<uint8_t>& b, int prefix, int64_t v) {
  // The 33-bit 90 kHz value is split into 3, 15 and 15 bits over five bytes, each group closed by
  // a marker bit of 1. The prefix fills the top nibble: 2 for a lone PTS, 3 and then 1 for a PTS
  // followed by a DTS.
  b.push_back(static_cast<uint8_t>((prefix << 4) | (((v >> 30) & 7) << 1) | 1));
  b.push_back(static_cast<uint8_t>(v >> 22));
  b.push_back(static_cast<uint8_t>(((v >> 15) & 0x7F) << 1 | 1));
  b.push_back(static_cast<uint8_t>(v >> 7));
  b.push_back(static_cast<uint8_t>((v & 0x7F) << 1 | 1));
}

// MPEG-2 PES packet; times in 27 MHz ticks (multiples of 300), negative for none.
std::vector<uint8_t> Pes(uint8_t id, int64_t pts, int64_t dts = -1) {
  std::vector<uint8_t> h;
  if (pts >= 0) PutTime(h, dts >= 0 ? 3 : 2, pts / 300);
  if (dts >= 0) PutTime(h, 1, dts / 300);
  // The last byte counts the optional time bytes (0, 5 or 10 here) and has to agree with the flag
  // byte before it.
  std::vector<uint8_t> b = {0,
                            0,
                            1,
                            id,
                            0,
                            0,
                            0x80,
                            static_cast<uint8_t>(pts < 0   ? 0
                                                 : dts < 0 ? 0x80
                                                           : 0xC0),
                            static_cast<uint8_t>(h.size())};
  for (uint8_t x : h) b.push_back(x);
  for (uint8_t x : {1, 2, 3}) b.push_back(x);
  // The length counts what follows byte 5: a packet with only a PTS has 9 + 5 + 3 = 17 bytes and
  // stores 11. The high length byte stays 0, so the value must fit in 8 bits.
  b[5] = static_cast<uint8_t>(b.size() - 6);
  return b;
}

struct Pack : qvmpeg::MpegPackUnit {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> offsets;
  int64_t scr = 0;
  Pack(int64_t s, const std::vector<std::vector<uint8_t>>& packets) : scr(s) {
    // These 14 header bytes encode an SCR of zero; the clock that the cases are measured against
    // comes from GetSCR alone.
    bytes = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
    for (const auto& p : packets) {
      offsets.push_back(static_cast<int32_t>(bytes.size()));
      bytes.insert(bytes.end(), p.begin(), p.end());
    }
  }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes.size()); }
  int64_t GetSCR() const override { return scr; }
  int32_t GetSystemHeaderOffset() const override { return 0; }
  int32_t GetPacketCount() const override { return static_cast<int32_t>(offsets.size()); }
  int32_t GetPacketOffset(int32_t i) const override { return offsets[i]; }
  bool IsMpeg2() const override { return true; }
};

class PackList : public qvmpeg::MpegPackSource {
 public:
  std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> units;
  std::vector<qvmpeg::BufferBound> bounds = {{0xE0, 1024}};
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  // Answers false although each Pack answers true, so the filter's answer can be traced to its
  // source rather than to the units.
  bool IsMpeg2() override { return false; }
  const std::vector<qvmpeg::BufferBound>& GetBufferBounds() override { return bounds; }
  // Hands out each unit once; an empty queue leaves the pointer null, which signals the end of the
  // stream.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
    u.reset();
    if (!units.empty()) {
      u = units.front();
      units.pop_front();
    }
  }
};

TEST(BrokenPacketSkipperTest, DropsImplausibleTimes) {
  // A clock of 100 s keeps even a time 11 s early positive; Pes takes a negative time to mean no
  // time at all.
  const int64_t scr = 27000000LL * 100;  // 100 s
  const int64_t s = 27000000;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool kept;
  } cases[] = {
      {"on time", Pes(0xE0, scr + s), true},
      {"11 s late", Pes(0xE0, scr + 11 * s), false},
      {"exactly 10 s late", Pes(0xE0, scr + 10 * s), true},
      {"10 s and a tick late", Pes(0xE0, scr + 10 * s + 300), false},
      {"exactly 10 s early", Pes(0xE0, scr - 10 * s), true},
      {"11 s early", Pes(0xE0, scr - 11 * s), false},
      {"dts 1.5 s before", Pes(0xE0, scr + s, scr - s / 2), false},
      {"dts 0.5 s before", Pes(0xE0, scr + s, scr + s / 2), true},
      {"padding", {0, 0, 1, 0xBE, 0, 2, 0xFF, 0xFF}, true},
      {"no times", Pes(0xC0, -1), true},
  };
  boost::intrusive_ptr<PackList> list = new PackList();
  std::vector<boost::intrusive_ptr<Pack>> packs;
  for (const Case& c : cases) {
    // The packet under test stands between two on-time audio packets, so a drop shows both in the
    // count and in which packet comes second.
    packs.push_back(new Pack(scr, {Pes(0xC0, scr), c.packet, Pes(0xC0, scr)}));
    list->units.push_back(packs.back());
  }
  // A pack that loses its only packet must still come out, with a count of 0, because a null unit
  // would read as the end.
  packs.push_back(new Pack(scr, {Pes(0xE0, scr + 20 * s)}));  // all dropped
  list->units.push_back(packs.back());
  list->SafeActivate();
  boost::intrusive_ptr<BrokenPacketSkipper> skipper = new BrokenPacketSkipper();
  skipper->Connect(list);
  skipper->SafeActivate();
  EXPECT_FALSE(skipper->IsMpeg2());
  EXPECT_EQ(skipper->GetBufferBounds().size(), 1u);
  std::vector<qvstream::ElementPtr> sources;
  skipper->GetSources(sources);
  EXPECT_EQ(sources.size(), 1u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    qvmpeg::MpegPackUnitPtr u = skipper->NextTypedUnit();
    ASSERT_TRUE(u);
    // The bytes are neither copied nor moved: a dropped packet stays in the buffer and only loses
    // its offset.
    EXPECT_EQ(u->GetBuffer(), packs[i]->GetBuffer());
    EXPECT_EQ(u->GetSCR(), scr);
    ASSERT_EQ(u->GetPacketCount(), cases[i].kept ? 3 : 2) << cases[i].name;
    // For a packet with a lone PTS the offsets are 14, 31 and 48. If it is kept, the second offset
    // is 31; if it is dropped, the closing audio packet at 48 moves up.
    EXPECT_EQ(u->GetPacketOffset(1), packs[i]->offsets[cases[i].kept ? 1 : 2]) << cases[i].name;
  }
  qvmpeg::MpegPackUnitPtr empty = skipper->NextTypedUnit();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetPacketCount(), 0);
  EXPECT_FALSE(skipper->NextTypedUnit());

  boost::intrusive_ptr<BrokenPacketSkipper> unconnected = new BrokenPacketSkipper();
  unconnected->SafeActivate();
  EXPECT_FALSE(unconnected->NextTypedUnit());
}

struct Picture : qvmpeg::MpegVideoUnit {
  std::vector<uint8_t> bytes;
  bool end_code;
  // The fill byte forms no start code, so only the flag can tell the trimmer that an end code is
  // present.
  Picture(size_t n, bool end) : bytes(n, 0x42), end_code(end) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes.size()); }
  int GetTimeFlags() const override { return 3; }
  int64_t GetPTS() const override { return 3003; }
  int64_t GetDTS() const override { return 1001; }
  int64_t GetPTT() const override { return 77; }
  bool IsFrameStart() const override { return true; }
  bool IsFrameEnd() const override { return true; }
  bool HasSequenceEndCode() const override { return end_code; }
  int GetSequenceHeaderOffset() const override { return 0; }
  int GetSequenceExtensionOffset() const override { return 12; }
  int GetGopHeaderOffset() const override { return 22; }
  int GetPictureHeaderOffset() const override { return 30; }
  int GetPictureCodingExtensionOffset() const override { return 38; }
  int GetPictureCodingType() const override { return 1; }
  int GetDisplayFieldCount() const override { return 3; }
  int GetPictureStructure() const override { return 3; }
};

class PictureList : public qvmpeg::MpegVideoSource {
 public:
  std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> units;
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info.reset(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
    u.reset();
    if (!units.empty()) {
      u = units.front();
      units.pop_front();
    }
  }
};

TEST(SequenceEndCodeTrimmerTest, TrimsOnlyUnitsWithTheCode) {
  boost::intrusive_ptr<PictureList> list = new PictureList();
  boost::intrusive_ptr<Picture> with = new Picture(10000, true), without = new Picture(500, false);
  list->units = {with, without};
  list->SafeActivate();
  boost::intrusive_ptr<SequenceEndCodeTrimmer> trimmer = new SequenceEndCodeTrimmer();
  trimmer->Connect(list);
  trimmer->SafeActivate();
  qvmpeg::MpegVideoUnitPtr a = trimmer->NextTypedUnit();
  ASSERT_TRUE(a);
  // The end code is a 4-byte start code, so 10000 bytes become 9996. The cut is at the tail, which
  // leaves the buffer address and the header offsets valid.
  EXPECT_EQ(a->GetSize(), 9996u);
  EXPECT_EQ(a->GetBuffer(), with->GetBuffer());
  EXPECT_FALSE(a->HasSequenceEndCode());
  EXPECT_EQ(a->GetPTS(), 3003);
  EXPECT_EQ(a->GetDTS(), 1001);
  EXPECT_EQ(a->GetPTT(), 77);
  EXPECT_EQ(a->GetTimeFlags(), 3);
  EXPECT_EQ(a->GetFieldCount(), 3);
  EXPECT_EQ(a->GetPictureHeaderOffset(), 30);
  qvmpeg::MpegVideoUnitPtr b = trimmer->NextTypedUnit();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetSize(), 500u);
  EXPECT_FALSE(trimmer->NextTypedUnit());
}

}  // namespace
