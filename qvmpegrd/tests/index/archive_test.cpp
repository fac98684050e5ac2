// Server archives made by our own muxer: the SAF/VIX reader, frame lookups, the packet
// filters and the archive indexer; damaged archives fail with the reader's own texts.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "doubles.h"
#include "media.h"
#include "qverror/exceptions.h"
#include "qvmpeg/program_stream.h"
#include "qvmpegrd/archive_filter.h"
#include "qvmpegrd/indexer_base.h"
#include "qvmpegrd/saf.h"
#include "qvstream/file_reader.h"
#include "saf_maker.h"
#include "tv3test/support.h"

namespace {

using qvmpeg::CID;
using namespace qvmpegrd_test;
using qvmpegrd_test::ProbedPacket;

// Builds small archives in memory, damages or rewraps some of them, writes them to a temporary
// directory and runs the archive reader, packet filters and indexers over them. What to expect
// mostly comes from the tables kept in SafArchive, which give each frame's GOP start, file
// position and PTS. Indexer tests add their streams before Start and ask for points after it.
// Clocks are in 27 MHz ticks, so a frame at 25 per second lasts 27000000 / 25 = 1080000.
constexpr int64_t kFrame = 1080000;

std::string Write(const tv3test::TempDir& dir, const std::string& name,
                  const std::vector<uint8_t>& bytes) {
  // A failed write is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value; the path is returned either way.
  const std::string path = dir.File(name);
  EXPECT_TRUE(tv3test::WriteFile(path, bytes.data(), bytes.size()));
  return path;
}

class ArchiveLayout : public ::testing::TestWithParam<bool> {};

TEST_P(ArchiveLayout, ReaderFindsBlocksStreamsAndKeyFrames) {
  SafOptions o;
  o.saf10 = GetParam();
  const SafArchive saf = MakeSaf(SafVideo(), o);
  // The lookups below index the tables up to frame 47, so 48 entries are the least that keeps them
  // in range.
  ASSERT_GE(saf.gop_position.size(), 48u);
  tv3test::TempDir dir;
  auto archive =
      qvmpegrd::detail::SeaChangeAnalyser::CreateInstanceForFile(Write(dir, "a.saf", saf.file));
  EXPECT_EQ(archive->GetStreamType(), 1);
  EXPECT_TRUE(archive->HasIndex());
  EXPECT_FLOAT_EQ(archive->GetFrameRate(), 25.0f);
  EXPECT_EQ(archive->GetCID(), CID(0, 0xE0));
  int32_t audio = 0;
  EXPECT_TRUE(archive->GetAudioStreamCount(audio));
  EXPECT_EQ(audio, 2);
  uint64_t size = 0;
  // The start offset is the return value, while the length comes back through the argument.
  EXPECT_EQ(archive->GetMpegDataRange(size), saf.mpeg_start);
  EXPECT_EQ(size, saf.mpeg.size());

  for (uint32_t wanted : {0u, 1u, 11u, 12u, 13u, 30u, 47u}) {
    SCOPED_TRACE(wanted);
    // FindFrame overwrites its first argument with the first frame of the GOP, so it gets a copy
    // and the wanted number stays usable as a table index.
    uint32_t frame = wanted;
    uint64_t position = 0;
    ASSERT_TRUE(archive->FindFrame(frame, position));
    EXPECT_EQ(position, saf.gop_position[wanted]);
    EXPECT_EQ(frame, saf.gop_frame[wanted]);
    // A key frame's GOP starts with a pack.
    const uint8_t* p = saf.file.data() + position;
    // Each term is zero only when its byte matches, so the whole is 0 only for the pack start code
    // 00 00 01 BA.
    EXPECT_EQ(p[0] | p[1] | (p[2] ^ 1) | (p[3] ^ 0xBA), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ArchiveLayout, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "saf10" : "saf01"; });

// One way to spoil a sound archive: the layout to build, the edit to make on its bytes, and the
// exact text the reader must fail with.
struct Damage {
  const char* name;
  bool saf10;
  std::function<void(SafArchive&)> apply;
  const char* message;
};

// Stores the value lowest byte first over eight existing bytes; the vector is not grown, so at + 8
// must not exceed its size.
void Set64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class DamagedArchive : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedArchive, FailsWithTheReadersText) {
  SafOptions o;
  o.saf10 = GetParam().saf10;
  SafArchive saf = MakeSaf(SafVideo(), o);
  // The edit is made in memory before the file is written, so the reader meets the damage when it
  // opens the archive.
  GetParam().apply(saf);
  tv3test::TempDir dir;
  const std::string path = Write(dir, "d.saf", saf.file);
  try {
    qvmpegrd::detail::SeaChangeAnalyser::CreateInstanceForFile(path);
    // FAIL returns from the test rather than throwing, so the handler below sees only what the
    // reader throws. An exception of an unrelated type escapes and fails the test too.
    FAIL() << "no failure";
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_EQ(e.GetMessage(), GetParam().message);
  }
}

// Offset of the block header that starts 512 bytes before the VIX block's own 288-byte header. It
// applies to SAF 1.0 archives only, and vix_start must be at least 800 or the unsigned subtraction
// wraps.
size_t kSaf10Mid(const SafArchive& a) {
  return a.vix_start - 288 - 512;
}

// Each case starts from a freshly made archive, so the edits do not add up. The name becomes part
// of the test name and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedArchive,
    ::testing::Values(
        Damage{"empty", true, [](SafArchive& a) { a.file.clear(); }, "file too short"},
        Damage{"short_header", true, [](SafArchive& a) { a.file.resize(20); }, "file too short"},
        Damage{"halves_differ", true, [](SafArchive& a) { a.file[0] ^= 1; },
               "only support SAF 1.0 and SAF 0.1"},
        Damage{"saf01_magic_saf10_version", false,
               [](SafArchive& a) {
                 // Bytes 8 and 10 carry the version. Setting them to 1 and 0 announces 1.0 behind
                 // the magic of 0.1, and the reader must refuse the mixture.
                 a.file[8] = 1;
                 a.file[10] = 0;
               },
               "only support SAF 1.0 and SAF 0.1"},
        Damage{"saf01_first_not_mpeg", false, [](SafArchive& a) { a.file[12] = 1; },
               "Header type do not match SAF 0.1 standard"},
        Damage{"saf01_third_not_vix", false,
               [](SafArchive& a) { a.file[a.vix_start - 32 + 12] = 0; },
               "Header type do not match SAF 0.1 standard"},
        Damage{"saf10_end_before_vix", true, [](SafArchive& a) { a.file[kSaf10Mid(a) + 12] = 4; },
               "can not find mpeg data or vix data"},
        Damage{"saf10_cyclic_chain", true,
               [](SafArchive& a) {
                 // The VIX block loses its type and points back at the first block.
                 a.file[a.vix_start - 288 + 12] = 9;
                 // In a block header the type is at byte 12 and a 64-bit link to another block at
                 // byte 16.
                 Set64(a.file, a.vix_start - 288 + 16, 0);
                 // The middle block now links to itself, so a walk that merely follows links would
                 // never end; the reader has to notice this and report the missing block.
                 Set64(a.file, kSaf10Mid(a) + 16, kSaf10Mid(a));
               },
               "can not find mpeg data or vix data"},
        Damage{"vix_magic", true, [](SafArchive& a) { a.file[a.vix_start] ^= 0xFF; },
               "magic number, major version or minor version do not match vix standard"},
        Damage{"vix_minor_4", true, [](SafArchive& a) { a.file[a.vix_start + 10] = 4; },
               "magic number, major version or minor version do not match vix standard"},
        Damage{"vix_record_63", true, [](SafArchive& a) { a.file[a.vix_start + 20] = 63; },
               "vix index size less than 64 byte"},
        Damage{"vix_cut", true, [](SafArchive& a) { a.file.resize(a.vix_start + 30); },
               "file too short"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bad frame records do not stop the archive from opening. Only lookups that touch them fail, and
// frames in other GOPs are still found.
TEST(ArchiveLookup, BadRecordsFailTheLookup) {
  SafArchive saf = MakeSaf(SafVideo(), SafOptions());
  // Two frames inside GOPs (not their first frames), in different GOPs.
  std::vector<uint32_t> inside;
  // Takes at most one frame from each GOP. If GOPs began at 0 and 12, frame 1 would be taken, 2 to
  // 11 skipped as the same GOP, 12 skipped as a start, and 13 taken. The empty check must come
  // first, because back() needs an element.
  for (uint32_t f = 1; f < saf.gop_frame.size(); ++f)
    if (saf.gop_frame[f] != f &&
        (inside.empty() || saf.gop_frame[f] != saf.gop_frame[inside.back()]))
      inside.push_back(f);
  ASSERT_GE(inside.size(), 3u);
  const uint32_t beyond = inside[0], unusable = inside[1], fine = inside[2];
  const size_t table = saf.vix_start + saf.frame_table_offset;
  // Records are 64 bytes long, and byte 12 holds how many frames to step back to the GOP start.
  // For frame 1 the step becomes 2, which leads to -1. The cast keeps the value intact only for
  // frame numbers below 255.
  saf.file[table + beyond * 64 + 12] = static_cast<uint8_t>(beyond + 1);  // back before frame 0
  // The damage is in the GOP's first record, not in the record looked up, so the lookup must also
  // check the record it steps back to.
  saf.file[table + saf.gop_frame[unusable] * 64 + 8] = 2;                 // GOP start unusable
  tv3test::TempDir dir;
  auto archive =
      qvmpegrd::detail::SeaChangeAnalyser::CreateInstanceForFile(Write(dir, "b.saf", saf.file));
  // The 7 is a marker: a failed lookup must leave both arguments as they were, and the checks
  // after the two failures rely on it.
  uint64_t position = 7;
  uint32_t frame = beyond;
  EXPECT_FALSE(archive->FindFrame(frame, position));
  frame = unusable;
  EXPECT_FALSE(archive->FindFrame(frame, position));
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(frame, unusable);
  frame = fine;
  EXPECT_TRUE(archive->FindFrame(frame, position));
  EXPECT_EQ(frame, saf.gop_frame[fine]);
  EXPECT_EQ(position, saf.gop_position[fine]);
}

TEST(ArchiveStreamRecord, CodesOutsideTheTables) {
  SafOptions o;
  o.container_code = 6;
  o.frame_rate_code = 6;
  tv3test::TempDir dir;
  auto archive = qvmpegrd::detail::SeaChangeAnalyser::CreateInstanceForFile(
      Write(dir, "c.saf", MakeSaf(SafVideo(), o).file));
  // An unmapped container code does not fail the opening; it gives stream type 16, and the frame
  // rate likewise falls back to 0.
  EXPECT_EQ(archive->GetStreamType(), 16);
  EXPECT_EQ(archive->GetFrameRate(), 0.0f);
  EXPECT_EQ(archive->GetCID(), CID());  // no container: the identifier is dropped
}

// ---------------------------------------------------------------------------------------
std::vector<uint16_t> PrivateStreamLabels(const std::string& path, uint16_t n) {
  // Reads the file through a chain of reader, pack parser, packet splitter and filter, and returns
  // the sub-stream ids that the filter gives to packets of stream 0xBD, in stream order. The
  // argument n is the number of private streams the filter is told about.
  auto graph = qvstream::GraphManager::CreateInstance();
  auto reader = qvstream::FileReader::CreateInstance();
  reader->SetFilename(path);
  auto parser = qvmpeg::MpegProgramParser::CreateInstance();
  auto packets = qvmpeg::MpegPackToPacket::CreateInstance();
  auto filter = qvmpegrd::SeaChangeFilter::CreateInstance(n);
  parser->Connect(reader);
  packets->Connect(parser);
  filter->Connect(packets);
  for (qvstream::ElementPtr e :
       {qvstream::ElementPtr(reader.get()), qvstream::ElementPtr(parser.get()),
        qvstream::ElementPtr(packets.get()), qvstream::ElementPtr(filter.get())})
    graph->Register(e);
  // Activation goes through the graph, so each element has to be connected and registered before
  // this call.
  graph->Activate();
  std::vector<uint16_t> labels;
  while (auto p = filter->NextTypedUnit())
    if (p->GetCID().GetStreamId() == 0xBD) labels.push_back(p->GetCID().GetSubStreamId());
  graph->Inactivate();
  return labels;
}

TEST(ArchiveFilter, PrivateStreamPacketsTakeTurns) {
  const SafArchive saf = MakeSaf(SafVideo(), SafOptions());
  tv3test::TempDir dir;
  const std::string path = Write(dir, "a.mpg", saf.mpeg);
  const auto two = PrivateStreamLabels(path, 2);
  // The archive carries two private-stream packets for each video frame, one for each audio
  // stream.
  ASSERT_EQ(two.size(), 2 * saf.frame_pts.size());
  // Labels count from 1 and alternate, so packets 0, 1, 2 and 3 get 1, 2, 1 and 2.
  for (size_t i = 0; i < two.size(); ++i) EXPECT_EQ(two[i], i % 2 + 1) << i;
  // Without streams nothing is relabelled: the first payload byte stays the sub-stream.
  const auto none = PrivateStreamLabels(path, 0);
  // Asserted rather than expected, because the next check reads the first element.
  ASSERT_FALSE(none.empty());
  EXPECT_NE(none[0], 1);
  EXPECT_THROW(qvmpegrd::SeaChangeFilter::CreateInstance(5), qverror::InvalidParameterException);
}

TEST(ArchiveFilter, HeaderLengthFollowsTheMpeg2Rule) {
  std::vector<uint8_t> payload = {0xAA, 0xBB};
  qvmpeg::MpegPacketUnitPtr p(new FakePacket(CID(0, 0xBD, 0x25), payload));
  // The packet has 9 header bytes and 2 payload bytes. A stored length of 5 asks for a 14-byte
  // header, which is more than the whole packet.
  p->GetBuffer()[8] = 5;  // PES_header_data_length
  qvmpegrd::detail::SeaChangeFilter::Unit relabelled(p, 2, true);
  EXPECT_EQ(relabelled.GetCID(), CID(0, 0xBD, 2));
  EXPECT_EQ(relabelled.GetHeaderLength(), 11);  // 9 + 5, within the 11 bytes there are
  // With relabelling off, the unit keeps the packet's own identifier and header length, and the
  // changed byte 8 has no effect.
  qvmpegrd::detail::SeaChangeFilter::Unit passed(p, 0, false);
  EXPECT_EQ(passed.GetCID(), CID(0, 0xBD, 0x25));
  EXPECT_EQ(passed.GetHeaderLength(), 9);
}

struct MapCase {
  std::vector<uint8_t> types;
  uint16_t count;
};
class ProgramStreamMapCount : public ::testing::TestWithParam<MapCase> {};

TEST_P(ProgramStreamMapCount, CountsUncompressedEntries) {
  std::vector<uint8_t> entries;
  // A map entry is four bytes: the stream type, the stream id and a 16-bit descriptor length,
  // which is zero here.
  for (uint8_t t : GetParam().types) entries.insert(entries.end(), {t, 0xBD, 0, 0});
  // The packet length in bytes 4 and 5 is left at 0, so the expected count cannot come from it.
  // The last byte gives the size of the entry list, 16 for four entries.
  std::vector<uint8_t> psm = {0,    0,    1, 0xBC, 0, 0,
                              0x80, 0x01, 0, 0,    0, static_cast<uint8_t>(entries.size())};
  // With no entries the packet is 12 bytes long, and the shortened call below then ends inside the
  // fixed header, at 10 bytes.
  psm.insert(psm.end(), entries.begin(), entries.end());
  EXPECT_EQ(qvmpegrd::detail::SeaChangePSRawdataAnalyser::CountRawStreams(psm.data(), psm.size()),
            GetParam().count);
  // Cut inside the entries: only what fits counts.
  EXPECT_LE(
      qvmpegrd::detail::SeaChangePSRawdataAnalyser::CountRawStreams(psm.data(), psm.size() - 2),
      GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramStreamMapCount,
                         ::testing::Values(MapCase{{0x02, 0x90, 0x91, 0x81}, 2},
                                           MapCase{{0x90, 0x91, 0x92, 0x93, 0x94}, 4},
                                           MapCase{{0x02, 0x81}, 0}, MapCase{{}, 0}));

TEST(RawDataAnalyser, CountsFromTheMapAndReplaysWhatItRead) {
  const CID v(0, 0xE0);
  std::vector<uint8_t> map = {0x80, 0x01, 0, 0, 0, 8, 0x90, 0xBD, 0, 0, 0x91, 0xBD, 0, 0};
  auto source =
      Packets({new FakePacket(v, {1}), new FakePacket(CID(0, 0xBC), map), new FakePacket(v, {2})});
  // The map's bytes go after a 6-byte packet start: the fake's 9-byte header shifts them, so
  // the map is written as a whole packet instead.
  auto analyser = qvmpegrd::SeaChangePSRawdataAnalyser::CreateInstance();
  // The source must be connected before activation, because activation already pulls packets from
  // it to look for the map.
  analyser->Connect(source);
  analyser->SafeActivate();
  std::vector<qvmpeg::CID> order;
  while (auto p = analyser->NextTypedUnit()) order.push_back(p->GetCID());
  // The packets read ahead come out once, in their original order, and the map packet itself is
  // passed on too.
  EXPECT_EQ(order, (std::vector<CID>{v, CID(0, 0xBC), v}));

  auto ended = qvmpegrd::SeaChangePSRawdataAnalyser::CreateInstance();
  auto plain = Packets({new FakePacket(v, {1}), new FakePacket(v, {2})});
  ended->Connect(plain);
  ended->SafeActivate();
  // Without a map the search runs to the end of the stream.
  EXPECT_EQ(plain->pulls, 3);  // both packets and the end, read ahead
  // Starts at 9 to show that the count is set to 0 even when the call returns false.
  uint16_t n = 9;
  EXPECT_FALSE(ended->GetAudioStreamCount(n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(ended->NextTypedUnit());
  EXPECT_TRUE(ended->NextTypedUnit());
  EXPECT_FALSE(ended->NextTypedUnit());
  EXPECT_EQ(plain->pulls, 3);  // replayed, the end included, without pulling again
}

// ---------------------------------------------------------------------------------------
class ArchiveIndexer : public ::testing::TestWithParam<bool> {};

// Runs once with a usable frame index and once without, where the indexer has to find its points
// by bisection. The first mode promises exact GOP positions, the second only the clock of some key
// picture.
TEST_P(ArchiveIndexer, RequestsLandOnGopStarts) {
  SafOptions o;
  o.index_valid = GetParam();
  const SafArchive saf = MakeSaf(SafVideo(), o);
  tv3test::TempDir dir;
  const std::string path = Write(dir, "i.saf", saf.file);
  qvmpegrd::IndexerPtr indexer = qvmpegrd::Indexer::CreateSeachangeInstanceForFile(path);
  // The factory must have chosen the program stream variant from the archive's own stream record.
  ASSERT_TRUE(dynamic_cast<qvmpegrd::detail::SeaChangeIndexerPS*>(indexer.get()));
  const CID video(0, 0xE0), left(0, 0xBD, 1), right(0, 0xBD, 2);
  indexer->AddIndex(video);
  indexer->AddIndex(left);
  indexer->AddIndex(right);
  indexer->Start();
  auto first = indexer->GetIndex(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetPosition(), 0);  // made at the MPEG data start, reported at 0
  if (GetParam()) {
    EXPECT_EQ(indexer->GetLastIndex(), first);  // the frame index makes a last point needless
  } else {
    EXPECT_NE(indexer->GetLastIndex(), first);
  }
  // Clocks of a point are relative to this base, so it is added back before they are compared with
  // clocks taken from the PTS table.
  const int64_t base = first->GetBaseClock();
  // Absolute clock of the I picture at each GOP start.
  std::map<int64_t, int64_t> gop_clock;
  // Frames of one GOP write the same key with the same value, so the repeats do no harm. The
  // factor 300 turns 90 kHz PTS values into 27 MHz ticks.
  for (size_t f = 0; f < saf.gop_frame.size(); ++f)
    gop_clock[int64_t(saf.gop_position[f])] = saf.frame_pts[saf.gop_frame[f]] * 300;
  for (uint32_t f : {13u, 25u, 30u, 40u, 47u}) {
    SCOPED_TRACE(f);
    const int64_t clock = int64_t(f) * kFrame;
    auto p = indexer->GetIndex(clock);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->IsBefore(clock));
    if (GetParam()) {
      // 13500000 ticks are half a second, or 12.5 frames, which bounds how far before the request
      // a point may lie.
      EXPECT_LT(clock - p->GetMaxClock(), 13500000);
    }
    // The first point reports position 0 instead of its place in the file, so it cannot be looked
    // up in the GOP table.
    if (p == first) continue;
    // The frame index places scans at GOP starts; bisection wherever, but the video clock is
    // always that of a GOP's I picture.
    if (GetParam()) {
      ASSERT_TRUE(gop_clock.count(p->GetPosition()));
      EXPECT_EQ(p->GetClock(video) + base, gop_clock[p->GetPosition()]);
    } else {
      bool known = false;
      // The position is not checked in this mode; it is enough that the clock equals that of one
      // of the GOPs.
      for (const auto& [pos, c] : gop_clock) known = known || c == p->GetClock(video) + base;
      EXPECT_TRUE(known);
    }
  }
  indexer->Stop();
}

INSTANTIATE_TEST_SUITE_P(FrameIndex, ArchiveIndexer, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "vix" : "bisection"; });

}  // namespace

namespace {

// Sequence header start codes turned into a reserved code: the video has no header left.
std::vector<uint8_t> WithoutSequenceHeaders(std::vector<uint8_t> bytes) {
  // Writing the test as i + 3 < size avoids the unsigned wrap that size - 3 would give on very
  // short input. Only one byte is replaced, so the length and all offsets stay as they were.
  for (size_t i = 0; i + 3 < bytes.size(); ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB3)
      bytes[i + 3] = 0xB0;
  return bytes;
}

TEST(PlainIndexerOnArchiveData, RawAudioCountedFromTheMap) {
  const SafArchive saf = MakeSaf(SafVideo(), SafOptions());
  tv3test::TempDir dir;
  // Only the MPEG data is written, without the archive around it, so the ordinary indexer has to
  // learn of both raw audio streams from the stream itself.
  qvmpegrd::IndexerPtr indexer =
      qvmpegrd::Indexer::CreateInstanceForFile(Write(dir, "p.mpg", saf.mpeg));
  indexer->AddIndex(CID(0, 0xE0));
  indexer->AddIndex(CID(0, 0xBD, 1));
  indexer->AddIndex(CID(0, 0xBD, 2));
  indexer->Start();
  auto first = indexer->GetIndex(0);
  EXPECT_EQ(first->GetClock(CID(0, 0xBD, 1)), 0);
  EXPECT_EQ(first->GetClock(CID(0, 0xBD, 2)), 0);
  EXPECT_EQ(first->GetClock(CID(0, 0xE0)), 0);
  // Thirty frames are 32400000 ticks, or 1.2 s.
  auto p = indexer->GetIndex(30 * kFrame);
  EXPECT_TRUE(p->IsBefore(30 * kFrame));
  EXPECT_NE(p->GetClock(CID(0, 0xBD, 2)), qvmpegrd::kUnsetClock);
}

TEST(MissingSequenceHeader, ProgramAndTransportStreamsFailStart) {
  // Without any sequence header the video parser itself refuses the stream; Start passes its
  // failure on and the indexer stays stopped.
  tv3test::TempDir dir;
  const SafArchive saf = MakeSaf(SafVideo(), SafOptions());
  const std::string ps_path = Write(dir, "n.mpg", WithoutSequenceHeaders(saf.mpeg));
  const std::string ts_path = Write(
      dir, "n.ts", WithoutSequenceHeaders(tv3test::ReadFile(qvmpegrd_test::TransportStream())));
  // The same check runs on both containers: the video is named by stream id 0xE0 in the program
  // stream and by PID 0x100 in the transport stream.
  for (const auto& [path, cid] :
       {std::pair{ps_path, CID(0, 0xE0)}, std::pair{ts_path, CID(0x100, 0)}}) {
    qvmpegrd::IndexerPtr indexer = qvmpegrd::Indexer::CreateInstanceForFile(path);
    indexer->AddIndex(cid);
    EXPECT_THROW(indexer->Start(), qverror::InvalidStreamException) << path;
    EXPECT_FALSE(indexer->GetIndex(0));
  }
}

// Handles only the base exception type and counts its calls; it shows that the derived exception
// can still be delivered to such a visitor.
struct VisitorOfBase : qvutil::ExceptionVisitor, qverror::InvalidStreamException::Visitor {
  void Visit(qverror::InvalidStreamException&) override { ++seen; }
  int seen = 0;
};
struct VisitorOfOwn : qvutil::ExceptionVisitor, qvmpegrd::SequenceHeaderNotFoundException::Visitor {
  void Visit(qvmpegrd::SequenceHeaderNotFoundException&) override { ++seen; }
  int seen = 0;
};

TEST(MissingSequenceHeader, ExceptionTravelsWithItsType) {
  qvmpegrd::SequenceHeaderNotFoundException e("text", "qvmpegrd\\modules\\indexer_ts.cpp", 1);
  // The clone is handled through a general pointer, so Rethrow and Accept have to recover the
  // concrete type by themselves.
  auto copy = e.Clone();
  EXPECT_THROW(copy->Rethrow(), qvmpegrd::SequenceHeaderNotFoundException);
  VisitorOfOwn own;
  copy->Accept(own);
  EXPECT_EQ(own.seen, 1);
  VisitorOfBase base;
  copy->Accept(base);
  EXPECT_EQ(base.seen, 1);
  qvutil::ExceptionVisitor nobody;
  // A visitor that handles neither the exception's own type nor its base is an error, not a silent
  // no-op.
  EXPECT_THROW(copy->Accept(nobody), std::logic_error);
}

}  // namespace

namespace {

// A transport stream of ffmpeg's in an archive; the frame index from ffprobe's key frames.
SafArchive TransportArchive(const std::string& ts_path, uint16_t video_pid) {
  const std::vector<ProbedPacket> frames = qvmpegrd_test::ProbeVideoPackets(ts_path);
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> firsts;
  uint64_t pos = 0;
  uint32_t first = 0;
  // Gives each frame the position and number of the latest key frame up to it. With key frames at
  // 0 and 30, frame 29 gets 0 and frame 30 gets itself. A key frame whose position is negative is
  // passed over, and the one before it stays in force.
  for (size_t f = 0; f < frames.size(); ++f) {
    if (frames[f].key && frames[f].pos >= 0) {
      pos = static_cast<uint64_t>(frames[f].pos);
      first = static_cast<uint32_t>(f);
    }
    offsets.push_back(pos);
    firsts.push_back(first);
  }
  SafOptions o;
  o.container_code = 5;
  o.stream_id = video_pid;
  // With no audio types the archive has no audio count to give, and GetAudioStreamCount returns
  // false for it.
  o.audio_types = {};
  return WrapTransportStream(tv3test::ReadFile(ts_path), offsets, firsts, o);
}

TEST(TransportStreamArchive, RequestsLandOnKeyFrames) {
  const std::string ts = qvmpegrd_test::TransportStream();
  const SafArchive saf = TransportArchive(ts, 0x100);
  const std::vector<ProbedPacket> frames = qvmpegrd_test::ProbeVideoPackets(ts);
  tv3test::TempDir dir;
  const std::string path = Write(dir, "t.saf", saf.file);
  auto archive = qvmpegrd::detail::SeaChangeAnalyser::CreateInstanceForFile(path);
  EXPECT_EQ(archive->GetStreamType(), 2);
  EXPECT_EQ(archive->GetCID(), CID(0x100, 0));
  int32_t audio = 7;
  EXPECT_FALSE(archive->GetAudioStreamCount(audio));

  qvmpegrd::IndexerPtr indexer = qvmpegrd::Indexer::CreateSeachangeInstanceForFile(path);
  ASSERT_TRUE(dynamic_cast<qvmpegrd::detail::SeaChangeIndexerTS*>(indexer.get()));
  indexer->AddIndex(CID(0x100, 0));
  indexer->AddIndex(CID(0x101, 0));
  indexer->Start();
  const int64_t base = indexer->GetIndex(0)->GetBaseClock();
  for (uint32_t f : {30u, 90u, 186u, 402u}) {
    SCOPED_TRACE(f);
    const int64_t clock = int64_t(f) * kFrame;
    auto p = indexer->GetIndex(clock);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->IsBefore(clock));
    EXPECT_LT(clock - p->GetMaxClock(), 13500000);
    // A scan at a key frame's packet: the video clock is that key frame's PTS.
    const uint64_t at = static_cast<uint64_t>(p->GetPosition()) - saf.mpeg_start;
    // Positions from the indexer count from the start of the archive file, but the probed ones
    // from the start of the transport stream, hence the subtraction of mpeg_start above.
    bool found = false;
    for (const auto& fr : frames)
      if (fr.key && fr.pos == int64_t(at)) {
        EXPECT_EQ(p->GetClock(CID(0x100, 0)) + base, fr.pts * 300);
        found = true;
      }
    // Fails if the point does not start exactly at the packet of a key frame.
    EXPECT_TRUE(found) << at;
  }
}

TEST(TransportStreamArchive, H264IsNotIndexedInArchives) {
  const SafArchive saf = TransportArchive(qvmpegrd_test::H264TransportStream(), 0x100);
  tv3test::TempDir dir;
  qvmpegrd::IndexerPtr indexer =
      qvmpegrd::Indexer::CreateSeachangeInstanceForFile(Write(dir, "h.saf", saf.file));
  // Adding the stream succeeds; its type is judged only when Start analyses the data.
  indexer->AddIndex(CID(0x100, 0));
  try {
    indexer->Start();
    FAIL();
  } catch (const qverror::InvalidStreamTypeException& e) {
    // The whole text is compared, including the rejected type 27, which is the MPEG-2 Systems
    // stream type for H.264.
    EXPECT_EQ(e.GetMessage(),
              "[SeaChangeIndexerTS::AnalyzeStream] the specified stream id does not have valid "
              "type. CID: 0x0100:0x00:0x00, elmType: 27");
  }
}

}  // namespace

namespace {

// Pairs a frame rate code with the expected frame length in 27 MHz ticks; a length of 0 means that
// Start must fail.
struct RateCase {
  uint8_t code;
  int64_t frame_duration;
};
class ArchiveFrameRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(ArchiveFrameRate, FrameDurationOfTheIndex) {
  SafOptions o;
  o.frame_rate_code = GetParam().code;
  tv3test::TempDir dir;
  const std::string path = Write(dir, "r.saf", MakeSaf(SafVideo(), o).file);
  qvmpegrd::IndexerPtr indexer = qvmpegrd::Indexer::CreateSeachangeInstanceForFile(path);
  indexer->AddIndex(CID(0, 0xE0));
  // Creating the indexer and adding a stream work without a frame rate; the missing rate is
  // reported by Start.
  if (GetParam().frame_duration == 0) {
    try {
      indexer->Start();
      FAIL();
    } catch (const qverror::InvalidStreamException& e) {
      EXPECT_EQ(e.GetMessage(), "seachange archive file do not contain frame rate info");
    }
    return;
  }
  indexer->Start();
  // GetFrameDuration is reached through the concrete program stream indexer, hence the cast.
  auto* archive = dynamic_cast<qvmpegrd::detail::SeaChangeIndexerPS*>(indexer.get());
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->GetFrameDuration(), GetParam().frame_duration);
}

// The lengths are 27000000 divided by the rate: 24000/1001 frames per second gives 1126125, 24
// gives 1125000, 25 gives 1080000, 30000/1001 gives 900900 and 30 gives 900000.
INSTANTIATE_TEST_SUITE_P(Cases, ArchiveFrameRate,
                         ::testing::Values(RateCase{1, 1126125}, RateCase{2, 1125000},
                                           RateCase{3, 1080000}, RateCase{4, 900900},
                                           RateCase{5, 900000}, RateCase{0, 0}));

}  // namespace
