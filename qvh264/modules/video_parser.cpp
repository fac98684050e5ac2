// Pictures from NAL units. A picture's unit starts with its first slice and runs up to the
// first slice of the next picture; the POC follows pic_order_cnt_type 0 and 2.
#include "qvh264/video_parser.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "qverror/exceptions.h"

namespace qvh264 {
namespace detail {

namespace {
// Splits a pulled sequence of NAL units into pictures and numbers them in output order. Activate
// must run first: it reads up to a slice it can parse and parks that slice in lookahead_. NextUnit
// then builds one unit per call from the parked slice, pulling until a slice of another picture
// turns up, which it parks in turn. The order count of a picture depends on earlier ones, so the
// parser owns one PocState and lends it to each unit it creates.
constexpr const char* kModule = "qvh264\\modules\\video_parser.cpp";

// What one picture leaves for the next: the lsb/msb pair serves pic_order_cnt_type 0, the
// frame_num pair type 2.
struct PocState {
  uint32_t prev_lsb = 0;
  int32_t prev_msb = 0;
  uint32_t prev_frame_num = 0;
  int32_t prev_frame_num_offset = 0;
};

// Both slices are read against the same SPS, whose pic_order_cnt_type decides which order count
// fields are compared.
bool SamePicture(const SliceNalUnit& n, const SliceNalUnit& l, const SpsNalUnit& sps) {
  if (n.frame_num != l.frame_num) return false;
  if (n.field_pic_flag != l.field_pic_flag) return false;
  if (n.field_pic_flag && n.bottom_field_flag != l.bottom_field_flag) return false;
  // Differing nal_ref_idc values split pictures only if one is zero: 2 and 3 may share a picture,
  // 0 and 2 may not.
  if (n.GetNalRefIdc() != l.GetNalRefIdc() && (n.GetNalRefIdc() == 0 || l.GetNalRefIdc() == 0))
    return false;
  const bool n_idr = n.GetNalUnitType() == 5, l_idr = l.GetNalUnitType() == 5;
  if (n_idr != l_idr) return false;
  if (n_idr && n.idr_pic_id != l.idr_pic_id) return false;
  if (sps.pic_order_cnt_type == 0 && (n.pic_order_cnt_lsb != l.pic_order_cnt_lsb ||
                                      n.delta_pic_order_cnt_bottom != l.delta_pic_order_cnt_bottom))
    return false;
  if (sps.pic_order_cnt_type == 1 && (n.delta_pic_order_cnt[0] != l.delta_pic_order_cnt[0] ||
                                      n.delta_pic_order_cnt[1] != l.delta_pic_order_cnt[1]))
    return false;
  return true;
}
}  // namespace

class H264VideoParserUnit : public qvh264::H264VideoParserUnit {
 public:
  H264VideoParserUnit(SpsNalUnitPtr sps, PpsNalUnitPtr pps, PocState* state)
      : sps_(std::move(sps)), pps_(std::move(pps)), state_(state) {}

  int32_t GetPicOrderCnt() const override { return poc_; }
  // Needs at least one slice; NextUnit adds the first before it hands a unit out.
  uint32_t GetFrameNum() const override { return slices_.front()->frame_num; }
  // 0 is a frame, 1 a bottom field, 2 a top field.
  int GetPictureStructure() const override {
    const SliceNalUnit& s = *slices_.front();
    return !s.field_pic_flag ? 0 : (s.bottom_field_flag ? 1 : 2);
  }
  bool IsIdr() const override { return !nals_.empty() && nals_.front()->GetNalUnitType() == 5; }
  uint32_t GetIdrPicId() const override { return slices_.front()->idr_pic_id; }
  int GetSliceCount() const override { return static_cast<int>(slices_.size()); }
  SliceNalUnitPtr GetSlice(int index) const override { return slices_[index]; }
  int GetNalUnitCount() const override { return static_cast<int>(nals_.size()); }
  NalUnitPtr GetNalUnit(int index) const override { return nals_[index]; }

  // The first call fixes the order count, so it must bring the picture's first slice. Later calls
  // only append; slice is null for units that are not slices.
  void Add(const NalUnitPtr& nal, const SliceNalUnitPtr& slice) {
    nals_.push_back(nal);
    if (slice) slices_.push_back(slice);
    if (poc_pending_) {
      poc_pending_ = false;
      ComputePoc();
    }
  }

 private:
  void ComputePoc() {
    PocState& st = *state_;
    // An IDR picture restarts the count at zero and returns before the switch, so a type 1 stream
    // throws only at its first non-IDR picture.
    if (slices_.empty() || slices_.front()->GetNalUnitType() == 5) {
      st = PocState();
      poc_ = 0;
      return;
    }
    const SliceNalUnit& s = *slices_.front();
    switch (sps_->pic_order_cnt_type) {
      case 0: {
        const int bits = sps_->log2_max_pic_order_cnt_lsb_minus4 + 4;
        const uint32_t max_lsb = bits >= 32 ? 0x80000000u : (1u << bits);
        const uint32_t lsb = s.pic_order_cnt_lsb;
        int32_t msb = st.prev_msb;
        // The lsb wraps, so a jump of half its range or more means the msb moved. With max_lsb 16,
        // prev_lsb 14 and lsb 2, the drop of 12 reaches 8, msb grows by 16 and top becomes 18. A
        // rise of more than half steps msb back instead, for a picture output before the wrap.
        if (lsb < st.prev_lsb && st.prev_lsb - lsb >= max_lsb / 2)
          msb = static_cast<int32_t>(static_cast<uint32_t>(st.prev_msb) + max_lsb);
        else if (lsb > st.prev_lsb && lsb - st.prev_lsb > max_lsb / 2)
          msb = static_cast<int32_t>(static_cast<uint32_t>(st.prev_msb) - max_lsb);
        // A frame takes the smaller of its two fields' counts: top 18 with a bottom delta of -1
        // gives 17.
        const int32_t top = static_cast<int32_t>(static_cast<uint32_t>(msb) + lsb);
        // The bottom field's count may lie beyond 32 bits of a damaged stream.
        poc_ = s.field_pic_flag
                   ? top
                   : static_cast<int32_t>(std::clamp<int64_t>(
                         std::min<int64_t>(top, int64_t{top} + s.delta_pic_order_cnt_bottom),
                         INT32_MIN, INT32_MAX));
        // Only reference pictures move the prediction; the next picture is measured from the last
        // of them.
        if (s.GetNalRefIdc() != 0) {
          st.prev_lsb = lsb;
          st.prev_msb = msb;
        }
        break;
      }
      case 1:
        throw qverror::InvalidStreamException("H264VideoParser: POC MODE 1 unsupported", kModule,
                                              101);
      case 2: {
        const int bits = sps_->log2_max_frame_num_minus4 + 4;
        const uint32_t max_frame_num = bits >= 32 ? 0x80000000u : (1u << bits);
        // A frame_num below the previous one means it wrapped. With max_frame_num 16, going from
        // 15 to 0 raises the offset from 0 to 16, so the count is 32, or 31 for a non-reference
        // picture.
        const int32_t offset =
            s.frame_num < st.prev_frame_num
                ? static_cast<int32_t>(static_cast<uint32_t>(st.prev_frame_num_offset) +
                                       max_frame_num)
                : st.prev_frame_num_offset;
        poc_ = static_cast<int32_t>(2u * (static_cast<uint32_t>(offset) + s.frame_num)) -
               (s.GetNalRefIdc() == 0 ? 1 : 0);
        st.prev_frame_num = s.frame_num;
        st.prev_frame_num_offset = offset;
        break;
      }
      default:
        poc_ = 0;
        break;
    }
  }

  std::vector<NalUnitPtr> nals_;
  std::vector<SliceNalUnitPtr> slices_;
  SpsNalUnitPtr sps_;
  PpsNalUnitPtr pps_;
  int32_t poc_ = 0;
  bool poc_pending_ = true;
  // Not owned: points into the parser and is used only during the first Add, which NextUnit makes.
  PocState* state_;
};

class H264VideoParser : public qvh264::H264VideoParser {
 public:
  void Connect(const NalSourcePtr& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  uint32_t GetTimeScale() override {
    if (!sps_) throw qverror::LogicException("H264VideoParser: no SpsUnit yet", kModule, 150);
    return sps_->time_scale;
  }
  uint32_t GetNumUnitsInTick() override {
    if (!sps_) throw qverror::LogicException("H264VideoParser: no SpsUnit yet", kModule, 155);
    return sps_->num_units_in_tick;
  }
  int GetCurrentNalPaddedSize() override { return lookahead_ ? lookahead_->GetPaddedSize() : 0; }

  // Units before the first slice that follows both parameter sets are dropped. That slice may be
  // non-IDR (type 1), and a repeated parameter set replaces the earlier one.
  void Activate() override {
    end_ = false;
    lookahead_.reset();
    if (!source_) throw qverror::LogicException("H264VideoParser: no source", kModule, 164);
    for (;;) {
      NalUnitPtr nal = source_->NextTypedUnit();
      if (!nal)
        throw qverror::InvalidStreamException("could not find PPS, SPS or IDR frame", kModule, 168);
      const int type = nal->GetNalUnitType();
      if (type == 7) {
        sps_ = SpsNalUnit::CreateInstance(nal);
      } else if (type == 8) {
        pps_ = PpsNalUnit::CreateInstance(nal);
      } else if ((type == 1 || type == 5) && sps_ && pps_) {
        lookahead_ = nal;
        break;
      }
    }
    if (!sps_ || !pps_)
      throw qverror::LogicException("H264VideoParser: no sps or pps", kModule, 179);
  }
  void Inactivate() override {}

  // An empty out marks the end of the stream.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (end_ || !lookahead_) return;
    boost::intrusive_ptr<H264VideoParserUnit> unit(new H264VideoParserUnit(sps_, pps_, &poc_));
    SliceNalUnitPtr first = SliceNalUnit::CreateInstance(lookahead_, sps_, pps_);
    unit->Add(lookahead_, first);
    for (;;) {
      NalUnitPtr nal = source_->NextTypedUnit();
      if (!nal) {
        // The last picture has no successor to close it, so it is handed out here and the next
        // call returns empty.
        end_ = true;
        out = unit;
        return;
      }
      const int type = nal->GetNalUnitType();
      SliceNalUnitPtr slice;
      if (type == 1 || type == 5) {
        slice = SliceNalUnit::CreateInstance(nal, sps_, pps_);
        // The comparison is with the picture's first slice, not the latest one.
        if (!SamePicture(*slice, *first, *sps_)) {
          // The slice is parked without being added, and the next call parses it again as its own
          // first.
          lookahead_ = nal;
          out = unit;
          return;
        }
      }
      unit->Add(nal, slice);
    }
  }

 private:
  NalSourcePtr source_;
  SpsNalUnitPtr sps_;
  PpsNalUnitPtr pps_;
  NalUnitPtr lookahead_;
  bool end_ = false;
  PocState poc_;
};

}  // namespace detail

boost::intrusive_ptr<H264VideoParser> H264VideoParser::CreateInstance() {
  return new detail::H264VideoParser();
}

// Gives an empty pointer for a null unit or one of another kind, so callers must test the result.
H264VideoParserUnitPtr CastToH264VideoParserUnit(
    const boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  return H264VideoParserUnitPtr(dynamic_cast<H264VideoParserUnit*>(unit.get()));
}

}  // namespace qvh264
