// The out-of-process records: every byte where the other process expects it, and readers that
// refuse what does not fit.
#include <gtest/gtest.h>

#include <cstring>

#include "peer_process.h"
#include "qvipc/exception.h"
#include "qvipc/outproc_protocol.h"
#include "qvipc/outproc_records.h"

using namespace qvgridenc::detail;
using namespace qvipctest;

namespace {

// Expected record bytes, put together from the field offsets alone.
class Bytes {
 public:
  // Bytes that no call sets stay zero, so the expected dump also requires zeros in the padding and
  // in the fields a record leaves unset.
  explicit Bytes(size_t n) : b_(n, 0) {}
  // The cast through uint32_t keeps the bit pattern of a negative value, so -7 is stored as f9 ff
  // ff ff.
  Bytes& I32(size_t at, int32_t v) { return Put(at, uint64_t(uint32_t(v)), 4); }
  Bytes& I64(size_t at, int64_t v) { return Put(at, uint64_t(v), 8); }
  Bytes& U8(size_t at, uint8_t v) { return Put(at, v, 1); }
  std::string Hex() const {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b_) {
      s += d[c >> 4];
      s += d[c & 15];
    }
    return s;
  }

 private:
  // Writes the n low bytes of v, lowest first, whatever the byte order of the host: 2000000
  // (0x1e8480) at 60 gives 80 84 1e 00. An offset beyond the record makes at() throw instead of
  // growing the buffer. Returning the object lets calls be chained.
  Bytes& Put(size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.at(at + size_t(i)) = uint8_t(v >> (8 * i));
    return *this;
  }
  std::vector<uint8_t> b_;
};

// Dumps the whole section rather than one record's worth, so comparing the result with an expected
// string checks the length as well as the bytes.
std::string HexOf(qvipc::SharedSection& s) {
  std::string out;
  static const char* d = "0123456789abcdef";
  for (size_t i = 0; i < s.GetSize(); ++i) {
    out += d[s.GetPt()[i] >> 4];
    out += d[s.GetPt()[i] & 15];
  }
  return out;
}

// Fills the record with mostly distinct values, so that two swapped fields or a shifted offset
// change the dump. The byte test below repeats the same numbers by offset; a change here needs the
// same change there.
MpegParamRecord SampleMpeg() {
  MpegParamRecord r{};
  int32_t* fields[] = {&r.frame_rate_num, &r.frame_rate_den,    &r.width,
                       &r.height,         &r.stream_type,       &r.bit_rate,
                       &r.buffer_size,    &r.aspect_ratio_code, &r.vbv_buffer_size};
  int32_t v = 1001;
  for (int32_t* f : fields) *f = v++;
  r.video_flag = 1;
  r.profile_level = 4;
  r.frame_mode = 2;
  r.chroma_format = 1;
  r.encoder_value1 = -7;
  r.min_bit_rate = 2000000;
  r.sequence_header_every_gop = 1;
  int32_t* tail[] = {&r.max_gop_length,     &r.max_reference_distance, &r.quality,
                     &r.mode_flags,         &r.source_rate_num,        &r.source_rate_den,
                     &r.intra_dc_precision, &r.rate_control_mode,      &r.vbr_mode,
                     &r.vbr_quality,        &r.reservoir_size,         &r.expense_size,
                     &r.picture_structure,  &r.vbv_start_occupancy,    &r.vbv_end_occupancy,
                     &r.time_code};
  v = 68;
  for (int32_t* f : tail) *f = v++;
  // Replaces the 82 that the loop has just stored, so it must come after the loop. The expected
  // bytes do the same at offset 124, which is 68 + 4 * 14.
  r.vbv_end_occupancy = -1;
  // Needs more than 32 bits, so a field cut to four bytes would show up: the expected bytes are 9a
  // 78 56 34 12 00 00 00.
  r.duration = 0x123456789ALL;
  r.user_data[0] = 5;
  r.user_data[1] = 6;
  r.user_data[2] = -8;
  return r;
}

}  // namespace

TEST(OutprocRecordsTest, ParameterAndInfoRecordsReadBackByteExactInAnotherProcess) {
  const std::string channel = UniqueName("chan");
  // The offsets leave gaps that are expected to be zero: 41 to 43 and 65 to 67 after the one-byte
  // flags, 132 to 135 before the eight-byte duration, and 156 to 159 at the end.
  Bytes mpeg(160);
  mpeg.I32(0, 0);
  for (int i = 0; i < 9; ++i) mpeg.I32(4 + 4 * size_t(i), 1001 + i);
  mpeg.U8(40, 1).I32(44, 4).I32(48, 2).I32(52, 1).I32(56, -7).I32(60, 2000000).U8(64, 1);
  for (int i = 0; i < 16; ++i) mpeg.I32(68 + 4 * size_t(i), 68 + i);
  mpeg.I32(124, -1).I64(136, 0x123456789ALL).I32(144, 5).I32(148, 6).I32(152, -8);

  // No frame rate is given, so byte 1 among the flags and bytes 8 to 15 stay zero in the expected
  // record.
  SourceVideoInfoRecord info{};
  info.has_frame_mode = info.has_frame_size = info.has_aspect_ratio = 1;
  info.frame_mode = 2;
  info.width = 720;
  info.height = 486;
  info.aspect_width = 720;
  info.aspect_height = 486;
  info.aspect_num = 4;
  info.aspect_den = 3;
  Bytes info_bytes(40);
  info_bytes.U8(0, 1).U8(2, 1).U8(3, 1).I32(4, 2).I32(16, 720).I32(20, 486).I32(24, 720);
  info_bytes.I32(28, 486).I32(32, 4).I32(36, 3);

  const struct {
    GridParamRecord record;
    std::string expected;
  } params[] = {
      {SampleMpeg(), mpeg.Hex()},
      {D10ParamRecord{kD10Param, {50000000, -1, 3}},
       Bytes(16).I32(0, 2).I32(4, 50000000).I32(8, -1).I32(12, 3).Hex()},
      {FlvParamRecord{kFlvParam, {7, 65536}}, Bytes(12).I32(0, 3).I32(4, 7).I32(8, 65536).Hex()},
  };
  Peer peer;
  for (const auto& c : params) {
    // The handle is held while the peer and this process open the section by name. It goes at the
    // end of each pass, before the next record is written under the same name.
    auto section = WriteGridParamRecord(channel, c.record);
    EXPECT_EQ(peer.Ask("dump " + GridParamSectionName(channel)), "hex " + c.expected);
    // And the worker's reader gives back what was written.
    auto opened = OpenRecordSection(GridParamSectionName(channel));
    const GridParamRecord back = ReadGridParamRecord(*opened);
    // The alternatives must match before the bytes are compared, since the visitor below sees only
    // the type each variant holds at the moment.
    ASSERT_EQ(back.index(), c.record.index());
    // Compares the object bytes, padding included, so the reader has to hand back the record
    // exactly as it was written.
    auto raw = [](const auto& r) {
      return std::string(reinterpret_cast<const char*>(&r), sizeof r);
    };
    EXPECT_EQ(std::visit(raw, back), std::visit(raw, c.record));
  }
  auto info_section = WriteSourceVideoInfoRecord(channel, info);
  EXPECT_EQ(peer.Ask("dump " + SourceVideoInfoSectionName(channel)), "hex " + info_bytes.Hex());
  const SourceVideoInfoRecord back =
      ReadSourceVideoInfoRecord(*OpenRecordSection(SourceVideoInfoSectionName(channel)));
  EXPECT_EQ(back.has_frame_rate, 0);
  EXPECT_EQ(back.aspect_den, 3);

  // Empty extra data still makes a section that the peer can open by name; the reply gives its
  // size, here 0.
  auto empty_extra = WriteExtraDataRecord(channel, {});
  EXPECT_EQ(peer.Ask("section-open " + ExtraDataSectionName(channel) + " 3"), "ok 0");
  EXPECT_TRUE(ReadExtraDataRecord(*empty_extra).empty());
  EXPECT_EQ(peer.Ask("exit"), "bye");
}

TEST(OutprocRecordsTest, ReadersRefuseRecordsOfTheWrongSize) {
  const std::string name = UniqueName("rec");
  const uint32_t mpeg_type_only = kMpeg2Param;
  // Only the type word is there, so the type alone must not lead the reader into the rest of a
  // 160-byte record.
  auto short_mpeg = qvipc::SharedSection::CreateFreshInstance(name, &mpeg_type_only, 4);
  EXPECT_THROW(ReadGridParamRecord(*short_mpeg), std::runtime_error);
  const uint32_t h264[4] = {kH264Param, 0, 0, 0};
  auto h264_section = qvipc::SharedSection::CreateFreshInstance(name, h264, sizeof h264);
  EXPECT_THROW(ReadGridParamRecord(*h264_section), std::runtime_error);
  // These 16 bytes fit neither the 40-byte video info record nor the 1820-byte location record.
  auto info = qvipc::SharedSection::CreateFreshInstance(name, h264, sizeof h264);
  EXPECT_THROW(ReadSourceVideoInfoRecord(*info), std::runtime_error);
  EXPECT_THROW(ReadDllLocationRecord(*info), std::runtime_error);
}

TEST(OutprocRecordsTest, DllLocationsNameOnlyModulesInTheCodecFolder) {
  const std::string folder = "/opt/tv3/codecs";
  std::array<std::string, kDllLocationCount> paths;
  paths[0] = folder + "/xqempeg3.so";
  // An entry has 260 bytes and the last one is kept for the terminating zero, so 259 is the
  // longest path that fits: 15 for the folder, 1 for the slash and 243 letters.
  paths[1] = folder + "/" + std::string(259 - folder.size() - 1, 'd');  // exactly 259 bytes
  // The folder is given with a trailing slash here and without one to DllLocationPath below; both
  // forms have to work.
  const DllLocationRecord record = MakeDllLocationRecord(paths, folder + "/");
  EXPECT_EQ(record.entries[1][258], 'd');
  EXPECT_EQ(record.entries[1][259], 0);
  EXPECT_EQ(record.entries[2][0], 0);
  const std::string channel = UniqueName("chan");
  auto section = WriteDllLocationRecord(channel, record);
  ASSERT_EQ(section->GetSize(), 1820u);
  Peer peer;
  const std::string dump = peer.Ask("dump " + DllLocationSectionName(channel));
  // The reply is "hex " followed by two digits for each byte of the seven 260-byte entries, 3644
  // characters in all.
  ASSERT_EQ(dump.size(), 4u + 2 * 1820u);
  std::string first_entry;
  for (char c : paths[0]) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", uint8_t(c));
    first_entry += b;
  }
  // The rest of the entry must be zero: the path takes 27 bytes, so 233 zero bytes follow.
  first_entry += std::string(2 * (260 - paths[0].size()), '0');
  EXPECT_EQ(dump.substr(4, 520), first_entry);
  const DllLocationRecord back =
      ReadDllLocationRecord(*OpenRecordSection(DllLocationSectionName(channel)));
  EXPECT_EQ(DllLocationPath(back, 0, folder), paths[0]);
  EXPECT_EQ(DllLocationPath(back, 1, folder), paths[1]);
  // An entry left empty is not an error: it reads back as an empty path.
  EXPECT_EQ(DllLocationPath(back, 6, folder), "");

  // Besides the overlong path, these lie outside the folder, leave it or go below it through a
  // further slash, share its prefix without the separator, name no file, or are relative.
  const std::string refused[] = {
      folder + "/" + std::string(260 - folder.size() - 1, 'x'),  // 260 bytes
      "/tmp/evil.so",
      folder + "/../evil.so",
      folder + "/sub/evil.so",
      folder + "evil.so",
      folder + "/",
      "xqempeg3.so",
  };
  for (const std::string& path : refused) {
    std::array<std::string, kDllLocationCount> bad;
    bad[3] = path;
    EXPECT_THROW(MakeDllLocationRecord(bad, folder), std::invalid_argument) << path;
    // A record made by anything else is refused by the reader just the same, also an entry
    // with no end.
    DllLocationRecord raw{};
    // The copy is capped at the entry size. The 260-byte path therefore fills its entry without a
    // zero, while the shorter ones are ended by the zeros of raw.
    std::memcpy(raw.entries[3], path.data(), std::min(path.size(), kDllPathBytes));
    EXPECT_THROW(DllLocationPath(raw, 3, folder), std::runtime_error) << path;
  }
  EXPECT_EQ(peer.Ask("exit"), "bye");
}

TEST(OutprocRecordsTest, SourceUnitsCarryTheirIdAndSizes) {
  Peer peer;
  // A process's unit ids start at 1.
  EXPECT_EQ(peer.Ask("next-unit-id"), "id 1");
  EXPECT_EQ(peer.Ask("next-unit-id"), "id 2");
  // The name holds the unit id, the process id and the module in that order, each as eight hex
  // digits, so 100 becomes 0x00000064.
  EXPECT_EQ(SourceUnitSectionName(100, 0x1234, 0xdeadbeef),
            "GRID_SOURCE_UNIT_0x00000064_0x00001234_0xdeadbeef");

  // The low bits of the process id go into the name, because the ids 100 and 4242 are fixed and
  // test processes running side by side would otherwise meet on one section.
  const uint32_t module = 0xfeed0000u + uint32_t(getpid() & 0xffff);
  ASSERT_EQ(peer.Ask("write-source-unit 100 4242 " + std::to_string(module) + " 000001b3a0b1"),
            "ok");
  auto unit = OpenRecordSection(SourceUnitSectionName(100, 4242, module));
  // The header holds the kind 4, its own size 12 and the payload size 6, and the six payload bytes
  // follow directly.
  EXPECT_EQ(HexOf(*unit), Bytes(12).I32(0, 4).I32(4, 12).I32(8, 6).Hex() + "000001b3a0b1");
  const SourceUnitView view = ReadSourceUnit(*unit);
  EXPECT_EQ(view.head.kind, kBufferUnit);
  EXPECT_EQ(0, std::memcmp(view.payload, "\x00\x00\x01\xb3\xa0\xb1", 6));
  unit.reset();
  EXPECT_EQ(peer.Ask("drop-sections"), "ok");

  // A 720 x 486 picture with its 32 + 2 lines of black, written here and read over there.
  UncompressedUnitHeader head{};
  head.head.kind = kUncompressedUnit;
  // 520 lines of 1440 bytes make a payload of 748800 bytes; the 40-byte header brings the section
  // to the 748840 the peer reports.
  head.line_count = 486 + 34;
  head.line_offset = 32;
  head.stride = 1440;
  for (int i = 0; i < 16; ++i) head.region[i] = uint8_t(i + 1);
  std::vector<uint8_t> picture(1440 * 520, 0x80);
  const uint32_t id = NextSourceUnitId();
  // The header's size fields are not set by the caller. The payload size read back below comes
  // from the writer, which gets it from the arguments.
  auto written = WriteSourceUnit(id, uint32_t(getpid()), module, &head, sizeof head, picture.data(),
                                 picture.size());
  const std::string name = SourceUnitSectionName(id, uint32_t(getpid()), module);
  EXPECT_EQ(peer.Ask("section-open " + name + " 3"), "ok 748840");
  // The opened section is a temporary that is released after this statement, so only header values
  // of the view are read afterwards, not its payload.
  const SourceUnitView big = ReadSourceUnit(*OpenRecordSection(name));
  EXPECT_EQ(big.head.payload_size, 748800u);
  EXPECT_EQ(big.uncompressed.region[15], 16);
  EXPECT_EQ(peer.Ask("exit"), "bye");
}

// Each case is written by hand as raw bytes, since the sizes have to contradict each other. In the
// last one 2 lines of 32 bytes do fill the 64-byte payload, so what is wrong is that 2 lines are
// fewer than the line offset of 32.
TEST(OutprocRecordsTest, SourceUnitReaderRefusesHeadersThatDoNotFit) {
  struct Case {
    const char* what;
    uint32_t kind, header_size, payload_size;
    size_t section_extra;  // payload bytes really there
    uint32_t stride, lines;
  } cases[] = {
      {"unknown kind", 9, 12, 0, 0, 0, 0},
      {"header size of another kind", kDvUnit, 12, 0, 8, 0, 0},
      {"payload larger than the section", kBufferUnit, 12, 100, 10, 0, 0},
      {"payload smaller than the section", kBufferUnit, 12, 4, 10, 0, 0},
      {"lines that do not fill the payload", kUncompressedUnit, 40, 64, 64, 8, 4},
      {"fewer lines than the black border", kUncompressedUnit, 40, 64, 64, 32, 2},
  };
  for (const Case& c : cases) {
    // The buffer has room for the largest header in every case, so the writes up to byte 24 stay
    // inside it even for kinds with a 12-byte header.
    std::vector<uint8_t> bytes(40 + c.section_extra, 0);
    std::memcpy(bytes.data(), &c.kind, 4);
    std::memcpy(bytes.data() + 4, &c.header_size, 4);
    std::memcpy(bytes.data() + 8, &c.payload_size, 4);
    const uint32_t offset = 32;
    std::memcpy(bytes.data() + 12, &c.lines, 4);
    std::memcpy(bytes.data() + 16, &offset, 4);
    std::memcpy(bytes.data() + 20, &c.stride, 4);
    // Cuts the section to the header the case claims plus the bytes really there: a buffer unit
    // with 10 extra bytes gets 22, whatever payload size its header states.
    const size_t size = (c.kind == kUncompressedUnit ? 40 : c.header_size) + c.section_extra;
    auto s = qvipc::SharedSection::CreateFreshInstance(UniqueName("unit"), bytes.data(), size);
    EXPECT_THROW(ReadSourceUnit(*s), std::runtime_error) << c.what;
  }
}

TEST(OutprocRecordsTest, ResultUnitsGoFromWorkerToController) {
  const std::string channel = UniqueName("chan");
  EXPECT_EQ(ResultUnitSectionName(channel, (uint64_t(1) << 32) | 2),
            channel + "_0x0000000100000002_RESULT_UNIT_NAME");
  Peer worker;
  // A dead run's result under the same name is never handed on.
  const uint8_t stale[3] = {1, 1, 1};
  // This handle stays open while the worker writes, so the worker meets a name that is still in
  // use. The three stale bytes must not show up in the six-byte result.
  auto left_over = qvipc::SharedSection::CreateInstanceWithData(
      ResultUnitSectionName(channel, (uint64_t(1) << 32) | 2), stale, 3);
  ASSERT_EQ(worker.Ask("write-result " + channel + " " + std::to_string((uint64_t(1) << 32) | 2) +
                       " 000001b30102"),
            "ok");
  left_over.reset();
  // The id is passed as its low half, then its high half: 2 and 1 stand for 0x0000000100000002.
  // Swapped, they name a result nobody wrote, and opening it throws.
  auto result = OpenResultUnit(channel, 2, 1);
  EXPECT_EQ(HexOf(*result), "000001b30102");
  EXPECT_THROW(OpenResultUnit(channel, 1, 2), qvipc::Exception);
}

TEST(OutprocRecordsTest, ResultIdsNeverLookLikeTheEndOfResults) {
  ResultIdCounter ids;
  std::vector<int64_t> got;
  for (int i = 0; i < 10; ++i) got.push_back(ids.Next());
  // Ids start at 1 and pass over 8, so ten calls end at 11 instead of 10.
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 9, 10, 11}));
  EXPECT_FALSE(IsResultId(kNoMoreResults));
  EXPECT_TRUE(IsResultId(9));
  for (int64_t id : got) EXPECT_TRUE(IsResultId(id));
}
