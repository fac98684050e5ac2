// H.264 byte-stream cutting, parameter sets, slice headers and pictures, checked against
// ffmpeg's header trace and ffprobe's frames on x264 streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qverror/exceptions.h"
#include "qvh264/video_parser.h"
#include "tv3test/support.h"

namespace {

// Feeds H.264 bytes from memory through the parsers and compares the results with hand-written
// bytes or with what ffmpeg and ffprobe report. BytesSource deals a byte vector out in chunks as
// BytesUnit objects, and a ByteStreamParser connected to it cuts them into NAL units. The
// hand-made streams check the cutting and the failures. The x264 streams are encoded by ffmpeg,
// then checked twice: header fields against a parsed trace log, and picture order against
// ffprobe's frame list. Sources and parsers must be connected and activated from the source
// upwards before units are pulled.
class BytesUnit : public qvstream::ContinuousBufferUnit {
 public:
  // Copies the range, so a unit stays valid after the source has moved on or is gone.
  BytesUnit(const uint8_t* p, size_t n) : bytes_(p, p + n) {}
  // The interface wants a writable pointer from a const method, hence the cast.
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

class BytesSource : public qvstream::ContinuousBufferSource {
 public:
  // The chunk must be above zero: with 0 the position would never advance and NextUnit would hand
  // out empty units without end.
  BytesSource(std::vector<uint8_t> bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  // A null result marks the end of the data. The pointer is reset first, so a unit left in it from
  // an earlier call can't be mistaken for a new one.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (pos_ >= bytes_.size()) return;
    // The last unit may be shorter: 12 bytes in chunks of 5 come out as 5, 5 and 2.
    const size_t n = std::min(chunk_, bytes_.size() - pos_);
    out = new BytesUnit(bytes_.data() + pos_, n);
    pos_ += n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Builds a ready parser over the bytes. The source is activated before it is connected, and the
// parser is activated last, once it has its input.
qvh264::ByteStreamParserPtr MakeParser(std::vector<uint8_t> bytes, size_t chunk) {
  boost::intrusive_ptr<BytesSource> s(new BytesSource(std::move(bytes), chunk));
  s->SafeActivate();
  qvh264::ByteStreamParserPtr p = qvh264::ByteStreamParser::CreateInstance();
  p->Connect(s);
  p->SafeActivate();
  return p;
}

// Drains a parser and copies the bytes of each unit, so the result can be compared as plain
// vectors.
std::vector<std::vector<uint8_t>> CutAll(const std::vector<uint8_t>& bytes, size_t chunk) {
  qvh264::ByteStreamParserPtr p = MakeParser(bytes, chunk);
  std::vector<std::vector<uint8_t>> units;
  while (qvh264::NalUnitPtr u = p->NextTypedUnit())
    units.emplace_back(u->GetBuffer(), u->GetBuffer() + u->GetSize());
  // Asking again after the end must give null again, not throw or start over.
  EXPECT_FALSE(p->NextTypedUnit());
  return units;
}

// One hand-made stream and the units expected from it, without start codes, padding zeros or
// emulation prevention bytes.
struct CutCase {
  const char* name;
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> units;
};

class ByteStreamCut : public ::testing::TestWithParam<CutCase> {};

// The result must not depend on how the input is split. A chunk of 1 tears every start code apart,
// while 4096 delivers each of these streams in one piece.
TEST_P(ByteStreamCut, UnitsAsExpectedForEveryUnitSize) {
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{4096}})
    EXPECT_EQ(CutAll(GetParam().stream, chunk), GetParam().units) << "chunk " << chunk;
}

// In EmulationPrevention a 3 is dropped only after two zeros: 0 0 3 1 becomes 0 0 1 and 0 0 3 3
// becomes 0 0 3, but the last 0 3 5 has a single zero before the 3 and stays whole.
// EmptyUnitsSkipped puts two start codes back to back, which must not yield a unit of size zero.
// The lambda turns the case name into the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, ByteStreamCut,
    ::testing::Values(CutCase{"FourByteStart",
                              {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3},
                              {{0x67, 1, 2}, {0x68, 3}}},
                      // The first start code may sit at any offset and have three bytes.
                      CutCase{"JunkOffset1", {9, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
                      CutCase{"JunkOffset2", {9, 9, 0, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
                      CutCase{"JunkOffset3", {9, 9, 9, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
                      CutCase{"ThreeAndFourByteCodes",
                              {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 5, 0, 0, 1, 0x68, 6},
                              {{0x09, 0x10}, {0x67, 5}, {0x68, 6}}},
                      CutCase{"EmulationPrevention",
                              {0, 0, 1, 0x06, 0, 0, 3, 1, 0, 0, 3, 3, 0, 3, 5},
                              {{0x06, 0, 0, 1, 0, 0, 3, 0, 3, 5}}},
                      // Extra zeros before a start code and at the end are no units.
                      CutCase{"TrailingZeros",
                              {0, 0, 1, 0x41, 1, 0, 0, 0, 0, 0, 1, 0x41, 2, 0, 0, 0, 0},
                              {{0x41, 1}, {0x41, 2}}},
                      CutCase{"EmptyUnitsSkipped", {0, 0, 1, 0, 0, 1, 0x41, 1}, {{0x41, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The data contains the near miss 0 0 2, with its zeros split between two chunks of 3. The parser
// is built outside the try block, so the exception has to come from the first NextTypedUnit and
// not from activation.
TEST(ByteStream, NoStartCodeIsAnInvalidStream) {
  qvh264::ByteStreamParserPtr p = MakeParser({1, 2, 3, 4, 5, 0, 0, 2, 7}, 3);
  try {
    p->NextTypedUnit();
    ADD_FAILURE();
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_EQ(e.GetMessage(),
              "[ByteStreamParser::Activate] Failed to find four-byte sequence 0x00000001. "
              "Invalid ByteStream.");
  }
}

// Nine bytes follow the start code. Two of them are emulation prevention 3s, so GetSize is 9 - 2 =
// 7, while GetPaddedSize still counts all nine and adds 8. The type is the low five bits of the
// first byte, 0x06.
TEST(ByteStream, SizesCountRemovedBytes) {
  qvh264::ByteStreamParserPtr p = MakeParser({0, 0, 0, 1, 0x06, 0, 0, 3, 1, 0, 0, 3, 2}, 4096);
  qvh264::NalUnitPtr u = p->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetSize(), 7u);
  EXPECT_EQ(u->GetPaddedSize(), 9 + 8);
  EXPECT_EQ(u->GetNalUnitType(), 6);
}

// ---- Real streams ----

struct Section {
  // One of the three header titles that Trace looks for, or "other" for anything else.
  std::string kind;
  // Kept in trace order with repeats, since syntax loops log the same name several times.
  std::vector<std::pair<std::string, long long>> fields;
  // Returns the last value logged under the name, because the parsed units are read through a
  // single member per name. A missing name gives 0 with found set to false, so callers must look
  // at found before using the value.
  long long Last(const std::string& name, bool* found) const {
    long long v = 0;
    *found = false;
    for (const auto& f : fields)
      if (f.first == name) {
        v = f.second;
        *found = true;
      }
    return v;
  }
};

std::vector<Section> Trace(const std::string& path) {
  std::string out, err;
  // Stream copy passes the coded units through the trace_headers filter without re-encoding. The
  // filter writes to ffmpeg's log on standard error, so that is the output parsed below.
  tv3test::Run({"ffmpeg", "-hide_banner", "-nostdin", "-i", path, "-c", "copy", "-bsf:v",
                "trace_headers", "-f", "null", "-"},
               &out, &err);
  std::vector<Section> sections;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    const size_t close = line.find("] ");
    // Skips log lines from other parts of ffmpeg; what follows the bracketed prefix is the trace
    // text.
    if (line.rfind("[trace_headers", 0) != 0 || close == std::string::npos) continue;
    const std::string rest = line.substr(close + 2);
    if (rest == "Sequence Parameter Set" || rest == "Picture Parameter Set" ||
        rest == "Slice Header") {
      sections.push_back({rest, {}});
      continue;
    }
    // Field lines start with a bit position, so a line without a leading digit is a title. An
    // unknown title opens an "other" section, which keeps its fields from being added to the
    // header before it. Titles ahead of the first known header are dropped, and "Packet" lines
    // open nothing.
    if (rest.empty() || !isdigit(static_cast<unsigned char>(rest[0]))) {
      if (!sections.empty() && rest.rfind("Packet", 0) != 0) sections.push_back({"other", {}});
      continue;
    }
    // A line such as "8 profile_idc 01100100 = 100" splits into position, name, bits, equals sign
    // and value. If a part is missing or the value is no number, the read fails and the line is
    // ignored.
    std::istringstream f(rest);
    std::string pos, name, bits, eq;
    long long value = 0;
    if (f >> pos >> name >> bits >> eq >> value && !sections.empty())
      sections.back().fields.emplace_back(name, value);
  }
  return sections;
}

using Getter = std::function<long long(const qvh264::NalUnit&)>;
// Wraps a getter for one unit class as a getter on the base class. The cast is not checked at run
// time, so a field map may only be used with units of its own class; the callers pick the map by
// NAL unit type.
template <class T>
Getter Of(long long (*f)(const T&)) {
  return [f](const qvh264::NalUnit& u) { return f(static_cast<const T&>(u)); };
}
// Pairs the name ffmpeg prints with the parser's member, which may be called something else. The
// unary plus turns the captureless lambda into the plain function pointer that Of takes, and the
// cast widens each member to long long.
#define FIELD(T, trace_name, expr)                                                             \
  {                                                                                            \
    trace_name, Of<T>(+[](const T& s) -> long long { return static_cast<long long>(s.expr); }) \
  }

// The HRD entries read nal_hrd, but the trace prints these names without saying whether they
// belong to the NAL or the VCL set. The comparison therefore holds for streams that carry only the
// NAL set; with both, Last would return the values of the VCL set.
const std::map<std::string, Getter>& SpsFields() {
  using S = qvh264::SpsNalUnit;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::map<std::string, Getter> m = {
      FIELD(S, "profile_idc", profile_idc),
      FIELD(S, "constraint_set0_flag", constraint_set0_flag),
      FIELD(S, "constraint_set1_flag", constraint_set1_flag),
      FIELD(S, "constraint_set2_flag", constraint_set2_flag),
      FIELD(S, "constraint_set3_flag", constraint_set3_flag),
      FIELD(S, "level_idc", level_idc),
      FIELD(S, "seq_parameter_set_id", seq_parameter_set_id),
      FIELD(S, "chroma_format_idc", chroma_format_idc),
      FIELD(S, "separate_colour_plane_flag", residual_colour_transform_flag),
      FIELD(S, "bit_depth_luma_minus8", bit_depth_luma_minus8),
      FIELD(S, "bit_depth_chroma_minus8", bit_depth_chroma_minus8),
      FIELD(S, "qpprime_y_zero_transform_bypass_flag", qpprime_y_zero_transform_bypass_flag),
      FIELD(S, "seq_scaling_matrix_present_flag", seq_scaling_matrix_present_flag),
      FIELD(S, "log2_max_frame_num_minus4", log2_max_frame_num_minus4),
      FIELD(S, "pic_order_cnt_type", pic_order_cnt_type),
      FIELD(S, "log2_max_pic_order_cnt_lsb_minus4", log2_max_pic_order_cnt_lsb_minus4),
      FIELD(S, "max_num_ref_frames", num_ref_frames),
      FIELD(S, "gaps_in_frame_num_allowed_flag", gaps_in_frame_num_value_allowed_flag),
      FIELD(S, "pic_width_in_mbs_minus1", pic_width_in_mbs_minus1),
      FIELD(S, "pic_height_in_map_units_minus1", pic_height_in_map_units_minus1),
      FIELD(S, "frame_mbs_only_flag", frame_mbs_only_flag),
      FIELD(S, "mb_adaptive_frame_field_flag", mb_adaptive_frame_field_flag),
      FIELD(S, "direct_8x8_inference_flag", direct_8x8_inference_flag),
      FIELD(S, "frame_cropping_flag", frame_cropping_flag),
      FIELD(S, "frame_crop_left_offset", frame_crop_left_offset),
      FIELD(S, "frame_crop_right_offset", frame_crop_right_offset),
      FIELD(S, "frame_crop_top_offset", frame_crop_top_offset),
      FIELD(S, "frame_crop_bottom_offset", frame_crop_bottom_offset),
      FIELD(S, "vui_parameters_present_flag", vui_parameters_present_flag),
      FIELD(S, "aspect_ratio_info_present_flag", aspect_ratio_info_present_flag),
      FIELD(S, "aspect_ratio_idc", aspect_ratio_idc),
      FIELD(S, "sar_width", sar_width),
      FIELD(S, "sar_height", sar_height),
      FIELD(S, "overscan_info_present_flag", overscan_info_present_flag),
      FIELD(S, "video_signal_type_present_flag", video_signal_type_present_flag),
      FIELD(S, "video_format", video_format),
      FIELD(S, "video_full_range_flag", video_full_range_flag),
      FIELD(S, "colour_description_present_flag", colour_description_present_flag),
      FIELD(S, "colour_primaries", colour_primaries),
      FIELD(S, "transfer_characteristics", transfer_characteristics),
      FIELD(S, "matrix_coefficients", matrix_coefficients),
      FIELD(S, "chroma_loc_info_present_flag", chroma_loc_info_present_flag),
      FIELD(S, "timing_info_present_flag", timing_info_present_flag),
      FIELD(S, "num_units_in_tick", num_units_in_tick),
      FIELD(S, "time_scale", time_scale),
      FIELD(S, "fixed_frame_rate_flag", fixed_frame_rate_flag),
      FIELD(S, "nal_hrd_parameters_present_flag", nal_hrd_parameters_present_flag),
      FIELD(S, "vcl_hrd_parameters_present_flag", vcl_hrd_parameters_present_flag),
      FIELD(S, "cpb_cnt_minus1", nal_hrd.cpb_cnt_minus1),
      FIELD(S, "bit_rate_scale", nal_hrd.bit_rate_scale),
      FIELD(S, "cpb_size_scale", nal_hrd.cpb_size_scale),
      FIELD(S, "bit_rate_value_minus1[0]", nal_hrd.bit_rate_value_minus1[0]),
      FIELD(S, "cpb_size_value_minus1[0]", nal_hrd.cpb_size_value_minus1[0]),
      FIELD(S, "cbr_flag[0]", nal_hrd.cbr_flag[0]),
      FIELD(S, "low_delay_hrd_flag", low_delay_hrd_flag),
      FIELD(S, "pic_struct_present_flag", pic_struct_present_flag),
      FIELD(S, "bitstream_restriction_flag", bitstream_restriction_flag),
      FIELD(S, "motion_vectors_over_pic_boundaries_flag", motion_vectors_over_pic_boundaries_flag),
      FIELD(S, "max_bytes_per_pic_denom", max_bytes_per_pic_denom),
      FIELD(S, "max_bits_per_mb_denom", max_bits_per_mb_denom),
      FIELD(S, "log2_max_mv_length_horizontal", log2_max_mv_length_horizontal),
      FIELD(S, "log2_max_mv_length_vertical", log2_max_mv_length_vertical),
      FIELD(S, "max_num_reorder_frames", num_reorder_frames),
      FIELD(S, "max_dec_frame_buffering", max_dec_frame_buffering)};
  return m;
}

// Works like SpsFields. Some trace names differ from the members, for instance
// bottom_field_pic_order_in_frame_present_flag is read from pic_order_present_flag.
const std::map<std::string, Getter>& PpsFields() {
  using P = qvh264::PpsNalUnit;
  static const std::map<std::string, Getter> m = {
      FIELD(P, "pic_parameter_set_id", pic_parameter_set_id),
      FIELD(P, "seq_parameter_set_id", seq_parameter_set_id),
      FIELD(P, "entropy_coding_mode_flag", entropy_coding_mode_flag),
      FIELD(P, "bottom_field_pic_order_in_frame_present_flag", pic_order_present_flag),
      FIELD(P, "num_slice_groups_minus1", num_slice_groups_minus1),
      FIELD(P, "num_ref_idx_l0_default_active_minus1", num_ref_idx_l0_active_minus1),
      FIELD(P, "num_ref_idx_l1_default_active_minus1", num_ref_idx_l1_active_minus1),
      FIELD(P, "weighted_pred_flag", weighted_pred_flag),
      FIELD(P, "weighted_bipred_idc", weighted_bipred_idc),
      FIELD(P, "pic_init_qp_minus26", pic_init_qp_minus26),
      FIELD(P, "pic_init_qs_minus26", pic_init_qs_minus26),
      FIELD(P, "chroma_qp_index_offset", chroma_qp_index_offset),
      FIELD(P, "deblocking_filter_control_present_flag", deblocking_filter_control_present_flag),
      FIELD(P, "constrained_intra_pred_flag", constrained_intra_pred_flag),
      FIELD(P, "redundant_pic_cnt_present_flag", redundant_pic_cnt_present_flag)};
  return m;
}

// slice_type is left out because CompareSection has to reduce the traced value first. Names that
// repeat in the reordering and marking loops, such as memory_management_control_operation, are
// compared by their last value only.
const std::map<std::string, Getter>& SliceFields() {
  using L = qvh264::SliceNalUnit;
  static const std::map<std::string, Getter> m = {
      FIELD(L, "first_mb_in_slice", first_mb_in_slice),
      FIELD(L, "pic_parameter_set_id", pic_parameter_set_id),
      FIELD(L, "frame_num", frame_num),
      FIELD(L, "field_pic_flag", field_pic_flag),
      FIELD(L, "bottom_field_flag", bottom_field_flag),
      FIELD(L, "idr_pic_id", idr_pic_id),
      FIELD(L, "pic_order_cnt_lsb", pic_order_cnt_lsb),
      FIELD(L, "delta_pic_order_cnt_bottom", delta_pic_order_cnt_bottom),
      FIELD(L, "redundant_pic_cnt", redundant_pic_cnt),
      FIELD(L, "direct_spatial_mv_pred_flag", direct_spatial_mv_pred_flag),
      FIELD(L, "num_ref_idx_active_override_flag", num_ref_idx_active_override_flag),
      FIELD(L, "num_ref_idx_l0_active_minus1", num_ref_idx_l0_active_minus1),
      FIELD(L, "num_ref_idx_l1_active_minus1", num_ref_idx_l1_active_minus1),
      FIELD(L, "ref_pic_list_modification_flag_l0", ref_pic_list_reordering_flag_l0),
      FIELD(L, "ref_pic_list_modification_flag_l1", ref_pic_list_reordering_flag_l1),
      FIELD(L, "modification_of_pic_nums_idc", reordering_of_pic_nums_idc),
      FIELD(L, "abs_diff_pic_num_minus1", abs_diff_pic_num_minus1),
      FIELD(L, "no_output_of_prior_pics_flag", no_output_of_prior_pics_flag),
      FIELD(L, "long_term_reference_flag", long_term_reference_flag),
      FIELD(L, "adaptive_ref_pic_marking_mode_flag", adaptive_ref_pic_marking_mode_flag),
      FIELD(L, "memory_management_control_operation", memory_management_control_operation),
      FIELD(L, "difference_of_pic_nums_minus1", difference_of_pic_nums_minus1),
      FIELD(L, "long_term_frame_idx", long_term_frame_idx),
      FIELD(L, "max_long_term_frame_idx_plus1", max_long_term_frame_idx_plus1)};
  return m;
}

// Every field the trace shows and the parser keeps is equal; returns how many were compared.
int CompareSection(const Section& trace, const qvh264::NalUnit& unit,
                   const std::map<std::string, Getter>& fields, const std::string& where) {
  int compared = 0;
  for (const auto& [name, get] : fields) {
    bool found = false;
    const long long expected = trace.Last(name, &found);
    // Many fields are coded only when a flag asks for them. A field absent from the trace gives
    // nothing to compare with, so it isn't counted either.
    if (!found) continue;
    ++compared;
    EXPECT_EQ(get(unit), expected) << where << " " << name;
  }
  bool found = false;
  // Only slice headers log slice_type, so the cast to SliceNalUnit below is reached for slices
  // alone.
  const long long slice_type = trace.Last("slice_type", &found);
  if (found) {
    EXPECT_EQ(static_cast<const qvh264::SliceNalUnit&>(unit).slice_type,
              static_cast<uint32_t>(slice_type % 5))
        << where;
  }
  // The slice_type check is not part of the count.
  return compared;
}

struct StreamCase {
  // Serves as the test name and as the media file name, so two cases must not share one.
  const char* name;
  // Extra ffmpeg arguments, placed after the choice of the libx264 encoder.
  std::vector<std::string> x264;
};

class X264Stream : public ::testing::TestWithParam<StreamCase> {
 protected:
  // Encodes 1.2 seconds at 25 frames per second, which is 30 frames, with a fade over the first
  // 15. The h264 output format writes a bare byte stream with start codes, as the parser expects.
  std::string Make() {
    const StreamCase& c = GetParam();
    std::vector<std::string> args = {
        "-f",   "lavfi",        "-i",       "testsrc2=size=176x144:rate=25:d=1.2",
        "-vf",  "fade=in:0:15", "-pix_fmt", "yuv420p",
        "-c:v", "libx264"};
    args.insert(args.end(), c.x264.begin(), c.x264.end());
    args.insert(args.end(), {"-f", "h264"});
    return tv3test::EnsureMedia(std::string(c.name) + ".h264", args);
  }
};

// Parses the headers of the whole stream, then pairs them one to one with the trace sections by
// position.
TEST_P(X264Stream, HeadersEqualTheTrace) {
  const std::string media = Make();
  const std::vector<uint8_t> bytes = tv3test::ReadFile(media);
  qvh264::ByteStreamParserPtr p = MakeParser(bytes, 1000);
  qvh264::SpsNalUnitPtr sps;
  qvh264::PpsNalUnitPtr pps;
  std::vector<qvh264::NalUnitPtr> parsed;  // in stream order, SPS, PPS and slices only
  while (qvh264::NalUnitPtr nal = p->NextTypedUnit()) {
    const int type = nal->GetNalUnitType();
    // The assignment inside the call also keeps the newest SPS for the slices that follow. A slice
    // header can't be read without its parameter sets, as they fix the width of frame_num and
    // decide which fields are present.
    if (type == 7) parsed.push_back(sps = qvh264::SpsNalUnit::CreateInstance(nal));
    if (type == 8) parsed.push_back(pps = qvh264::PpsNalUnit::CreateInstance(nal));
    if (type == 1 || type == 5)
      parsed.push_back(qvh264::SliceNalUnit::CreateInstance(nal, sps, pps));
  }
  std::vector<Section> trace;
  // Sections of other kinds have no counterpart in the parsed list and would shift the pairing.
  for (Section& s : Trace(media))
    if (s.kind != "other") trace.push_back(std::move(s));
  // The trace shows the demuxer's extradata first; the stream's own units are the last ones.
  ASSERT_GE(trace.size(), parsed.size());
  // Drops the surplus at the front: with 35 sections and 33 parsed units, the first two go. The
  // size check above is needed, since a shorter trace would put the end of this range before its
  // start.
  trace.erase(trace.begin(), trace.end() - static_cast<long>(parsed.size()));
  int compared = 0;
  for (size_t i = 0; i < parsed.size(); ++i) {
    const int type = parsed[i]->GetNalUnitType();
    const std::string where = "unit " + std::to_string(i);
    if (type == 7) {
      // A different kind means the pairing has slipped, so the test stops instead of reporting
      // every later field as wrong.
      ASSERT_EQ(trace[i].kind, "Sequence Parameter Set") << where;
      compared += CompareSection(trace[i], *parsed[i], SpsFields(), where);
    } else if (type == 8) {
      ASSERT_EQ(trace[i].kind, "Picture Parameter Set") << where;
      compared += CompareSection(trace[i], *parsed[i], PpsFields(), where);
    } else {
      ASSERT_EQ(trace[i].kind, "Slice Header") << where;
      compared += CompareSection(trace[i], *parsed[i], SliceFields(), where);
    }
  }
  // Guards against an empty success: if no trace name matched the maps, every comparison would be
  // skipped and the loop would pass.
  EXPECT_GT(compared, 100);
}

// Takes the pictures in decoding order, sorts them into display order by picture order count and
// expects the order and types that ffprobe lists.
TEST_P(X264Stream, PicturesAndDisplayOrderEqualFfprobe) {
  const std::string media = Make();
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-show_frames", "-show_entries",
                "frame=coded_picture_number,pict_type", "-of", "flat", media},
               &out);
  std::vector<long long> display;  // decoding index of each frame in display order
  std::vector<char> types;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(".coded_picture_number=") != std::string::npos)
      display.push_back(std::stoll(line.substr(line.find('=') + 1)));
    // The flat format puts the type in quotes, as in pict_type="I", so the letter is two places
    // after the equals sign.
    if (line.find(".pict_type=") != std::string::npos) types.push_back(line[line.find('=') + 2]);
  }

  boost::intrusive_ptr<BytesSource> s(new BytesSource(tv3test::ReadFile(media), 4096));
  s->SafeActivate();
  qvh264::ByteStreamParserPtr bytes = qvh264::ByteStreamParser::CreateInstance();
  bytes->Connect(s);
  bytes->SafeActivate();
  qvh264::H264VideoParserPtr parser = qvh264::H264VideoParser::CreateInstance();
  parser->Connect(bytes);
  parser->SafeActivate();
  // H.264 timing counts two ticks per frame, so 25 frames per second give 50 / (2 * 1). Both
  // values are available after activation, before the first picture is pulled.
  EXPECT_EQ(parser->GetTimeScale(), 50u);
  EXPECT_EQ(parser->GetNumUnitsInTick(), 1u);
  struct Pic {
    long long period, poc, index;
    uint32_t type;
  };
  std::vector<Pic> pics;
  // Picture order counts start again at each IDR picture and can only be compared within one
  // period. Starting at -1 makes the first IDR open period 0.
  long long period = -1;
  while (qvh264::H264VideoParserUnitPtr u = parser->NextTypedUnit()) {
    if (u->IsIdr()) ++period;
    EXPECT_EQ(u->GetPictureStructure(), 0);
    // The size before the insertion is the picture's decoding index, the number ffprobe reports as
    // coded_picture_number.
    pics.push_back({period, u->GetPicOrderCnt(), static_cast<long long>(pics.size()),
                    u->GetSlice(0)->slice_type});
    // The first NAL unit of a picture must have the type of its first slice.
    EXPECT_EQ(u->GetSlice(0)->GetNalUnitType(), u->GetNalUnit(0)->GetNalUnitType());
  }
  EXPECT_GT(parser->GetCurrentNalPaddedSize(), 0);
  // The loop below indexes display by picture, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(pics.size(), display.size());
  // Pictures decoded with counts 0, 8 and 4 in one period sort to the decoding indices 0, 2, 1,
  // which is what display should hold.
  std::stable_sort(pics.begin(), pics.end(), [](const Pic& a, const Pic& b) {
    return a.period != b.period ? a.period < b.period : a.poc < b.poc;
  });
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].index, display[i]) << "display position " << i;
    // The parser's slice types are already below 5: 2 is I, 1 is B and the rest is taken as P.
    const char expected = pics[i].type == 2 ? 'I' : pics[i].type == 1 ? 'B' : 'P';
    // Keeps types[i] in range when fewer types than pictures were read.
    if (i < types.size()) {
      EXPECT_EQ(expected, types[i]) << "display position " << i;
    }
  }
}

// Each case brings in other syntax. With keyint=12 the 30 frames span several IDR periods,
// slices=4 gives several slice headers per picture, weightp=2 allows weight tables that must be
// stepped over to reach the marking fields behind them, and nal-hrd fills the HRD part of the SPS.
INSTANTIATE_TEST_SUITE_P(
    X264, X264Stream,
    ::testing::Values(
        StreamCase{"h264_bpyramid",
                   {"-x264-params", "bframes=3:b-pyramid=normal:b-adapt=0:keyint=12"}},
        StreamCase{"h264_interlaced",
                   {"-flags", "+ildct+ilme", "-x264-params", "interlaced=1:bframes=2"}},
        StreamCase{"h264_slices", {"-x264-params", "slices=4:bframes=2"}},
        StreamCase{"h264_weightp", {"-x264-params", "weightp=2:bframes=0:ref=3"}},
        StreamCase{"h264_nob", {"-x264-params", "bframes=0:keyint=10"}},
        StreamCase{"h264_hrd",
                   {"-x264-params", "nal-hrd=vbr:vbv-maxrate=500:vbv-bufsize=500:bframes=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an input, both reading a property and activating are logic errors. With an input that
// has no usable picture, activation itself fails, because that is when the parser looks for the
// parameter sets and the first IDR picture.
TEST(H264VideoParser, Failures) {
  qvh264::H264VideoParserPtr unconnected = qvh264::H264VideoParser::CreateInstance();
  EXPECT_THROW(unconnected->GetTimeScale(), qverror::LogicException);
  EXPECT_THROW(unconnected->Activate(), qverror::LogicException);
  // An SPS alone: no picture can be found.
  boost::intrusive_ptr<BytesSource> s(
      new BytesSource({0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0xF4}, 4096));
  s->SafeActivate();
  qvh264::ByteStreamParserPtr bytes = qvh264::ByteStreamParser::CreateInstance();
  bytes->Connect(s);
  bytes->SafeActivate();
  qvh264::H264VideoParserPtr parser = qvh264::H264VideoParser::CreateInstance();
  parser->Connect(bytes);
  try {
    parser->Activate();
    ADD_FAILURE();
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_EQ(e.GetMessage(), "could not find PPS, SPS or IDR frame");
  }
  // Casting null gives null instead of throwing.
  EXPECT_FALSE(qvh264::CastToH264VideoParserUnit(nullptr));
}

TEST(ParameterSets, WrongTypeAndOutOfRangeCounts) {
  // The parser is a temporary released at the end of this statement, yet the unit is used further
  // down, so it must remain valid without its parser. Its first byte 0x68 makes it type 8, a PPS,
  // which the SPS factory has to refuse.
  qvh264::NalUnitPtr pps_unit = MakeParser({0, 0, 1, 0x68, 0xCE}, 10)->NextTypedUnit();
  EXPECT_THROW(qvh264::SpsNalUnit::CreateInstance(pps_unit), std::logic_error);
  // num_slice_groups_minus1 = 8 (ue 0001001) is beyond the standard.
  qvh264::NalUnitPtr groups = MakeParser({0, 0, 1, 0x68, 0xC1, 0x20}, 10)->NextTypedUnit();
  // The bits of 0xC1 0x20 are 1 and 1 for the two ids, 0 and 0 for two flags, then 0001001, which
  // is 9 - 1 = 8.
  EXPECT_THROW(qvh264::PpsNalUnit::CreateInstance(groups), qverror::InvalidStreamException);
  // A marking loop that never ends on its own stops at the end of the data.
  std::vector<uint8_t> sps_bytes = {0, 0, 1, 0x67, 66, 0, 30, 0xF8};  // Baseline, ids 0, poc 0 ...
  qvh264::SpsNalUnitPtr sps =
      qvh264::SpsNalUnit::CreateInstance(MakeParser(sps_bytes, 100)->NextTypedUnit());
  // Uses the same unit that the SPS factory refused above; the failed attempt must leave it
  // readable.
  qvh264::PpsNalUnitPtr pps = qvh264::PpsNalUnit::CreateInstance(pps_unit);
  std::vector<uint8_t> slice = {0, 0, 1, 0x41, 0x88};
  // The filler holds no zero bytes, so it can't form a start code or an emulation sequence, and
  // the slice stays one unit across many chunks of 100.
  slice.insert(slice.end(), 2000, 0x5A);
  EXPECT_NO_THROW(
      qvh264::SliceNalUnit::CreateInstance(MakeParser(slice, 100)->NextTypedUnit(), sps, pps));
}

}  // namespace
