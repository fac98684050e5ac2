// Brings the pulldown decoder's whole pictures back to the coded frame rate: the rate is worked
// out from the display cadence of the first pictures, the output is declared progressive at
// that rate, and a picture is dropped only when the displayed fields fall more than one frame
// behind what the coded rate predicts. Runs on the pulling thread.
#include <deque>
#include <stdexcept>
#include <string>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_video_decoder.h"

namespace qvmpeg {
namespace detail {
namespace {
const char kModule[] = "qvmpeg\\modules\\inverse_telecine_filter.cpp";
using qvvideo::Rational;
}  // namespace

// Size and aspect ratio are asked of upstream; mode and rate are this filter's own.
class InverseTelecineInfo : public qvvideo::HasFrameMode,
                            public qvvideo::HasFrameRate,
                            public qvvideo::HasFrameSize,
                            public qvvideo::HasAspectRatio {
 public:
  InverseTelecineInfo(const qvvideo::VideoInfoPtr& upstream, Rational rate)
      : upstream_(upstream), rate_(rate) {}
  int32_t GetFrameMode() const override { return 2; }
  Rational GetFrameRate() const override { return rate_; }
  qvvideo::FrameSize GetFrameSize() const override {
    return qvvideo::VideoInfoAccess(upstream_).GetFrameSize();
  }
  Rational GetAspectRatio() const override {
    return qvvideo::VideoInfoAccess(upstream_).GetAspectRatio();
  }

 private:
  qvvideo::VideoInfoPtr upstream_;
  Rational rate_;
};

// Passes the upstream picture through without copying and replaces only its info. Holding unit_
// keeps the picture alive while the output is in use.
class InverseTelecineUnit : public qvvideo::VideoUnit {
 public:
  InverseTelecineUnit(PulldownVideoUnitPtr unit, qvvideo::VideoInfoPtr info)
      : unit_(std::move(unit)), info_(std::move(info)) {}
  int32_t GetLineCount() const override { return unit_->GetLineCount(); }
  int32_t GetLineOffset() const override { return unit_->GetLineOffset(); }
  uint8_t* GetData() const override { return unit_->GetData(); }
  int32_t GetStride() const override { return unit_->GetStride(); }
  qvvideo::Region GetRegion() const override { return unit_->GetRegion(); }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }

 private:
  PulldownVideoUnitPtr unit_;
  qvvideo::VideoInfoPtr info_;
};

class InverseTelecineFilter : public qvmpeg::InverseTelecineFilter {
 public:
  void Connect(const PulldownVideoSourcePtr& source) override { source_ = source; }
  void SetCodedFrameRate(Rational rate) override { coded_rate_ = rate; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = info_; }

  void Activate() override {
    if (!source_)
      throw std::logic_error("[InverseTelecineFilter::Activate] source element is not registered.");
    lookahead_.clear();
    // Four pictures cover two rounds of a 3:2 cadence. A null that ends the loop early is stored
    // as well, so NextUnit meets the end in its proper place.
    for (int i = 0; i < 4; ++i) {
      PulldownVideoUnitPtr unit = source_->NextTypedUnit();
      lookahead_.push_back(unit);
      if (!unit) break;
    }
    const qvvideo::VideoInfoPtr upstream = source_->GetVideoInfo();
    // 1/1 stands for no rate given; then the cadence decides. Another rate from SetCodedFrameRate
    // is taken without a check against the pictures.
    if (coded_rate_ == Rational(1, 1))
      coded_rate_ =
          GuessCodedFrameRate(lookahead_, qvvideo::VideoInfoAccess(upstream).GetFrameRate());
    info_ = new InverseTelecineInfo(upstream, coded_rate_);
    // Display fields due per coded field: 30 Hz display over 24 Hz coded gives 5/4.
    ratio_ = qvvideo::VideoInfoAccess(upstream).GetFrameRate() / coded_rate_;
    coded_fields_ = display_fields_ = 0;
  }

  void Inactivate() override { lookahead_.clear(); }

  // Delivers the look-ahead pictures first, then pulls the source. A picture counts as two coded
  // fields, and the running counts decide whether it is passed on or dropped.
  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    for (;;) {
      PulldownVideoUnitPtr unit;
      if (!lookahead_.empty()) {
        unit = lookahead_.front();
        lookahead_.pop_front();
      } else {
        unit = source_->NextTypedUnit();
      }
      if (!unit) {
        // The end stays the end; a null taken from the look-ahead is not pulled past.
        lookahead_.push_front(PulldownVideoUnitPtr());
        return;
      }
      coded_fields_ += 2;
      display_fields_ += unit->GetDisplayFieldCount();
      const Rational expected = ratio_ * coded_fields_;
      const Rational lag = expected - display_fields_;
      // With a ratio of 5/4 and pictures of two fields, the lag grows by 1/2 per picture: 2 after
      // the fourth, 5/2 after the fifth, which is dropped. Four of five remain, which is the coded
      // rate. The counts restart because the drop settles the lag.
      if (lag > 2) {
        coded_fields_ = display_fields_ = 0;
        continue;
      }
      // In a 3:2 cadence the second picture brings the total to 5 fields against 5 expected. At
      // such a match the lag is zero, so restarting the counts loses nothing and keeps them small;
      // the 0xFFFF bound does so where a match does not come.
      if ((expected.denominator() == 1 && expected.numerator() == display_fields_) ||
          display_fields_ > 0xFFFF)
        coded_fields_ = display_fields_ = 0;
      out = new InverseTelecineUnit(unit, info_);
      return;
    }
  }

 private:
  PulldownVideoSourcePtr source_;
  qvvideo::VideoInfoPtr info_;
  Rational coded_rate_{1, 1};
  Rational ratio_{1, 1};
  std::deque<PulldownVideoUnitPtr> lookahead_;
  int32_t coded_fields_ = 0;
  int32_t display_fields_ = 0;
};

}  // namespace detail

qvvideo::Rational InverseTelecineFilter::GuessCodedFrameRate(
    const std::deque<PulldownVideoUnitPtr>& units, qvvideo::Rational display_rate) {
  using qvvideo::Rational;
  int32_t display_fields = 0, coded_fields = 0;
  for (const PulldownVideoUnitPtr& u : units) {
    if (!u) continue;
    display_fields += u->GetDisplayFieldCount();
    coded_fields += 2;
  }
  if (coded_fields == 0)
    throw qverror::StreamTooShortException(
        "[InverseTelecineFilter::GuessCodedFrameRate] even single unit is available.",
        detail::kModule, __LINE__);
  // r = display_fields / coded_fields, compared exactly by cross-multiplying.
  const int64_t d = display_fields, c = coded_fields;
  // Ratios strictly between 1 and 2 are taken as 3:2 pulldown, because a short look-ahead need not
  // average 5/4: fields 3, 2, 3, 2 give 10/8, but 3, 2, 3 give 8/6.
  if (d > c && d < 2 * c) return display_rate * Rational(4, 5);
  // Pictures shown twice, such as 30 Hz coded on a 60 Hz display: 16 fields for 8.
  if (d == 2 * c) return display_rate / 2;
  if (d == c) return display_rate;
  // An average of five fields per picture, such as 4, 6, 4, 6 giving 20 for 8, turns 60 Hz into
  // 24. Other ratios, such as 18/8, throw.
  if (2 * d == 5 * c) return display_rate * Rational(2, 5);
  const std::string value =
      platform::Format("display_fields / coded_fields = %d / %d", display_fields, coded_fields);
  throw qverror::InvalidStreamParamException(
      "pulldown cadence", value,
      "[InverseTelecineFilter::GuessCodedFrameRate] pulldown cadence is not supported. " + value,
      detail::kModule, __LINE__);
}

boost::intrusive_ptr<InverseTelecineFilter> InverseTelecineFilter::CreateInstance() {
  return new detail::InverseTelecineFilter();
}

}  // namespace qvmpeg
