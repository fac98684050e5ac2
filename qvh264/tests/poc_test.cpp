// Picture order counts across lsb and frame_num wraps, on hand-made streams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qverror/exceptions.h"
#include "qvh264/video_parser.h"

namespace {

class BitWriter {
 public:
  void U(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  void Ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int bits = 0;
    while ((x >> bits) > 1) ++bits;
    U(0, bits);
    U(static_cast<uint32_t>(x), bits + 1);
  }
  std::vector<uint8_t> Finish() {
    Bit(1);  // rbsp stop bit
    while (n_ % 8) Bit(0);
    return bytes_;
  }

 private:
  void Bit(uint32_t b) {
    if (n_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  std::vector<uint8_t> bytes_;
  int n_ = 0;
};

void Append(std::vector<uint8_t>& stream, uint8_t header, const std::vector<uint8_t>& rbsp) {
  stream.insert(stream.end(), {0, 0, 0, 1, header});
  stream.insert(stream.end(), rbsp.begin(), rbsp.end());
}

// Baseline SPS: 4-bit frame_num and 4-bit lsb (type 0) or type 2; frames only.
std::vector<uint8_t> Sps(int poc_type) {
  BitWriter w;
  w.U(66, 8);
  w.U(0, 8);
  w.U(30, 8);
  w.Ue(0);         // seq_parameter_set_id
  w.Ue(0);         // log2_max_frame_num_minus4
  w.Ue(poc_type);  // pic_order_cnt_type
  if (poc_type == 0) w.Ue(0);
  w.Ue(1);  // num_ref_frames
  w.U(0, 1);
  w.Ue(0);
  w.Ue(0);
  w.U(1, 1);  // frame_mbs_only_flag
  w.U(1, 1);
  w.U(0, 1);
  w.U(0, 1);  // no VUI
  return w.Finish();
}

std::vector<uint8_t> Pps() {
  BitWriter w;
  w.Ue(0);
  w.Ue(0);
  w.U(0, 1);
  w.U(0, 1);
  w.Ue(0);
  w.Ue(0);
  w.Ue(0);
  w.U(0, 1);
  w.U(0, 2);
  w.Ue(0);  // pic_init_qp_minus26
  w.Ue(0);
  w.Ue(0);
  w.U(1, 1);
  w.U(0, 1);
  w.U(0, 1);
  return w.Finish();
}

// An I slice (IDR when idr) with frame_num and, for type 0, the lsb.
std::vector<uint8_t> Slice(int poc_type, bool idr, int ref_idc, uint32_t frame_num, uint32_t lsb) {
  BitWriter w;
  w.Ue(0);  // first_mb_in_slice
  w.Ue(7);  // I
  w.Ue(0);
  w.U(frame_num, 4);
  if (idr) w.Ue(0);
  if (poc_type == 0) w.U(lsb, 4);
  if (ref_idc) {
    if (idr) {
      w.U(0, 1);
      w.U(0, 1);
    } else {
      w.U(0, 1);
    }
  }
  w.Ue(0);  // slice_qp_delta, not read
  return w.Finish();
}

struct Pic {
  bool idr;
  int ref_idc;
  uint32_t frame_num, lsb;
  int32_t poc;
};

struct PocCase {
  const char* name;
  int poc_type;
  std::vector<Pic> pics;
};

class BytesUnit : public qvstream::ContinuousBufferUnit {
 public:
  explicit BytesUnit(std::vector<uint8_t> b) : b_(std::move(b)) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(b_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(b_.size()); }

 private:
  std::vector<uint8_t> b_;
};

class OneUnitSource : public qvstream::ContinuousBufferSource {
 public:
  explicit OneUnitSource(std::vector<uint8_t> b) : b_(std::move(b)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (done_) return;
    done_ = true;
    out = new BytesUnit(b_);
  }

 private:
  std::vector<uint8_t> b_;
  bool done_ = false;
};

class PocOrder : public ::testing::TestWithParam<PocCase> {};

// The picture parser on the stream's NAL units, not yet started.
qvh264::H264VideoParserPtr ParserOn(const std::vector<uint8_t>& stream) {
  boost::intrusive_ptr<OneUnitSource> source(new OneUnitSource(stream));
  source->SafeActivate();
  qvh264::ByteStreamParserPtr bytes = qvh264::ByteStreamParser::CreateInstance();
  bytes->Connect(source);
  bytes->SafeActivate();
  qvh264::H264VideoParserPtr parser = qvh264::H264VideoParser::CreateInstance();
  parser->Connect(bytes);
  return parser;
}

TEST_P(PocOrder, CountsAcrossWraps) {
  const PocCase& c = GetParam();
  std::vector<uint8_t> stream;
  Append(stream, 0x67, Sps(c.poc_type));
  Append(stream, 0x68, Pps());
  for (const Pic& p : c.pics)
    Append(stream, static_cast<uint8_t>((p.ref_idc << 5) | (p.idr ? 5 : 1)),
           Slice(c.poc_type, p.idr, p.ref_idc, p.frame_num, p.lsb));
  qvh264::H264VideoParserPtr parser = ParserOn(stream);
  parser->SafeActivate();
  EXPECT_EQ(parser->GetTimeScale(), 0u);
  for (size_t i = 0; i < c.pics.size(); ++i) {
    qvh264::H264VideoParserUnitPtr u = parser->NextTypedUnit();
    ASSERT_TRUE(u) << i;
    EXPECT_EQ(u->IsIdr(), c.pics[i].idr) << i;
    EXPECT_EQ(u->GetFrameNum(), c.pics[i].frame_num) << i;
    EXPECT_EQ(u->GetPicOrderCnt(), c.pics[i].poc) << i;
  }
  EXPECT_FALSE(parser->NextTypedUnit());
  EXPECT_FALSE(parser->NextTypedUnit());
}

std::vector<Pic> FrameNumRun() {
  std::vector<Pic> v = {{true, 3, 0, 0, 0}};
  for (uint32_t f = 1; f <= 15; ++f) v.push_back({false, 1, f, 0, static_cast<int32_t>(2 * f)});
  v.push_back({false, 1, 0, 0, 32});
  v.push_back({false, 0, 1, 0, 33});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PocOrder,
    ::testing::Values(
        PocCase{
            "LsbWraps",
            0,
            {{true, 3, 0, 0, 0}, {false, 1, 1, 6, 6}, {false, 1, 2, 12, 12}, {false, 1, 3, 2, 18}}},
        // A non-reference picture does not move the previous lsb.
        PocCase{"NonReferenceKeepsState",
                0,
                {{true, 3, 0, 0, 0},
                 {false, 1, 1, 6, 6},
                 {false, 1, 2, 12, 12},
                 {false, 0, 3, 2, 18},
                 {false, 1, 3, 4, 20}}},
        PocCase{"FrameNumWraps", 2, FrameNumRun()},
        PocCase{"IdrResets", 0, {{true, 3, 0, 0, 0}, {false, 1, 1, 8, 8}, {true, 3, 0, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One field of a parameter set or slice header set to a value the standard does not allow.
struct RangeCase {
  const char* field;
  uint32_t value;  // as coded: ue, or the ue code of an se field
};

uint32_t SeCode(int32_t v) {
  return static_cast<uint32_t>(v > 0 ? 2 * int64_t{v} - 1 : -2 * int64_t{v});
}

// A High-profile stream of SPS, PPS and one IDR slice, with VUI and bitstream restriction, in
// which the named field takes the case's value and every other one a valid value.
std::vector<uint8_t> RangeStream(const RangeCase& c) {
  auto v = [&](const char* field, uint32_t normal) {
    return std::strcmp(field, c.field) == 0 ? c.value : normal;
  };
  BitWriter sps;
  sps.U(100, 8);
  sps.U(0, 8);
  sps.U(40, 8);
  sps.Ue(v("sps:seq_parameter_set_id", 0));
  sps.Ue(v("chroma_format_idc", 1));
  sps.Ue(v("bit_depth_luma_minus8", 0));
  sps.Ue(v("bit_depth_chroma_minus8", 0));
  sps.U(0, 1);  // qpprime_y_zero_transform_bypass_flag
  sps.U(1, 1);  // scaling matrix: the first list coded in two steps, the rest absent
  sps.U(1, 1);
  sps.Ue(SeCode(2));
  sps.Ue(v("delta_scale", SeCode(-10)));  // next scale 0: the list ends
  for (int i = 1; i < 8; ++i) sps.U(0, 1);
  sps.Ue(v("log2_max_frame_num_minus4", 0));
  sps.Ue(v("pic_order_cnt_type", 0));
  sps.Ue(v("log2_max_pic_order_cnt_lsb_minus4", 0));
  sps.Ue(v("num_ref_frames", 1));
  sps.U(0, 1);
  sps.Ue(0);    // width
  sps.Ue(0);    // height
  sps.U(1, 1);  // frame_mbs_only_flag
  sps.U(1, 1);
  sps.U(0, 1);  // no cropping
  sps.U(1, 1);  // VUI
  sps.U(0, 1);  // aspect ratio
  sps.U(0, 1);  // overscan
  sps.U(0, 1);  // video signal type
  sps.U(1, 1);  // chroma location
  sps.Ue(v("chroma_sample_loc_type_top_field", 0));
  sps.Ue(v("chroma_sample_loc_type_bottom_field", 0));
  sps.U(0, 1);  // timing
  sps.U(0, 1);  // NAL HRD
  sps.U(0, 1);  // VCL HRD
  sps.U(0, 1);  // pic_struct_present_flag
  sps.U(1, 1);  // bitstream restriction
  sps.U(1, 1);
  sps.Ue(v("max_bytes_per_pic_denom", 2));
  sps.Ue(v("max_bits_per_mb_denom", 1));
  sps.Ue(v("log2_max_mv_length_horizontal", 16));
  sps.Ue(v("log2_max_mv_length_vertical", 16));
  sps.Ue(v("num_reorder_frames", 1));
  sps.Ue(v("max_dec_frame_buffering", 1));

  BitWriter pps;
  pps.Ue(v("pps:pic_parameter_set_id", 0));
  pps.Ue(v("pps:seq_parameter_set_id", 0));
  pps.U(0, 1);
  pps.U(0, 1);
  pps.Ue(0);
  pps.Ue(v("num_ref_idx_l0_active_minus1", 0));
  pps.Ue(v("num_ref_idx_l1_active_minus1", 0));
  pps.U(0, 1);
  pps.U(v("weighted_bipred_idc", 0), 2);
  pps.Ue(v("pic_init_qp_minus26", 0));
  pps.Ue(v("pic_init_qs_minus26", 0));
  pps.Ue(v("chroma_qp_index_offset", 0));
  pps.U(1, 1);
  pps.U(0, 1);
  pps.U(0, 1);

  BitWriter slice;
  slice.Ue(0);
  slice.Ue(v("slice_type", 7));
  slice.Ue(v("slice:pic_parameter_set_id", 0));
  slice.U(0, 4);  // frame_num
  slice.Ue(v("idr_pic_id", 0));
  slice.U(0, 4);  // lsb
  slice.U(0, 1);
  slice.U(0, 1);
  slice.Ue(0);

  // Long codes hold runs of zero bytes: escaped as a coder would.
  auto escaped = [](const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
      if (zeros == 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  };
  std::vector<uint8_t> stream;
  Append(stream, 0x67, escaped(sps.Finish()));
  Append(stream, 0x68, escaped(pps.Finish()));
  Append(stream, 0x65, escaped(slice.Finish()));
  Append(stream, 0x65, escaped(slice.Finish()));
  return stream;
}

// Parses the whole stream; the name of the field refused, or "" when it all parsed.
std::string RefusedField(const std::vector<uint8_t>& stream) {
  qvh264::H264VideoParserPtr parser = ParserOn(stream);
  try {
    parser->SafeActivate();
    while (parser->NextTypedUnit()) {
    }
  } catch (const qverror::InvalidStreamParamException& e) {
    return e.GetParameterName();
  }
  return "";
}

TEST(ParameterRanges, FieldOutsideTheStandardIsRefusedByName) {
  ASSERT_EQ(RefusedField(RangeStream({"", 0})), "");
  const RangeCase cases[] = {
      {"sps:seq_parameter_set_id", 32},
      {"chroma_format_idc", 4},
      {"bit_depth_luma_minus8", 7},
      {"bit_depth_chroma_minus8", 7},
      {"delta_scale", SeCode(128)},
      {"delta_scale", SeCode(-129)},
      {"delta_scale", SeCode(INT32_MAX)},
      {"log2_max_frame_num_minus4", 13},
      {"log2_max_frame_num_minus4", 0x7FFFFFFF},
      {"log2_max_frame_num_minus4", 0xFFFFFFFE},
      {"pic_order_cnt_type", 3},
      {"log2_max_pic_order_cnt_lsb_minus4", 13},
      {"log2_max_pic_order_cnt_lsb_minus4", 0x7FFFFFFD},
      {"log2_max_pic_order_cnt_lsb_minus4", 0xFFFFFFFE},
      {"num_ref_frames", 17},
      {"chroma_sample_loc_type_top_field", 6},
      {"chroma_sample_loc_type_bottom_field", 6},
      {"max_bytes_per_pic_denom", 17},
      {"max_bits_per_mb_denom", 17},
      {"log2_max_mv_length_horizontal", 17},
      {"log2_max_mv_length_vertical", 17},
      {"num_reorder_frames", 2},  // more than max_dec_frame_buffering
      {"max_dec_frame_buffering", 17},
      {"pps:pic_parameter_set_id", 256},
      {"pps:seq_parameter_set_id", 32},
      {"num_ref_idx_l0_active_minus1", 32},
      {"num_ref_idx_l1_active_minus1", 32},
      {"weighted_bipred_idc", 3},
      {"pic_init_qp_minus26", SeCode(26)},
      {"pic_init_qs_minus26", SeCode(-27)},
      {"chroma_qp_index_offset", SeCode(13)},
      {"chroma_qp_index_offset", SeCode(-13)},
      {"slice_type", 10},
      {"slice:pic_parameter_set_id", 256},
      {"idr_pic_id", 65536},
  };
  for (const RangeCase& c : cases) {
    const char* colon = std::strchr(c.field, ':');
    EXPECT_EQ(RefusedField(RangeStream(c)), colon ? colon + 1 : c.field)
        << c.field << " = " << c.value;
  }
}

}  // namespace
