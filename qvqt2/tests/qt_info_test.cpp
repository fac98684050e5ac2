// Movie and track information read from movies that ffmpeg made, checked against ffprobe and
// against a box walk of the test's own for what ffprobe does not show.
#include <gtest/gtest.h>

#include <boost/rational.hpp>
#include <cstring>

#include "platform/quicktime/movie.h"
#include "qt_media.h"
#include "qvqt2/exceptions.h"
#include "qvqt2/qt_demuxer.h"
#include "qvqt2/qt_internal_info.h"
#include "tv3test/support.h"

namespace {

namespace qt = platform::quicktime;
using qvqt2::QtMovieInfo;

struct OpenedInfo {
  qt::MoviePtr movie;
  qvqt2::QtInternalInfo info;
  explicit OpenedInfo(const std::string& path) {
    qt::MovieProperties p;
    p.path = path;
    EXPECT_EQ(qt::Movie::Open(p, movie), qt::noErr) << path;
    if (movie) info.Init(movie.get());
  }
};

boost::rational<int32_t> ParseRational(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) slash = text.find(':');
  return boost::rational<int32_t>(std::stoi(text.substr(0, slash)),
                                  std::stoi(text.substr(slash + 1)));
}

struct MovieCase {
  const char* name;
  std::string (*make)();
};

std::string ProResTb() {
  return qttest::ProResMovie("tb");
}

class TrackInfoTest : public ::testing::TestWithParam<MovieCase> {};

// Counts, time scales, sample counts, rates, sizes and aspect data equal ffprobe's streams.
TEST_P(TrackInfoTest, MatchesProbedStreams) {
  const std::string path = GetParam().make();
  OpenedInfo opened(path);
  ASSERT_TRUE(opened.movie);
  const QtMovieInfo& mi = opened.info.GetMovieInfo();
  auto streams = qttest::ProbeStreams(path);
  size_t videos = 0, audios = 0;
  for (auto& s : streams) {
    SCOPED_TRACE(s["codec_tag_string"]);
    int32_t trackNumber = std::stoi(s["index"]) + 1;
    qt::Track* track = opened.movie->GetIndTrack(trackNumber);
    ASSERT_NE(track, nullptr);
    qt::Media* media = track->GetMedia();
    EXPECT_EQ("1/" + std::to_string(media->GetTimeScale()), s["time_base"]);
    if (s["nb_frames"] != "N/A" && s["codec_type"] != "data") {
      EXPECT_EQ(std::to_string(media->GetSampleCount()), s["nb_frames"]);
    }
    if (s["codec_type"] == "video") {
      ASSERT_LT(videos, mi.videoTracks.size());
      const auto& v = mi.videoTracks[videos++];
      EXPECT_EQ(v.trackNumber, trackNumber);
      ASSERT_EQ(v.descriptionCount, 1);
      const auto& b = v.descriptions[0];
      EXPECT_EQ(std::to_string(b.width), s["width"]);
      EXPECT_EQ(std::to_string(b.height), s["height"]);
      EXPECT_EQ(qt::FourCCText(b.codecType), s["codec_tag_string"]);
      EXPECT_EQ(v.frameRate, ParseRational(s["avg_frame_rate"]));
      if (s.count("sample_aspect_ratio") && s["sample_aspect_ratio"] != "1:1" &&
          s["sample_aspect_ratio"] != "N/A") {
        EXPECT_EQ(b.pixelAspect, ParseRational(s["sample_aspect_ratio"]));
      }
      if (s["color_primaries"] == "bt709") {
        EXPECT_EQ(b.colour[0], 1);
        EXPECT_EQ(b.colour[1], 1);
        EXPECT_EQ(b.colour[2], 1);
      }
      EXPECT_GT(v.dataRate, 0);
    } else if (s["codec_type"] == "audio") {
      ASSERT_LT(audios, mi.soundTracks.size());
      const auto& a = mi.soundTracks[audios++];
      EXPECT_EQ(a.trackNumber, trackNumber);
      ASSERT_EQ(a.descriptionCount, 1);
      const auto& b = a.descriptions[0];
      EXPECT_EQ(std::to_string(int(b.sampleRate)), s["sample_rate"]);
      EXPECT_EQ(std::to_string(b.channelsPerFrame), s["channels"]);
      if (s["bits_per_sample"] != "0") {
        EXPECT_EQ(std::to_string(b.bitsPerChannel), s["bits_per_sample"]);
      }
      // No sound decompressor for plain PCM: the name is the format's four characters.
      if (s["codec_name"].rfind("pcm", 0) == 0) {
        EXPECT_STREQ(b.codecName, s["codec_tag_string"].c_str());
      }
    }
  }
  EXPECT_EQ(videos, mi.videoTracks.size());
  EXPECT_EQ(audios, mi.soundTracks.size());
  EXPECT_EQ(mi.trackCount, opened.movie->GetTrackCount());
}

INSTANTIATE_TEST_SUITE_P(
    Movies, TrackInfoTest,
    ::testing::Values(MovieCase{"h264", qttest::MultiTrackMovie}, MovieCase{"prores", ProResTb},
                      MovieCase{"dv", qttest::DvMovie}, MovieCase{"mpeg2", qttest::Mpeg2LpcmMovie},
                      MovieCase{"raw", qttest::RawMovie}, MovieCase{"edited", qttest::EditedMovie}),
    [](const auto& info) { return std::string(info.param.name); });

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Field information as the stored 'fiel' box says, mapped the import's way: one field, or
// two fields with detail 14 (2) or 9 (3); other details give 0.
TEST(VideoDescriptionTest, FieldModeFollowsTheStoredFieldBox) {
  struct Case {
    const char* order;
    int32_t mode;
  } cases[] = {{"progressive", 1}, {"tb", 3}, {"bt", 2}, {"tt", 0}, {"bb", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    std::string path = qttest::ProResMovie(c.order);
    auto entries = qttest::Boxes(path, "moov/trak/mdia/minf/stbl/stsd");
    ASSERT_FALSE(entries.empty());
    OpenedInfo opened(path);
    ASSERT_EQ(opened.info.GetMovieInfo().videoTracks.size(), 1u);
    const auto& b = opened.info.GetMovieInfo().videoTracks[0].descriptions[0];
    EXPECT_EQ(b.fieldMode, c.mode);
    // The 16:9 display of 320x240 needs 4:3 pixels.
    EXPECT_EQ(b.pixelAspect, boost::rational<int32_t>(4, 3));
    EXPECT_EQ(b.gamma, -1.0);
    EXPECT_TRUE(b.canOutputYuv);
    EXPECT_EQ(b.outputPixelFormats, 0x3u);
  }
  // The DV movie is bottom field first: detail 14.
  OpenedInfo dv(qttest::DvMovie());
  EXPECT_EQ(dv.info.GetMovieInfo().videoTracks[0].descriptions[0].fieldMode, 2);
  EXPECT_EQ(dv.info.GetMovieInfo().videoTracks[0].frameRate, boost::rational<int32_t>(30000, 1001));
}

TEST(VideoDescriptionTest, CleanApertureComesFromTheAddedBox) {
  OpenedInfo opened(qttest::CleanApertureMovie());
  ASSERT_EQ(opened.info.GetMovieInfo().videoTracks.size(), 1u);
  const auto& b = opened.info.GetMovieInfo().videoTracks[0].descriptions[0];
  using R = boost::rational<int32_t>;
  EXPECT_EQ(b.cleanAperture[0], R(300));
  EXPECT_EQ(b.cleanAperture[1], R(220));
  EXPECT_EQ(b.cleanAperture[2], R(-2));
  EXPECT_EQ(b.cleanAperture[3], R(1, 2));
  // Everything else of the description is still read.
  EXPECT_EQ(b.fieldMode, 3);
  EXPECT_EQ(b.pixelAspect, R(4, 3));
}

// Edits and track references against the file's own 'elst' and 'tref' boxes.
TEST(EditAndReferenceTest, MatchTheStoredBoxes) {
  for (const std::string& path : {qttest::MultiTrackMovie(), qttest::EditedMovie()}) {
    SCOPED_TRACE(path);
    OpenedInfo opened(path);
    const QtMovieInfo& mi = opened.info.GetMovieInfo();
    ASSERT_GE(mi.videoTracks.size(), 1u);
    const auto& v = mi.videoTracks[0];
    auto elst = qttest::Boxes(path, "moov/trak/edts/elst");
    ASSERT_FALSE(elst.empty());
    // The first track's edit list: version 0 entries of duration, media time, rate.
    const auto& e = elst[0];
    uint32_t count = Be32(e, 4);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(v.editCount, int32_t(count));
    EXPECT_EQ(v.hasSeveralEdits, count >= 2);
    int64_t start = 0;
    for (uint32_t i = 0; i < count && i < uint32_t(v.editCount); ++i) {
      int64_t duration = Be32(e, 8 + 12 * i);
      int32_t mediaTime = int32_t(Be32(e, 12 + 12 * i));
      EXPECT_EQ(v.edits[i].start, start);
      EXPECT_EQ(v.edits[i].duration, duration);
      EXPECT_EQ(v.edits[i].isEmpty, mediaTime == -1);
      start += duration;
    }
    EXPECT_FLOAT_EQ(v.editRate, 1.0f);
    EXPECT_EQ(v.duration, start);
    if (path == qttest::EditedMovie()) {
      // The cut starts inside a group of pictures: the edit skips into the media.
      EXPECT_GT(int32_t(Be32(e, 12)), 0);
    }
  }
  // The video tracks refer to their timecode track, or to the chapter track.
  struct RefCase {
    std::string path;
    int32_t tmcd, chap;
  } refs[] = {{qttest::MultiTrackMovie(), 1, 0}, {qttest::ChapterMovie(), 0, 1}};
  for (const RefCase& c : refs) {
    OpenedInfo opened(c.path);
    const auto& v = opened.info.GetMovieInfo().videoTracks[0];
    // The first track is the video track; its 'tref' holds one box per reference type.
    auto trefs = qttest::Boxes(c.path, "moov/trak/tref");
    int32_t tmcd = 0, chap = 0;
    auto traks = qttest::Boxes(c.path, "moov/trak");
    ASSERT_FALSE(traks.empty());
    std::vector<uint8_t> first = traks[0];
    for (size_t at = 0; at + 8 <= first.size() && Be32(first, at) >= 8; at += Be32(first, at)) {
      if (std::memcmp(&first[at + 4], "tref", 4)) continue;
      for (size_t r = at + 8; r + 8 <= at + Be32(first, at) && Be32(first, r) >= 8;
           r += Be32(first, r)) {
        int32_t n = int32_t((Be32(first, r) - 8) / 4);
        if (!std::memcmp(&first[r + 4], "tmcd", 4)) tmcd += n;
        if (!std::memcmp(&first[r + 4], "chap", 4)) chap += n;
      }
    }
    EXPECT_EQ(v.timecodeReferenceCount, tmcd);
    EXPECT_EQ(v.chapterReferenceCount, chap);
    EXPECT_EQ(tmcd, c.tmcd);
    EXPECT_EQ(chap, c.chap);
    // A referenced timecode track is not a standalone one.
    EXPECT_EQ(opened.info.GetMovieInfo().timecodeTrackCount, 0);
  }
}

TEST(FrameRateTest, ReducesAndScalesDownByTens) {
  using qvqt2::QtInternalInfo;
  using R = boost::rational<int32_t>;
  EXPECT_EQ(QtInternalInfo::VideoFrameRate(30000, 300, 300300), R(30000, 1001));
  EXPECT_EQ(QtInternalInfo::VideoFrameRate(25, 50, 50), R(25));
  EXPECT_EQ(QtInternalInfo::VideoFrameRate(90000, 0, 50), R(0));
  // 7 x 2e9 over 3 does not fit: (x + 5) / 10 on both terms until it does.
  EXPECT_EQ(QtInternalInfo::VideoFrameRate(2000000000, 7, 31), R(1400000000, 3));
  EXPECT_EQ(QtInternalInfo::VideoFrameRate(2000000000, 7, 30), R(1400000000, 3));
  EXPECT_THROW(QtInternalInfo::VideoFrameRate(25, 10, 0), boost::bad_rational);
}

TEST(ChannelLayoutTest, MasksAndRewrittenTags) {
  struct Case {
    uint32_t tag, bitmap;
    int32_t mask;
    uint32_t after;
  } cases[] = {
      {0x10000, 0xFFFFFFFF, 0x3FFFF, 0x10000},
      {0x640001, 0, 0x4, 0x640001},
      {0x650002, 0, 0x3, 0x650002},
      {0x760005, 0, 0x37, 0x750005},
      {0x7C0006, 0, 0x3F, 0x790006},
      {0x8E0007, 0, 0x13F, 0x7D0007},
      {0x810008, 0, 0xFF, 0x7E0008},
      // L R C LFE Ls Rs Rls Rrs: side and back pairs, not the front-centre pair.
      {0x800008, 0, 0x63F, 0x800008},
      {0x8A0005, 0, 0x3B, 0x870005},
      {0x930008, 0, 0, 0x930008},
  };
  for (const Case& c : cases) {
    qt::AudioChannelLayout layout;
    layout.mChannelLayoutTag = c.tag;
    layout.mChannelBitmap = c.bitmap;
    EXPECT_EQ(qvqt2::ChannelLayoutToMask(layout), c.mask) << std::hex << c.tag;
    EXPECT_EQ(layout.mChannelLayoutTag, c.after) << std::hex << c.tag;
  }
}

TEST(MovieOpenTest, BadFilesGetTheImportsErrors) {
  tv3test::TempDir dir;
  qvqt2::QtDemuxerPtr demuxer = qvqt2::QtDemuxer::CreateInstance();
  // Missing file.
  try {
    demuxer->Open(dir.File("missing.mov"), true);
    FAIL();
  } catch (const qvqt2::QTOpenFileException& e) {
    EXPECT_EQ(e.GetErrorId(), "{39B5BB5B-C56E-4ee4-876A-7679BAB5FAD2}");
    EXPECT_EQ(e.GetFileName(), dir.File("missing.mov"));
    EXPECT_NE(std::string(e.what()).find("Failed to open movie file. (err = -43)"),
              std::string::npos);
  }
  // Not a movie, and a movie cut short inside its movie box: a file that is there but no
  // movie is said to be no valid movie, not a missing file.
  std::string text = "just some text, no boxes at all";
  tv3test::WriteFile(dir.File("text.mov"), text.data(), text.size());
  EXPECT_THROW(qvqt2::QtDemuxer::CreateInstance()->Open(dir.File("text.mov"), true),
               qvqt2::QTInvalidMovieException);
  std::vector<uint8_t> movie = tv3test::ReadFile(qttest::ProResMovie("tb"));
  for (size_t cut : {movie.size() - 100, movie.size() - 1000, size_t(40)}) {
    std::vector<uint8_t> shortened(movie.begin(), movie.begin() + long(cut));
    tv3test::WriteFile(dir.File("cut.mov"), shortened.data(), shortened.size());
    EXPECT_THROW(qvqt2::QtDemuxer::CreateInstance()->Open(dir.File("cut.mov"), true),
                 qvqt2::QTInvalidMovieException);
  }
}

}  // namespace
