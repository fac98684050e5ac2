// MediaStream ancillary audio (parser, timer, decoder) and VBI lines: the payload layouts,
// every refusal, and payloads too short for the sizes their headers imply.
#include "qvmediastream/ancillary.h"

#include <gtest/gtest.h>

#include <deque>

#include "qverror/exceptions.h"

namespace {

// Stands in for a demultiplexed packet. Its own time flags and stamps are 0, so a time that a test
// sees can only come from the bytes of the payload.
class Packet : public qvmpeg::MpegPacketUnit {
 public:
  explicit Packet(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  qvmpeg::CID GetCID() const override { return qvmpeg::CID(0, 0xBF); }
  int32_t GetHeaderLength() const override { return 6; }
  int32_t GetPtsDtsFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }

 private:
  std::vector<uint8_t> bytes_;
};

// Wraps a body in a six-byte packet header and then exposes only the body. The length field has 16
// bits: a body of 4617 bytes is written as 0x12 0x09, and one above 65535 would not fit.
class Payload : public qvmpeg::MpegPayloadUnit {
 public:
  explicit Payload(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> b = {0, 0, 1, 0xBF, uint8_t(body.size() >> 8), uint8_t(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    packet_ = new Packet(b);
  }
  uint8_t* GetBuffer() const override { return packet_->GetBuffer() + 6; }
  uint32_t GetSize() const override { return packet_->GetSize() - 6; }
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> GetPacket() const override { return packet_; }

 private:
  boost::intrusive_ptr<Packet> packet_;
};

// Hands out one payload per pull and then null. Bodies are removed as they are read, so activating
// again does not bring them back.
class PayloadList : public qvmpeg::MpegPayloadSource {
 public:
  explicit PayloadList(std::deque<std::vector<uint8_t>> bodies) : bodies_(std::move(bodies)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (bodies_.empty()) return;
    out = new Payload(bodies_.front());
    bodies_.pop_front();
  }

 private:
  std::deque<std::vector<uint8_t>> bodies_;
};

// The list comes back already activated, while Parser below returns a parser that the test must
// still activate; several tests depend on that inactive state.
boost::intrusive_ptr<PayloadList> List(std::deque<std::vector<uint8_t>> bodies) {
  boost::intrusive_ptr<PayloadList> s(new PayloadList(std::move(bodies)));
  s->SafeActivate();
  return s;
}

// A 5-byte PTS field for a 90 kHz value.
std::vector<uint8_t> Time(int64_t v, uint8_t prefix = 0x2) {
  // Inverse of the parsers' decoding: bits 32-30, 29-22, 21-15, 14-7 and 6-0, with a marker bit of
  // 1 ending the first, third and fifth bytes. 90000 becomes 21 00 05 BF 21 in hex, which reads
  // back as 65536 + 24448 + 16. A prefix of 2 announces a PTS.
  return {uint8_t(prefix << 4 | ((v >> 29) & 0x0E) | 1), uint8_t(v >> 22), uint8_t((v >> 14) | 1),
          uint8_t(v >> 7), uint8_t(v << 1 | 1)};
}

// Three header bytes, stuffing, time stamp, then the samples. The data pattern starts at 1, so a
// test can tell from the first byte whether the parser found the right offset.
std::vector<uint8_t> AudioPayload(uint8_t b0, uint8_t b1, int stuffing, std::vector<uint8_t> time,
                                  size_t data) {
  std::vector<uint8_t> p = {b0, b1, 0x00};
  p.insert(p.end(), stuffing, 0xFF);
  p.insert(p.end(), time.begin(), time.end());
  for (size_t i = 0; i < data; ++i) p.push_back(uint8_t(i * 3 + 1));
  return p;
}

// The usual valid payload: the high digit of 0x31 selects 48000 Hz and the low digit 16 bits. 4608
// bytes are 1152 samples for each of two channels at two bytes; the data starts at byte 3 + 1 + 5
// = 9.
std::vector<uint8_t> AudioAt(int64_t pts, uint8_t b1 = 0x31, size_t data = 4608) {
  return AudioPayload(0x12, b1, 1, Time(pts), data);
}

qvmediastream::AncillaryAudioParserPtr Parser(std::deque<std::vector<uint8_t>> bodies) {
  auto parser = qvmediastream::AncillaryAudioParser::CreateInstance();
  parser->Connect(List(std::move(bodies)));
  return parser;
}

TEST(AncillaryAudioParser, PayloadLayout) {
  // 0x12 0x31 0x00 0xFF 0xFF 0x21 0x00 0x01 0x00 0x01, then 4608 bytes.
  const std::vector<uint8_t> body =
      AudioPayload(0x12, 0x31, 2, {0x21, 0x00, 0x01, 0x00, 0x01}, 4608);
  auto parser = Parser({body});
  parser->SafeActivate();
  EXPECT_EQ(parser->GetAudioType(), 2);
  auto info = boost::intrusive_ptr<qvmediastream::AncillaryAudioElmInfo>(
      dynamic_cast<qvmediastream::AncillaryAudioElmInfo*>(parser->GetElmInfo().get()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetSampleRate(), 48000);
  EXPECT_EQ(info->GetBitsPerSample(), 16);
  EXPECT_EQ(info->GetChannels(), 2);
  EXPECT_EQ(info->GetBitRate(), 768000);
  EXPECT_EQ(info->GetBufferSize(), 4096);
  EXPECT_EQ(info->GetStreamType(), 6);
  // Activation has already read this payload to fill the info, yet it must still come out as the
  // first unit. The null at the end of the test shows that it is not delivered twice.
  auto unit = parser->NextTypedUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->GetTimeFlags(), 1);
  EXPECT_EQ(unit->GetPTS(), 0);
  EXPECT_EQ(unit->GetSize(), 4608u);
  EXPECT_EQ(unit->GetBuffer()[0], 1);  // byte 10 of the payload
  EXPECT_FALSE(parser->NextTypedUnit());
}

// Header codes are refused at two moments: some when the parser is activated, others only when a
// unit is asked for its size. The table pins down which code fails where.
TEST(AncillaryAudioParser, HeaderCodes) {
  struct Case {
    uint8_t b0, b1;
    const char* activate_error;  // null: activates
    const char* size_error;      // null: GetSize succeeds
  };
  const Case cases[] = {
      {0x12, 0x35, "bad bits per sample in the mediastream audio", nullptr},
      {0x12, 0x51, "bad sample rate in the mediastream audio", nullptr},
      {0x12, 0x33, nullptr,
       "bad sample rate in the mediastream audio (ie not 16 or 20 bits per sample)"},
      {0x12, 0x00, nullptr, "(ie not 16 or 20"},
      {0x13, 0x31, "anc audio stream has invalid audio type", nullptr},
      {0x11, 0x22, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.b0) << " " << int(c.b1));
    // 5760 bytes are enough for a 16-bit block (4608) and fill a 20-bit one (1152 pairs of 5
    // bytes), so a failure below comes from the codes and not from a short body.
    auto parser = Parser({AudioPayload(c.b0, c.b1, 0, Time(9000), 5760)});
    if (c.activate_error) {
      try {
        parser->SafeActivate();
        // Reached only when nothing was thrown. FAIL returns from the whole test, so the remaining
        // cases are then not run.
        FAIL();
      } catch (const qverror::InvalidStreamException& e) {
        EXPECT_NE(std::string(e.what()).find(c.activate_error), std::string::npos) << e.what();
      }
      continue;
    }
    parser->SafeActivate();
    auto unit = parser->NextTypedUnit();
    ASSERT_TRUE(unit);
    if (c.size_error) {
      try {
        unit->GetSize();
        FAIL();
      } catch (const qverror::InvalidStreamParamException& e) {
        EXPECT_NE(std::string(e.what()).find(c.size_error), std::string::npos);
        EXPECT_EQ(e.GetParameterName(), "audio bit depth");
      }
      // The buffer must be refused for the same reason as the size, or a caller could read samples
      // of unknown width.
      EXPECT_THROW(unit->GetBuffer(), qverror::InvalidStreamParamException);
    } else {
      EXPECT_EQ(unit->GetSize(), 5760u);
      EXPECT_EQ(unit->GetPTS(), 9000 * 300);
    }
  }
  // Code 0: an info of 0 Hz and 0 bits.
  auto parser = Parser({AudioPayload(0x12, 0x00, 0, Time(0), 10)});
  parser->SafeActivate();
  auto info = dynamic_cast<qvmediastream::AncillaryAudioElmInfo*>(parser->GetElmInfo().get());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetSampleRate(), 0);
  EXPECT_EQ(info->GetBitsPerSample(), 0);
}

TEST(AncillaryAudioParser, LaterPayloadsAndTimeStamps) {
  // A later payload of audio type 3 passes; one without a time stamp fails only when read.
  auto parser = Parser({AudioAt(0), AudioPayload(0x13, 0x31, 0, Time(1), 4608),
                        AudioPayload(0x12, 0x31, 0, {0x0F, 0, 0, 0, 0}, 4608)});
  parser->SafeActivate();
  EXPECT_TRUE(parser->NextTypedUnit());
  auto second = parser->NextTypedUnit();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetSize(), 4608u);
  auto third = parser->NextTypedUnit();
  ASSERT_TRUE(third);
  try {
    third->GetBuffer();
    FAIL();
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_NE(std::string(e.what()).find("No PTS is found. Current implementation requires PTS "
                                         "value for every payload."),
              std::string::npos);
  }
}

TEST(AncillaryAudioParser, ShortPayloadsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    // True when the header itself is unusable, so that NextTypedUnit throws; false when the header
    // is sound and only the sample block is short, which shows up at GetSize or GetBuffer.
    bool at_construction;
  };
  // The lengths sit on the limits: 4607 is one byte under a 16-bit block, and 5000 would do for 16
  // bits but not for the 5760 bytes of a 20-bit block.
  const Case cases[] = {
      {"block shorter than 4608", AudioAt(0, 0x31, 4607), false},
      {"20-bit block shorter than 5760", AudioAt(0, 0x32, 5000), false},
      {"stuffing to the end", {0x12, 0x31, 0x00, 0xFF, 0xFF}, true},
      {"time stamp cut", {0x12, 0x31, 0x00, 0x21, 0x00}, true},
      {"empty", {}, true},
      {"bad PS2_ID", {0x42, 0x31, 0x00, 0x21, 0, 1, 0, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid payload goes first because activation reads one; with the bad body in front,
    // SafeActivate would meet it and the later calls would not be tested.
    auto parser = Parser({AudioAt(0), c.body});
    parser->SafeActivate();
    ASSERT_TRUE(parser->NextTypedUnit());
    if (c.at_construction) {
      EXPECT_THROW(parser->NextTypedUnit(), qverror::InvalidStreamException);
      continue;
    }
    auto unit = parser->NextTypedUnit();
    ASSERT_TRUE(unit);
    EXPECT_THROW(unit->GetSize(), qverror::InvalidStreamException);
    EXPECT_THROW(unit->GetBuffer(), qverror::InvalidStreamException);
  }
  // With no payload at all there is no header to read, so activation itself fails.
  auto empty = Parser({});
  EXPECT_THROW(empty->SafeActivate(), qverror::StreamTooShortException);
}

TEST(AncillaryAudioTimer, RebasesOnTheFirstUnit) {
  // 1152 * 90000 / 48000 is exactly 2160 ticks, so the expected times carry no rounding.
  const int64_t d = 1152 * 90000 / 48000;  // 90 kHz ticks of one payload
  auto parser =
      Parser({AudioAt(90000), AudioAt(90000 + d), AudioAt(90000 + 2 * d), AudioAt(45000)});
  auto timer = qvmediastream::AncillaryAudioTimer::CreateInstance();
  timer->Connect(parser);
  EXPECT_FALSE(timer->GetElmInfo());  // the parser is not active yet
  // The parser has to be active before the timer, whose activation takes the first unit's time as
  // its zero point.
  parser->SafeActivate();
  timer->SafeActivate();
  EXPECT_TRUE(timer->GetElmInfo());
  // Times relative to the first unit, in 27 MHz units: 0, 648000, 1296000 and -13500000. The last
  // payload lies before the first, and its negative time is kept, not clamped to 0.
  const int64_t expected[] = {0, d * 300, 2 * d * 300, -45000 * 300};
  for (int64_t e : expected) {
    auto u = timer->NextTypedUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetTimeFlags(), 1);
    EXPECT_EQ(u->GetPTS(), e);
    EXPECT_EQ(u->GetSize(), 4608u);
  }
  EXPECT_FALSE(timer->NextTypedUnit());

  auto none = qvmediastream::AncillaryAudioTimer::CreateInstance();
  auto empty = Parser({AudioAt(0)});
  empty->SafeActivate();
  // Takes the only unit away, so the timer finds none to use as its zero point when it is
  // activated.
  empty->NextTypedUnit();
  none->Connect(empty);
  EXPECT_THROW(none->SafeActivate(), qverror::StreamTooShortException);
}

TEST(AncillaryAudioDecoder, SampleLayouts) {
  {
    // A body without data, to which the loop adds 1152 stereo pairs of known bytes.
    std::vector<uint8_t> body = AudioAt(0, 0x31, 0);
    for (int i = 0; i < 1152; ++i) body.insert(body.end(), {0x12, 0x34, 0x56, 0x78});
    auto parser = Parser({body});
    auto decoder = qvmediastream::AncillaryAudioDecoder::CreateInstance();
    decoder->Connect(parser);
    parser->SafeActivate();
    decoder->SafeActivate();
    auto info = decoder->GetPcmInfo();
    EXPECT_EQ(info->GetChannels(), 2);
    // Bits 0 and 1: front left and front right.
    EXPECT_EQ(info->GetChannelMask(), 3);
    EXPECT_EQ(info->GetContainerSize(), 2);
    EXPECT_EQ(info->GetSampleRate(), 48000);
    auto u = decoder->NextTypedUnit();
    ASSERT_TRUE(u);
    // 16-bit samples keep their size and only swap bytes, from big-endian in the payload to
    // little-endian in the output: 12 34 becomes 34 12.
    EXPECT_EQ(u->GetSize(), 4608u);
    EXPECT_EQ(u->GetSampleCount(), 1152);
    EXPECT_EQ(std::vector<uint8_t>(u->GetBuffer(), u->GetBuffer() + 4),
              (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}));
  }
  {
    std::vector<uint8_t> body = AudioAt(0, 0x22, 0);
    // Five bytes hold two 20-bit samples, the middle byte being shared: 12 34 56 78 9A splits into
    // 0x12345 and 0x6789A.
    for (int i = 0; i < 1152; ++i) body.insert(body.end(), {0x12, 0x34, 0x56, 0x78, 0x9A});
    auto parser = Parser({body});
    auto decoder = qvmediastream::AncillaryAudioDecoder::CreateInstance();
    decoder->Connect(parser);
    parser->SafeActivate();
    decoder->SafeActivate();
    auto u = decoder->NextTypedUnit();
    ASSERT_TRUE(u);
    // Each 20-bit sample widens to a 32-bit container: 1152 * 2 * 4 = 9216 bytes.
    EXPECT_EQ(u->GetSize(), 9216u);
    const uint8_t* p = u->GetBuffer();
    // Put together byte by byte, so the check does not depend on the host's byte order. The top
    // byte is cast first, since shifting an int by 24 could reach its sign bit.
    const uint32_t left = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    const uint32_t right = p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24;
    // The sample sits in the top 20 bits with 12 zero bits below it: 0x12345 becomes 0x12345000.
    EXPECT_EQ(left, 0x12345u << 12);
    EXPECT_EQ(right, 0x6789Au << 12);
  }
}

TEST(AncillaryAudioDecoder, Refusals) {
  {
    // 6912 bytes are a full 24-bit block (1152 * 2 * 3), so the bit depth is the only thing left
    // to refuse. The parser accepts it at activation; the decoder does not.
    auto parser = Parser({AudioAt(0, 0x33, 6912)});
    auto decoder = qvmediastream::AncillaryAudioDecoder::CreateInstance();
    decoder->Connect(parser);
    parser->SafeActivate();
    try {
      decoder->SafeActivate();
      FAIL();
    } catch (const qverror::InvalidStreamParamException& e) {
      EXPECT_EQ(e.GetValue(), "24");
    }
  }
  {
    auto decoder = qvmediastream::AncillaryAudioDecoder::CreateInstance();
    decoder->Connect(Parser({AudioAt(0)}));  // not active: no info
    EXPECT_THROW(decoder->SafeActivate(), std::logic_error);
  }
}

// Unlike audio, a single header byte precedes the stuffing, and two line-header bytes follow the
// time stamp. The data starts at 5, which lets the test confirm the offset.
std::vector<uint8_t> VbiPayload(uint8_t b0, int stuffing, std::vector<uint8_t> time, uint8_t a,
                                uint8_t b, size_t data) {
  std::vector<uint8_t> p = {b0};
  p.insert(p.end(), stuffing, 0xFF);
  p.insert(p.end(), time.begin(), time.end());
  p.push_back(a);
  p.push_back(b);
  for (size_t i = 0; i < data; ++i) p.push_back(uint8_t(i + 5));
  return p;
}

TEST(AncillaryVBIParser, Lines) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool refused;  // at NextUnit
    // The defaults let refused rows stop after the flag, as no unit exists to compare with.
    int format = 0, type = 0, flags = 0, field = 0, mode = 0, line = 0;
    bool size_refused = false;
  };
  // Only the prefix and marker bits are set, so the time decodes to 0.
  const std::vector<uint8_t> t0 = {0x21, 0x00, 0x01, 0x00, 0x01};
  const Case cases[] = {
      {"720-byte line", VbiPayload(0x25, 1, t0, 0x11, 0x0E, 720), false, 0, 5, 1, 1, 0, 21, false},
      {"900-byte line", VbiPayload(0x35, 1, t0, 0x11, 0x0E, 900), false, 1, 5, 1, 1, 0, 21, false},
      {"type code 15", VbiPayload(0x2F, 0, t0, 0x05, 0, 720), false, 0, 15, 1, 0, 1, 7, false},
      {"prefix 0011", VbiPayload(0x25, 0, {0x31, 0, 1, 0, 1}, 0x01, 3, 720), false, 0, 5, 0, 0, 0,
       10, false},
      {"audio PS2_ID", VbiPayload(0x15, 0, t0, 0x11, 0, 720), true},
      {"PS2_ID 4", VbiPayload(0x45, 0, t0, 0x11, 0, 720), true},
      {"field flag 2", VbiPayload(0x25, 0, t0, 0x21, 0, 720), true},
      {"no time stamp", VbiPayload(0x25, 0, {0x01, 0, 1, 0, 1}, 0x11, 0, 720), true},
      {"line cut", VbiPayload(0x25, 0, t0, 0x11, 0x0E, 719), false, 0, 5, 1, 1, 0, 21, true},
      {"line header cut", {0x25, 0x21, 0x00, 0x01, 0x00, 0x01, 0x11}, true},
      {"stuffing to the end", {0x25, 0xFF, 0xFF}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parser = qvmediastream::AncillaryVBIParser::CreateInstance();
    // The second payload is valid in each case, to show that the parser goes on after the first,
    // whether that was refused or not.
    parser->Connect(List({c.body, VbiPayload(0x25, 0, t0, 0x11, 0, 720)}));
    parser->SafeActivate();
    auto info = parser->GetElmInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetStreamType(), 6);
    if (c.refused) {
      // The parser throws InvalidStreamTypeException or InvalidStreamException; naming the base
      // class covers both.
      EXPECT_THROW(parser->GetNextUnit(), qverror::InvalidStreamException);
    } else {
      auto u = parser->NextTypedUnit();
      ASSERT_TRUE(u);
      EXPECT_EQ(u->GetLineFormat(), c.format);
      EXPECT_EQ(u->GetTypeCode(), c.type);
      EXPECT_EQ(u->GetTimeFlags(), c.flags);
      EXPECT_EQ(u->GetPTS(), 0);
      EXPECT_EQ(u->GetFieldFlag(), c.field);
      EXPECT_EQ(u->GetModeFlag(), c.mode);
      EXPECT_EQ(u->GetLineNumber(), c.line);
      // A cut line still yields a unit with readable header values; only its size and buffer are
      // refused.
      if (c.size_refused) {
        EXPECT_THROW(u->GetSize(), qverror::InvalidStreamTypeException);
        EXPECT_THROW(u->GetBuffer(), qverror::InvalidStreamTypeException);
      } else {
        EXPECT_EQ(u->GetSize(), c.format ? 900u : 720u);
        EXPECT_EQ(u->GetBuffer()[0], 5);
      }
    }
    // The failing payload is consumed; the next one is read.
    EXPECT_TRUE(parser->NextTypedUnit());
  }
}

}  // namespace
