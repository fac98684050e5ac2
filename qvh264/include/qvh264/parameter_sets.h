// Parsed H.264 sequence and picture parameter sets and slice headers. Each wraps the NAL unit
// it was made from and reads it once; members carry the standard's syntax-element names and
// read 0 when the element is absent.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <memory>

#include "qvh264/nal.h"
#include "qvmpeg/bit_reader.h"

namespace qvh264 {

// ue(v) and se(v); at the end of the data they read 0.
uint32_t ReadExpGolomb(qvmpeg::BitReader<const unsigned char*>& reader);
// The unsigned code number is unfolded into alternating signs: 1, 2, 3 and 4 stand for 1, -1, 2
// and -2.
int32_t ReadSignedExpGolomb(qvmpeg::BitReader<const unsigned char*>& reader);

// Wraps another unit and answers the unit operations from it.
class ParsedNalUnit : public NalUnit {
 public:
  // The unit must not be null, because the getters below go through it unchecked.
  explicit ParsedNalUnit(NalUnitPtr unit) : nal(std::move(unit)) {}
  uint8_t* GetBuffer() const override { return nal->GetBuffer(); }
  uint32_t GetSize() const override { return nal->GetSize(); }
  int GetNalRefIdc() const override { return nal->GetNalRefIdc(); }
  int GetNalUnitType() const override { return nal->GetNalUnitType(); }
  // ByteStreamNalUnit fixes this figure before the emulation-prevention bytes are removed, so it
  // can exceed GetSize() plus 8: 100 bytes cut with 2 of them removed give a size of 98 and a
  // padded size of 108.
  int GetPaddedSize() const override { return nal->GetPaddedSize(); }

  // Holding this reference keeps the bytes alive: GetBuffer() points into the wrapped unit, so a
  // pointer taken from it must not outlive the last reference to that unit.
  NalUnitPtr nal;
};

// Counts and values are stored less one, as they are coded, so cpb_cnt_minus1 of 0 stands for one
// entry and a loop over the arrays includes that index. An absent structure also reads 0 here;
// only the two hrd_parameters_present flags of the sequence parameter set tell the cases apart.
struct HrdParameters {
  static constexpr int kMaxCpb = 16;
  uint32_t cpb_cnt_minus1 = 0;  // at most kMaxCpb - 1: further entries are read, not kept
  uint32_t bit_rate_value_minus1[kMaxCpb] = {};
  uint32_t cpb_size_value_minus1[kMaxCpb] = {};
  uint8_t bit_rate_scale = 0;
  uint8_t cpb_size_scale = 0;
  bool cbr_flag[kMaxCpb] = {};
  uint8_t initial_cpb_removal_delay_length_minus1 = 0;
  uint8_t cpb_removal_delay_length_minus1 = 0;
  uint8_t dpb_output_delay_length_minus1 = 0;
  uint8_t time_offset_length = 0;
};

class SpsNalUnit : public ParsedNalUnit {
 public:
  explicit SpsNalUnit(const NalUnitPtr& unit);
  static boost::intrusive_ptr<SpsNalUnit> CreateInstance(const NalUnitPtr& unit) {
    return new SpsNalUnit(unit);
  }

  uint8_t seq_parameter_set_id = 0;
  // Starts at 1 (4:2:0) and not at 0, which would mean monochrome: profiles such as Main do not
  // code the element and are 4:2:0 by rule. H264Decoder's test for 8-bit 4:2:0 relies on this
  // value.
  int32_t chroma_format_idc = 1;
  int32_t bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
  int32_t log2_max_frame_num_minus4 = 0;
  int32_t pic_order_cnt_type = 0;
  int32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  int32_t offset_for_non_ref_pic = 0, offset_for_top_to_bottom_field = 0;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  // Has num_ref_frames_in_pic_order_cnt_cycle entries and is null until allocated, so go by that
  // count before indexing.
  std::unique_ptr<int32_t[]> offset_for_ref_frame;
  int32_t num_ref_frames = 0;
  // Sizes count macroblocks of 16 samples, less one: 119 gives a width of 1920. A map unit is one
  // macroblock row when frame_mbs_only_flag is set and two otherwise, so 1088 lines are coded as
  // 67 in the first case and as 33 in the second.
  int32_t pic_width_in_mbs_minus1 = 0, pic_height_in_map_units_minus1 = 0;
  // Offsets count crop units, not samples. For 4:2:0 a unit is 2 columns across, and 2 lines down
  // for frame-only streams or 4 lines otherwise, so cutting 1088 lines to 1080 takes a bottom
  // offset of 4 or 2.
  int32_t frame_crop_left_offset = 0, frame_crop_right_offset = 0, frame_crop_top_offset = 0,
          frame_crop_bottom_offset = 0;
  uint8_t profile_idc = 0;
  bool constraint_set0_flag = false, constraint_set1_flag = false, constraint_set2_flag = false,
       constraint_set3_flag = false;
  uint8_t level_idc = 0;
  bool residual_colour_transform_flag = false, qpprime_y_zero_transform_bypass_flag = false,
       seq_scaling_matrix_present_flag = false;
  bool seq_scaling_list_present_flag[8] = {};
  bool delta_pic_order_always_zero_flag = false, gaps_in_frame_num_value_allowed_flag = false,
       frame_mbs_only_flag = false, mb_adaptive_frame_field_flag = false,
       direct_8x8_inference_flag = false, frame_cropping_flag = false,
       vui_parameters_present_flag = false;
  int32_t chroma_sample_loc_type_top_field = 0, chroma_sample_loc_type_bottom_field = 0;
  // A tick is a field's time, so the frame rate is time_scale / (2 * num_units_in_tick): 50 and 1
  // give 25 frames a second. Both are 0 without timing information, so test before dividing.
  uint32_t num_units_in_tick = 0, time_scale = 0;
  int32_t max_bytes_per_pic_denom = 0, max_bits_per_mb_denom = 0, log2_max_mv_length_horizontal = 0,
          log2_max_mv_length_vertical = 0, num_reorder_frames = 0, max_dec_frame_buffering = 0;
  // Meaningful only with aspect_ratio_idc 255; for other codes SampleAspectFromIdc ignores them.
  uint16_t sar_width = 0, sar_height = 0;
  bool aspect_ratio_info_present_flag = false;
  uint8_t aspect_ratio_idc = 0;
  bool overscan_info_present_flag = false, overscan_appropriate_flag = false,
       video_signal_type_present_flag = false;
  uint8_t video_format = 0;
  bool video_full_range_flag = false, colour_description_present_flag = false;
  uint8_t colour_primaries = 0, transfer_characteristics = 0, matrix_coefficients = 0;
  bool chroma_loc_info_present_flag = false, timing_info_present_flag = false,
       fixed_frame_rate_flag = false, nal_hrd_parameters_present_flag = false,
       vcl_hrd_parameters_present_flag = false, low_delay_hrd_flag = false,
       pic_struct_present_flag = false, bitstream_restriction_flag = false,
       motion_vectors_over_pic_boundaries_flag = false;
  HrdParameters nal_hrd, vcl_hrd;
};
using SpsNalUnitPtr = boost::intrusive_ptr<SpsNalUnit>;

class PpsNalUnit : public ParsedNalUnit {
 public:
  explicit PpsNalUnit(const NalUnitPtr& unit);
  static boost::intrusive_ptr<PpsNalUnit> CreateInstance(const NalUnitPtr& unit) {
    return new PpsNalUnit(unit);
  }

  uint8_t pic_parameter_set_id = 0;
  uint8_t seq_parameter_set_id = 0;
  bool entropy_coding_mode_flag = false;
  bool pic_order_present_flag = false;
  uint8_t num_slice_groups_minus1 = 0;
  uint8_t slice_group_map_type = 0;
  // The slice-group arrays stay null unless the map type in use codes them, so check the type
  // before touching one.
  std::unique_ptr<int32_t[]> run_length_minus1;
  std::unique_ptr<int32_t[]> top_left;
  std::unique_ptr<int32_t[]> bottom_right;
  bool slice_group_change_direction_flag = false;
  int32_t slice_group_change_rate_minus1 = 0;
  int32_t pic_size_in_map_units_minus1 = 0;
  std::unique_ptr<int32_t[]> slice_group_id;
  // Defaults for the slices that use this set; a slice replaces them when its
  // num_ref_idx_active_override_flag is set.
  int32_t num_ref_idx_l0_active_minus1 = 0;
  int32_t num_ref_idx_l1_active_minus1 = 0;
  bool weighted_pred_flag = false;
  uint8_t weighted_bipred_idc = 0;
  int32_t pic_init_qp_minus26 = 0;
  int32_t pic_init_qs_minus26 = 0;
  int32_t chroma_qp_index_offset = 0;
  bool deblocking_filter_control_present_flag = false;
  bool constrained_intra_pred_flag = false;
  bool redundant_pic_cnt_present_flag = false;
};
using PpsNalUnitPtr = boost::intrusive_ptr<PpsNalUnit>;

// A slice header cannot be read on its own: frame_num, for one, takes log2_max_frame_num_minus4 +
// 4 bits, and the picture parameter set decides whether fields such as redundant_pic_cnt are there
// at all. Pass the sets the slice refers to. They serve the parsing only; the object keeps no
// reference to them.
class SliceNalUnit : public ParsedNalUnit {
 public:
  SliceNalUnit(const NalUnitPtr& unit, const SpsNalUnitPtr& sps, const PpsNalUnitPtr& pps);
  static boost::intrusive_ptr<SliceNalUnit> CreateInstance(const NalUnitPtr& unit,
                                                           const SpsNalUnitPtr& sps,
                                                           const PpsNalUnitPtr& pps) {
    return new SliceNalUnit(unit, sps, pps);
  }

  uint32_t first_mb_in_slice = 0;
  uint32_t slice_type = 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  uint32_t pic_parameter_set_id = 0;
  uint32_t frame_num = 0;
  bool field_pic_flag = false;
  bool bottom_field_flag = false;
  uint32_t idr_pic_id = 0;
  uint32_t pic_order_cnt_lsb = 0;
  int32_t delta_pic_order_cnt_bottom = 0;
  int32_t delta_pic_order_cnt[2] = {};
  uint32_t redundant_pic_cnt = 0;
  bool direct_spatial_mv_pred_flag = false;
  bool num_ref_idx_active_override_flag = false;
  uint32_t num_ref_idx_l0_active_minus1 = 0, num_ref_idx_l1_active_minus1 = 0;
  bool ref_pic_list_reordering_flag_l0 = false, ref_pic_list_reordering_flag_l1 = false;
  // A header may carry a whole list of reordering commands, but there is room here for one
  // command's values, so the full list cannot be rebuilt from these fields.
  uint32_t reordering_of_pic_nums_idc = 0, abs_diff_pic_num_minus1 = 0;
  uint32_t long_term_pic_num = 0;
  bool no_output_of_prior_pics_flag = false, long_term_reference_flag = false,
       adaptive_ref_pic_marking_mode_flag = false;
  // As with the reordering, one value of each is kept although a header may code several
  // operations in a row.
  uint32_t memory_management_control_operation = 0, difference_of_pic_nums_minus1 = 0,
           long_term_frame_idx = 0, max_long_term_frame_idx_plus1 = 0;
  bool mmco5 = false;
};
using SliceNalUnitPtr = boost::intrusive_ptr<SliceNalUnit>;

}  // namespace qvh264
