// The field-order converter on ffmpeg pictures: the one-line shift each way, black fill in the
// frame's levels, views of spare lines instead of copies, the round trip back to the source,
// and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter_test_util.h"
#include "qverror/exceptions.h"
#include "qvvfilter/field_order_converter.h"

namespace {

using filtertest::Frame;
using filtertest::FramePtr;
using filtertest::Info;
using filtertest::InfoPtr;

// Feeds frames of chosen geometry, format and field order through the converter and compares what
// comes out, line by line or by buffer address, with what went in. Field order is a plain number
// here: 0 is top first, 1 is bottom first, and 2 stands for a source that is not interlaced.
// Content checks use two ffmpeg pictures, while the view and refusal tests build their own
// buffers, because there the spare lines, stride and declared size decide the result.
constexpr int32_t kW = 720, kH = 480;

InfoPtr Interlaced(int32_t mode, int32_t w = kW, int32_t h = kH) {
  InfoPtr info = Info::Sized(w, h);
  info->mode = mode;
  info->rate = qvvideo::Rational(30000, 1001);
  info->aspect = qvvideo::Rational(4, 3);
  return info;
}

// Built on first use and then shared by the tests. The list is empty if the media could not be
// made, so the tests assert its size before looping; otherwise their loops would check nothing and
// pass.
const std::vector<std::vector<uint8_t>>& Pictures() {
  static const auto frames = filtertest::MakeFrames(
      "vfilter-smptebars-720x480.yuyv", "smptebars=size=720x480:rate=30000/1001", kW, kH, 2);
  return frames;
}

// Activation happens in here, so a test that expects activation to fail has to create and connect
// the converter itself.
qvvfilter::FieldOrderConverterPtr Converter(qvvideo::VideoSourcePtr source) {
  auto c = qvvfilter::FieldOrderConverter::CreateInstance();
  c->Connect(source);
  c->SafeActivate();
  return c;
}

std::vector<uint8_t> Line(const std::vector<uint8_t>& picture, int32_t l) {
  return {picture.begin() + size_t(l) * kW * 2, picture.begin() + size_t(l + 1) * kW * 2};
}

// In YUYV the even bytes are luma and the odd ones chroma, and chroma 128 is neutral, so only the
// luma level varies.
std::vector<uint8_t> BlackLine(uint8_t luma) {
  std::vector<uint8_t> line(kW * 2, 128);
  for (size_t i = 0; i < line.size(); i += 2) line[i] = luma;
  return line;
}

TEST(FieldOrderConverter, ShiftsOneLineAndFillsBlack) {
  ASSERT_EQ(Pictures().size(), 2u);
  struct Case {
    int32_t mode;  // of the source
    qvvideo::Region region;
    uint8_t black;
  };
  const Case cases[] = {
      {0, qvvideo::kMpegDecodedRegion, 16},   // top first -> the picture moves down
      {1, qvvideo::kMpegDecodedRegion, 16},   // bottom first -> up
      {0, qvvideo::Region{{3, 0, 3, 0}}, 0},  // full-range levels: black luma is 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " black " + std::to_string(c.black));
    InfoPtr info = Interlaced(c.mode);
    filtertest::FramesPtr source = filtertest::ActiveFrames(info);
    for (const auto& p : Pictures()) {
      // The buffer holds exactly the 480 picture lines, with no spare line to move into, so the
      // converter has to copy.
      FramePtr f(new Frame(info, kH, 0, kW * 2, c.region));
      std::copy(p.begin(), p.end(), f->bytes().begin());
      source->Add(f);
    }
    auto converter = Converter(source);
    qvvideo::VideoInfoAccess access(converter->GetVideoInfo());
    EXPECT_EQ(access.GetFrameMode(), 1 - c.mode);
    EXPECT_EQ(access.GetFrameSize(), (qvvideo::FrameSize{kW, kH}));
    EXPECT_EQ(access.GetFrameRate(), qvvideo::Rational(30000, 1001));
    EXPECT_EQ(access.GetAspectRatio(), qvvideo::Rational(4, 3));
    for (const auto& p : Pictures()) {
      qvvideo::VideoUnitPtr u = converter->NextTypedUnit();
      ASSERT_TRUE(u);
      EXPECT_EQ(u->GetLineCount(), kH + 1);
      EXPECT_EQ(u->GetStride(), kW * 2);
      EXPECT_EQ(u->GetRegion(), c.region);
      qvvideo::VideoInfoPtr unit_info;
      u->GetInfo(unit_info);
      EXPECT_EQ(qvvideo::VideoInfoAccess(unit_info).GetFrameMode(), 1 - c.mode);
      const std::vector<uint8_t> got = filtertest::Picture(*u, kW, kH);
      if (c.mode == 0) {
        EXPECT_EQ(u->GetLineOffset(), 0);
        EXPECT_EQ(Line(got, 0), BlackLine(c.black));
        for (int32_t l = 1; l < kH; ++l) ASSERT_EQ(Line(got, l), Line(p, l - 1)) << l;
      } else {
        EXPECT_EQ(u->GetLineOffset(), 1);
        for (int32_t l = 0; l + 1 < kH; ++l) ASSERT_EQ(Line(got, l), Line(p, l + 1)) << l;
        EXPECT_EQ(Line(got, kH - 1), BlackLine(c.black));
      }
    }
    EXPECT_FALSE(converter->NextTypedUnit());
  }
}

// The picture has to match in full, including the line at the edge that the first pass moved out
// of view. That works only if the first converter keeps this line in its buffer and the second
// moves the picture back over it.
TEST(FieldOrderConverter, ConvertedTwiceGivesTheSourceBack) {
  ASSERT_EQ(Pictures().size(), 2u);
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    InfoPtr info = Interlaced(mode);
    filtertest::FramesPtr source = filtertest::ActiveFrames(info);
    for (const auto& p : Pictures()) source->Add(Frame::Of(info, p.data(), kW, kH));
    auto first = Converter(source);
    auto second = Converter(first);
    EXPECT_EQ(qvvideo::VideoInfoAccess(second->GetVideoInfo()).GetFrameMode(), mode);
    for (const auto& p : Pictures()) {
      qvvideo::VideoUnitPtr u = second->NextTypedUnit();
      ASSERT_TRUE(u);
      EXPECT_EQ(filtertest::Picture(*u, kW, kH), p);
    }
    EXPECT_FALSE(second->NextTypedUnit());
  }
}

TEST(FieldOrderConverter, SpareLinesGiveViews) {
  // 486 lines, the 480-line picture from line 6: a line above to move into, none below.
  InfoPtr info = Interlaced(0);
  FramePtr frame(new Frame(info, 486, 6, kW * 2));
  for (int32_t l = 0; l < 486; ++l) std::fill_n(frame->Line(l), kW * 2, uint8_t(l));
  auto down = Converter(filtertest::ActiveFrames(info, {frame}));
  qvvideo::VideoUnitPtr u = down->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetLineOffset(), 5);
  EXPECT_EQ(u->GetLineCount(), 486);
  EXPECT_EQ(u->GetData(), frame->Line(5));    // no copy
  // The source dropped its reference when it handed the frame out, so the extra one belongs to the
  // view. The count of 1 after the reset also shows that the converter holds on to nothing.
  EXPECT_GT(frame->RefCountForTesting(), 1);  // the view keeps its source
  u.reset();
  EXPECT_EQ(frame->RefCountForTesting(), 1);

  InfoPtr bottom = Interlaced(1);
  FramePtr tight(new Frame(bottom, 486, 6, kW * 2));
  for (int32_t l = 0; l < 486; ++l) std::fill_n(tight->Line(l), kW * 2, uint8_t(l));
  auto up = Converter(filtertest::ActiveFrames(bottom, {tight}));
  u = up->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetLineCount(), kH + 1);  // copied: nothing below the picture
  EXPECT_EQ(u->GetLineOffset(), 1);
  EXPECT_EQ(u->GetData()[0], 7);
  EXPECT_EQ(tight->RefCountForTesting(), 1);
}

TEST(FieldOrderConverter, ActivationNeedsAnInterlacedSource) {
  struct Case {
    qvvideo::VideoInfoPtr info;
    const char* message;
  };
  InfoPtr progressive = Interlaced(2);
  // The second info has a size but no mode set, so its frame mode query gives null; that is a
  // different refusal from a mode that is present but not interlaced.
  const Case cases[] = {
      {progressive, "[FieldOrderConverter::Activate] Source frame mode is not interlaced."},
      {Info::Sized(kW, kH),
       "[FieldOrderConverter::Activate] Source information doesn't have field order "
       "information."},
  };
  for (const Case& c : cases) {
    auto converter = qvvfilter::FieldOrderConverter::CreateInstance();
    converter->Connect(filtertest::ActiveFrames(c.info));
    try {
      converter->SafeActivate();
      ADD_FAILURE() << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A failed activation must not leave converted info behind for a downstream element to read.
    EXPECT_FALSE(converter->GetVideoInfo());
  }
  auto unconnected = qvvfilter::FieldOrderConverter::CreateInstance();
  EXPECT_THROW(unconnected->SafeActivate(), std::logic_error);
}

TEST(FieldOrderConverter, RefusesFramesItCannotShift) {
  struct Case {
    int32_t mode;
    std::function<qvvideo::VideoUnitPtr()> make;
    const char* message;  // null: a stream error
  };
  InfoPtr top = Interlaced(0), bottom = Interlaced(1);
  const qvvideo::Region rgb{{3, 1, 2, 1}};
  const Case cases[] = {
      {0, [&] { return new Frame(top, kH, 0, kW * 2, rgb); },
       "[TopToBottom::TopToBottom] Only YCbCr is supported."},
      {1, [&] { return new Frame(bottom, kH, 0, kW * 2, rgb); },
       "[BottomToTopUnit::BottomToTopUnit] Only YCbCr is supported."},
      {0, [&] { return new Frame(new qvvideo::VideoInfo, kH, 0, kW * 2); },
       "[TopToBottom::TopToBottom] No frame size information."},
      {1, [&] { return new Frame(new qvvideo::VideoInfo, kH, 0, kW * 2); },
       "[BottomToTopUnit::BottomToTopUnit] No frame size information."},
      {0, [&] { return new Frame(top, kH - 1, 0, kW * 2); }, nullptr},  // too few lines
      {1, [&] { return new Frame(bottom, kH, 0, kW); }, nullptr},       // short lines
      {0, [&] { return new Frame(Interlaced(0, kW, 576), 576, 0, kW * 2); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "stream error");
    // The stream's own info is valid in each case, so activation succeeds and the refusal has to
    // come from the pulled frame. In the last case the frame fits its buffer, but its 576 lines
    // differ from the stream's 480.
    InfoPtr info = c.mode == 0 ? top : bottom;
    auto converter = Converter(filtertest::ActiveFrames(info, {c.make()}));
    if (c.message) {
      try {
        converter->NextTypedUnit();
        ADD_FAILURE();
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    } else {
      EXPECT_THROW(converter->NextTypedUnit(), qverror::InvalidStreamException);
    }
  }
}

}  // namespace
