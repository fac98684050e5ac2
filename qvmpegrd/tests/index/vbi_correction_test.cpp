// The VBI correction copy of a decoded archive picture: lines two up, the last line twice.
#include <gtest/gtest.h>

#include "qverror/exceptions.h"
#include "qvmpegrd/vbi_correction_unit.h"

namespace {

using qvmpegrd::detail::SeaChangeVbiCorrectionVideoUnit;

class SizedInfo : public qvvideo::HasFrameSize {
 public:
  explicit SizedInfo(int width) : width_(width) {}
  qvvideo::FrameSize GetFrameSize() const override { return {width_, 512}; }

 private:
  int width_;
};
class UnsizedInfo : public qvvideo::VideoInfo {};

// Line k of the source holds the byte k + 1 (line offset lines above the first active line).
class Picture : public qvvideo::VideoUnit {
 public:
  Picture(qvvideo::VideoInfoPtr info, int lines, int offset, int stride, int format)
      : info_(info),
        lines_(lines),
        offset_(offset),
        stride_(stride),
        bytes_(size_t(lines) * stride) {
    for (int k = 0; k < lines; ++k)
      std::fill(bytes_.begin() + size_t(k) * stride, bytes_.begin() + size_t(k + 1) * stride,
                static_cast<uint8_t>(k + 1));
    region_.values[3] = format;
  }
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return offset_; }
  uint8_t* GetData() const override {
    return const_cast<uint8_t*>(bytes_.data()) + size_t(offset_) * stride_;
  }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return region_; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }

 private:
  qvvideo::VideoInfoPtr info_;
  int lines_, offset_, stride_;
  qvvideo::Region region_;
  std::vector<uint8_t> bytes_;
};

struct FormatCase {
  int format;
  int bytes_per_pixel;
};
class VbiCorrectionFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(VbiCorrectionFormats, RowsMoveUpByTwo) {
  const int row = 720 * GetParam().bytes_per_pixel;
  qvvideo::VideoUnitPtr source(
      new Picture(new SizedInfo(720), 512, 6, row + 64, GetParam().format));
  SeaChangeVbiCorrectionVideoUnit unit(source);
  EXPECT_EQ(unit.GetStride(), row);
  EXPECT_EQ(unit.GetLineCount(), 512);
  EXPECT_EQ(unit.GetLineOffset(), 6);
  EXPECT_EQ(unit.GetRegion(), source->GetRegion());
  const uint8_t* top = unit.GetData() - 6 * row;  // the offset keeps pointing into our buffer
  auto line = [&](int k) { return top + size_t(k) * row; };
  EXPECT_EQ(line(0)[0], 3);  // source line 2
  EXPECT_EQ(line(0)[row - 1], 3);
  EXPECT_EQ(line(509)[0],
            static_cast<uint8_t>(512));  // source line 511 (its byte 511 + 1, wrapped)
  EXPECT_EQ(line(510)[0], line(511)[0]);
  EXPECT_EQ(line(511)[0], static_cast<uint8_t>(512));
  EXPECT_EQ(line(6)[0], 9);  // rows above the active picture move as well
}

INSTANTIATE_TEST_SUITE_P(Cases, VbiCorrectionFormats,
                         ::testing::Values(FormatCase{0, 2}, FormatCase{1, 3}, FormatCase{2, 4},
                                           FormatCase{5, 2}, FormatCase{6, 4}));

TEST(VbiCorrection, RefusesWhatItCannotCopy) {
  try {
    SeaChangeVbiCorrectionVideoUnit unit(new Picture(new SizedInfo(720), 512, 0, 1440, 7));
    FAIL();
  } catch (const qverror::LogicException& e) {
    EXPECT_EQ(e.GetMessage(), "do not support codec type :7");
  }
  try {
    SeaChangeVbiCorrectionVideoUnit unit(new Picture(new UnsizedInfo(), 512, 0, 1440, 0));
    FAIL();
  } catch (const qverror::LogicException& e) {
    EXPECT_EQ(e.GetMessage(), "videoInfo do not conatain frame size info");
  }
  // Two lines: nothing to move, both copies of the last; the copy stays inside the buffer.
  SeaChangeVbiCorrectionVideoUnit tiny(new Picture(new SizedInfo(4), 2, 0, 8, 0));
  EXPECT_EQ(tiny.GetData()[0], 2);
  EXPECT_EQ(tiny.GetData()[8], 2);
}

}  // namespace
