// The small elements around the readers: the VBI correction filter of server archives, the
// ancillary timer of VBI lines, and the reader branches' own behaviour.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "../stream_info_doubles.h"
#include "qvmpegrd/ancillary_timer.h"
#include "qvmpegrd/reader_branch.h"
#include "qvmpegrd/vbi_correction_filter.h"
#include "qvmpegrd/vbi_correction_unit.h"
#include "reader_test_support.h"
#include "tv3test/stream_doubles.h"

namespace {

// ---------------------------------------------------------------------------------------
// VBI correction filter.

class SizedInfo : public qvvideo::HasFrameSize {
 public:
  // An info that can tell its frame size. The plain VideoInfo used in the test below is the
  // counterpart that cannot.
  SizedInfo(int w, int h) : size_{w, h} {}
  qvvideo::FrameSize GetFrameSize() const override { return size_; }

 private:
  qvvideo::FrameSize size_;
};

class Picture : public qvvideo::VideoUnit {
 public:
  Picture(qvvideo::VideoInfoPtr info, int lines, int width)
      : info_(std::move(info)), lines_(lines), bytes_(size_t(lines) * width * 2) {
    // Marks the first byte of each line with the line's number, so the byte at a data pointer
    // tells which line it starts on. The number wraps at 256, which does not matter for the first
    // few lines read here.
    for (int l = 0; l < lines; ++l) bytes_[size_t(l) * width * 2] = static_cast<uint8_t>(l);
    stride_ = width * 2;
  }
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return const_cast<uint8_t*>(bytes_.data()); }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return {{3, 1, 2, 0}}; }  // 16-bit pixels
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }

 private:
  qvvideo::VideoInfoPtr info_;
  int lines_;
  int32_t stride_;
  std::vector<uint8_t> bytes_;
};

class Pictures : public qvvideo::VideoSource {
 public:
  // The info may be null and is passed on as it is; it is separate from the info that each picture
  // carries.
  Pictures(qvvideo::VideoInfoPtr info, std::deque<qvvideo::VideoUnitPtr> units)
      : info_(std::move(info)), units_(std::move(units)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = info_; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    // Cleared first, so an empty queue leaves a null unit, which is the end of the stream.
    out.reset();
    if (units_.empty()) return;
    out = units_.front();
    units_.pop_front();
  }

 private:
  qvvideo::VideoInfoPtr info_;
  std::deque<qvvideo::VideoUnitPtr> units_;
};

TEST(VbiCorrectionFilter, CorrectsOnlyArchivePictureSizes) {
  struct Case {
    int width, height;
    bool has_info, has_size;
    bool corrected;
  };
  // Only width 720 with 512 or 608 lines is corrected, which is 32 lines more than the 480 and 576
  // that pass unchanged. Width 704 shows that the height alone is not enough. The last two rows
  // have a fitting picture size, but the source gives no info or one without a size.
  const Case cases[] = {
      {720, 512, true, true, true},   {720, 608, true, true, true},
      {720, 480, true, true, false},  {720, 576, true, true, false},
      {704, 512, true, true, false},  {720, 512, false, false, false},
      {720, 512, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    qvvideo::VideoInfoPtr info;
    if (c.has_info)
      info = c.has_size ? qvvideo::VideoInfoPtr(new SizedInfo(c.width, c.height))
                        : qvvideo::VideoInfoPtr(new qvvideo::VideoInfo());
    // The pictures always carry their size, even where the source's info does not. The last two
    // cases therefore show that the filter decides by the source's info and not by the pictures.
    qvvideo::VideoInfoPtr picture_info(new SizedInfo(c.width, c.height));
    std::deque<qvvideo::VideoUnitPtr> units;
    for (int i = 0; i < 3; ++i) units.push_back(new Picture(picture_info, c.height, c.width));
    // Plain addresses for the identity check below. They stay valid because units keeps its
    // references until the end of the round; the source gets a copy of the queue.
    std::vector<qvvideo::VideoUnit*> raw;
    for (auto& u : units) raw.push_back(u.get());
    boost::intrusive_ptr<Pictures> source(new Pictures(info, units));
    source->SafeActivate();
    auto filter = qvmpegrd::SeaChangeVbiCorrectionFilter::CreateInstance();
    filter->Connect(source);
    std::vector<qvstream::ElementPtr> up;
    filter->GetSources(up);
    ASSERT_EQ(up.size(), 1u);
    filter->SafeActivate();
    boost::intrusive_ptr<qvvideo::VideoInfo> seen;
    filter->GetInfo(seen);
    EXPECT_EQ(seen, info);  // the advertised format stays the upstream's
    for (int i = 0; i < 3; ++i) {
      qvvideo::VideoUnitPtr u = filter->NextTypedUnit();
      ASSERT_TRUE(u);
      // Null for a picture passed through, so the type of the unit shows whether it was corrected.
      auto* fixed = dynamic_cast<qvmpegrd::detail::SeaChangeVbiCorrectionVideoUnit*>(u.get());
      EXPECT_EQ(fixed != nullptr, c.corrected);
      if (!c.corrected) {
        EXPECT_EQ(u.get(), raw[i]);  // the very same unit
      }
      if (fixed) {
        // Each line begins with its own number, so a 2 here means the data now starts at the third
        // line.
        EXPECT_EQ(fixed->GetData()[0], 2);  // lines moved up by two
      }
    }
    EXPECT_FALSE(filter->NextTypedUnit());
  }
}

// ---------------------------------------------------------------------------------------
// Ancillary timer of VBI lines.

class Line : public qvmediastream::VBIUnit {
 public:
  // The flags and the PTS are independent, so a line can hold a time that it does not declare.
  Line(int flags, int64_t pts) : flags_(flags), pts_(pts) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_); }
  uint32_t GetSize() const override { return sizeof bytes_; }
  int GetTimeFlags() const override { return flags_; }
  int64_t GetPTS() const override { return pts_; }
  int64_t GetDTS() const override { return pts_; }
  // Neither this nor the DTS is declared in the flags the tests use. Both are mostly not 0, so a
  // timer that forwarded them instead of answering 0 would be noticed.
  int64_t GetPTT() const override { return 5; }
  int GetTypeCode() const override { return 2; }
  int GetLineFormat() const override { return 1; }
  int GetFieldFlag() const override { return 1; }
  int GetModeFlag() const override { return 0; }
  int GetLineNumber() const override { return 21; }

 private:
  int flags_;
  int64_t pts_;
  uint8_t bytes_[4] = {1, 2, 3, 4};
};

using Lines = tv3test::ListSource<qvmediastream::VBISource, qvmediastream::VBIUnit>;
using VbiTimer = qvmediastream::AncillaryTimer<qvmediastream::VBISource, qvmediastream::VBIUnit>;

// Gives no stream info at all; the timer must still start, as it needs only the time of the first
// line.
class LinesWithInfo : public Lines {
 public:
  using Lines::Lines;
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info.reset(); }
};

// Activation takes the time of the first line, 900000, as the origin, and that line is still
// delivered. The second becomes 1800000 - 900000 = 900000. The last lies before the origin and
// becomes 450000 - 900000 = -450000, so times are not held at 0. The line without a PTS keeps its
// 77.
TEST(AncillaryTimer, FirstLineIsTimeZero) {
  std::deque<boost::intrusive_ptr<qvmediastream::VBIUnit>> units = {
      new Line(1, 900000), new Line(1, 1800000), new Line(0, 77), new Line(1, 450000)};
  // Kept to check that this line comes out as the same object and not in a wrapper.
  auto* untimed = units[2].get();
  auto source = tv3test::Activated<LinesWithInfo>(units);
  auto timer = VbiTimer::CreateInstance();
  timer->Connect(source);
  timer->SafeActivate();
  std::vector<int64_t> pts;
  while (boost::intrusive_ptr<qvmediastream::VBIUnit> u = timer->NextTypedUnit()) {
    pts.push_back(u->GetPTS());
    if (u->GetTimeFlags() & 1) {
      EXPECT_EQ(u->GetTimeFlags(), 1);
      EXPECT_EQ(u->GetDTS(), 0);
      EXPECT_EQ(u->GetPTT(), 0);
      EXPECT_EQ(u->GetLineNumber(), 21);
      EXPECT_EQ(u->GetSize(), 4u);
    } else {
      EXPECT_EQ(u.get(), untimed);  // handed on as it is
    }
  }
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 900000, 77, -450000}));
}

TEST(AncillaryTimer, RefusesAStreamItCannotTime) {
  {
    // The unit type is named because an empty list gives nothing to deduce it from.
    auto source = tv3test::Activated<LinesWithInfo, qvmediastream::VBIUnit>({});
    auto timer = VbiTimer::CreateInstance();
    timer->Connect(source);
    try {
      timer->SafeActivate();
      ADD_FAILURE();
    } catch (const qverror::StreamTooShortException& e) {
      EXPECT_NE(std::string(e.what()).find("[AncillaryTimer::Activate] incoming stream is too "
                                           "short to get the first timestamp."),
                std::string::npos);
    }
  }
  // The line has a PTS value of 5, but flags of 0 say that it does not count. A stream that has
  // lines but no usable first time is a different error from an empty one.
  auto source = tv3test::Activated<LinesWithInfo, qvmediastream::VBIUnit>({new Line(0, 5)});
  auto timer = VbiTimer::CreateInstance();
  timer->Connect(source);
  try {
    timer->SafeActivate();
    ADD_FAILURE();
  } catch (const qverror::InvalidStreamTypeException& e) {
    EXPECT_NE(std::string(e.what()).find("the first unit does not have PTS"), std::string::npos);
    EXPECT_EQ(e.GetStreamType(), "Audio");
  }
}

// ---------------------------------------------------------------------------------------
// Branches.

TEST(ReaderBranch, VideoBranchNeedsTheStreamsInfo) {
  const std::string path =
      tv3test::EnsureMedia("rd_small_ps.mpg", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25",
                                               "-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "1",
                                               "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"});
  auto indexer = readertest::MakeIndexer(path);
  // Begins with the sequence header start code 00 00 01 B3; the bytes after it are arbitrary. They
  // make the header recognisable as the indexer's and not one read from the file.
  const uint8_t header[] = {0, 0, 1, 0xB3, 1, 2, 3, 4, 5, 6, 7, 8};
  // The header is put in place before the reader is created on this indexer.
  indexer->header_bytes.reset(new uint8_t[sizeof header]);
  std::copy(header, header + sizeof header, indexer->header_bytes.get());
  indexer->header_length = sizeof header;
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  auto video = readertest::Attach<qvmpegrd::MpegReaderVideoBranch>(reader, qvmpeg::CID(0, 0xE0, 0));
  auto audio = readertest::Attach<qvmpegrd::MpegReaderAudioBranch>(reader, qvmpeg::CID(0, 0xC0, 0));
  std::vector<qvstream::ElementPtr> up;
  video->GetSources(up);
  ASSERT_EQ(up.size(), 1u);
  // The cast makes both sides pointers to the same base class, so the comparison is about the
  // object itself.
  EXPECT_EQ(up[0].get(), static_cast<qvstream::Element*>(reader.get()));
  EXPECT_FALSE(video->GetElmInfo());
  // Not positioned: the reader has no info for the stream, the branch cannot start.
  try {
    video->SafeActivate();
    ADD_FAILURE();
  } catch (const qverror::StreamTooShortException& e) {
    EXPECT_NE(std::string(e.what()).find("[MpegReaderVideoBranch::Activate] failed to activate "
                                         "(unable to get source info.)"),
              std::string::npos);
  }
  boost::shared_array<uint8_t> bytes;
  // The header can be had although activation has just failed: it comes from what the indexer
  // stored, not from a running stream.
  EXPECT_EQ(video->GetSequenceHeader(bytes), int32_t(sizeof header));
  EXPECT_EQ(bytes[3], 0xB3);
  // A thin branch stores what it gets, even nothing.
  audio->SafeActivate();
  EXPECT_FALSE(audio->GetElmInfo());
  audio->SafeInactivate();
}

// A reader of the test's own that serves one video stream of P pictures only.
class PicturesOnlyReader : public qvmpegrd::MpegReader {
 public:
  using Info = qvmpegrdtest::VideoInfoDouble;
  // Has a time but no bytes; the tests below look only at times and counts.
  class Unit : public qvmpegrdtest::PictureDouble<qvmpeg::MpegVideoUnit> {
   public:
    explicit Unit(int64_t pts) : pts_(pts) {}
    uint8_t* GetBuffer() const override { return nullptr; }
    uint32_t GetSize() const override { return 0; }
    int GetTimeFlags() const override { return 1; }
    int64_t GetPTS() const override { return pts_; }
    int64_t GetDTS() const override { return pts_; }
    int64_t GetPTT() const override { return 0; }

   private:
    int64_t pts_;
  };
  explicit PicturesOnlyReader(int count) : count_(count) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void SetInPoint(int64_t t) override { in_ = t; }
  void SetOutPoint(int64_t) override {}
  void SetUseTSAdjuster(bool) override {}
  void AddBranch(const qvmpeg::CID&, const boost::intrusive_ptr<qvmpeg::MpegElmSource>&) override {}
  int64_t GetDuration() override { return -1; }
  // Serves the same stream whatever id is asked for. Unit k has the time k * 1080000, which is 25
  // pictures a second in 27 MHz ticks, so a PTS tells the unit's place in the stream. The factor
  // is widened first, because from k = 1989 on the product no longer fits in 32 bits. After the
  // last unit the answer stays null.
  boost::intrusive_ptr<qvmpeg::MpegElmUnit> PullUnit(const qvmpeg::CID&) override {
    if (served_ >= count_) return nullptr;
    return new Unit(int64_t(served_++) * 1080000);
  }
  int32_t FindIndexedStream(const qvmpeg::CID&, boost::shared_array<uint8_t>&) override {
    // A length of 0 means that no sequence header is stored for the stream.
    return 0;
  }
  // Never null, since the video branch refuses to start without an info.
  boost::intrusive_ptr<qvmpeg::MpegElmInfo> GetStreamInfo(const qvmpeg::CID&) override {
    return new Info();
  }
  int64_t GetInPoint() override { return in_; }
  int64_t GetOutPoint() override { return -1; }
  void ForgetBranchElement(const qvmpeg::MpegElmSource*) override {}
  // Counts the units pulled so far. It is public so that the tests can see how much a branch
  // reads, and when.
  int served_ = 0;

 private:
  int count_;
  int64_t in_ = 0;
};

// Without any I picture the in-point search reads the whole stream but keeps a bounded tail.
TEST(ReaderBranch, SearchWithoutIntraPicturesIsBounded) {
  boost::intrusive_ptr<PicturesOnlyReader> reader(new PicturesOnlyReader(10000));
  // About 1.1e15 ticks, far beyond the last picture at 9999 * 1080000, or about 1.1e10, so no
  // picture reaches the in point. It is set before activation because the search runs there.
  reader->SetInPoint(int64_t(1) << 50);
  auto video = readertest::Attach<qvmpegrd::MpegReaderVideoBranch>(reader, qvmpeg::CID(0, 0xE0, 0));
  video->SafeActivate();
  // The whole stream has been read by the time activation returns, so everything pulled below
  // comes from what the branch kept.
  EXPECT_EQ(reader->served_, 10000);
  int n = 0;
  // Marks that no picture has been seen; 0 would not do, as it is a valid time.
  int64_t first = -1;
  while (boost::intrusive_ptr<qvmpeg::MpegVideoUnit> u = video->NextTypedUnit()) {
    if (first < 0) first = u->GetPTS();
    ++n;
  }
  // The upper limit is the point of the test. The lower one makes sure that a useful tail is kept,
  // without fixing its exact length.
  EXPECT_LE(n, 4096);
  EXPECT_GT(n, 1000);
  // If 4096 pictures are kept, for example, the first must be number 10000 - 4096 = 5904, with the
  // time 6376320000.
  EXPECT_EQ(first, int64_t(10000 - n) * 1080000);  // the newest pictures are the ones kept
}

// In point 0: nothing is pulled before the first NextUnit.
TEST(ReaderBranch, NoInPointPullsNothingAtActivation) {
  // The in point is left at the reader's initial 0, so there is nothing to search for.
  boost::intrusive_ptr<PicturesOnlyReader> reader(new PicturesOnlyReader(5));
  auto video = readertest::Attach<qvmpegrd::MpegReaderVideoBranch>(reader, qvmpeg::CID(0, 0xE0, 0));
  video->SafeActivate();
  EXPECT_EQ(reader->served_, 0);
  EXPECT_EQ(readertest::PullAll(*video).size(), 5u);
}

}  // namespace
