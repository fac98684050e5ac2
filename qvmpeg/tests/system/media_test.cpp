// Real program and transport streams made with ffmpeg: stream kinds, identifiers, PES
// timestamps and the joined payload of every stream against ffmpeg's own demultiplexer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "qvmpeg/packet_splitter.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/program_stream.h"
#include "qvmpeg/psi_decoder.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_to_pes.h"
#include "qvstream/file_reader.h"
#include "tv3test/support.h"

using namespace qvmpeg;

namespace {

// Inputs 0, 1 and 2 are the picture and two different tones, and the -map options below refer to
// them by these numbers. The -t comes after the last input, so it limits the output to two
// seconds. Output options must therefore be appended behind this list.
const std::vector<std::string> kSources = {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25",
                                           "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000",
                                           "-f", "lavfi", "-i", "sine=f=880:sample_rate=48000",
                                           "-t", "2"};

// The first list is taken by value, so kSources itself stays unchanged for the next caller.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Vob() {
  return tv3test::EnsureMedia(
      "sys_ps.vob", With(kSources, {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v",
                                    "mpeg2video", "-c:a:0", "mp2", "-c:a:1", "ac3", "-f", "vob"}));
}
std::string Mpeg1() {
  return tv3test::EnsureMedia(
      "sys_mpeg1.mpg", With(kSources, {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg1video", "-c:a",
                                       "mp2", "-f", "mpeg"}));
}
std::string Ts() {
  return tv3test::EnsureMedia(
      "sys_ts.ts",
      With(kSources, {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "mpeg2video", "-c:a:0",
                      "mp2", "-c:a:1", "ac3", "-f", "mpegts"}));
}
// In this mode the muxer puts 4 bytes before each 188-byte packet, giving a 192-byte spacing.
std::string M2ts() {
  return tv3test::EnsureMedia(
      "sys_m2ts.m2ts", With(kSources, {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-c:a",
                                       "mp2", "-f", "mpegts", "-mpegts_m2ts_mode", "1"}));
}
// Program 1 gets output streams 0 and 1, program 2 gets stream 2. The s302m audio is here because
// it is announced by a registration descriptor, which exercises the four-cc branch of the program
// table test. ffmpeg treats that encoder as experimental, hence -strict -2.
std::string TwoPrograms() {
  return tv3test::EnsureMedia("sys_two.ts", With(kSources, {"-map",     "0:v",
                                                            "-map",     "1:a",
                                                            "-map",     "2:a",
                                                            "-c:v",     "mpeg2video",
                                                            "-c:a:0",   "mp2",
                                                            "-c:a:1",   "s302m",
                                                            "-ac:a:1",  "2",
                                                            "-strict",  "-2",
                                                            "-program", "program_num=1:st=0:st=1",
                                                            "-program", "program_num=2:st=2",
                                                            "-f",       "mpegts"}));
}

// A copy of a 188-byte stream with 16 bytes after every packet.
std::string Padded204() {
  // Called before EnsureFile so that sys_ts.ts exists by the time the lambda reads it from the
  // media directory.
  const std::string src = Ts();
  return tv3test::EnsureFile("sys_204.ts", [](const std::string& path) {
    const std::vector<uint8_t> in = tv3test::ReadFile(tv3test::MediaDir() + "/sys_ts.ts");
    std::vector<uint8_t> out;
    // The bound leaves out an incomplete packet at the tail. Each step writes 188 + 16 = 204
    // bytes, and the filler value differs from the sync byte 0x47, so it cannot pass for the start
    // of a packet.
    for (size_t i = 0; i + 188 <= in.size(); i += 188) {
      out.insert(out.end(), in.begin() + i, in.begin() + i + 188);
      out.insert(out.end(), 16, 0xA5);
    }
    return tv3test::WriteFile(path, out.data(), out.size());
  });
}

struct ProbeStream {
  int index = -1;
  std::string codec;
  uint32_t id = 0;
};

// Turns ffprobe's comma-separated lines into records. Lines with fewer than three fields, such as
// blank ones, are dropped.
std::vector<ProbeStream> ProbeStreams(const std::string& file) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-show_entries", "stream=index,id,codec_name", "-of",
                "csv=p=0", file},
               &out);
  std::vector<ProbeStream> streams;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, ',')) f.push_back(x);
    if (f.size() < 3) continue;
    ProbeStream s;
    s.index = std::stoi(f[0]);
    // Only the index has a fixed place. The other fields are told apart by form: for
    // "0,mpeg2video,0x1e0" the 0x prefix marks the id and the remaining text is the codec.
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i].rfind("0x", 0) == 0)
        s.id = static_cast<uint32_t>(std::stoul(f[i], nullptr, 16));
      else if (!f[i].empty())
        s.codec = f[i];
    }
    streams.push_back(s);
  }
  return streams;
}

// Collects the timestamps of each stream index as ffprobe prints them, in 90 kHz ticks for these
// containers. Packets without a timestamp print N/A and are left out.
std::map<int, std::set<int64_t>> ProbePts(const std::string& file) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts", "-of",
                "csv=p=0", file},
               &out);
  std::map<int, std::set<int64_t>> pts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.substr(comma + 1) == "N/A") continue;
    pts[std::stoi(line.substr(0, comma))].insert(std::stoll(line.substr(comma + 1)));
  }
  return pts;
}

// Extracts one stream with -c copy, so the bytes are ffmpeg's demultiplexed data without
// re-encoding. The codec name doubles as the output format, except for s302m, which goes through
// the plain data format. Tag and index in the file name keep the references of different sources
// and streams apart.
std::vector<uint8_t> Reference(const std::string& file, const std::string& tag, int index,
                               const std::string& codec) {
  const std::string format = codec == "s302m" ? "data" : codec;
  const std::string name = "sysref_" + tag + "_" + std::to_string(index) + "." + format;
  return tv3test::ReadFile(tv3test::EnsureMedia(
      name, {"-i", file, "-map", "0:" + std::to_string(index), "-c", "copy", "-f", format}));
}

qvstream::FileReaderPtr Reader(const std::string& file) {
  qvstream::FileReaderPtr r = qvstream::FileReader::CreateInstance();
  r->SetFilename(file);
  r->SafeActivate();
  return r;
}

// The payloads of one stream joined in order, with a time for just those payloads whose packet
// carried a PTS. The two lists therefore do not line up by index.
struct Demuxed {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> pts;  // 27 MHz
};

// ---------------------------------------------------------------------------------------
// Program streams

struct PsResult {
  int32_t type = -1;
  bool mpeg2 = false;
  std::vector<CID> streams;
  std::map<CID, Demuxed> out;
};

// Builds the chain from file reader through stream analyzer, pack parser, program analyzer and
// packet stage to the splitter, then one branch and payload stage per stream. Each stage is
// connected and activated before its results are read, because the next step depends on them: the
// stream list, for example, decides which branches exist.
PsResult DemuxPs(const std::string& file) {
  PsResult r;
  qvstream::FileReaderPtr reader = Reader(file);
  MpegStreamAnalyzerPtr analyzer = MpegStreamAnalyzer::CreateInstance();
  analyzer->Connect(reader);
  analyzer->SafeActivate();
  r.type = analyzer->GetStreamType();
  MpegProgramParserPtr parser = MpegProgramParser::CreateInstance();
  parser->Connect(analyzer);
  parser->SafeActivate();
  r.mpeg2 = parser->IsMpeg2();
  MpegProgramAnalyzerPtr program = MpegProgramAnalyzer::CreateInstance();
  program->Connect(parser);
  program->SafeActivate();
  r.streams = program->GetStreams();
  MpegPackToPacketPtr packets = MpegPackToPacket::CreateInstance();
  packets->Connect(program);
  packets->SafeActivate();
  MpegPacketSplitterPtr splitter = MpegPacketSplitter::CreateInstance();
  splitter->Connect(packets);
  std::vector<MpegPacketSplitterBranchPtr> branches;
  // All branches are connected before the splitter is activated, one for each stream the analyzer
  // reported.
  for (const CID& c : r.streams) {
    branches.push_back(MpegPacketSplitterBranch::CreateInstance(c));
    branches.back()->Connect(splitter);
  }
  splitter->SafeActivate();
  // One branch is read to its end before the next is started, so the splitter has to serve a
  // branch whose packets lie all through a file that another branch has already gone through.
  for (auto& b : branches) {
    b->SafeActivate();
    MpegPacketToPayloadPtr payload = MpegPacketToPayload::CreateInstance();
    payload->Connect(b);
    payload->SafeActivate();
    // The entry is created here, so a stream that delivers no payload still shows up, with empty
    // lists.
    Demuxed& d = r.out[b->GetCID()];
    while (MpegPayloadUnitPtr u = payload->NextTypedUnit()) {
      const uint8_t* p = u->GetBuffer();
      uint32_t n = u->GetSize();
      // AC-3 in private_stream_1 carries a 4-byte sub-stream header first.
      if (b->GetCID().GetStreamId() == 0xBD && n >= 4) {
        p += 4;
        n -= 4;
      }
      d.bytes.insert(d.bytes.end(), p, p + n);
      // Bit 2 is set for both flag values that include a PTS, 2 and 3. Without the test, packets
      // that carry no time would add a false 0 to the list.
      if (u->GetPacket()->GetPtsDtsFlags() & 2) d.pts.push_back(u->GetPacket()->GetPTS());
    }
  }
  splitter->SafeInactivate();
  return r;
}

// The keys of by_id must be the ids ffprobe reports, so callers convert their own identifiers
// first. The loop follows ffprobe's list: every stream it names has to be present, with matching
// times and bytes. A failed ASSERT leaves this function only, not the calling test.
void CheckAgainstProbe(const std::string& file, const std::string& tag,
                       const std::map<uint32_t, Demuxed>& by_id) {
  const std::vector<ProbeStream> streams = ProbeStreams(file);
  const std::map<int, std::set<int64_t>> pts = ProbePts(file);
  ASSERT_FALSE(streams.empty());
  for (const ProbeStream& s : streams) {
    SCOPED_TRACE(tag + " stream " + std::to_string(s.index) + " " + s.codec);
    auto found = by_id.find(s.id);
    ASSERT_NE(found, by_id.end());
    const Demuxed& d = found->second;
    // An empty list would let the loop below pass without checking a single time.
    EXPECT_FALSE(d.pts.empty());
    const std::set<int64_t>& want = pts.at(s.index);
    // The check runs one way only. ffprobe may list more times than the PES headers hold, since
    // one PES packet can carry several audio frames and ffmpeg works out a time for each.
    for (int64_t t : d.pts) {
      // Demultiplexed times are 90 kHz values multiplied by 300, so a remainder means a wrong
      // conversion. A PTS of 27000000 is looked up as 90000.
      ASSERT_EQ(t % 300, 0);
      EXPECT_TRUE(want.count(t / 300)) << t / 300;
    }
    const std::vector<uint8_t> ref = Reference(file, tag, s.index, s.codec);
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(d.bytes.size(), ref.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two long byte vectors; the
    // size check before it gives a readable hint.
    EXPECT_TRUE(d.bytes == ref);
  }
}

TEST(ProgramStreamMediaTest, Mpeg2VobStreamsTimestampsAndPayloads) {
  const std::string file = Vob();
  ASSERT_FALSE(file.empty());
  const PsResult r = DemuxPs(file);
  EXPECT_EQ(r.type, MpegStreamAnalyzer::kMpeg2Program);
  EXPECT_TRUE(r.mpeg2);
  // Compared as sets, so the order in which the analyzer meets the streams does not matter.
  const std::set<CID> want = {CID(0, 0xE0), CID(0, 0xC0), CID(0, 0xBD, 0x80)};
  EXPECT_EQ(std::set<CID>(r.streams.begin(), r.streams.end()), want);
  // ffprobe names private streams by their sub-stream number and the others by the low bytes of
  // their start code. AC-3 becomes 0x80, video 0x100 + 0xE0 = 0x1E0 and MPEG audio 0x1C0.
  std::map<uint32_t, Demuxed> by_id;
  for (const auto& [cid, d] : r.out)
    by_id[cid.GetStreamId() == 0xBD ? cid.GetSubStreamId() : 0x100u + cid.GetStreamId()] = d;
  CheckAgainstProbe(file, "vob", by_id);
}

TEST(ProgramStreamMediaTest, Mpeg1SystemStream) {
  const std::string file = Mpeg1();
  ASSERT_FALSE(file.empty());
  const PsResult r = DemuxPs(file);
  EXPECT_EQ(r.type, MpegStreamAnalyzer::kMpeg1System);
  EXPECT_FALSE(r.mpeg2);
  const std::set<CID> want = {CID(0, 0xE0), CID(0, 0xC0)};
  EXPECT_EQ(std::set<CID>(r.streams.begin(), r.streams.end()), want);
  // There is no private stream here, so 0x100 plus the stream id is enough for every key.
  std::map<uint32_t, Demuxed> by_id;
  for (const auto& [cid, d] : r.out) by_id[0x100u + cid.GetStreamId()] = d;
  CheckAgainstProbe(file, "mpeg1", by_id);
}

TEST(ProgramStreamMediaTest, ReadsPastJunkAndCut) {
  const std::vector<uint8_t> plain = tv3test::ReadFile(Vob());
  ASSERT_GT(plain.size(), 2048u * 40);
  std::set<std::vector<uint8_t>> original;  // the muxer writes 2048-byte packs
  for (size_t i = 0; i + 2048 <= plain.size(); i += 2048)
    original.insert(std::vector<uint8_t>(plain.begin() + i, plain.begin() + i + 2048));
  std::vector<uint8_t> damaged(1000);
  // Neighbouring bytes differ by 11, so two zeros never meet and the junk cannot contain a start
  // code prefix.
  for (size_t i = 0; i < damaged.size(); ++i) damaged[i] = static_cast<uint8_t>(i * 11 + 1);
  // The cut runs from byte 700 of pack 20 to byte 300 of pack 22. Pack 21 vanishes, and the other
  // two leave a joined remnant of 700 + 1748 = 2448 bytes.
  const size_t cut_from = 2048 * 20 + 700, cut_to = 2048 * 22 + 300;
  damaged.insert(damaged.end(), plain.begin(), plain.begin() + cut_from);
  damaged.insert(damaged.end(), plain.begin() + cut_to, plain.end());
  tv3test::TempDir dir;
  const std::string path = dir.File("damaged.vob");
  ASSERT_TRUE(tv3test::WriteFile(path, damaged.data(), damaged.size()));

  MpegProgramParserPtr parser = MpegProgramParser::CreateInstance();
  // The parser reads the file directly, without the analyzer in between, so it must find the first
  // pack behind the 1000 junk bytes by itself.
  parser->Connect(Reader(path));
  parser->SafeActivate();
  size_t whole = 0, total = 0;
  while (MpegPackUnitPtr p = parser->NextTypedUnit()) {
    ++total;
    // The set lookup gives 1 only if the pack matches an undamaged one byte for byte, so whole
    // counts intact packs and total counts everything returned.
    whole += original.count(std::vector<uint8_t>(p->GetBuffer(), p->GetBuffer() + p->GetSize()));
  }
  const size_t packs = plain.size() / 2048;
  // The cut spoils three packs, so this bound leaves room for one more. The upper bound on total
  // catches extra packs made up from junk or remnants.
  EXPECT_GE(whole, packs - 4);  // the packs the cut touched, at most
  EXPECT_LE(total, packs);
  // Runs the full chain on the same file: the analyzer, too, has to get past the junk and still
  // report all three streams.
  const PsResult r = DemuxPs(path);
  EXPECT_EQ(r.streams.size(), 3u);
}

// ---------------------------------------------------------------------------------------
// Transport streams

struct TsResult {
  int32_t type = -1;
  boost::shared_ptr<MpegTSPsiDecoder::ProgramTable> table;
  std::map<uint32_t, Demuxed> out;  // by PID
};

// Goes from reader, analyzer and packet parser to the PSI decoder, whose program table names the
// PIDs to split out. Each PID then gets a branch, a stage that rebuilds PES packets, and the same
// payload stage that program streams use.
TsResult DemuxTs(const std::string& file) {
  TsResult r;
  qvstream::FileReaderPtr reader = Reader(file);
  MpegStreamAnalyzerPtr analyzer = MpegStreamAnalyzer::CreateInstance();
  analyzer->Connect(reader);
  analyzer->SafeActivate();
  r.type = analyzer->GetStreamType();
  MpegTSParserPtr parser = MpegTSParser::CreateInstance();
  parser->Connect(analyzer);
  parser->SafeActivate();
  MpegTSPsiDecoderPtr psi = MpegTSPsiDecoder::CreateInstance();
  psi->Connect(parser);
  psi->SafeActivate();
  psi->GetProgramTable(r.table);
  // Without a program table there are no PIDs to follow. The result then has its type set but a
  // null table, so callers must test the table before using it.
  if (!r.table) return r;
  MpegTSPacketSplitterPtr splitter = MpegTSPacketSplitter::CreateInstance();
  splitter->Connect(psi);
  std::vector<MpegTSPacketSplitterBranchPtr> branches;
  // One branch for each elementary stream of every program, all connected before the splitter is
  // activated below.
  for (const auto& p : r.table->GetPrograms())
    for (const auto& s : p->GetStreams()) {
      branches.push_back(MpegTSPacketSplitterBranch::CreateInstance(s->GetElementaryPid()));
      branches.back()->Connect(splitter);
    }
  splitter->SafeActivate();
  for (auto& b : branches) {
    b->SafeActivate();
    MpegTStoPESPtr pes = MpegTStoPES::CreateInstance();
    pes->Connect(b);
    pes->SafeActivate();
    MpegPacketToPayloadPtr payload = MpegPacketToPayload::CreateInstance();
    payload->Connect(pes);
    payload->SafeActivate();
    Demuxed& d = r.out[b->GetPID()];
    while (MpegPayloadUnitPtr u = payload->NextTypedUnit()) {
      // The payload is taken whole. AC-3 has no 4-byte sub-stream header in a transport stream,
      // unlike in DemuxPs.
      d.bytes.insert(d.bytes.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
      if (u->GetPacket()->GetPtsDtsFlags() & 2) d.pts.push_back(u->GetPacket()->GetPTS());
    }
  }
  return r;
}

// The results can be passed on as they are, because ffprobe's id for a transport stream is the
// PID.
void CheckTs(const std::string& file, const std::string& tag) {
  ASSERT_FALSE(file.empty());
  const TsResult r = DemuxTs(file);
  EXPECT_EQ(r.type, MpegStreamAnalyzer::kTransport);
  ASSERT_TRUE(r.table);
  CheckAgainstProbe(file, tag, r.out);
}

TEST(TransportStreamMediaTest, Packets188) {
  CheckTs(Ts(), "ts188");
}
TEST(TransportStreamMediaTest, Packets192) {
  CheckTs(M2ts(), "ts192");
}
TEST(TransportStreamMediaTest, Packets204) {
  // ffprobe cannot read the padded copy; its streams are those of the 188-byte original.
  const std::string file = Padded204();
  ASSERT_FALSE(file.empty());
  const TsResult padded = DemuxTs(file);
  const TsResult plain = DemuxTs(Ts());
  ASSERT_TRUE(padded.table);
  // Equal sizes, together with the lookup of every PID below, prove that both files gave the same
  // set of PIDs.
  ASSERT_EQ(padded.out.size(), plain.out.size());
  for (const auto& [pid, d] : plain.out) {
    ASSERT_TRUE(padded.out.count(pid));
    EXPECT_TRUE(padded.out.at(pid).bytes == d.bytes) << pid;
    EXPECT_EQ(padded.out.at(pid).pts, d.pts) << pid;
  }
  CheckAgainstProbe(Ts(), "ts204", padded.out);
}

TEST(TransportStreamMediaTest, ProgramTableAgreesWithProbe) {
  // The first file covers a single program, the second two programs with different stream lists.
  for (const std::string& file : {Ts(), TwoPrograms()}) {
    SCOPED_TRACE(file);
    ASSERT_FALSE(file.empty());
    const TsResult r = DemuxTs(file);
    ASSERT_TRUE(r.table);
    std::string out;
    tv3test::Run({"ffprobe", "-v", "error", "-show_programs", "-of", "flat", file}, &out);
    std::map<std::string, std::string> kv;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 1);
      // The flat format puts text values in quotes and prints numbers bare; removing the quotes
      // lets both be read alike.
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      kv[line.substr(0, eq)] = v;
    }
    const auto& programs = r.table->GetPrograms();
    // Program indices run from 0 without gaps, so counting stops at the first index that has no
    // program_num.
    int n = 0;
    while (kv.count("programs.program." + std::to_string(n) + ".program_num")) ++n;
    ASSERT_EQ(static_cast<int>(programs.size()), n);
    for (int i = 0; i < n; ++i) {
      const std::string pre = "programs.program." + std::to_string(i) + ".";
      // Programs are matched by number, so the table may hold them in another order than ffprobe.
      // The streams inside a program are matched by position. A key that ffprobe did not print
      // reads as an empty string, which makes std::stoi throw and the test fail.
      auto prog = r.table->FindProgram(static_cast<uint16_t>(std::stoi(kv[pre + "program_num"])));
      ASSERT_TRUE(prog);
      EXPECT_EQ(prog->GetPmtPid(), std::stoi(kv[pre + "pmt_pid"]));
      EXPECT_EQ(prog->GetPcrPid(), std::stoi(kv[pre + "pcr_pid"]));
      const int streams = std::stoi(kv[pre + "nb_streams"]);
      ASSERT_EQ(static_cast<int>(prog->GetStreams().size()), streams);
      for (int k = 0; k < streams; ++k) {
        const std::string sp = pre + "streams.stream." + std::to_string(k) + ".";
        const auto& s = prog->GetStreams()[k];
        EXPECT_EQ(s->GetElementaryPid(), std::stoul(kv[sp + "id"], nullptr, 16));
        // For transport streams ffprobe puts one of two things here: a stream type, which fits in
        // one byte, or a registration's four characters, which are always larger. The size of the
        // value chooses the check.
        const uint32_t tag = static_cast<uint32_t>(std::stoul(kv[sp + "codec_tag"], nullptr, 16));
        if (tag > 0xFF) {
          // The tag is a registration's format identifier, as a little-endian four-cc.
          const uint32_t format = __builtin_bswap32(tag);
          if (kv[sp + "codec_tag_string"] == "BSSD") {
            EXPECT_EQ(s->GetStreamType(), 0x06u);
          }
          // A stream may carry several descriptors, and the cast gives null for those of another
          // kind, so one matching registration is enough.
          bool registered = false;
          for (const auto& d : s->GetDescriptors())
            if (auto* reg = dynamic_cast<RegistrationDescriptor*>(d.get()))
              registered = registered || reg->GetFormatIdentifier() == format;
          EXPECT_TRUE(registered) << kv[sp + "codec_tag_string"];
        } else {
          EXPECT_EQ(s->GetStreamType(), tag);
        }
      }
    }
  }
}

// Damage: junk before the first sync byte, and a stretch cut out of the middle.
TEST(TransportStreamMediaTest, ReadsPastJunkAndCut) {
  const std::vector<uint8_t> plain = tv3test::ReadFile(Ts());
  ASSERT_GT(plain.size(), 188u * 400);
  tv3test::TempDir dir;
  std::vector<uint8_t> damaged(700, 0x00);
  // The junk contains the sync value 0x47, for instance at offset 156, where 156 * 7 + 3 = 1095 is
  // 71 modulo 256. It recurs every 256 bytes, not every 188, so a parser that trusts a lone sync
  // byte would go wrong here.
  for (size_t i = 0; i < damaged.size(); ++i) damaged[i] = static_cast<uint8_t>(i * 7 + 3);
  // Packets 201 and 202 disappear, while 200 keeps its first 57 bytes and 203 its last 177. The
  // join is 234 bytes long, so the next sync byte is not where the 188-byte grid expects it.
  const size_t cut_from = 188 * 200 + 57, cut_to = 188 * 203 + 11;
  damaged.insert(damaged.end(), plain.begin(), plain.begin() + cut_from);
  damaged.insert(damaged.end(), plain.begin() + cut_to, plain.end());
  const std::string path = dir.File("damaged.ts");
  ASSERT_TRUE(tv3test::WriteFile(path, damaged.data(), damaged.size()));

  // The packets that survive are exactly the whole packets of the original.
  qvstream::FileReaderPtr reader = Reader(path);
  MpegTSParserPtr parser = MpegTSParser::CreateInstance();
  parser->Connect(reader);
  parser->SafeActivate();
  std::set<std::vector<uint8_t>> original;
  for (size_t i = 0; i + 188 <= plain.size(); i += 188)
    original.insert(std::vector<uint8_t>(plain.begin() + i, plain.begin() + i + 188));
  size_t count = 0;
  while (MpegTSPacketUnitPtr p = parser->NextTypedUnit()) {
    ++count;
    // The remnant at the cut starts with a proper sync byte but is made of two packets. Returning
    // it would fail here, because its content matches no whole packet.
    EXPECT_TRUE(original.count(std::vector<uint8_t>(p->GetBuffer(), p->GetBuffer() + 188)));
  }
  const size_t total = plain.size() / 188;
  // Four packets are hit by the cut, and no others may be lost, neither behind the junk nor while
  // finding the grid again. They cannot come back whole, so the count must also stay below the
  // total.
  EXPECT_GE(count, total - 4);
  EXPECT_LT(count, total);
  // The full chain must also recover: the tables are still found, and each of the three PIDs gets
  // its entry.
  const TsResult r = DemuxTs(path);
  ASSERT_TRUE(r.table);
  EXPECT_EQ(r.out.size(), 3u);
}

}  // namespace
