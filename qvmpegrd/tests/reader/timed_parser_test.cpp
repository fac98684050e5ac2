// Timed parsers over PES packets of ffmpeg-made MPEG audio and MPEG-2 video, with the packet
// times set by each case: one run while times rise by at most 0.7 s and by no more than 0.2 s
// or twice the stream's longest step before, a restart at every larger or backward step, and
// the restarted run's times shifted by its distance from the stream's first time stamp.
#include "qvmpegrd/timed_parser.h"

#include <gtest/gtest.h>

#include <deque>

#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/program_stream.h"
#include "qvmpeg/system_units.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace {

using PacketPtr = boost::intrusive_ptr<qvmpeg::MpegPacketUnit>;
using PacketList = tv3test::ListSource<qvmpeg::MpegPacketSource, qvmpeg::MpegPacketUnit>;
using AudioTimedParser = qvmpegrd::detail::MpegTimedParser<
    qvmpeg::MpegAudioSource,
    qvmpegrd::detail::MultiClass2<qvmpeg::MpegAudioSource, qvmpeg::MpegAudioParser,
                                  qvmpeg::MpegAudioTimer>,
    qvmpeg::MpegAudioUnit,
    qvmpegrd::detail::TimedUnit<qvmpeg::MpegAudioUnit, qvmpeg::MpegAudioInfo>>;

constexpr int64_t kAudioFrame = 648000;  // 1152 samples at 48 kHz

void PutTime(uint8_t* b, int prefix, int64_t t90) {
  b[0] = static_cast<uint8_t>((prefix << 4) | (((t90 >> 30) & 7) << 1) | 1);
  b[1] = static_cast<uint8_t>(t90 >> 22);
  b[2] = static_cast<uint8_t>((((t90 >> 15) & 0x7F) << 1) | 1);
  b[3] = static_cast<uint8_t>(t90 >> 7);
  b[4] = static_cast<uint8_t>(((t90 & 0x7F) << 1) | 1);
}

// An MPEG-2 PES packet around payload; ticks < 0: no time stamp. Times in 27 MHz ticks.
PacketPtr MakePacket(uint8_t stream_id, const uint8_t* payload, size_t size, int64_t pts = -1,
                     int64_t dts = -1) {
  std::vector<uint8_t> b = {0, 0, 1, stream_id, 0, 0, 0x80, 0, 0};
  if (pts >= 0 && dts >= 0) {
    b[7] = 0xC0;
    b[8] = 10;
    b.resize(19);
    PutTime(&b[9], 3, pts / 300);
    PutTime(&b[14], 1, dts / 300);
  } else if (pts >= 0) {
    b[7] = 0x80;
    b[8] = 5;
    b.resize(14);
    PutTime(&b[9], 2, pts / 300);
  }
  b.insert(b.end(), payload, payload + size);
  const size_t length = b.size() - 6;
  b[4] = static_cast<uint8_t>(length >> 8);
  b[5] = static_cast<uint8_t>(length);
  auto* p = new qvmpeg::detail::PESinTSPacket(b.size());
  p->AppendBytes(b.data(), b.data() + b.size());
  return PacketPtr(p);
}

// The frames of an ffmpeg-made MPEG audio file.
std::vector<std::vector<uint8_t>> AudioFrames() {
  const std::string path = tv3test::EnsureMedia(
      "rd_frames.mp2",
      {"-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "1", "-c:a", "mp2", "-b:a", "128k"});
  std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  std::vector<std::vector<uint8_t>> frames;
  size_t i = 0;
  while (i + 4 <= bytes.size()) {
    qvmpeg::MpegAudioHeader h;
    if (!qvmpeg::ParseMpegAudioHeader(&bytes[i], h) || i + h.frame_length > bytes.size()) break;
    frames.emplace_back(bytes.begin() + i, bytes.begin() + i + h.frame_length);
    i += h.frame_length;
  }
  return frames;
}

struct Pull {
  std::vector<int64_t> pts;
  int64_t offset = 0;
};

Pull RunAudio(const std::vector<int64_t>& times) {
  static const std::vector<std::vector<uint8_t>> frames = AudioFrames();
  std::deque<PacketPtr> packets;
  for (size_t i = 0; i < times.size(); ++i)
    packets.push_back(MakePacket(0xC0, frames[i].data(), frames[i].size(), times[i]));
  auto source = tv3test::Activated<PacketList>(packets);
  boost::intrusive_ptr<AudioTimedParser> parser = AudioTimedParser::CreateInstance();
  parser->Connect(source);
  parser->SafeActivate();
  Pull r;
  while (boost::intrusive_ptr<qvmpeg::MpegAudioUnit> u = parser->NextTypedUnit()) {
    r.pts.push_back(u->GetPTS());
    EXPECT_EQ(u->GetDTS(), u->GetPTS());
    if (r.pts.size() > times.size()) break;
  }
  r.offset = parser->GetTimeOffset();
  EXPECT_FALSE(parser->NextTypedUnit());  // the end stays the end
  parser->SafeInactivate();
  return r;
}

// Pulls the parser to its end, each frame one audio frame after the last from 0; the count.
int PullFramesFromZero(AudioTimedParser& parser) {
  int n = 0;
  while (boost::intrusive_ptr<qvmpeg::MpegAudioUnit> u = parser.NextTypedUnit()) {
    EXPECT_EQ(u->GetPTS(), n * kAudioFrame) << n;
    ++n;
  }
  return n;
}

TEST(TimedParser, RestartsWhereTimesJump) {
  const int64_t t0 = 90000 * 300;
  struct Case {
    const char* what;
    int at;        // packet index where the step happens (-1 none)
    int64_t step;  // added to every packet from `at` on
    bool restart;
  };
  const Case cases[] = {
      {"continuous", -1, 0, false},
      // Packets 24 ms apart: a step of 0.2 s is still the stream's; one tick more is a cut.
      {"forward exactly 0.2 s", 6, 5400000 - kAudioFrame, false},
      {"forward past 0.2 s", 6, 5400000 - kAudioFrame + 300, true},
      {"forward past 0.7 s", 6, 18900000 - kAudioFrame + 300, true},
      {"forward 100 s", 6, 2700000000LL, true},
      {"backward one tick", 6, -kAudioFrame - 300, true},
      {"backward below the first", 6, -t0 / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> times;
    for (int i = 0; i < 12; ++i)
      times.push_back(t0 + i * kAudioFrame + (c.at >= 0 && i >= c.at ? c.step : 0));
    Pull r = RunAudio(times);
    ASSERT_EQ(r.pts.size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) {
      // Unrestarted, the timer counts frames from 0; a restarted run starts at its packet's
      // distance from the first time stamp.
      const int64_t expect = c.restart && int(i) >= c.at
                                 ? (times[c.at] - t0) + (int64_t(i) - c.at) * kAudioFrame
                                 : int64_t(i) * kAudioFrame;
      EXPECT_EQ(r.pts[i], expect) << i;
    }
    EXPECT_EQ(r.offset, c.restart ? times[c.at] - t0 : 0);
  }
}

TEST(TimedParser, PacketsWithoutTimeNeverRestartAndDtsIsTheFirstTime) {
  static const std::vector<std::vector<uint8_t>> frames = AudioFrames();
  std::deque<PacketPtr> packets;
  // Two untimed packets first, then one with PTS and DTS: the first time is its DTS.
  packets.push_back(MakePacket(0xC0, frames[0].data(), frames[0].size()));
  packets.push_back(MakePacket(0xC0, frames[1].data(), frames[1].size()));
  packets.push_back(MakePacket(0xC0, frames[2].data(), frames[2].size(), 5000 * 300, 4000 * 300));
  for (int i = 3; i < 8; ++i)
    packets.push_back(MakePacket(0xC0, frames[i].data(), frames[i].size()));
  auto source = tv3test::Activated<PacketList>(packets);
  boost::intrusive_ptr<AudioTimedParser> parser = AudioTimedParser::CreateInstance();
  EXPECT_FALSE(parser->GetElmInfo());  // nothing before the first activation
  parser->Connect(source);
  parser->SafeActivate();
  EXPECT_TRUE(parser->GetElmInfo());
  EXPECT_EQ(PullFramesFromZero(*parser), 8);
  EXPECT_EQ(parser->GetTimeOffset(), 0);
}

TEST(TimedParser, NoTimedPacketAtAll) {
  static const std::vector<std::vector<uint8_t>> frames = AudioFrames();
  std::deque<PacketPtr> packets;
  for (int i = 0; i < 5; ++i)
    packets.push_back(MakePacket(0xC0, frames[i].data(), frames[i].size()));
  auto source = tv3test::Activated<PacketList>(packets);
  boost::intrusive_ptr<AudioTimedParser> parser = AudioTimedParser::CreateInstance();
  parser->Connect(source);
  parser->SafeActivate();
  EXPECT_TRUE(parser->IsEndOfStream());
  EXPECT_EQ(PullFramesFromZero(*parser), 5);
}

// A long run of packets without a time stamp is not queued whole before the chain starts; the
// first time stamp then begins the time line without a restart.
TEST(TimedParser, PrimingIsBounded) {
  static const std::vector<std::vector<uint8_t>> frames = AudioFrames();
  std::deque<PacketPtr> packets;
  const size_t untimed = qvmpegrd::detail::kMaxPrimingPackets + 500;
  for (size_t i = 0; i < untimed + 10; ++i) {
    const auto& f = frames[i % frames.size()];
    packets.push_back(
        i < untimed ? MakePacket(0xC0, f.data(), f.size())
                    : MakePacket(0xC0, f.data(), f.size(), 27000000 + int64_t(i) * kAudioFrame));
  }
  auto source = tv3test::Activated<PacketList>(packets);
  boost::intrusive_ptr<AudioTimedParser> parser = AudioTimedParser::CreateInstance();
  parser->Connect(source);
  parser->SafeActivate();
  EXPECT_LE(size_t(source->pulls), qvmpegrd::detail::kMaxPrimingPackets + 1);
  size_t n = 0;
  while (boost::intrusive_ptr<qvmpeg::MpegAudioUnit> u = parser->NextTypedUnit()) {
    ASSERT_EQ(u->GetPTS(), int64_t(n) * kAudioFrame) << n;
    ++n;
  }
  EXPECT_EQ(n, untimed + 10);
  EXPECT_EQ(parser->GetTimeOffset(), 0);
}

// Activated again on a repositioned upstream, the parser starts with the new position's
// packets only, not with one held back from the last run.
TEST(TimedParser, NewActivationStartsWithTheNewPackets) {
  static const std::vector<std::vector<uint8_t>> frames = AudioFrames();
  std::deque<PacketPtr> first_run, second_run;
  for (int i = 0; i < 4; ++i)
    first_run.push_back(
        MakePacket(0xC0, frames[i].data(), frames[i].size(), 27000000 + i * kAudioFrame));
  // The jump that stops the first run's chain; the packet stays held.
  first_run.push_back(MakePacket(0xC0, frames[4].data(), frames[4].size(), 27000000LL * 100));
  for (int i = 0; i < 3; ++i)
    second_run.push_back(MakePacket(0xC0, frames[10 + i].data(), frames[10 + i].size(),
                                    27000000LL * 500 + i * kAudioFrame));
  auto a = tv3test::Activated<PacketList>(first_run);
  boost::intrusive_ptr<AudioTimedParser> parser = AudioTimedParser::CreateInstance();
  parser->Connect(a);
  parser->SafeActivate();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(parser->NextTypedUnit()) << i;
  parser->SafeInactivate();
  auto b = tv3test::Activated<PacketList>(second_run);
  parser->Connect(b);
  parser->SafeActivate();
  EXPECT_EQ(PullFramesFromZero(*parser), 3);
  EXPECT_EQ(parser->GetTimeOffset(), 0);
}

TEST(TimedParser, NameSpellsTheSourceClass) {
  boost::intrusive_ptr<AudioTimedParser> parser = AudioTimedParser::CreateInstance();
  EXPECT_EQ(parser->GetName(), "MpegTimedParser\\< class qvmpeg::MpegAudioSource , ...\\>");
}

// A restart whose chain cannot start on the packet that jumped, and takes no packet while
// trying, must fail instead of being tried again for ever.
TEST(TimedParser, StuckRestartEndsWithAnError) {
  static const std::vector<std::vector<uint8_t>> frames = AudioFrames();
  std::deque<PacketPtr> packets;
  const int64_t t0 = 27000000;
  for (int i = 0; i < 4; ++i)
    packets.push_back(MakePacket(0xC0, frames[i].data(), frames[i].size(), t0 + i * kAudioFrame));
  // The jump packet holds no audio at all, and nothing follows.
  const uint8_t junk[16] = {};
  packets.push_back(MakePacket(0xC0, junk, sizeof junk, t0 + 100 * 27000000LL));
  auto source = tv3test::Activated<PacketList>(packets);
  boost::intrusive_ptr<AudioTimedParser> parser = AudioTimedParser::CreateInstance();
  parser->Connect(source);
  parser->SafeActivate();
  int n = 0;
  bool ended = false;
  for (int guard = 0; guard < 100; ++guard) {
    try {
      if (!parser->NextTypedUnit()) {
        ended = true;
        break;
      }
      ++n;
    } catch (const std::exception&) {
      ended = true;
      break;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(n, 4);
}

// ---------------------------------------------------------------------------------------
// Video: the PES packets of an ffmpeg-made program stream, times moved by the case.

std::vector<PacketPtr> VideoPackets() {
  const std::string path = tv3test::EnsureMedia(
      "rd_tp_video.mpg", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-t", "2", "-c:v",
                          "mpeg2video", "-g", "12", "-bf", "0", "-f", "vob"});
  auto file = tv3test::MakeSource(tv3test::ReadFile(path), 65536);
  auto parser = qvmpeg::MpegProgramParser::CreateInstance();
  parser->Connect(file);
  auto to_packet = qvmpeg::MpegPackToPacket::CreateInstance();
  to_packet->Connect(parser);
  parser->SafeActivate();
  to_packet->SafeActivate();
  std::vector<PacketPtr> out;
  while (PacketPtr p = to_packet->NextTypedUnit())
    if (p->GetCID().GetStreamId() == 0xE0) out.push_back(p);
  return out;
}

TEST(VideoTimedParser, RestartsAtTheNextIntraPicture) {
  std::vector<PacketPtr> original = VideoPackets();
  ASSERT_GT(original.size(), 30u);
  // Each packet again with its payload, time-stamped ones shifted by `jump` from `at` on.
  struct Case {
    const char* what;
    int64_t jump;
    bool restart;
  };
  const Case cases[] = {
      {"no jump", 0, false},
      {"forward 10 s", 270000000, true},
      {"backward 1 s", -27000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<PacketPtr> packets;
    size_t at = original.size() / 3;
    while (at < original.size() && !(original[at]->GetPtsDtsFlags() & 2)) ++at;
    size_t first_intra_after = 0;
    for (size_t i = 0; i < original.size(); ++i) {
      const PacketPtr& p = original[i];
      const int32_t h = p->GetHeaderLength();
      const int64_t shift = i >= at ? c.jump : 0;
      int64_t pts = p->GetPtsDtsFlags() & 2 ? p->GetPTS() + shift : -1;
      int64_t dts = p->GetPtsDtsFlags() == 3 ? p->GetDTS() + shift : -1;
      packets.push_back(MakePacket(0xE0, p->GetBuffer() + h, p->GetSize() - h, pts, dts));
      if (i >= at && !first_intra_after &&
          qvmpegrd::detail::MpegVideoTimedParser::HasIntraPictureStart(*packets.back()))
        first_intra_after = i;
    }
    auto source = tv3test::Activated<PacketList>(packets);
    auto parser = qvmpegrd::detail::MpegVideoTimedParser::CreateInstance();
    parser->Connect(source);
    parser->SafeActivate();
    int n = 0;
    std::vector<int64_t> pts;
    while (boost::intrusive_ptr<qvmpeg::MpegVideoUnit> u = parser->NextTypedUnit()) {
      pts.push_back(u->GetPTS());
      if (++n > 1000) break;
    }
    if (!c.restart) {
      EXPECT_EQ(n, 50);
      EXPECT_EQ(parser->GetTimeOffset(), 0);
    } else {
      // The pictures between the jump and the next I picture are gone.
      EXPECT_LT(n, 50);
      EXPECT_GE(n, 50 - 12);
      int64_t base =
          original[0]->GetPtsDtsFlags() == 3 ? original[0]->GetDTS() : original[0]->GetPTS();
      const PacketPtr& restart = packets[first_intra_after];
      int64_t t = restart->GetPtsDtsFlags() == 3 ? restart->GetDTS() : restart->GetPTS();
      EXPECT_EQ(parser->GetTimeOffset(), t - base);
      EXPECT_GT(parser->GetSequenceHeaderLength(), 0u);
    }
    parser->SafeInactivate();
  }
}

}  // namespace
