// Readers over ffmpeg-made program streams, transport streams and video elementary streams:
// every branch hands out as many units as ffprobe lists packets, at ffprobe's times (each
// stream rebased on its first unit), and the duration is within one frame of ffprobe's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "qvmpeg/mpeg_audio.h"
#include "qvmpegrd/reader.h"
#include "qvmpegrd/reader_base.h"
#include "qvmpegrd/reader_branch.h"
#include "qvmpegrd/timed_parser.h"
#include "reader_test_support.h"

namespace {

using readertest::Attach;
using readertest::MakeIndexer;
using readertest::Pulled;

// Picks the branch class that MakeBranch attaches. kLpcm also selects the looser span comparison
// when the adjuster is on.
enum class Kind { kVideo, kMpegAudio, kAc3, kLpcm, kSmpte302m, kAac };

struct StreamCase {
  // In the program stream cases the first number is 0 and private stream 0xBD is told apart by the
  // third (0x80 for AC-3, 0xA0 for LPCM). In the transport stream cases the first number is the
  // PID and the third stays 0.
  qvmpeg::CID cid;
  int probe_id;  // the stream's id as ffprobe prints it
  Kind kind;
};

struct MediaCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<StreamCase> streams;
  // Serves as the tolerance of the duration check. At 25 frames/s it is 27000000 / 25 = 1080000.
  int64_t frame;  // one video frame in 27 MHz ticks
};

// Holds both generated inputs, picture and tone, plus the video encoder options. It names neither
// an audio codec nor a container, so whatever is appended must supply them; coming after the
// inputs, those options apply to the output.
const std::vector<std::string> kVideo = {"-f",   "lavfi", "-i",   "testsrc=size=176x144:rate=25",
                                         "-f",   "lavfi", "-i",   "sine=f=440:r=48000",
                                         "-t",   "2",     "-c:v", "mpeg2video",
                                         "-g",   "12",    "-bf",  "2",
                                         "-b:v", "800k"};

std::vector<std::string> Args(std::vector<std::string> audio) {
  std::vector<std::string> a = kVideo;
  a.insert(a.end(), audio.begin(), audio.end());
  return a;
}

// The branch comes back connected to the reader but not yet activated; Open does that once all
// branches are attached.
qvstream::ElementPtr MakeBranch(Kind kind, const qvmpeg::CID& cid,
                                const qvmpegrd::MpegReaderPtr& r) {
  switch (kind) {
    case Kind::kVideo:
      return Attach<qvmpegrd::MpegReaderVideoBranch>(r, cid);
    case Kind::kMpegAudio:
      return Attach<qvmpegrd::MpegReaderAudioBranch>(r, cid);
    case Kind::kAc3:
      return Attach<qvmpegrd::MpegReaderAc3Branch>(r, cid);
    case Kind::kLpcm:
      return Attach<qvmpegrd::MpegReaderPcmAudioBranch>(r, cid);
    case Kind::kSmpte302m:
      return Attach<qvmpegrd::MpegReaderSmpte302mBranch>(r, cid);
    case Kind::kAac:
      return Attach<qvmpegrd::MpegReaderAacBranch>(r, cid);
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return nullptr;
}

// Compares one stream's units with ffprobe's packets: same count, same times after rebasing
// both on their first unit (packets without a time in ffprobe are skipped).
// LPCM packets carry the time of their first whole audio frame, not of their first byte; the
// adjuster times them by their samples, so there only the span is compared.
void ExpectMatchesProbe(const std::vector<Pulled>& units,
                        const std::vector<readertest::ProbePacket>& probe, const std::string& what,
                        bool by_samples = false) {
  // These assertions guard the indexing below: equal counts and a non-empty list make units[0] and
  // probe[0] valid, and probe[0] needs a time because all others are measured from it. A failure
  // leaves only this function, so the calling test goes on to its next stream.
  ASSERT_EQ(units.size(), probe.size()) << what;
  ASSERT_FALSE(units.empty()) << what;
  ASSERT_NE(probe[0].pts, INT64_MIN) << what;
  if (by_samples) {
    const int64_t ours = units.back().pts - units[0].pts;
    // ffprobe's times are in 90 kHz ticks and the units' in 27 MHz ticks, hence the factor 300.
    // The tolerance of 540000 ticks is 20 ms.
    const int64_t theirs = (probe.back().pts - probe[0].pts) * 300;
    EXPECT_NEAR(double(ours), double(theirs), 540000.0) << what;
    return;
  }
  int compared = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    if (probe[i].pts == INT64_MIN) continue;
    const int64_t ours = units[i].pts - units[0].pts;
    const int64_t theirs = (probe[i].pts - probe[0].pts) * 300;
    ++compared;
    // 27000 ticks are 1 ms, or 90 ticks of ffprobe's clock. The first mismatch ends the
    // comparison, so one shifted stream gives one failure instead of one for each unit.
    if (std::llabs(ours - theirs) > 27000) {
      ADD_FAILURE() << what << " unit " << i << ": " << ours << " against " << theirs;
      return;
    }
  }
  // Keeps the test from passing on skipped packets alone: with 50 units at least 26 must have been
  // compared.
  EXPECT_GT(compared, static_cast<int>(units.size()) / 2) << what;
}

// The ids depend on the muxer: the transport stream cases expect video at PID 0x100 and audio at
// 0x101, so adding or reordering streams in the arguments changes them. The SMPTE 302M case
// regroups the sound into 1920 samples, which at 48 kHz is 40 ms, one video frame.
std::vector<MediaCase> Cases() {
  return {
      {"rd_ps_mp2.mpg",
       Args({"-c:a", "mp2", "-b:a", "128k", "-f", "vob"}),
       {{{0, 0xE0, 0}, 0x1e0, Kind::kVideo}, {{0, 0xC0, 0}, 0x1c0, Kind::kMpegAudio}},
       1080000},
      {"rd_mpeg1.mpg",
       {"-f",   "lavfi", "-i",   "testsrc=size=176x144:rate=25",
        "-f",   "lavfi", "-i",   "sine=f=440:r=44100",
        "-t",   "2",     "-c:v", "mpeg1video",
        "-g",   "12",    "-bf",  "2",
        "-c:a", "mp2",   "-f",   "mpeg"},
       {{{0, 0xE0, 0}, 0x1e0, Kind::kVideo}, {{0, 0xC0, 0}, 0x1c0, Kind::kMpegAudio}},
       1080000},
      {"rd_ps_ac3.mpg",
       Args({"-c:a", "ac3", "-b:a", "192k", "-f", "vob"}),
       {{{0, 0xE0, 0}, 0x1e0, Kind::kVideo}, {{0, 0xBD, 0x80}, 0x80, Kind::kAc3}},
       1080000},
      {"rd_ps_lpcm.mpg",
       Args({"-c:a", "pcm_dvd", "-ac", "2", "-f", "vob"}),
       {{{0, 0xE0, 0}, 0x1e0, Kind::kVideo}, {{0, 0xBD, 0xA0}, 0xa0, Kind::kLpcm}},
       1080000},
      {"rd_ts_mp2.ts",
       Args({"-c:a", "mp2", "-b:a", "128k", "-f", "mpegts"}),
       {{{0x100, 0xE0, 0}, 0x100, Kind::kVideo}, {{0x101, 0xC0, 0}, 0x101, Kind::kMpegAudio}},
       1080000},
      {"rd_ts_ac3.ts",
       Args({"-c:a", "ac3", "-b:a", "192k", "-f", "mpegts"}),
       {{{0x100, 0xE0, 0}, 0x100, Kind::kVideo}, {{0x101, 0xBD, 0}, 0x101, Kind::kAc3}},
       1080000},
      {"rd_ts_aac.ts",
       Args({"-c:a", "aac", "-b:a", "128k", "-f", "mpegts"}),
       {{{0x100, 0xE0, 0}, 0x100, Kind::kVideo}, {{0x101, 0xC0, 0}, 0x101, Kind::kAac}},
       1080000},
      {"rd_ts_302m.ts",
       Args({"-af", "asetnsamples=n=1920:p=1", "-ac", "2", "-c:a", "s302m", "-strict", "-2",
             "-sample_fmt", "s32", "-f", "mpegts"}),
       {{{0x100, 0xE0, 0}, 0x100, Kind::kVideo}, {{0x101, 0xBD, 0}, 0x101, Kind::kSmpte302m}},
       1080000},
  };
}

// Branches stand in the order of the stream list given to Open, so one index serves for both.
struct Opened {
  qvmpegrd::MpegReaderPtr reader;
  std::vector<qvstream::ElementPtr> branches;
};

// Sets the adjuster choice and attaches every branch before anything is activated, then activates
// the reader first and its branches after it.
Opened Open(const std::string& path, const std::vector<StreamCase>& streams, bool adjust = true) {
  Opened o;
  o.reader = qvmpegrd::MpegReader::CreateInstance(MakeIndexer(path));
  o.reader->SetUseTSAdjuster(adjust);
  for (const StreamCase& s : streams) o.branches.push_back(MakeBranch(s.kind, s.cid, o.reader));
  o.reader->SafeActivate();
  for (auto& b : o.branches) b->SafeActivate();
  return o;
}

// Undoes the activation in reverse, branches before reader. The objects stay alive in the struct,
// so they can be activated again.
void Close(Opened& o) {
  for (auto& b : o.branches) b->SafeInactivate();
  o.reader->SafeInactivate();
}

TEST(ReaderMedia, EveryBranchMatchesFfprobe) {
  for (const MediaCase& c : Cases()) {
    for (bool adjust : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (adjust ? " with adjuster" : " without adjuster"));
      const std::string path = tv3test::EnsureMedia(c.name, c.args);
      ASSERT_FALSE(path.empty());
      auto probe = readertest::ProbePackets(path);
      Opened o = Open(path, c.streams, adjust);
      // Each branch is drained to its end before the next one is pulled, so this also covers
      // reading the streams one after another, not interleaved.
      for (size_t i = 0; i < c.streams.size(); ++i) {
        auto* src = dynamic_cast<qvstream::MediaSource*>(o.branches[i].get());
        ASSERT_NE(src, nullptr);
        // An id that ffprobe did not list yields an empty packet list here, which fails the count
        // check. Without the adjuster LPCM is held to the time of each packet like the other
        // kinds.
        ExpectMatchesProbe(readertest::PullAll(*src), probe[c.streams[i].probe_id],
                           c.streams[i].cid.ToString(), adjust && c.streams[i].kind == Kind::kLpcm);
      }
      const double probe_duration = readertest::ProbeDuration(path);
      EXPECT_NEAR(static_cast<double>(o.reader->GetDuration()), probe_duration * 27e6,
                  static_cast<double>(c.frame));
      Close(o);
    }
  }
}

TEST(ReaderMedia, VideoElementaryStreamMatchesFfprobe) {
  const std::string path = tv3test::EnsureMedia(
      "rd_ves.m2v", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=30000/1001", "-t", "2", "-c:v",
                     "mpeg2video", "-g", "15", "-bf", "2", "-f", "mpeg2video"});
  ASSERT_FALSE(path.empty());
  auto probe = readertest::ProbePackets(path);
  // With a single stream the map's first entry is the video, whatever id it was filed under.
  ASSERT_EQ(probe.size(), 1u);
  const std::vector<readertest::ProbePacket>& packets = probe.begin()->second;
  for (bool adjust : {true, false}) {
    Opened o = Open(path, {{{0, 0xE0, 0}, 0, Kind::kVideo}}, adjust);
    auto* src = dynamic_cast<qvstream::MediaSource*>(o.branches[0].get());
    std::vector<Pulled> units = readertest::PullAll(*src);
    EXPECT_EQ(units.size(), packets.size());
    // An elementary stream has no packet times: the pictures follow the frame clock.
    std::vector<int64_t> shown;
    for (auto& u : units) shown.push_back(u.pts - units[0].pts);
    // Units arrive in coded order, so B pictures follow the reference shown after them. Frames
    // coded 0, 3, 1, 2 give 0, 2702700, 900900, 1801800, and sorting restores display order.
    std::sort(shown.begin(), shown.end());
    // One frame at 30000/1001 lasts 27000000 * 1001 / 30000 = 900900 ticks. Exact equality also
    // catches a duplicated or missing picture.
    for (size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown[i], int64_t(i) * 900900) << i;
    // ffprobe gives an elementary stream no duration: the frames at 30000/1001 are the measure.
    EXPECT_NEAR(double(o.reader->GetDuration()), double(packets.size()) * 900900.0, 900900.0);
    // Read twice: the second activation builds a fresh chain and starts over.
    Close(o);
    // The same branch objects are activated again, so src still points to a live element.
    o.reader->SafeActivate();
    for (auto& b : o.branches) b->SafeActivate();
    EXPECT_EQ(readertest::PullAll(*src).size(), packets.size());
    Close(o);
  }
}

// Two transport streams cut together, the second one's clock 60 s ahead: the timed parsers
// restart at the jump and the adjuster keeps the output one continuous time line.
TEST(ReaderMedia, JoinedSegmentsRestartAndStayContinuous) {
  std::vector<std::string> a = Args({"-c:a", "mp2", "-b:a", "128k", "-f", "mpegts"});
  const std::string first = tv3test::EnsureMedia("rd_seg1.ts", a);
  std::vector<std::string> b = a;
  // Goes in ahead of the closing "-f", "mpegts" pair, leaving the two segments alike in everything
  // but their clock.
  b.insert(b.end() - 2, {"-output_ts_offset", "60"});
  const std::string second = tv3test::EnsureMedia("rd_seg2.ts", b);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  tv3test::TempDir dir;
  const std::string joined = dir.File("joined.ts");
  std::vector<uint8_t> bytes = tv3test::ReadFile(first);
  std::vector<uint8_t> tail = tv3test::ReadFile(second);
  // Plain concatenation gives a readable stream because transport packets are self-contained and
  // both segments use the same PIDs.
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  ASSERT_TRUE(tv3test::WriteFile(joined, bytes.data(), bytes.size()));
  auto p1 = readertest::ProbePackets(first);
  auto p2 = readertest::ProbePackets(second);

  const std::vector<StreamCase> streams = {{{0x100, 0xE0, 0}, 0x100, Kind::kVideo},
                                           {{0x101, 0xC0, 0}, 0x101, Kind::kMpegAudio}};
  Opened o = Open(joined, streams);
  // The branch list with its graphs is reached through the base class, not through the reader
  // pointer itself.
  auto* base = dynamic_cast<qvmpegrd::detail::MpegReaderBase*>(o.reader.get());
  ASSERT_NE(base, nullptr);
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(streams[i].cid.ToString());
    auto* src = dynamic_cast<qvstream::MediaSource*>(o.branches[i].get());
    std::vector<Pulled> units = readertest::PullAll(*src);
    const int id = streams[i].probe_id;
    // The segments were probed separately, so the sum shows that no unit is lost or doubled at the
    // join.
    EXPECT_EQ(units.size(), p1[id].size() + p2[id].size());
    // Continuous: decoding times rise, never by more than three units' worth.
    const int64_t step = i == 0 ? 1080000 : 648000;
    // A step is one video frame, or one MPEG audio frame of 1152 samples at 48 kHz: 1152 / 48000 s
    // = 648000 ticks. The limits are thus 120 ms and 72 ms, while an uncorrected jump would be
    // 1620000000 ticks.
    for (size_t k = 1; k < units.size(); ++k) {
      // Bit 2 of the flags marks a unit with its own decoding time; for the others the
      // presentation time stands in. Comparing presentation times alone would fail on reordered B
      // pictures.
      const int64_t prev = (units[k - 1].flags & 2) ? units[k - 1].dts : units[k - 1].pts;
      const int64_t now = (units[k].flags & 2) ? units[k].dts : units[k].pts;
      ASSERT_GT(now, prev) << k;
      ASSERT_LE(now - prev, 3 * step) << k;
    }
    // And the parser in front of the adjuster did restart, shifted by the jump.
    std::vector<qvstream::ElementPtr> elements;
    // Relies on the reader listing its branches in the order Open attached them.
    base->GetBranches()[i].graph->GetElements(elements);
    // Stays 0 if no timed parser is found in the graph, which then fails the check below.
    int64_t offset = 0;
    for (auto& e : elements) {
      if (auto* v = dynamic_cast<qvmpegrd::detail::MpegVideoTimedParser*>(e.get()))
        offset = v->GetTimeOffset();
      // Other elements of the graph may be audio sources too, so the name prefix narrows the
      // choice before the cast to the exact template instance. If the template arguments here
      // differ from the reader's, the cast gives null and the offset stays 0.
      if (auto* t = dynamic_cast<qvmpeg::MpegAudioSource*>(e.get()))
        if (e->GetName().find("MpegTimedParser") == 0) {
          using Parser = qvmpegrd::detail::MpegTimedParser<
              qvmpeg::MpegAudioSource,
              qvmpegrd::detail::MultiClass2<qvmpeg::MpegAudioSource, qvmpeg::MpegAudioParser,
                                            qvmpeg::MpegAudioTimer>,
              qvmpeg::MpegAudioUnit,
              qvmpegrd::detail::TimedUnit<qvmpeg::MpegAudioUnit, qvmpeg::MpegAudioInfo>>;
          if (auto* p = dynamic_cast<Parser*>(t)) offset = p->GetTimeOffset();
        }
    }
    // The offset is in 27 MHz ticks, so this accepts 60 s give or take one second.
    EXPECT_NEAR(double(offset), 60 * 27e6, 27e6) << "no restart at the jump";
  }
  Close(o);
}

}  // namespace
