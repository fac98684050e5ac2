// VBI lines on ffmpeg pictures: 32 black lines added on top of 480- and 576-line frames and
// cropped away again without a copy, other sizes passed through as the same units, and frames
// that do not match the stream refused.
#include "qvvfilter/vbi.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter_test_util.h"
#include "qverror/exceptions.h"

namespace {

using filtertest::Frame;
using filtertest::FramePtr;
using filtertest::Info;
using filtertest::InfoPtr;

// The tests feed prepared frames to AddVBI and CropVBI, alone or chained so that the crop undoes
// the add, and compare stream infos, pixels and unit pointers. Described supplies a stream info
// whose mode, rate and aspect ratio can be recognised downstream. Connected takes an element
// through its fixed order of creation, connection and activation, and only then are units pulled.
// The frame size in the stream info decides whether an element reworks a unit or hands it on
// untouched.
InfoPtr Described(int32_t w, int32_t h) {
  InfoPtr info = Info::Sized(w, h);
  info->mode = 1;
  info->rate = qvvideo::Rational(25, 1);
  info->aspect = qvvideo::Rational(16, 9);
  return info;
}

// Serves both elements, since it needs only CreateInstance, Connect, GetSources and SafeActivate.
// In a chain the upstream element comes from its own Connected call, so it is already active when
// the next one is connected to it.
template <class Element>
boost::intrusive_ptr<Element> Connected(qvvideo::VideoSourcePtr source) {
  auto e = Element::CreateInstance();
  e->Connect(source);
  std::vector<qvstream::ElementPtr> up;
  e->GetSources(up);
  EXPECT_EQ(up.size(), 1u);
  e->SafeActivate();
  return e;
}

TEST(Vbi, AddedLinesAreBlackAndCropGivesTheSourceBack) {
  for (const int32_t h : {480, 576}) {
    SCOPED_TRACE(h);
    const std::string size = "720x" + std::to_string(h);
    const auto pictures = filtertest::MakeFrames("vfilter-testsrc2-" + size + ".yuyv",
                                                 "testsrc2=size=" + size + ":rate=25", 720, h, 2);
    ASSERT_EQ(pictures.size(), 2u);
    InfoPtr info = Described(720, h);
    filtertest::FramesPtr source = filtertest::ActiveFrames(info);
    for (const auto& p : pictures) source->Add(Frame::Of(info, p.data(), 720, h));
    auto add = Connected<qvvfilter::AddVBI>(source);
    auto crop = Connected<qvvfilter::CropVBI>(add);
    // The elements may change only the height: 480 becomes 512 and 576 becomes 608 after the add,
    // and the crop restores it. Mode, rate and aspect ratio must survive both steps.
    for (const qvvideo::VideoInfoPtr& i : {add->GetVideoInfo(), crop->GetVideoInfo()}) {
      qvvideo::VideoInfoAccess access(i);
      EXPECT_EQ(access.GetFrameMode(), 1);
      EXPECT_EQ(access.GetFrameRate(), qvvideo::Rational(25, 1));
      EXPECT_EQ(access.GetAspectRatio(), qvvideo::Rational(16, 9));
    }
    EXPECT_EQ(qvvideo::VideoInfoAccess(add->GetVideoInfo()).GetFrameSize(),
              (qvvideo::FrameSize{720, h + 32}));
    EXPECT_EQ(qvvideo::VideoInfoAccess(crop->GetVideoInfo()).GetFrameSize(),
              (qvvideo::FrameSize{720, h}));

    // Pulled through AddVBI alone (a second chain over the same pictures).
    filtertest::FramesPtr again = filtertest::ActiveFrames(info);
    // Pulling uses up a source's units, and the first chain is read through the crop further down,
    // so looking at the added frames by themselves takes a second source with its own frames.
    for (const auto& p : pictures) again->Add(Frame::Of(info, p.data(), 720, h));
    auto add_only = Connected<qvvfilter::AddVBI>(again);
    for (const auto& p : pictures) {
      qvvideo::VideoUnitPtr added = add_only->NextTypedUnit();
      ASSERT_TRUE(added);
      EXPECT_EQ(added->GetLineCount(), h + 32);
      EXPECT_EQ(added->GetLineOffset(), 0);
      EXPECT_EQ(added->GetStride(), 1440);
      EXPECT_EQ(added->GetRegion(), (qvvideo::Region{{3, 1, 2, 0}}));
      const std::vector<uint8_t> got = filtertest::Picture(*added, 720, h + 32);
      // The added lines fill the first 32 x 1440 bytes. Even bytes are luma at 16 and odd bytes
      // are chroma at 128, which is black in video range.
      for (size_t i = 0; i < size_t(32) * 1440; i += 2) {
        ASSERT_EQ(got[i], 16) << i;
        ASSERT_EQ(got[i + 1], 128) << i;
      }
      EXPECT_TRUE(std::equal(p.begin(), p.end(), got.begin() + 32 * 1440));
    }

    for (const auto& p : pictures) {
      qvvideo::VideoUnitPtr cropped = crop->NextTypedUnit();
      ASSERT_TRUE(cropped);
      EXPECT_EQ(cropped->GetLineOffset(), 32);  // a view of the added frame
      EXPECT_EQ(cropped->GetLineCount(), h + 32);
      EXPECT_EQ(filtertest::Picture(*cropped, 720, h), p);
    }
    EXPECT_FALSE(crop->NextTypedUnit());
  }
}

TEST(Vbi, OtherSizesPassAsTheSameUnits) {
  // The first three sizes miss the supported ones in width, height or both. 720 x 512 means
  // nothing to AddVBI but is a size CropVBI works on, so it takes the other branch below.
  const qvvideo::FrameSize sizes[] = {{720, 486}, {704, 480}, {1920, 1080}, {720, 512}};
  for (const qvvideo::FrameSize s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    InfoPtr info = Described(s.width, s.height);
    // An odd format record too: pass-through units are not looked at.
    FramePtr frame(new Frame(info, s.height, 0, s.width * 2, qvvideo::Region{{3, 1, 2, 4}}));
    auto add = Connected<qvvfilter::AddVBI>(filtertest::ActiveFrames(info, {frame}));
    const bool croppable = s.height == 512;
    auto crop = Connected<qvvfilter::CropVBI>(add);
    if (!croppable) {
      // Equal pointers after two elements show that neither one replaced the info or the unit.
      EXPECT_EQ(crop->GetVideoInfo(), qvvideo::VideoInfoPtr(info));
      EXPECT_EQ(crop->NextTypedUnit().get(), frame.get());
    } else {
      EXPECT_EQ(add->GetVideoInfo(), qvvideo::VideoInfoPtr(info));
      // AddVBI passes the unit without looking at its region, so the error can come only from the
      // crop.
      EXPECT_THROW(crop->NextTypedUnit(), std::logic_error);  // pixel code 4 cannot be cropped
    }
  }
  // No frame size at all: passed on as well.
  qvvideo::VideoInfoPtr bare(new qvvideo::VideoInfo);
  FramePtr frame(new Frame(bare, 480, 0, 1440));
  auto add = Connected<qvvfilter::AddVBI>(filtertest::ActiveFrames(bare, {frame}));
  EXPECT_EQ(add->NextTypedUnit().get(), frame.get());
}

TEST(Vbi, RefusesFramesThatDoNotMatchTheStream) {
  struct Case {
    bool add;
    std::function<qvvideo::VideoUnitPtr(InfoPtr)> make;
    const char* message;  // null: a stream error
  };
  // With 720 x 480 for the add and 720 x 512 for the crop, a line takes 1440 bytes. The stream
  // errors come from a wider picture, too few lines (470 and 500), a 1000-byte line, and a frame
  // whose info says 480 lines although its buffer has the 512 of the stream.
  const Case cases[] = {
      {true,
       [](InfoPtr i) {
         return new Frame(i, 480, 0, 1440, qvvideo::Region{{3, 1, 2, 2}});
       },
       "[qvvfilter::AddUnit] non YCbCr is not supported."},
      {true, [](InfoPtr) { return new Frame(new qvvideo::VideoInfo, 480, 0, 1440); },
       "[qvvfilter::AddUnit] source video unit does not have frame size."},
      {false,
       [](InfoPtr i) {
         return new Frame(i, 512, 0, 1440, qvvideo::Region{{3, 1, 2, 2}});
       },
       "[CropUnit::GetBytesPerPixel] non-422 color is not supported."},
      // A wider picture than the stream's would be copied past the end of each line.
      {true, [](InfoPtr) { return new Frame(Info::Sized(1920, 480), 480, 0, 3840); }, nullptr},
      {true, [](InfoPtr i) { return new Frame(i, 470, 0, 1440); }, nullptr},
      {true, [](InfoPtr i) { return new Frame(i, 480, 0, 1000); }, nullptr},
      {false, [](InfoPtr i) { return new Frame(i, 500, 0, 1440); }, nullptr},
      {false, [](InfoPtr) { return new Frame(Info::Sized(720, 480), 512, 0, 1440); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "stream error");
    // The stream must have a size that the element reworks; at another size the unit would be
    // handed on unchecked and nothing would be thrown.
    InfoPtr info = Described(720, c.add ? 480 : 512);
    filtertest::FramesPtr source = filtertest::ActiveFrames(info, {c.make(info)});
    qvvideo::VideoSourcePtr element;
    if (c.add)
      element = Connected<qvvfilter::AddVBI>(source);
    else
      element = Connected<qvvfilter::CropVBI>(source);
    // Unsupported formats and a missing frame size raise a logic_error with a fixed text, while a
    // unit that contradicts its stream raises InvalidStreamException, for which only the type is
    // checked.
    if (c.message) {
      try {
        element->NextTypedUnit();
        ADD_FAILURE();
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    } else {
      EXPECT_THROW(element->NextTypedUnit(), qverror::InvalidStreamException);
    }
  }
  // The same unsupported pixel code at a size AddVBI does not change passes.
  InfoPtr info = Described(720, 486);
  FramePtr odd(new Frame(info, 486, 0, 1440, qvvideo::Region{{3, 1, 2, 2}}));
  auto add = Connected<qvvfilter::AddVBI>(filtertest::ActiveFrames(info, {odd}));
  EXPECT_EQ(add->NextTypedUnit().get(), odd.get());
}

}  // namespace
