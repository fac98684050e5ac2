// The set-up records the encoder hands to the codec, read back through the parameter dump the
// debug switch turns on: the values and links of every record, which records a setting sends,
// and the dump's own text against a golden copy.
#include "qvmpeg/param_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "platform/registry.h"
#include "qvmpeg/mpeg_video_encoder.h"
#include "venc_test_util.h"

namespace {

using venctest::Param;
using Root = platform::registry::Root;

const char kKey[] = "SOFTWARE\\Debug\\dqlib";

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = tv3test::ReadFile(path);
  return std::string(b.begin(), b.end());
}

// One dumped record: its name, its address and its fields in order.
struct Record {
  std::string name;
  std::string address;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    return "<missing>";
  }
};

// The records after the last header block.
std::vector<Record> ParseDump(const std::string& text) {
  std::vector<Record> records;
  std::istringstream in(text);
  const std::regex head(R"(^\[(MVE_[A-Z0-9_]+)\((0x[0-9a-f]+)\)\]$)");
  const std::regex field(R"(^  ([a-z_0-9]+): +(.*)$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (line == std::string(35, '=')) {
      records.clear();
    } else if (std::regex_match(line, m, head)) {
      records.push_back({m[1], m[2], {}});
    } else if (std::regex_match(line, m, field) && !records.empty()) {
      records.back().fields.emplace_back(m[1], m[2]);
    }
  }
  return records;
}

class DumpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dump_ = dir_.File("param.txt");
    ASSERT_TRUE(platform::registry::SetString(Root::LocalMachine, kKey, "param_dump_file", dump_));
  }

  // Activates an encoder for the parameter over a source of `source_size` (whatever the codec
  // answers) and returns the records it dumped.
  std::vector<Record> Activate(const boost::intrusive_ptr<Param>& param,
                               qvvideo::FrameSize source_size = {720, 480}) {
    std::vector<uint8_t> bytes(size_t(source_size.width) * source_size.height * 2 * 2, 0x80);
    boost::intrusive_ptr<venctest::YuyvSource> source(new venctest::YuyvSource(bytes, source_size));
    source->SafeActivate();
    auto encoder = qvmpeg::MpegVideoEncoder::CreateInstance(venctest::CodecPath());
    encoder->Connect(source);
    encoder->SetParam(param);
    try {
      encoder->SafeActivate();
      encoder->SafeInactivate();
    } catch (const std::exception&) {
    }
    return ParseDump(ReadText(dump_));
  }

  static std::vector<std::string> Names(const std::vector<Record>& records) {
    std::vector<std::string> names;
    for (const Record& r : records) names.push_back(r.name);
    return names;
  }

  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
  std::string dump_;
};

// Each record links to the one dumped before it; the set-up record, dumped last, heads the
// chain; the first extension ends it.
TEST_F(DumpFixture, RecordsAreLinkedInDumpOrder) {
  boost::intrusive_ptr<Param> p(new Param);
  p->encode_rate = {24000, 1001};
  p->vbv_start = 1000;
  p->vbv_end = 2000;
  p->frame_size = {1440, 1080};
  const auto records = Activate(p);
  EXPECT_EQ(Names(records),
            (std::vector<std::string>{"MVE_MPEG2", "MVE_VBR", "MVE_PULL_DOWN", "MVE_VBV",
                                      "MVE_DISPLAY_EXTENSION", "MVE_SETUP"}));
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(std::stoull(records[0].Get("ext_param"), nullptr, 16), 0u);
  for (size_t i = 1; i < records.size(); ++i)
    EXPECT_EQ(std::stoull(records[i].Get("ext_param"), nullptr, 16),
              std::stoull(records[i - 1].address, nullptr, 16))
        << records[i].name;
}

struct ValueCase {
  const char* name;
  void (*set)(Param&);
  const char* record;  // where the value is read
  const char* field;
  const char* value;  // "<missing>" with field "" when the record must be absent
};

class DumpValues : public DumpFixture, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(DumpValues, RecordCarriesTheSetting) {
  const ValueCase& c = GetParam();
  boost::intrusive_ptr<Param> p(new Param);
  c.set(*p);
  const auto records = Activate(p);
  const Record* found = nullptr;
  for (const Record& r : records)
    if (r.name == c.record) found = &r;
  if (std::string(c.field).empty()) {
    EXPECT_EQ(found, nullptr) << c.record << " should not be sent";
    return;
  }
  ASSERT_NE(found, nullptr) << c.record << " not sent";
  EXPECT_EQ(found->Get(c.field), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Chain, DumpValues,
    ::testing::Values(
        ValueCase{"Mpeg1SendsNoMpeg2", [](Param& p) { p.profile_level = 13; }, "MVE_MPEG2", "", ""},
        ValueCase{"MainAtMainProfile", [](Param& p) { p.profile_level = 3; }, "MVE_MPEG2",
                  "profile", "4"},
        ValueCase{"MainAtMainLevel", [](Param& p) { p.profile_level = 3; }, "MVE_MPEG2", "level",
                  "8"},
        ValueCase{"HighAtHigh1440", [](Param& p) { p.profile_level = 9; }, "MVE_MPEG2", "level",
                  "6"},
        ValueCase{"Progressive", [](Param& p) { p.frame_mode = 0; }, "MVE_MPEG2", "progressive_seq",
                  "1"},
        ValueCase{"TopFirst", [](Param& p) { p.frame_mode = 2; }, "MVE_MPEG2", "top_field_first",
                  "1"},
        ValueCase{"BottomFirst", [](Param& p) { p.frame_mode = 1; }, "MVE_MPEG2", "top_field_first",
                  "0"},
        ValueCase{"Chroma422", [](Param& p) { p.chroma = 1; }, "MVE_MPEG2", "chrom_format", "2"},
        ValueCase{"FieldsOrFrames", [](Param& p) { p.picture_structure = 2; }, "MVE_MPEG2",
                  "field_picture", "-1"},
        ValueCase{"FieldPictures", [](Param& p) { p.picture_structure = 0; }, "MVE_MPEG2",
                  "field_picture", "1"},
        ValueCase{"IpDistanceDefault", [](Param& p) { p.max_ip = -1; }, "MVE_SETUP",
                  "max_ip_distance", "3"},
        ValueCase{"Quality80", [](Param& p) { p.vbr_quality = 80; }, "MVE_VBR", "ip_quant", "10"},
        ValueCase{"Quality100", [](Param& p) { p.vbr_quality = 100; }, "MVE_VBR", "ip_quant", "4"},
        ValueCase{"Quality0", [](Param& p) { p.vbr_quality = 0; }, "MVE_VBR", "ip_quant", "36"},
        ValueCase{"ConstantRateMode", [](Param& p) { p.rate_control = 0, p.vbr_mode = 1; },
                  "MVE_VBR", "vbr_mode", "0"},
        ValueCase{"VariableRateMode", [](Param& p) { p.rate_control = 1, p.vbr_mode = 1; },
                  "MVE_VBR", "vbr_mode", "1"},
        ValueCase{"MaxRateIsBitRate", [](Param& p) { p.bit_rate = 8000000; }, "MVE_VBR",
                  "max_bit_rate", "8000000"},
        ValueCase{"CodecRateControl", [](Param& p) { p.rate_control = 2; }, "MVE_VBR", "", ""},
        ValueCase{"FilmPulldown",
                  [](Param& p) {
                    p.encode_rate = {24000, 1001};
                  },
                  "MVE_PULL_DOWN", "original_frame_clock", "1126125"},
        ValueCase{"NoPulldown",
                  [](Param& p) {
                    p.encode_rate = {1, 1};
                  },
                  "MVE_PULL_DOWN", "", ""},
        ValueCase{"Rate25",
                  [](Param& p) {
                    p.frame_rate = {25, 1};
                  },
                  "MVE_SETUP", "frame_rate_code", "3"},
        ValueCase{"Rate2997",
                  [](Param& p) {
                    p.frame_rate = {30000, 1001};
                  },
                  "MVE_SETUP", "frame_rate_code", "4"},
        ValueCase{"Rate15NotInTable",
                  [](Param& p) {
                    p.frame_rate = {15, 1};
                  },
                  "MVE_SETUP", "frame_rate_code", "0"},
        ValueCase{"Rate60Unreduced",
                  [](Param& p) {
                    p.frame_rate = {120, 2};
                  },
                  "MVE_SETUP", "frame_rate_code", "8"},
        ValueCase{"HdDisplayExtension", [](Param& p) { p.frame_size = {1440, 1080}; },
                  "MVE_DISPLAY_EXTENSION", "display_xs", "1440"},
        ValueCase{"SourceSizeIsCoded", [](Param& p) { p.frame_size = {1440, 1080}; }, "MVE_SETUP",
                  "frame_xs", "720"},
        ValueCase{"OneOccupancyOnly", [](Param& p) { p.vbv_start = 100, p.vbv_end = -1; },
                  "MVE_VBV", "", ""},
        ValueCase{"BothOccupancies", [](Param& p) { p.vbv_start = 100, p.vbv_end = 200; },
                  "MVE_VBV", "end_occupancy", "200"},
        ValueCase{"ModeFlags", [](Param& p) { p.mode_flags = 0x3; }, "MVE_SETUP", "mode_flags",
                  "0x00000103"},
        ValueCase{"NoRepeatedSequenceHeader", [](Param& p) { p.repeat_sequence_header = false; },
                  "MVE_SETUP", "sequence_header_interval", "0"},
        ValueCase{"TimeCode", [](Param& p) { p.time_code = 1800; }, "MVE_SETUP", "time_code",
                  "1800"},
        ValueCase{"OemCode", [](Param&) {}, "MVE_SETUP", "oem_code", "0x51564d45"}),
    [](const auto& info) { return std::string(info.param.name); });

// The DVD settings with the 23.976 choice: pulldown and MPEG-2 only, then the set-up.
TEST_F(DumpFixture, DvdFilmSettings) {
  boost::intrusive_ptr<Param> p(new Param);
  p->rate_control = 2;
  p->encode_rate = {24000, 1001};
  p->frame_mode = 2;
  EXPECT_EQ(Names(Activate(p)),
            (std::vector<std::string>{"MVE_MPEG2", "MVE_PULL_DOWN", "MVE_SETUP"}));
}

// A parameter with user-data sizes sends the user-data record, which is not dumped; the source
// without a size facet leaves the parameter's size in the set-up.
TEST_F(DumpFixture, UserDataRecordIsNotDumped) {
  boost::intrusive_ptr<venctest::UserDataParam> p(new venctest::UserDataParam);
  p->sizes[0] = 4;
  const auto records = Activate(p);
  EXPECT_EQ(Names(records), (std::vector<std::string>{"MVE_MPEG2", "MVE_VBR", "MVE_SETUP"}));
  // The set-up's link skips nothing that was dumped: it points at the user-data record.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[2].Get("ext_param"), records[1].address);
}

// The whole text for a fixed setting, addresses and the time line masked.
TEST_F(DumpFixture, GoldenText) {
  boost::intrusive_ptr<Param> p(new Param);
  p->bit_rate = 8000000;
  p->min_bit_rate = 2000000;
  p->max_gop = 18;
  p->quality = 2;
  p->vbr_quality = 75;
  p->encode_rate = {24000, 1001};
  p->frame_mode = 2;
  p->picture_structure = 2;
  p->expense = 3000;
  p->reservoir = 4000;
  p->vbv_start = 1000000;
  p->vbv_end = 1200000;
  p->time_code = 12;
  Activate(p);
  std::string text = ReadText(dump_);
  std::string masked;
  std::istringstream in(text);
  const std::regex time_line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)");
  const std::regex record_address(R"(\(0x[0-9a-f]+\))");
  const std::regex link_address(R"((ext_param: +)0x[0-9a-f]+)");
  int line_no = 0;
  for (std::string line; std::getline(in, line); ++line_no) {
    if (line_no == 1) {
      EXPECT_TRUE(std::regex_match(line, time_line)) << line;
      line = "<time>";
    }
    line = std::regex_replace(line, record_address, "(<addr>)");
    masked += std::regex_replace(line, link_address, "$1<addr>") + "\n";
  }
  // The golden copy lives beside this source; its path comes from the build, since the
  // compiler cache may hand out a relative __FILE__.
  const std::string golden = ReadText(TV3_PARAM_DUMP_GOLDEN);
  EXPECT_EQ(masked, golden);
}

// Without the switch no file is made; a name longer than the buffer turns the dump off; a file
// that cannot be opened changes nothing for the encoder.
TEST(ParamDumpSwitch, OffUnreadableAndTooLong) {
  tv3test::ScopedRegistry registry;
  tv3test::TempDir dir;
  auto count_files = [&] {
    return std::distance(std::filesystem::directory_iterator(dir.path()),
                         std::filesystem::directory_iterator());
  };
  qvmpeg::MpegVideoEncoder::CreateInstance(venctest::CodecPath());
  EXPECT_EQ(count_files(), 0);

  const std::string long_name = dir.File(std::string(300, 'a'));
  platform::registry::SetString(Root::LocalMachine, kKey, "param_dump_file", long_name);
  EXPECT_EQ(qvmpeg::detail::ParamDumper::FromRegistry(), nullptr);

  platform::registry::SetString(Root::LocalMachine, kKey, "param_dump_file",
                                dir.File("missing/folder/dump.txt"));
  auto dumper = qvmpeg::detail::ParamDumper::FromRegistry();
  ASSERT_NE(dumper, nullptr);
  EXPECT_FALSE(dumper->IsOpen());
  qvmpeg::MVE_SETUP setup;
  dumper->DumpSetup(&setup);  // does nothing
  EXPECT_EQ(count_files(), 0);
}

// Two encoders append to one file, each with its own header block.
TEST_F(DumpFixture, EncodersAppendTheirOwnHeaders) {
  auto a = qvmpeg::MpegVideoEncoder::CreateInstance(venctest::CodecPath());
  auto b = qvmpeg::MpegVideoEncoder::CreateInstance(venctest::CodecPath());
  const std::string text = ReadText(dump_);
  size_t rules = 0;
  for (size_t at = text.find(std::string(35, '=')); at != std::string::npos;
       at = text.find(std::string(35, '='), at + 1))
    ++rules;
  EXPECT_EQ(rules, 4u);
}

}  // namespace
