// Parsing of sequence and picture parameter sets and slice headers. The reader gives zeros
// past the end of a unit, so a short unit cannot be over-read; every count that sizes an array
// or drives a loop is bounded by the standard's limits and by the bits left.
#include "qvh264/parameter_sets.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>

#include "qverror/exceptions.h"
#include "qvmpeg/bit_reader.h"

namespace qvh264 {

namespace {

// Reads sequence sets, picture sets and slice headers from the bytes after the one-byte unit
// header and stores the fields as members. Each constructor does its whole parse in coded order: a
// field's presence or width can depend on fields read before it, and one misread field shifts
// those that follow. A slice also needs both sets parsed first, since they give the width of its
// counters and tell which fields exist. Shared helpers read the codes and throw
// InvalidStreamParamException when a checked value is out of range; a unit of the wrong type
// throws std::logic_error.
constexpr const char* kModule = "qvh264\\modules\\parameter_sets.cpp";
using Reader = qvmpeg::BitReader<const unsigned char*>;

// Size 0 is handled apart, since b + 1 would then lie beyond the end of the range.
Reader MakeReader(const NalUnitPtr& nal) {
  const unsigned char* b = nal->GetBuffer();
  const uint32_t n = nal->GetSize();
  return n ? Reader(b + 1, b + n) : Reader(b, b);
}

// Bits after the header byte, less those read: 10 bytes with 12 bits read leave 60. Trailing bits
// of the unit count too, so this is an upper bound on what the fields can still take. It does not
// go below zero.
uint64_t BitsLeft(const Reader& r, const NalUnitPtr& nal) {
  const uint64_t total = nal->GetSize() > 1 ? uint64_t{nal->GetSize() - 1} * 8 : 0;
  return r.GetBitCount() >= total ? 0 : total - r.GetBitCount();
}

// Widths come from parsed fields. Zero or less reads nothing and gives 0, and more than 32 is cut
// to 32.
uint32_t U(Reader& r, int n) {
  if (n <= 0) return 0;
  if (n <= 8) return r.Read8(n);
  if (n <= 16) return r.Read16(n);
  return r.Read32(n > 32 ? 32 : n);
}

bool Flag(Reader& r) {
  return r.Read8(1) != 0;
}

}  // namespace

// Counts the zeros before the first 1 bit, then reads that many bits more. For 00101 that is 2
// zeros and a suffix of 01, so 3 + 1 = 4. A unit that ends among the zeros gives 0, and more than
// 32 zeros give 0xFFFFFFFF.
uint32_t ReadExpGolomb(Reader& r) {
  int zeros = 0;
  for (;;) {
    if (r.AtEnd()) return 0;
    if (r.Read8(1)) break;
    if (++zeros > 32) return 0xFFFFFFFFu;  // not a code any syntax element uses
  }
  uint64_t suffix = 0;
  // The suffix is read in pieces of at most 8 bits: 20 bits come as 8, 8 and 4.
  for (int left = zeros; left > 0;) {
    const int step = left > 8 ? 8 : left;
    suffix = (suffix << step) | r.Read8(step);
    left -= step;
  }
  // The arithmetic must be 64-bit, as 32 zeros would shift a 32-bit 1 out of range; the result is
  // then held at 0xFFFFFFFF.
  const uint64_t v = ((uint64_t{1} << zeros) - 1) + suffix;
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Odd codes are positive and even ones negative: 1, 2, 3, 4 give 1, -1, 2, -2. The sum is 64-bit
// so that 0xFFFFFFFF + 1 does not wrap to 0; that code ends up as the most negative int32_t.
int32_t ReadSignedExpGolomb(Reader& r) {
  const uint32_t k = ReadExpGolomb(r);
  return (k & 1) ? static_cast<int32_t>((uint64_t{k} + 1) / 2) : -static_cast<int32_t>(k / 2);
}

namespace {

constexpr const char kSpsError[] = "[SpsNalUnit::SpsNalUnit] invalid sequence parameter set.";
constexpr const char kPpsError[] = "[PpsNalUnit::PpsNalUnit] invalid picture parameter set.";
constexpr const char kSliceError[] = "[SliceNalUnit::SliceNalUnit] invalid slice header.";

// A field outside the range the standard gives it is a damaged unit: later arithmetic on it
// (shifts by it, sizes from it) would otherwise go wrong.
[[noreturn]] void ThrowOutOfRange(const char* field, int64_t value, int64_t lo, int64_t hi,
                                  const char* message, int line) {
  throw qverror::InvalidStreamParamException(field, std::to_string(value),
                                             std::to_string(lo) + " to " + std::to_string(hi),
                                             message, kModule, line);
}

// An overlong code arrives as 0xFFFFFFFF, above every limit passed in here, so it throws too. A
// unit that has run out gives 0, which passes.
uint32_t UeIn(Reader& r, uint32_t hi, const char* field, const char* message, int line) {
  const uint32_t v = ReadExpGolomb(r);
  if (v > hi) ThrowOutOfRange(field, v, 0, hi, message, line);
  return v;
}

int32_t SeIn(Reader& r, int32_t lo, int32_t hi, const char* field, const char* message, int line) {
  const int32_t v = ReadSignedExpGolomb(r);
  if (v < lo || v > hi) ThrowOutOfRange(field, v, lo, hi, message, line);
  return v;
}

void ReadHrd(Reader& r, HrdParameters& h) {
  const uint32_t count = ReadExpGolomb(r);
  // The standard allows 32 entries; the set keeps 16, and a larger count is no HRD at all.
  if (count > 31) {
    h = HrdParameters();
    return;
  }
  h.cpb_cnt_minus1 = count < HrdParameters::kMaxCpb ? count : HrdParameters::kMaxCpb - 1;
  h.bit_rate_scale = static_cast<uint8_t>(r.Read8(4));
  h.cpb_size_scale = static_cast<uint8_t>(r.Read8(4));
  // Goes through all coded entries, even those with no room, so the reader ends up at the next
  // field. With a count of 19, 20 entries are read, 16 are kept and cpb_cnt_minus1 is 15.
  for (uint32_t i = 0; i <= count; ++i) {
    const uint32_t rate = ReadExpGolomb(r);
    const uint32_t size = ReadExpGolomb(r);
    const bool cbr = Flag(r);
    if (i < HrdParameters::kMaxCpb) {
      h.bit_rate_value_minus1[i] = rate;
      h.cpb_size_value_minus1[i] = size;
      h.cbr_flag[i] = cbr;
    }
  }
  h.initial_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(r.Read8(5));
  h.cpb_removal_delay_length_minus1 = static_cast<uint8_t>(r.Read8(5));
  h.dpb_output_delay_length_minus1 = static_cast<uint8_t>(r.Read8(5));
  h.time_offset_length = static_cast<uint8_t>(r.Read8(5));
}

// The list is not stored, but its deltas must be decoded because they decide its length: once next
// is 0, no further delta is coded. A first delta of -8 takes 8 to 0, so a list of 16 entries then
// uses one code.
void SkipScalingList(Reader& r, int entries) {
  int last = 8, next = 8;
  for (int j = 0; j < entries; ++j) {
    // The double modulo keeps next in 0 to 255: last 8 and delta -10 give -2, then 254.
    if (next != 0)
      next = ((last + SeIn(r, -128, 127, "delta_scale", kSpsError, __LINE__)) % 256 + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// Smallest n with 2^n at least v: 3 and 4 give 2, 5 gives 3, and 0 and 1 give 0. The 64-bit shift
// lets the loop end for v above 2^31.
int CeilLog2(uint32_t v) {
  int n = 0;
  while ((uint64_t{1} << n) < v) ++n;
  return n;
}

}  // namespace

// Throws on a bad field, so the caller gets no half-read set. Members whose fields are not coded
// keep their initial values.
SpsNalUnit::SpsNalUnit(const NalUnitPtr& unit) : ParsedNalUnit(unit) {
  if (!nal || nal->GetNalUnitType() != 7)
    throw std::logic_error("[SpsNalUnit::SpsNalUnit] invalid nal unit type.");
  Reader r = MakeReader(nal);
  profile_idc = static_cast<uint8_t>(r.Read8(8));
  constraint_set0_flag = Flag(r);
  constraint_set1_flag = Flag(r);
  constraint_set2_flag = Flag(r);
  constraint_set3_flag = Flag(r);
  // Four bits between the flags and the level are passed over; without this read level_idc would
  // start too early.
  r.Read8(4);
  level_idc = static_cast<uint8_t>(r.Read8(8));
  seq_parameter_set_id =
      static_cast<uint8_t>(UeIn(r, 31, "seq_parameter_set_id", kSpsError, __LINE__));
  // Every profile that codes the chroma format, the later high profiles included.
  static constexpr uint8_t kChromaProfiles[] = {100, 110, 122, 244, 44,  83,  86,
                                                118, 128, 138, 139, 134, 135, 144};
  // For other profiles these fields are not in the unit, and trying to read them would shift
  // everything after.
  if (std::find(std::begin(kChromaProfiles), std::end(kChromaProfiles), profile_idc) !=
      std::end(kChromaProfiles)) {
    chroma_format_idc = static_cast<int32_t>(UeIn(r, 3, "chroma_format_idc", kSpsError, __LINE__));
    if (chroma_format_idc == 3) residual_colour_transform_flag = Flag(r);
    bit_depth_luma_minus8 =
        static_cast<int32_t>(UeIn(r, 6, "bit_depth_luma_minus8", kSpsError, __LINE__));
    bit_depth_chroma_minus8 =
        static_cast<int32_t>(UeIn(r, 6, "bit_depth_chroma_minus8", kSpsError, __LINE__));
    qpprime_y_zero_transform_bypass_flag = Flag(r);
    seq_scaling_matrix_present_flag = Flag(r);
    if (seq_scaling_matrix_present_flag)
      for (int i = 0; i < 8; ++i) {
        seq_scaling_list_present_flag[i] = Flag(r);
        if (seq_scaling_list_present_flag[i]) SkipScalingList(r, i < 6 ? 16 : 64);
      }
  }
  // The limit of 12 keeps frame_num in slice headers at 4 to 16 bits wide.
  log2_max_frame_num_minus4 =
      static_cast<int32_t>(UeIn(r, 12, "log2_max_frame_num_minus4", kSpsError, __LINE__));
  // Types 0 and 1 each have their own fields below; type 2 has none.
  pic_order_cnt_type = static_cast<int32_t>(UeIn(r, 2, "pic_order_cnt_type", kSpsError, __LINE__));
  if (pic_order_cnt_type == 0) {
    log2_max_pic_order_cnt_lsb_minus4 =
        static_cast<int32_t>(UeIn(r, 12, "log2_max_pic_order_cnt_lsb_minus4", kSpsError, __LINE__));
  } else if (pic_order_cnt_type == 1) {
    delta_pic_order_always_zero_flag = Flag(r);
    // Both exclude the most negative 32-bit value.
    offset_for_non_ref_pic =
        SeIn(r, -INT32_MAX, INT32_MAX, "offset_for_non_ref_pic", kSpsError, __LINE__);
    offset_for_top_to_bottom_field =
        SeIn(r, -INT32_MAX, INT32_MAX, "offset_for_top_to_bottom_field", kSpsError, __LINE__);
    num_ref_frames_in_pic_order_cnt_cycle = ReadExpGolomb(r);
    if (num_ref_frames_in_pic_order_cnt_cycle > 255)
      throw qverror::InvalidStreamParamException(
          "num_ref_frames_in_pic_order_cnt_cycle",
          std::to_string(num_ref_frames_in_pic_order_cnt_cycle), "0 to 255",
          "[SpsNalUnit::SpsNalUnit] invalid sequence parameter set.", kModule, 150);
    // The count is checked first, as it sizes the array and drives the loop. The extra zeroed
    // entry means that a count of 0 still gives an array with one element.
    offset_for_ref_frame.reset(new int32_t[num_ref_frames_in_pic_order_cnt_cycle + 1]());
    for (uint32_t i = 0; i < num_ref_frames_in_pic_order_cnt_cycle; ++i)
      offset_for_ref_frame[i] =
          SeIn(r, -INT32_MAX, INT32_MAX, "offset_for_ref_frame", kSpsError, __LINE__);
  }
  // The largest decoded picture buffer of any level holds 16 frames.
  num_ref_frames = static_cast<int32_t>(UeIn(r, 16, "num_ref_frames", kSpsError, __LINE__));
  gaps_in_frame_num_value_allowed_flag = Flag(r);
  // Counted in 16-pixel macroblocks, less one: 119 means 120 * 16 = 1920 pixels. A map unit of the
  // height is one macroblock row when frame_mbs_only_flag is set and two when it is not, so the
  // height in lines depends on the flag read next.
  pic_width_in_mbs_minus1 = static_cast<int32_t>(ReadExpGolomb(r));
  pic_height_in_map_units_minus1 = static_cast<int32_t>(ReadExpGolomb(r));
  frame_mbs_only_flag = Flag(r);
  if (!frame_mbs_only_flag) mb_adaptive_frame_field_flag = Flag(r);
  direct_8x8_inference_flag = Flag(r);
  frame_cropping_flag = Flag(r);
  // The offsets count crop units, not pixels. For 4:2:0 with frame_mbs_only_flag set, a unit is 2
  // lines, so a bottom offset of 4 takes 1088 lines to 1080.
  if (frame_cropping_flag) {
    frame_crop_left_offset = static_cast<int32_t>(ReadExpGolomb(r));
    frame_crop_right_offset = static_cast<int32_t>(ReadExpGolomb(r));
    frame_crop_top_offset = static_cast<int32_t>(ReadExpGolomb(r));
    frame_crop_bottom_offset = static_cast<int32_t>(ReadExpGolomb(r));
  }
  vui_parameters_present_flag = Flag(r);
  if (!vui_parameters_present_flag) return;
  aspect_ratio_info_present_flag = Flag(r);
  if (aspect_ratio_info_present_flag) {
    aspect_ratio_idc = static_cast<uint8_t>(r.Read8(8));
    // 255 says that the sample ratio is coded explicitly. Other values are table indexes, and
    // sar_width and sar_height then stay as they were.
    if (aspect_ratio_idc == 255) {
      sar_width = static_cast<uint16_t>(r.Read16(16));
      sar_height = static_cast<uint16_t>(r.Read16(16));
    }
  }
  overscan_info_present_flag = Flag(r);
  if (overscan_info_present_flag) overscan_appropriate_flag = Flag(r);
  video_signal_type_present_flag = Flag(r);
  if (video_signal_type_present_flag) {
    video_format = static_cast<uint8_t>(r.Read8(3));
    video_full_range_flag = Flag(r);
    colour_description_present_flag = Flag(r);
    if (colour_description_present_flag) {
      colour_primaries = static_cast<uint8_t>(r.Read8(8));
      transfer_characteristics = static_cast<uint8_t>(r.Read8(8));
      matrix_coefficients = static_cast<uint8_t>(r.Read8(8));
    }
  }
  chroma_loc_info_present_flag = Flag(r);
  if (chroma_loc_info_present_flag) {
    chroma_sample_loc_type_top_field =
        static_cast<int32_t>(UeIn(r, 5, "chroma_sample_loc_type_top_field", kSpsError, __LINE__));
    chroma_sample_loc_type_bottom_field = static_cast<int32_t>(
        UeIn(r, 5, "chroma_sample_loc_type_bottom_field", kSpsError, __LINE__));
  }
  timing_info_present_flag = Flag(r);
  if (timing_info_present_flag) {
    // A tick is normally one field, so the frame rate is time_scale / (2 * num_units_in_tick): 50
    // and 1 give 25. Zero is accepted here, so code that divides by either value must test it
    // first.
    num_units_in_tick = r.Read32(32);
    time_scale = r.Read32(32);
    fixed_frame_rate_flag = Flag(r);
  }
  nal_hrd_parameters_present_flag = Flag(r);
  if (nal_hrd_parameters_present_flag) ReadHrd(r, nal_hrd);
  vcl_hrd_parameters_present_flag = Flag(r);
  if (vcl_hrd_parameters_present_flag) ReadHrd(r, vcl_hrd);
  // One flag serves both HRD blocks and is coded only if at least one of them is present.
  if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag)
    low_delay_hrd_flag = Flag(r);
  pic_struct_present_flag = Flag(r);
  bitstream_restriction_flag = Flag(r);
  if (bitstream_restriction_flag) {
    motion_vectors_over_pic_boundaries_flag = Flag(r);
    max_bytes_per_pic_denom =
        static_cast<int32_t>(UeIn(r, 16, "max_bytes_per_pic_denom", kSpsError, __LINE__));
    max_bits_per_mb_denom =
        static_cast<int32_t>(UeIn(r, 16, "max_bits_per_mb_denom", kSpsError, __LINE__));
    log2_max_mv_length_horizontal =
        static_cast<int32_t>(UeIn(r, 16, "log2_max_mv_length_horizontal", kSpsError, __LINE__));
    log2_max_mv_length_vertical =
        static_cast<int32_t>(UeIn(r, 16, "log2_max_mv_length_vertical", kSpsError, __LINE__));
    num_reorder_frames =
        static_cast<int32_t>(UeIn(r, 16, "num_reorder_frames", kSpsError, __LINE__));
    max_dec_frame_buffering =
        static_cast<int32_t>(UeIn(r, 16, "max_dec_frame_buffering", kSpsError, __LINE__));
    // This needs both values, so it comes after UeIn has checked each alone: 3 reorder frames with
    // a buffer of 2 throw.
    if (num_reorder_frames > max_dec_frame_buffering)
      ThrowOutOfRange("num_reorder_frames", num_reorder_frames, 0, max_dec_frame_buffering,
                      kSpsError, __LINE__);
  }
}

// Parsed without the sequence set, so a limit that depends on it, such as the one on the initial
// QP, can only be checked at its widest.
PpsNalUnit::PpsNalUnit(const NalUnitPtr& unit) : ParsedNalUnit(unit) {
  if (!nal || nal->GetNalUnitType() != 8)
    throw std::logic_error("[PpsNalUnit::PpsNalUnit] invalid nal unit type.");
  Reader r = MakeReader(nal);
  pic_parameter_set_id =
      static_cast<uint8_t>(UeIn(r, 255, "pic_parameter_set_id", kPpsError, __LINE__));
  seq_parameter_set_id =
      static_cast<uint8_t>(UeIn(r, 31, "seq_parameter_set_id", kPpsError, __LINE__));
  entropy_coding_mode_flag = Flag(r);
  pic_order_present_flag = Flag(r);
  const uint32_t groups = ReadExpGolomb(r);
  // Eight slice groups at most.
  if (groups > 7)
    throw qverror::InvalidStreamParamException(
        "num_slice_groups_minus1", std::to_string(groups), "0 to 7",
        "[PpsNalUnit::PpsNalUnit] invalid picture parameter set.", kModule, 240);
  num_slice_groups_minus1 = static_cast<uint8_t>(groups);
  // The number of groups less one: 0 means a single group, for which no map is coded.
  const int n = num_slice_groups_minus1;
  if (n > 0) {
    slice_group_map_type =
        static_cast<uint8_t>(UeIn(r, 6, "slice_group_map_type", kPpsError, __LINE__));
    switch (slice_group_map_type) {
      case 0:
        run_length_minus1.reset(new int32_t[n + 1]());
        for (int i = 0; i <= n; ++i) run_length_minus1[i] = static_cast<int32_t>(ReadExpGolomb(r));
        break;
      // Rectangles are coded for all groups but the last, which takes whatever they leave
      // uncovered, hence n entries and not n + 1.
      case 2:
        top_left.reset(new int32_t[n]());
        bottom_right.reset(new int32_t[n]());
        for (int i = 0; i < n; ++i) {
          top_left[i] = static_cast<int32_t>(ReadExpGolomb(r));
          bottom_right[i] = static_cast<int32_t>(ReadExpGolomb(r));
        }
        break;
      case 3:
      case 4:
      case 5:
        slice_group_change_direction_flag = Flag(r);
        slice_group_change_rate_minus1 = static_cast<int32_t>(ReadExpGolomb(r));
        break;
      case 6: {
        const uint32_t size = ReadExpGolomb(r);
        // n is at least 1 here, so bits is at least 1 and the division below cannot be by zero.
        // Three groups need 2 bits; with 100 bits left, at most 50 entries pass, which bounds the
        // allocation. The sum is 64-bit so that a size of 0xFFFFFFFF does not wrap to 0.
        const int bits = CeilLog2(static_cast<uint32_t>(n) + 1);
        // Each entry takes at least one bit: more entries than bits left is no real set.
        if (uint64_t{size} + 1 > BitsLeft(r, nal) / static_cast<uint64_t>(bits))
          throw qverror::InvalidStreamParamException(
              "pic_size_in_map_units_minus1", std::to_string(size), "the map units coded",
              "[PpsNalUnit::PpsNalUnit] invalid picture parameter set.", kModule, 270);
        pic_size_in_map_units_minus1 = static_cast<int32_t>(size);
        slice_group_id.reset(new int32_t[size + 1]());
        for (uint32_t i = 0; i <= size; ++i) slice_group_id[i] = static_cast<int32_t>(U(r, bits));
        break;
      }
      // Type 1 lands here, as it has no parameters; UeIn has already refused values above 6.
      default:
        break;
    }
  }
  num_ref_idx_l0_active_minus1 =
      static_cast<int32_t>(UeIn(r, 31, "num_ref_idx_l0_active_minus1", kPpsError, __LINE__));
  num_ref_idx_l1_active_minus1 =
      static_cast<int32_t>(UeIn(r, 31, "num_ref_idx_l1_active_minus1", kPpsError, __LINE__));
  weighted_pred_flag = Flag(r);
  // Two bits can hold 3, which is not a valid mode, so the range is tested after the read.
  weighted_bipred_idc = static_cast<uint8_t>(r.Read8(2));
  if (weighted_bipred_idc > 2)
    ThrowOutOfRange("weighted_bipred_idc", weighted_bipred_idc, 0, 2, kPpsError, __LINE__);
  // The lower bound widens with the bit depth (6 more per extra bit, up to 14 bits).
  pic_init_qp_minus26 = SeIn(r, -26 - 36, 25, "pic_init_qp_minus26", kPpsError, __LINE__);
  pic_init_qs_minus26 = SeIn(r, -26, 25, "pic_init_qs_minus26", kPpsError, __LINE__);
  chroma_qp_index_offset = SeIn(r, -12, 12, "chroma_qp_index_offset", kPpsError, __LINE__);
  deblocking_filter_control_present_flag = Flag(r);
  constrained_intra_pred_flag = Flag(r);
  redundant_pic_cnt_present_flag = Flag(r);
}

// The caller must pass the sets this slice refers to: pic_parameter_set_id is read but not
// compared with pps, and a wrong set can shift the fields after it. Parsing stops after the
// reference marking, ahead of the rest of the header. Members read repeatedly in loops hold the
// last value read.
SliceNalUnit::SliceNalUnit(const NalUnitPtr& unit, const SpsNalUnitPtr& sps,
                           const PpsNalUnitPtr& pps)
    : ParsedNalUnit(unit) {
  // A null unit counts as type 0 and so fails the same test.
  const int type = nal ? nal->GetNalUnitType() : 0;
  if (type != 1 && type != 5)
    throw std::logic_error("[SliceNalUnit::SliceNalUnit] invalid nal unit type.");
  if (!sps || !pps) throw std::logic_error("[SliceNalUnit::SliceNalUnit] no parameter sets.");
  Reader r = MakeReader(nal);
  first_mb_in_slice = ReadExpGolomb(r);
  slice_type = UeIn(r, 9, "slice_type", kSliceError, __LINE__);
  // Types 5 to 9 mean the same as 0 to 4, with the added promise that all slices of the picture
  // share the type: 7 becomes 2. The tests below rely on the reduced value.
  if (slice_type > 4) slice_type -= 5;
  pic_parameter_set_id = UeIn(r, 255, "pic_parameter_set_id", kSliceError, __LINE__);
  frame_num = U(r, sps->log2_max_frame_num_minus4 + 4);
  if (!sps->frame_mbs_only_flag) {
    field_pic_flag = Flag(r);
    if (field_pic_flag) bottom_field_flag = Flag(r);
  }
  if (type == 5) idr_pic_id = UeIn(r, 65535, "idr_pic_id", kSliceError, __LINE__);
  if (sps->pic_order_cnt_type == 0) {
    pic_order_cnt_lsb = U(r, sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
    // The delta places the bottom field relative to the top one, so it is coded for frames and not
    // for single fields.
    if (pps->pic_order_present_flag && !field_pic_flag)
      delta_pic_order_cnt_bottom = ReadSignedExpGolomb(r);
  }
  if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    delta_pic_order_cnt[0] = ReadSignedExpGolomb(r);
    if (pps->pic_order_present_flag && !field_pic_flag)
      delta_pic_order_cnt[1] = ReadSignedExpGolomb(r);
  }
  if (pps->redundant_pic_cnt_present_flag) redundant_pic_cnt = ReadExpGolomb(r);
  const bool is_b = slice_type == 1;
  const bool is_p = slice_type == 0 || slice_type == 3;
  if (is_b) direct_spatial_mv_pred_flag = Flag(r);
  if (is_p || is_b) {
    num_ref_idx_active_override_flag = Flag(r);
    if (num_ref_idx_active_override_flag) {
      // 31 for a field, 15 for a frame.
      num_ref_idx_l0_active_minus1 =
          UeIn(r, 31, "num_ref_idx_l0_active_minus1", kSliceError, __LINE__);
      if (is_b)
        num_ref_idx_l1_active_minus1 =
            UeIn(r, 31, "num_ref_idx_l1_active_minus1", kSliceError, __LINE__);
    }
  }
  // A list has at most 32 entries, so each reordering loop at most 33 commands.
  constexpr int kMaxCommands = 33;
  // Reads the commands of one list. Both lists write the same members, so afterwards these hold
  // the last values read. The AtEnd test matters because zeros past the end would read as command
  // 0 and not as the closing 3.
  auto reorder = [&](bool& flag) {
    flag = Flag(r);
    if (!flag) return;
    for (int i = 0; i < kMaxCommands && !r.AtEnd(); ++i) {
      reordering_of_pic_nums_idc = UeIn(r, 3, "reordering_of_pic_nums_idc", kSliceError, __LINE__);
      if (reordering_of_pic_nums_idc == 0 || reordering_of_pic_nums_idc == 1)
        abs_diff_pic_num_minus1 = ReadExpGolomb(r);
      else if (reordering_of_pic_nums_idc == 2)
        long_term_pic_num = ReadExpGolomb(r);
      if (reordering_of_pic_nums_idc == 3) break;
    }
  };
  if (slice_type != 2 && slice_type != 4) reorder(ref_pic_list_reordering_flag_l0);
  if (is_b) reorder(ref_pic_list_reordering_flag_l1);
  // Explicit weights are coded for P and SP slices with the flag set and for B slices with mode 1;
  // mode 2 derives its weights and codes none. The values are read only to get past them.
  if ((pps->weighted_pred_flag && is_p) || (pps->weighted_bipred_idc == 1 && is_b)) {
    ReadExpGolomb(r);  // luma_log2_weight_denom
    if (sps->chroma_format_idc != 0) ReadExpGolomb(r);
    auto weights = [&](uint32_t count_minus1) {
      const uint32_t count = count_minus1 < 32 ? count_minus1 + 1 : 32;
      for (uint32_t i = 0; i < count && !r.AtEnd(); ++i) {
        if (Flag(r)) {
          ReadSignedExpGolomb(r);
          ReadSignedExpGolomb(r);
        }
        // The chroma test must come first: for monochrome the flag is not coded, and the short
        // circuit leaves the next bit unread. The four values are a weight and an offset for each
        // of two chroma planes.
        if (sps->chroma_format_idc != 0 && Flag(r))
          for (int j = 0; j < 4; ++j) ReadSignedExpGolomb(r);
      }
    };
    // Without an override the slice codes no count of its own, so the default of the picture set
    // applies.
    weights(num_ref_idx_active_override_flag
                ? num_ref_idx_l0_active_minus1
                : static_cast<uint32_t>(pps->num_ref_idx_l0_active_minus1));
    if (is_b)
      weights(num_ref_idx_active_override_flag
                  ? num_ref_idx_l1_active_minus1
                  : static_cast<uint32_t>(pps->num_ref_idx_l1_active_minus1));
  }
  // The reordering loop used this member too; clearing it means that a value seen after the parse
  // comes from the marking below.
  long_term_pic_num = 0;
  if (nal->GetNalRefIdc() == 0) return;
  if (type == 5) {
    no_output_of_prior_pics_flag = Flag(r);
    long_term_reference_flag = Flag(r);
    return;
  }
  adaptive_ref_pic_marking_mode_flag = Flag(r);
  if (!adaptive_ref_pic_marking_mode_flag) return;
  // Every operation but the last names a different picture or index: a loop longer than the
  // largest decoded picture buffer twice over is not a real marking.
  constexpr int kMaxOperations = 66;
  for (int i = 0; i < kMaxOperations && !r.AtEnd(); ++i) {
    memory_management_control_operation =
        UeIn(r, 6, "memory_management_control_operation", kSliceError, __LINE__);
    const uint32_t op = memory_management_control_operation;
    // Separate tests and not a chain, as operation 3 takes two values, in this order: the
    // difference and then the long-term index.
    if (op == 1 || op == 3) difference_of_pic_nums_minus1 = ReadExpGolomb(r);
    if (op == 2) long_term_pic_num = ReadExpGolomb(r);
    if (op == 3 || op == 6) long_term_frame_idx = ReadExpGolomb(r);
    if (op == 4) max_long_term_frame_idx_plus1 = ReadExpGolomb(r);
    // Remembered apart, because the operation member is overwritten by the next one, in a complete
    // marking by the closing 0.
    if (op == 5) mmco5 = true;
    if (op == 0) break;
  }
}

}  // namespace qvh264
