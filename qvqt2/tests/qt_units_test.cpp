// The import's exceptions across threads, its value classes, the time-stamp rebasing and the
// colour conversions.
#include <gtest/gtest.h>

#include <thread>

#include "qvqt2/exceptions.h"
#include "qvqt2/qt_demuxer_branch.h"
#include "qvqt2/units.h"
#include "qvvideo/color_conversion.h"

namespace {

using qvqt2::detail::IlvPcmUnit;
using qvqt2::detail::PcmInfo;

// Clones rethrown on another thread keep message, place, identity and number.
TEST(ExceptionTest, ClonesKeepEverythingAcrossThreads) {
  // Filled by the worker and read here only after join(), which is why the vector needs no lock.
  std::vector<boost::shared_ptr<qvutil::ThreadThrowable>> clones;
  std::thread worker([&] {
    // The originals are locals of the worker and are gone once it ends, so the clones must own all
    // that they report later.
    const qvqt2::QTRunTimeException runtime(1016, "decode failed", "{ID-1}", "qvqt2\\modules\\x",
                                            7);
    const qvqt2::QTOpenFileException open("cannot open", "qvqt2\\modules\\y", 8, "/a.mov",
                                          "{ID-2}");
    const qvqt2::QTInvalidParameterException param("bad", "qvqt2\\modules\\z", 9, "streamIndex",
                                                   "4", "{ID-3}");
    clones.push_back(runtime.Clone());
    clones.push_back(open.Clone());
    clones.push_back(param.Clone());
  });
  worker.join();
  try {
    clones[0]->Rethrow();
  } catch (const qvqt2::QTRunTimeException& e) {
    EXPECT_EQ(e.GetNumber(), 1016);
    EXPECT_EQ(e.GetErrorId(), "{ID-1}");
    // what() joins message, place and line as "message, place(line)"; the number and the identity
    // are not part of it.
    EXPECT_STREQ(e.what(), "decode failed, qvqt2\\modules\\x(7)");
  }
  try {
    // Caught through the base class on purpose. The cast to a reference below throws std::bad_cast
    // if the clone has lost its concrete type.
    clones[1]->Rethrow();
  } catch (const qverror::FileIOException& e) {
    EXPECT_EQ(e.GetFileName(), "/a.mov");
    EXPECT_EQ(dynamic_cast<const qvqt2::QTOpenFileException&>(e).GetErrorId(), "{ID-2}");
    EXPECT_EQ(std::string(e.what()).find("{ID-2}"), std::string::npos);
  }
  try {
    clones[2]->Rethrow();
  } catch (const qverror::InvalidParameterException& e) {
    EXPECT_EQ(e.GetParameterName(), "streamIndex");
    EXPECT_EQ(e.GetValue(), "4");
  }
}

TEST(ExceptionTest, NotSupportIsALogicErrorOnly) {
  auto raise = [] {
    throw qvqt2::QTNotSupportException("not here", "qvqt2\\modules\\d", 1, "{ID}");
  };
  EXPECT_THROW(raise(), qverror::LogicException);
  bool runtime = false;
  // The handlers are tried in order: a RuntimeException sets the flag, and the logic error
  // expected here falls through to the empty catch-all.
  try {
    raise();
  } catch (const qverror::RuntimeException&) {
    runtime = true;
  } catch (...) {
  }
  EXPECT_FALSE(runtime);
  EXPECT_THROW(throw qvqt2::QTInvalidMediaException("no media", "m", 2, "{ID}"),
               qverror::InvalidStreamException);
}

// Implements the visitor interface of InvalidStreamException alone and has none for the derived
// track exception.
struct StreamVisitor : qvutil::ExceptionVisitor, qverror::InvalidStreamException::Visitor {
  int seen = 0;
  void Visit(qverror::InvalidStreamException&) override { ++seen; }
};

// Accept() finds no interface for the track exception itself in this visitor, so the call has to
// arrive at the base's Visit(), exactly once.
TEST(ExceptionTest, VisitorsFallBackToTheBaseInterface) {
  qvqt2::QTInvalidTrackException e("no track", "m", 3, "{ID}");
  StreamVisitor v;
  e.Accept(v);
  EXPECT_EQ(v.seen, 1);
}

// One sample of all channels takes channels times container bytes, and an incomplete one at the
// end is not counted. Six channels of 24 bits take 18 bytes, so a size of 20 gives 1 sample, and
// channel 2 starts at byte 2 * 3 = 6. With 12 bits in 2 bytes, 9 bytes of mono give 4.
TEST(PcmUnitTest, SamplesFollowSizeAndContainer) {
  struct Case {
    int32_t channels, bits;
    uint32_t size;
    int32_t channel, offset, count;
  } cases[] = {{2, 16, 12, 1, 2, 3}, {6, 24, 20, 2, 6, 1}, {1, 12, 9, 0, 0, 4}};
  for (const Case& c : cases) {
    qvpcm::PcmInfoPtr info(new PcmInfo(48000, c.channels, c.bits, 0));
    boost::intrusive_ptr<IlvPcmUnit> unit(new IlvPcmUnit(info, 10));
    // A new unit starts out full: 10 samples of 16-bit stereo are 2 * 2 * 10 = 40 bytes.
    EXPECT_EQ(unit->GetSize(), uint32_t(c.channels * info->GetContainerSize() * 10));
    unit->SetSize(c.size);
    EXPECT_EQ(unit->GetSampleCount(), c.count);
    // The step counts samples, not bytes: 2 for 16-bit stereo, although the next sample of that
    // channel is 4 bytes on.
    EXPECT_EQ(unit->GetChannelStep(0), c.channels);
    EXPECT_EQ(unit->GetChannelData(c.channel) - unit->GetBuffer(), c.offset);
    // Sizes beyond the block are held at the block.
    unit->SetSize(1u << 30);
    EXPECT_EQ(unit->GetSize(), unit->GetCapacity());
  }
  // The container is the bit depth rounded up to whole bytes: 12 bits need 2, 24 bits need 3.
  EXPECT_EQ(PcmInfo(48000, 2, 12, 0).GetContainerSize(), 2);
  EXPECT_EQ(PcmInfo(48000, 2, 24, 0).GetContainerSize(), 3);
}

TEST(VmuInfoTest, AbsentValuesReadAsNull) {
  qvqt2::detail::QtVmuInfo info;
  EXPECT_EQ(info.GetPixelAspect(), nullptr);
  EXPECT_EQ(info.GetFieldMode(), nullptr);
  EXPECT_EQ(info.GetCleanAperture(), nullptr);
  EXPECT_EQ(info.GetColorParameters(), nullptr);
  EXPECT_EQ(info.GetOutputSupport(), nullptr);
  // The frame rate has no null form; unset it reads 0/1, so the denominator can still be divided
  // by.
  EXPECT_EQ(info.GetFrameRate().numerator, 0);
  EXPECT_EQ(info.GetFrameRate().denominator, 1);
  // A zero in either half of the ratio makes the whole value absent, so callers never see 0/1 or
  // 1/0.
  info.SetPixelAspect(0, 1);
  EXPECT_EQ(info.GetPixelAspect(), nullptr);
  info.SetPixelAspect(1, 0);
  EXPECT_EQ(info.GetPixelAspect(), nullptr);
  // One zero among the three is enough to drop the whole set.
  info.SetColorParameters(1, 0, 1);
  EXPECT_EQ(info.GetColorParameters(), nullptr);
  // Longer names are cut: of 300 characters 255 remain, and the result is still terminated.
  std::string name(300, 'x');
  info.SetCodecName(name.data(), name.size());
  EXPECT_EQ(std::string(info.GetCodecName()).size(), 255u);
}

// The frame wants 4 lines of 8 pixels at 2 bytes, a stride of 16, while the image has 2 lines of
// 20 bytes. Each line is copied from its own start, so source byte 20 lands at 16 and the 4
// padding bytes are dropped.
TEST(VideoUnitCopyTest, CopiesAreClampedToTheImage) {
  qvvideo::VideoInfoPtr info(new qvqt2::detail::VideoInfo_1({8, 4}, {8, 4, 4, 3}, 25, 2));
  platform::quicktime::VisualContext::Image image;
  image.width = 8;
  image.height = 2;  // fewer lines than the frame asks for
  image.bytesPerRow = 20;
  image.pixels.assign(40, 7);
  qvqt2::detail::VideoUnitCopyData unit(image, info, qvvideo::kColorBt601);
  EXPECT_EQ(unit.GetStride(), 16);
  EXPECT_EQ(unit.GetLineCount(), 4);
  EXPECT_EQ(unit.GetData()[15], 7);
  EXPECT_EQ(unit.GetData()[16 + 15], 7);
  // Byte 32 opens the third line, which the image does not have; it stays zero.
  EXPECT_EQ(unit.GetData()[32], 0);
  // A frame without width gives a unit with null data and size 0 instead of an exception.
  qvvideo::VideoInfoPtr empty(new qvqt2::detail::VideoInfo_1({0, 4}, {0, 4, 4, 3}, 25, 2));
  qvqt2::detail::VideoUnitCopyData none(image, empty, qvvideo::kColorBt601);
  EXPECT_EQ(none.GetData(), nullptr);
  EXPECT_EQ(none.GetSize(), 0);
  EXPECT_THROW(qvqt2::detail::VideoUnitCopyData(image, info, qvvideo::kColorBgr24),
               qvqt2::QTNotSupportException);
}

// A decoder's image of the frame's own shape is shown as it is; another is copied and clamped.
TEST(VideoUnitCopyTest, ImagesOfTheFramesShapeAreNotCopied) {
  // Sharing needs matching size and stride: 8 pixels at 2 bytes make 16 a row, and 4 rows make the
  // 64 bytes assigned below.
  qvvideo::VideoInfoPtr info(new qvqt2::detail::VideoInfo_1({8, 4}, {8, 4, 4, 3}, 25, 2));
  auto image = std::make_shared<platform::quicktime::VisualContext::Image>();
  image->width = 8;
  image->height = 4;
  image->bytesPerRow = 16;
  image->pixels.assign(64, 9);
  qvvideo::VideoUnitPtr shown = qvqt2::detail::MakeImageUnit(image, info, qvvideo::kColorBt601);
  EXPECT_EQ(shown->GetData(), image->pixels.data());
  EXPECT_EQ(shown->GetStride(), 16);
  EXPECT_EQ(shown->GetLineCount(), 4);
  // Only the padding changes, 20 bytes a row instead of 16, and that alone forces the copy.
  // assign() may move the pixels, so the address is read afresh below.
  image->bytesPerRow = 20;  // padded rows
  image->pixels.assign(80, 9);
  qvvideo::VideoUnitPtr copied = qvqt2::detail::MakeImageUnit(image, info, qvvideo::kColorBt601);
  EXPECT_NE(copied->GetData(), image->pixels.data());
  EXPECT_EQ(copied->GetStride(), 16);
  // The last byte of the last line, 63 in the copy, comes from byte 20 * 3 + 15 = 75 of the image.
  EXPECT_EQ(copied->GetData()[16 * 3 + 15], 9);
  EXPECT_THROW(qvqt2::detail::MakeImageUnit(image, info, qvvideo::kColorBgr24),
               qvqt2::QTNotSupportException);
}

// A source of fixed time stamps.
class Stamps : public qvtimestamp::TimeStampSource {
 public:
  explicit Stamps(std::vector<std::pair<int64_t, int64_t>> s) : stamps_(std::move(s)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  // Rewinding here lets a second activation replay the same stamps.
  void Activate() override { at_ = 0; }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    // A null unit marks the end of the stream; the stamps count in units of 1/600 second.
    unit = at_ < stamps_.size() ? qvtimestamp::TimeStampUnit::CreateInstance(
                                      stamps_[at_].first, stamps_[at_].second, 600)
                                : nullptr;
    ++at_;
  }

 private:
  std::vector<std::pair<int64_t, int64_t>> stamps_;
  size_t at_ = 0;
};

// The first start becomes the zero point: with 1000 taken off, 1600 to 1620 reads 600 to 620. In
// the second case plain subtraction would give -100 to -80, but 0 to 20 is expected: no start
// below zero, and the length of 20 kept.
TEST(TimeStampModifyTest, RebasesToTheFirstStamp) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> in, out;
  } cases[] = {
      {{{1000, 1020}, {1600, 1620}}, {{0, 20}, {600, 620}}},
      {{{1000, 1020}, {900, 920}}, {{0, 20}, {0, 20}}},
      {{{0, 20}, {20, 40}}, {{0, 20}, {20, 40}}},
  };
  for (const Case& c : cases) {
    boost::intrusive_ptr<Stamps> source(new Stamps(c.in));
    auto rebased = qvqt2::QtTimeStampModifySource::CreateInstance();
    rebased->SetSource(source);
    for (int round = 0; round < 2; ++round) {  // a second activation takes a new offset
      // The source is activated before the element that reads from it and inactivated after it.
      source->SafeActivate();
      rebased->SafeActivate();
      for (auto& expected : c.out) {
        auto u = rebased->NextTypedUnit();
        ASSERT_TRUE(u);
        EXPECT_EQ(u->GetStartTime(), expected.first);
        EXPECT_EQ(u->GetEndTime(), expected.second);
        EXPECT_EQ(u->GetTimeScale(), 600);
      }
      EXPECT_FALSE(rebased->NextTypedUnit());
      rebased->SafeInactivate();
      source->SafeInactivate();
    }
  }
}

// Builds a picture whose stride follows from the data: 8 bytes for 2 lines give 4 a line. The byte
// count must therefore be a multiple of h. layout goes in as the last number of the colour format.
qvvideo::VideoUnitPtr Picture(int32_t w, int32_t h, int32_t layout, std::vector<uint8_t> bytes) {
  qvvideo::VideoInfoPtr info(new qvqt2::detail::VideoInfo_1({w, h}, {w, h, 1, 1}, 25, 2));
  boost::intrusive_ptr<qvqt2::detail::VideoUnitCopyData> unit(new qvqt2::detail::VideoUnitCopyData(
      int32_t(bytes.size()) / h, h, info, qvvideo::ColorFormat{{3, 1, 2, layout}}));
  std::copy(bytes.begin(), bytes.end(), unit->GetData());
  return unit;
}

TEST(ColorConversionTest, PackedOrdersSwapBothWays) {
  std::vector<uint8_t> bytes(720 * 2 * 486);
  // The second term makes the lines differ for longer. A line advances the pattern by 1440 * 7,
  // which is 96 modulo 256 and would repeat after 8 lines; with one more per line it is 97 and
  // repeats only after 256.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 1440);
  auto uyvy = Picture(720, 486, 5, bytes);
  auto yuyv = qvvideo::ConvertColorFormat(uyvy, qvvideo::kColorBt601);
  EXPECT_EQ(yuyv->GetRegion(), qvvideo::kColorBt601);
  // Each pair of bytes is swapped: 0, 7, 14, 21 at the start becomes 7, 0, 21, 14.
  EXPECT_EQ(yuyv->GetData()[0], bytes[1]);
  EXPECT_EQ(yuyv->GetData()[1], bytes[0]);
  EXPECT_EQ(yuyv->GetData()[2], bytes[3]);
  auto back = qvvideo::ConvertColorFormat(yuyv, qvvideo::ColorFormat{{3, 1, 2, 5}});
  EXPECT_EQ(std::memcmp(back->GetData(), bytes.data(), bytes.size()), 0);
}

// Luma is not stretched, so 16 and 235 stay as they are in grey. Results are clamped to a byte:
// with all inputs 255, blue and red would pass 255 and are held there while green falls to 124;
// with all 0, blue and red are held at 0 and green rises to 132.
TEST(ColorConversionTest, BgrPixelsAndStride) {
  struct Case {
    uint8_t y0, cb, y1, cr;
    uint8_t bgr0[3], bgr1[3];
  } cases[] = {
      {128, 128, 128, 128, {128, 128, 128}, {128, 128, 128}},
      {16, 128, 235, 128, {16, 16, 16}, {235, 235, 235}},
      {255, 255, 255, 255, {255, 124, 255}, {255, 124, 255}},
      {0, 0, 0, 0, {0, 132, 0}, {0, 132, 0}},
  };
  for (const Case& c : cases) {
    auto bgr = qvvideo::ConvertColorFormat(Picture(2, 1, 0, {c.y0, c.cb, c.y1, c.cr}),
                                           qvvideo::kColorBgr24);
    EXPECT_EQ(bgr->GetRegion(), qvvideo::kColorBgr24);
    // Rows are padded to a multiple of 4 bytes: 2 pixels take 6 and get 8, and the 3 pixels
    // further down take 9 and get 12.
    EXPECT_EQ(bgr->GetStride(), 8);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(bgr->GetData()[i], c.bgr0[i]) << int(c.y0) << " " << i;
      EXPECT_EQ(bgr->GetData()[3 + i], c.bgr1[i]) << int(c.y1) << " " << i;
    }
  }
  EXPECT_EQ(qvvideo::ConvertColorFormat(Picture(3, 1, 0, std::vector<uint8_t>(8, 128)),
                                        qvvideo::kColorBgr24)
                ->GetStride(),
            12);
  // Bottom line first.
  auto flipped = qvvideo::ConvertColorFormat(Picture(2, 2, 0, {0, 128, 0, 128, 200, 128, 200, 128}),
                                             qvvideo::kColorBgr24);
  // The source has luma 0 on top and 200 below. The 200 comes out first, and the top line follows
  // one stride later, at byte 8.
  EXPECT_EQ(flipped->GetData()[0], 200);
  EXPECT_EQ(flipped->GetData()[8], 0);
}

// Layout 2 to 0 and layout 1 to 1 are both refused, so even equal source and target layouts are
// not simply passed through.
TEST(ColorConversionTest, OtherPairsAreRefused) {
  for (int32_t from : {2, 1}) {
    try {
      qvvideo::ConvertColorFormat(Picture(2, 1, from, {1, 2, 3, 4, 5, 6, 7, 8}),
                                  qvvideo::ColorFormat{{3, 1, 2, from == 2 ? 0 : 1}});
      FAIL();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Sorry, qvvideo::ConvertColorFormat is not implemented.");
    }
  }
}

}  // namespace
