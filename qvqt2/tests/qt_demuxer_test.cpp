// The demuxer and its branches on movies that ffmpeg made: compressed samples against
// ffprobe's packets, PCM against ffmpeg's decode, time code and chapters against ffprobe.
#include "qvqt2/qt_demuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/quicktime/movie.h"
#include "qt_media.h"
#include "qvqt2/exceptions.h"
#include "qvqt2/qt_demuxer_branch.h"
#include "tv3test/support.h"

namespace {

namespace qt = platform::quicktime;
using qvqt2::QtDemuxer;
using qvqt2::QtDemuxerPtr;

// Every caller gets its own demuxer over the file, so a range set by one helper call does not
// carry over into the next.
QtDemuxerPtr OpenDemuxer(const std::string& path) {
  QtDemuxerPtr d = QtDemuxer::CreateInstance();
  d->Open(path, true);
  return d;
}

// Activates the demuxer and then the branch, as the graph manager does.
template <class Branch>
struct Running {
  // Holds a reference to both objects, so they stay alive until the destructor has stopped them.
  QtDemuxerPtr demuxer;
  boost::intrusive_ptr<Branch> branch;
  // The demuxer comes first because the branch pulls its data from it. Range and SetDemuxer calls
  // are made before this object is built.
  Running(QtDemuxerPtr d, boost::intrusive_ptr<Branch> b) : demuxer(d), branch(b) {
    demuxer->SafeActivate();
    branch->SafeActivate();
  }
  // Stops in the reverse order, the branch while its demuxer is still active. Being a destructor,
  // it also runs when a failed ASSERT leaves the test early.
  ~Running() {
    branch->SafeInactivate();
    demuxer->SafeInactivate();
  }
};

// Reads track 1 to its end through a compressed branch and returns the units in the order they
// were pulled. Times count 27,000,000 to the second, so 16200000 is 0.6 s; -1 leaves that end of
// the range open.
std::vector<qvqt2::QtVideoMediaUnitPtr> AllSamples(const std::string& path, int64_t in = -1,
                                                   int64_t out = -1) {
  QtDemuxerPtr demuxer = OpenDemuxer(path);
  auto branch = qvqt2::QtCompressedVideoBranch::CreateInstance(1, 0, 0, 0, -1.0);
  branch->SetDemuxer(demuxer);
  demuxer->SetRange(in, out);
  Running<qvqt2::QtCompressedVideoBranch> run(demuxer, branch);
  std::vector<qvqt2::QtVideoMediaUnitPtr> units;
  // The loop ends at the first null unit, which is how the branch reports the end of its data.
  while (auto u = branch->GetNextUnit()) {
    auto* v = dynamic_cast<qvqt2::QtVideoMediaUnit*>(u.get());
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not compile
    // in a function that returns a vector.
    EXPECT_NE(v, nullptr);
    // The raw pointer becomes a counted one with its own reference, so the unit outlives u and
    // also the branch and demuxer, which are gone when the caller looks at the units.
    units.push_back(v);
  }
  return units;
}

// Holds a function and not a path, so a movie is made when its test runs and not while gtest
// registers the cases.
struct VideoCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and contain
  // just letters, digits or underscores.
  const char* name;
  std::string (*make)();
};
// ProResMovie takes an argument, and VideoCase::make needs a function without one.
std::string ProResTb() {
  return qttest::ProResMovie("tb");
}

class CompressedSamplesTest : public ::testing::TestWithParam<VideoCase> {};

// Every sample in decode order, byte for byte as ffprobe hashes the packets; each picture
// shown once, and with display offsets each gets its own position in display order.
TEST_P(CompressedSamplesTest, EqualProbedPackets) {
  // Reads the movie once through ffprobe and once through the branch, then walks both lists in
  // step. The flags gathered on the way are checked as totals after the loop.
  const std::string path = GetParam().make();
  auto packets = qttest::ProbePackets(path, "v:0");
  auto units = AllSamples(path);
  // Must stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(units.size(), packets.size());
  // Tells whether the movie has a partial sync table, which decides how strictly ffprobe's key
  // flag can be compared.
  const bool partialSync = !qttest::Boxes(path, "moov/trak/mdia/minf/stbl/stps").empty();
  size_t displayed = 0, discarded = 0, keys = 0;
  // Collects the display numbers. Inserting one that is already there reports false, which catches
  // two pictures given the same position.
  std::set<int64_t> numbers;
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(units[i]->GetSize(), packets[i].size);
    EXPECT_EQ(tv3test::Sha256(units[i]->GetBuffer(), units[i]->GetSize()), packets[i].hash);
    bool key = packets[i].flags.find('K') != std::string::npos;
    // The flag is stored in the negative: a sample without mediaSampleNotSync is a sync sample.
    bool sync = !(units[i]->GetSampleFlags() & qt::mediaSampleNotSync);
    keys += key;
    // ffprobe also counts partial sync samples ('stps', open groups of pictures) as key frames;
    // they are not sync samples.
    if (partialSync) {
      // A one-way check: a sync sample must be a key packet, but a key packet may be a partial
      // sync sample and so not sync.
      EXPECT_TRUE(!sync || key);
    } else {
      EXPECT_EQ(sync, key);
    }
    // ffprobe's D marks packets that are decoded but not presented, such as those an edit list
    // cuts off. The branch still delivers them, so they count as units but not as displayed ones.
    discarded += packets[i].flags.find('D') != std::string::npos;
    if (units[i]->IsDisplayed()) {
      ++displayed;
      // Movies whose samples carry no display number leave the set empty, and the check of the
      // numbers after the loop is then skipped.
      if (units[i]->HasDisplayNumber()) {
        EXPECT_TRUE(numbers.insert(units[i]->GetDisplayNumber()).second);
      }
    }
    ASSERT_TRUE(units[i]->GetVmuInfo());
    // Compares with the first unit's info, so all samples of the track have to share one
    // description.
    EXPECT_EQ(units[i]->GetVmuInfo(), units[0]->GetVmuInfo());
  }
  EXPECT_EQ(displayed, packets.size() - discarded);
  if (!numbers.empty()) {
    // Distinct numbers that start at 0 and end at count - 1 can have no gap. {0, 1, 2} passes; {0,
    // 1, 3} fails because 3 is not 2.
    EXPECT_EQ(*numbers.begin(), 0);
    EXPECT_EQ(*numbers.rbegin(), int64_t(numbers.size()) - 1);
  }
  QtDemuxerPtr d = OpenDemuxer(path);
  qvqt2::QtStreamInfo info;
  // The first argument is the kind of stream, 1 for video and 0 for sound, and the second is the
  // track number, counted from 1.
  ASSERT_TRUE(d->GetStreamInfo(1, 1, info));
  if (!partialSync) {
    // The key count equals the sync count just where there are no partial sync samples, hence the
    // condition around this check.
    EXPECT_EQ(bool(info.video.allSyncSamples), keys == packets.size());
  }
  auto vmu = units[0]->GetVmuInfo();
  EXPECT_EQ(vmu->GetFrameSize().width, info.video.width);
  EXPECT_EQ(vmu->GetCodecType(), info.video.codecType);
  EXPECT_FALSE(vmu->GetImageDescription().empty());
}

// The last argument names the cases, so one movie can be run alone with a filter such as
// Movies/CompressedSamplesTest.EqualProbedPackets/h264.
INSTANTIATE_TEST_SUITE_P(
    Movies, CompressedSamplesTest,
    ::testing::Values(VideoCase{"h264", qttest::MultiTrackMovie}, VideoCase{"prores", ProResTb},
                      VideoCase{"dv", qttest::DvMovie}, VideoCase{"mpeg2", qttest::Mpeg2LpcmMovie},
                      VideoCase{"raw", qttest::RawMovie}, VideoCase{"edited", qttest::EditedMovie}),
    [](const auto& info) { return std::string(info.param.name); });

// A range start inside a group of pictures reads from the sync sample before it; the samples
// before the start are read but not shown, and a range end is exclusive.
TEST(CompressedRangeTest, StartsAtTheSyncSampleBeforeTheRange) {
  const std::string path = qttest::MultiTrackMovie();
  auto all = AllSamples(path);
  // 0.6 s to 1.6 s at 25 frames per second: 25 pictures shown, from frame 15.
  auto ranged = AllSamples(path, 16200000, 43200000);
  // One frame lasts 27000000 / 25 = 1080000 units. The start 16200000 is therefore frame 15 and
  // the end 43200000 is frame 40, which is left out: 15 to 39 makes 25.
  size_t shown = 0;
  for (auto& u : ranged) shown += u->IsDisplayed();
  EXPECT_EQ(shown, 25u);
  ASSERT_FALSE(ranged.empty());
  EXPECT_FALSE(ranged[0]->GetSampleFlags() & qt::mediaSampleNotSync);
  // The first unit is frame 12, ahead of the range start at 15, so it is there for the decoder and
  // must not be shown.
  EXPECT_FALSE(ranged[0]->IsDisplayed());
  // Sync samples every 12 frames: the one at frame 12 starts the read.
  auto it = std::find_if(all.begin(), all.end(), [&](const qvqt2::QtVideoMediaUnitPtr& u) {
    // The sizes are compared first, so memcmp never reads past the end of the shorter buffer.
    return u->GetSize() == ranged[0]->GetSize() &&
           !std::memcmp(u->GetBuffer(), ranged[0]->GetBuffer(), u->GetSize());
  });
  ASSERT_NE(it, all.end());
  // The position in the full read is the sample's index in decode order, which shows where the
  // ranged read began.
  EXPECT_EQ(it - all.begin(), 12);
}

TEST(CompressedBranchTest, FirstPullAfterActivateIsThePendingSample) {
  QtDemuxerPtr demuxer = OpenDemuxer(qttest::ProResMovie("tb"));
  // The values 10, 11 and 2 are chosen to be recognised below, as the pixel aspect and the field
  // mode of the sample info.
  auto branch = qvqt2::QtCompressedVideoBranch::CreateInstance(1, 10, 11, 2, -1.0);
  // Before activation the demuxer hands out nothing.
  EXPECT_FALSE(demuxer->PullCompressedVideoUnit(1));
  branch->SetDemuxer(demuxer);
  Running<qvqt2::QtCompressedVideoBranch> run(demuxer, branch);
  // The info is there after activation although no unit has been pulled yet. The hash checks below
  // prove that getting it did not use up the first sample.
  ASSERT_TRUE(branch->GetVmuInfo());
  auto vmu = branch->GetVmuInfo();
  // The optional properties are returned as pointers, null when absent, so each is checked before
  // it is read. The clean aperture below is the absent case.
  ASSERT_NE(vmu->GetPixelAspect(), nullptr);
  EXPECT_EQ(vmu->GetPixelAspect()[0], 10);
  EXPECT_EQ(vmu->GetPixelAspect()[1], 11);
  ASSERT_NE(vmu->GetFieldMode(), nullptr);
  EXPECT_EQ(*vmu->GetFieldMode(), 2);
  ASSERT_NE(vmu->GetColorParameters(), nullptr);
  EXPECT_EQ(vmu->GetColorParameters()[0], 1);
  EXPECT_EQ(vmu->GetCleanAperture(), nullptr);
  EXPECT_EQ(vmu->GetFrameRate().numerator, 25);
  auto packets = qttest::ProbePackets(qttest::ProResMovie("tb"), "v:0");
  auto first = boost::dynamic_pointer_cast<qvqt2::QtVideoMediaUnit>(branch->GetNextUnit());
  auto second = boost::dynamic_pointer_cast<qvqt2::QtVideoMediaUnit>(branch->GetNextUnit());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(tv3test::Sha256(first->GetBuffer(), first->GetSize()), packets[0].hash);
  EXPECT_EQ(tv3test::Sha256(second->GetBuffer(), second->GetSize()), packets[1].hash);
  // Neighbouring samples must join without gap or overlap: the second starts exactly where the
  // first one's duration ends.
  EXPECT_EQ(second->GetDisplayTime() - first->GetDisplayTime(), first->GetDisplayDuration());
}

TEST(CompressedBranchTest, CleanApertureReachesTheSampleInfo) {
  auto units = AllSamples(qttest::CleanApertureMovie());
  ASSERT_FALSE(units.empty());
  const int32_t* clap = units[0]->GetVmuInfo()->GetCleanAperture();
  ASSERT_NE(clap, nullptr);
  // Four fractions, each a numerator and a denominator: width 300/1, height 220/1, horizontal
  // offset -2/1 and vertical offset 1/2.
  const int32_t expected[8] = {300, 1, 220, 1, -2, 1, 1, 2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(clap[i], expected[i]) << i;
}

// Pulls one sound track, or with track -1 the whole movie's sound, into a single byte buffer in
// the asked format. The number of units is handed back too if the caller passes a pointer for it.
std::vector<uint8_t> Pcm(const std::string& path, int32_t track, int32_t channels, int32_t bits,
                         int32_t rate, bool mix, int64_t in = -1, int64_t out = -1,
                         size_t* units = nullptr) {
  QtDemuxerPtr demuxer = OpenDemuxer(path);
  auto branch =
      qvqt2::QtUncompressedAudioBranch::CreateInstance(track, mix, channels, bits, rate, 0);
  branch->SetDemuxer(demuxer);
  demuxer->SetRange(in, out);
  Running<qvqt2::QtUncompressedAudioBranch> run(demuxer, branch);
  std::vector<uint8_t> bytes;
  size_t n = 0;
  while (auto u = branch->NextTypedUnit()) {
    bytes.insert(bytes.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    ++n;
    qvpcm::PcmInfoPtr info;
    // Every unit must report the format that was requested, not the one stored in the movie.
    u->GetInfo(info);
    EXPECT_EQ(info->GetChannels(), channels);
    EXPECT_EQ(info->GetBitsPerSample(), bits);
  }
  if (units) *units = n;
  return bytes;
}

// At 30000/1001 frames per second one frame lasts 1601.6 samples of 48000 Hz sound, so the count
// per frame has to vary. This stream covers that; the PAL one has a constant count.
std::string RawNtscDvStream() {
  return tv3test::EnsureMedia("qt_raw_ntsc.dv", {"-threads", "1",
                                                 "-f",       "lavfi",
                                                 "-i",       "testsrc=size=720x480:rate=30000/1001",
                                                 "-f",       "lavfi",
                                                 "-i",       "sine=frequency=700:sample_rate=48000",
                                                 "-t",       "0.5",
                                                 "-c:v",     "dvvideo",
                                                 "-pix_fmt", "yuv411p",
                                                 "-c:a",     "pcm_s16le",
                                                 "-ac",      "2",
                                                 "-f",       "dv"});
}

// PCM tracks come out as ffmpeg decodes them, whatever their stored byte order.
TEST(AudioTest, PcmTracksEqualFfmpegsDecode) {
  // The two sides number the sound differently: track is the movie's track number, while map
  // counts sound streams from 0. Track 3 of the multi-track movie is thus 0:a:1.
  struct Case {
    std::string path;
    int32_t track, channels, rate;
    const char* map;
  } cases[] = {
      {qttest::ProResMovie("tb"), 2, 2, 48000, "0:a:0"},  // 'twos'
      {qttest::DvMovie(), 2, 2, 48000, "0:a:0"},          // 'sowt'
      {qttest::Mpeg2LpcmMovie(), 2, 8, 96000, "0:a:0"},   // 'lpcm'
      {qttest::MultiTrackMovie(), 3, 2, 48000, "0:a:1"},  // 'sowt' as a second track
      // The sound inside the frames of raw DV streams: 1920 samples in each PAL frame, 1600
      // or 1602 in each NTSC one.
      {qttest::RawDvStream(), 2, 2, 48000, "0:a:0"},
      {RawNtscDvStream(), 2, 2, 48000, "0:a:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    QtDemuxerPtr d = OpenDemuxer(c.path);
    qvqt2::QtStreamInfo info;
    ASSERT_TRUE(d->GetStreamInfo(0, c.track, info));
    EXPECT_EQ(info.audio.channels, c.channels);
    EXPECT_EQ(info.audio.sampleRate, c.rate);
    size_t units = 0;
    auto ours = Pcm(c.path, c.track, c.channels, 16, c.rate, true, -1, -1, &units);
    auto theirs = qttest::Decode(c.path, c.map, {"-f", "s16le"});
    // A file without a movie box is timed in 600ths of a second: its sound may end up to
    // one of them early.
    const size_t frame = size_t(c.channels) * 2;
    // Must come first: the sizes are unsigned, so the subtraction in the next check would wrap if
    // ours were larger, and std::equal would read past the end of theirs.
    ASSERT_LE(ours.size(), theirs.size());
    // The limit in bytes is one 600th of a second: for 48000 Hz stereo 80 frames of 4 bytes, so
    // fewer than 320 bytes may be missing.
    ASSERT_LT(theirs.size() - ours.size(), size_t(c.rate) / 600 * frame);
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin()));
    // One second of sound per unit.
    size_t second = size_t(c.rate) * frame;
    // Division rounded up, as the last unit may be partly filled. Half a second of 48000 Hz stereo
    // is 96000 bytes, and (96000 + 191999) / 192000 gives 1.
    EXPECT_EQ(units, (ours.size() + second - 1) / second);
    // The same sound again at three bytes per sample, which checks the widening and the packing
    // against s24le.
    auto ours24 = Pcm(c.path, c.track, c.channels, 24, c.rate, true);
    auto theirs24 = qttest::Decode(c.path, c.map, {"-f", "s24le"});
    ASSERT_LE(ours24.size(), theirs24.size());
    EXPECT_TRUE(std::equal(ours24.begin(), ours24.end(), theirs24.begin()));
  }
}

TEST(AudioTest, AacDecodesCloseToFfmpeg) {
  const std::string path = qttest::MultiTrackMovie();
  auto ours = Pcm(path, 2, 2, 16, 48000, true);
  auto theirs = qttest::Decode(path, "0:a:0", {"-f", "s16le"});
  // ffmpeg drops the encoder's priming through the edit list, as the extraction does, but
  // plays the last packet whole where the edit list ends inside it.
  ASSERT_LE(ours.size(), theirs.size());
  // An AAC packet holds 1024 samples, at 4 bytes for each stereo pair, so the difference must stay
  // below one packet.
  EXPECT_LT(theirs.size() - ours.size(), 1024u * 4);
  // Exactly two seconds: 96000 stereo frames at 48000 Hz.
  EXPECT_EQ(ours.size(), 96000u * 4);
  int worst = 0;
  for (size_t i = 0; i + 1 < ours.size(); i += 2) {
    // Joins the low byte and the high byte, then narrows to 16 bits to get the sign back: FF FF is
    // 65535 as an int and -1 after the cast.
    int a = int16_t(ours[i] | ours[i + 1] << 8), b = int16_t(theirs[i] | theirs[i + 1] << 8);
    worst = std::max(worst, std::abs(a - b));
  }
  // Two decoders may round differently, so a difference of one step is accepted.
  EXPECT_LE(worst, 1);
}

// Sound that only libavformat can open.
TEST(AudioTest, OtherContainers) {
  QtDemuxerPtr mp3 = OpenDemuxer(qttest::Mp3Sound());
  ASSERT_EQ(mp3->GetStreamCount(0), 1);
  qvqt2::QtStreamInfo info;
  // GetStreamInfoAt takes a position counted from 0, unlike GetStreamInfo, which takes a track
  // number.
  ASSERT_TRUE(mp3->GetStreamInfoAt(0, 0, info));
  EXPECT_EQ(info.audio.sampleRate, 44100);
  EXPECT_EQ(info.audio.channels, 2);
  auto ours = Pcm(qttest::Mp3Sound(), 1, 2, 16, 44100, true);
  auto theirs = qttest::Decode(qttest::Mp3Sound(), "0:a:0", {"-f", "s16le"});
  // ffmpeg drops the encoder's delay and padding; we keep every decoded frame.
  EXPECT_GE(ours.size(), theirs.size());
  // An MP3 frame at this rate has 1152 samples, so up to two frames of 4-byte stereo, 9216 bytes,
  // may be extra.
  EXPECT_LE(ours.size(), theirs.size() + 2 * 1152 * 4);
  QtDemuxerPtr dv = OpenDemuxer(qttest::RawDvStream());
  // The file is one run of DV frames, yet it must appear as a video stream and a sound stream.
  EXPECT_EQ(dv->GetStreamCount(1), 1);
  EXPECT_EQ(dv->GetStreamCount(0), 1);
  QtDemuxerPtr mp4 = OpenDemuxer(qttest::Mp4Movie());
  EXPECT_EQ(mp4->GetStreamCount(0), 1);
  auto aac = Pcm(qttest::Mp4Movie(), 2, 1, 16, 44100, true);
  auto aacTheirs = qttest::Decode(qttest::Mp4Movie(), "0:a:0", {"-f", "s16le"});
  EXPECT_LE(aac.size(), aacTheirs.size());
  // One mono AAC packet, 1024 samples of 2 bytes, may be missing. It is added on the left because
  // an unsigned subtraction could wrap.
  EXPECT_GE(aac.size() + 1024 * 2, aacTheirs.size());
}

TEST(AudioTest, RangeCutsTheExtraction) {
  const std::string path = qttest::DvMovie();
  auto whole = Pcm(path, 2, 2, 16, 48000, true);
  // 0.25 s to 0.75 s: frames 12000 to 36000.
  size_t units = 0;
  auto part = Pcm(path, 2, 2, 16, 48000, true, 6750000, 20250000, &units);
  ASSERT_EQ(part.size(), 24000u * 4);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 12000 * 4));
  // The 24000 frames are less than the 48000 that a one-second unit holds, so they arrive in one
  // piece.
  EXPECT_EQ(units, 1u);
}

TEST(AudioTest, MixedAndDiscreteMovieRecords) {
  QtDemuxerPtr d = OpenDemuxer(qttest::MultiTrackMovie());
  EXPECT_EQ(d->GetStreamCount(0), 2);
  qvqt2::QtStreamInfo mixed, discrete;
  ASSERT_TRUE(d->GetMovieStreamInfo(0, mixed, true));
  ASSERT_TRUE(d->GetMovieStreamInfo(0, discrete, false));
  // A record for the whole movie belongs to no single track and says so with -1.
  EXPECT_EQ(mixed.trackNumber, -1);
  EXPECT_EQ(mixed.audio.channels, 2);
  // Without mixing, the channels of the two stereo tracks are laid side by side, 2 + 2 = 4, and no
  // speaker mask is given.
  EXPECT_EQ(discrete.audio.channels, 4);
  EXPECT_EQ(discrete.audio.channelMask, 0);
  EXPECT_EQ(mixed.audio.sampleRate, 48000);
  EXPECT_NE(std::string(mixed.audio.compressorName).find(" + sowt"), std::string::npos);
  // Both tracks mixed: the sum of the two decodes, clipped.
  auto both = Pcm(qttest::MultiTrackMovie(), -1, 2, 16, 48000, true);
  auto aac = Pcm(qttest::MultiTrackMovie(), 2, 2, 16, 48000, true);
  auto pcm = Pcm(qttest::MultiTrackMovie(), 3, 2, 16, 48000, true);
  ASSERT_EQ(both.size(), pcm.size());
  int worst = 0;
  for (size_t i = 0; i + 1 < both.size(); i += 2) {
    // The sum is formed as an int so that it can leave the 16-bit range before it is clipped:
    // 30000 + 10000 becomes 40000 and then 32767.
    int s = int16_t(aac[i] | aac[i + 1] << 8) + int16_t(pcm[i] | pcm[i + 1] << 8);
    s = std::clamp(s, -32768, 32767);
    worst = std::max(worst, std::abs(int16_t(both[i] | both[i + 1] << 8) - s));
  }
  EXPECT_LE(worst, 1);
}

TEST(AudioBranchTest, InfoComesFromTheFirstUnit) {
  QtDemuxerPtr demuxer = OpenDemuxer(qttest::DvMovie());
  auto branch = qvqt2::QtUncompressedAudioBranch::CreateInstance(-1, true, 2, 16, 48000, 3);
  // There is no format to report until activation; the same call succeeds once Running has started
  // the branch.
  EXPECT_FALSE(branch->GetPcmInfo());
  EXPECT_EQ(branch->GetStreamIndex(), -1);
  std::vector<qvstream::ElementPtr> sources;
  branch->GetSources(sources);
  // A branch has no source until SetDemuxer connects one, and must answer with an empty list.
  EXPECT_TRUE(sources.empty());
  branch->SetDemuxer(demuxer);
  Running<qvqt2::QtUncompressedAudioBranch> run(demuxer, branch);
  ASSERT_TRUE(branch->GetPcmInfo());
  EXPECT_EQ(branch->GetPcmInfo()->GetChannelMask(), 3);
  // Counted in bytes: a 16-bit sample takes 2.
  EXPECT_EQ(branch->GetPcmInfo()->GetContainerSize(), 2);
}

// Time code at the range start and chapters, as ffprobe reads them.
TEST(TimeCodeTest, RangeStartTimeCodeFollowsTheTrack) {
  QtDemuxerPtr d = OpenDemuxer(qttest::MultiTrackMovie());
  EXPECT_TRUE(d->HasTimeCode(-1));
  auto streams = qttest::ProbeStreams(qttest::MultiTrackMovie());
  std::string probed;
  for (auto& s : streams)
    if (s.count("tags.timecode")) probed = s["tags.timecode"];
  // Fixes the movie's first time code, on which the expected values below rest.
  ASSERT_EQ(probed, "01:00:00:00");
  struct Case {
    int64_t in;
    int h, m, s, f;
  } cases[] = {{-1, 1, 0, 0, 0}, {27000000, 1, 0, 1, 0}, {27000000 + 1080000 * 3, 1, 0, 1, 3}};
  for (const Case& c : cases) {
    // The same demuxer gets a new range for each case without being activated. The third start is
    // one second plus three frames of 1080000, hence 01:00:01:03.
    d->SetRange(c.in, -1);
    qvqt2::QtTimeCodeValue tc;
    d->GetRangeStartTimeCode(-1, tc);
    EXPECT_EQ(tc.hours, c.h);
    EXPECT_EQ(tc.minutes, c.m);
    EXPECT_EQ(tc.seconds, c.s);
    EXPECT_EQ(tc.frames, c.f);
    EXPECT_FALSE(tc.dropFrame);
    EXPECT_EQ(tc.frameRate, boost::rational<int32_t>(25));
  }
  // And back: 01:00:01:05 lies 1.2 s into the movie.
  qvqt2::QtTimeCodeValue tc;
  // Converting back subtracts the first time code, 01:00:00:00. That leaves 1 s and 5 frames, or
  // 1.2 s, times 27000000 = 32400000.
  tc.hours = 1, tc.minutes = 0, tc.seconds = 1, tc.frames = 5;
  int64_t time = 0;
  d->TimeCodeToTime(-1, tc, time);
  EXPECT_EQ(time, 32400000);
  int64_t in27 = 0, out27 = 0;
  qvqt2::QtTimeCodeValue none;
  // The end is passed as an untouched value, which must come back as -1, an open end.
  d->SetRangeByTimeCode(-1, tc, none, in27, out27);
  EXPECT_EQ(in27, 32400000);
  EXPECT_EQ(out27, -1);
  // A movie without time code answers with -1 fields.
  QtDemuxerPtr plain = OpenDemuxer(qttest::DvMovie());
  EXPECT_FALSE(plain->HasTimeCode(-1));
  qvqt2::QtTimeCodeValue missing;
  plain->GetRangeStartTimeCode(-1, missing);
  EXPECT_EQ(missing.hours, -1);
  EXPECT_EQ(missing.frames, -1);
}

TEST(ChapterTest, ChaptersEqualProbedChapters) {
  const std::string path = qttest::ChapterMovie();
  QtDemuxerPtr d = OpenDemuxer(path);
  EXPECT_TRUE(d->HasChapters(-1));
  std::vector<qvqt2::QtChapterMarker> chapters;
  d->GetChapters(-1, chapters);
  auto probed = qttest::ProbeCsv(
      {"-show_chapters", "-show_entries", "chapter=start_time:chapter_tags=title", path});
  ASSERT_EQ(chapters.size(), probed.size());
  ASSERT_EQ(chapters.size(), 2u);
  for (size_t i = 0; i < chapters.size(); ++i) {
    const auto& c = chapters[i];
    // The smallest text is two length bytes and the closing zero, even for an empty title.
    ASSERT_GE(c.text.size(), 3u);
    // The length is big-endian. The casts keep a byte above 127 from turning negative where char
    // is signed; bytes 1 and 2 give 258.
    size_t length = size_t(uint8_t(c.text[0])) << 8 | uint8_t(c.text[1]);
    ASSERT_LE(length + 2, c.text.size());
    EXPECT_EQ(std::string(c.text.data() + 2, length), probed[i][1]);
    EXPECT_EQ(c.text.back(), 0);
    // Each marker has its own time scale, so its time is turned into seconds before the
    // comparison, with a millisecond allowed for rounding.
    EXPECT_NEAR(double(c.time) / c.timeScale, std::stod(probed[i][0]), 1e-3);
  }
  // A movie without chapter references lists none.
  std::vector<qvqt2::QtChapterMarker> none;
  OpenDemuxer(qttest::DvMovie())->GetChapters(-1, none);
  EXPECT_TRUE(none.empty());
}

TEST(DemuxerTest, MovieRecordsFlagsAndDetails) {
  QtDemuxerPtr d = OpenDemuxer(qttest::ProResMovie("bt"));
  qvqt2::QtStreamInfo movie;
  ASSERT_TRUE(d->GetMovieStreamInfo(1, movie, true));
  EXPECT_EQ(movie.kind, 1);
  EXPECT_EQ(movie.trackNumber, -1);
  EXPECT_EQ(movie.video.frameRateNum, 25);
  EXPECT_EQ(movie.video.frameRateDen, 1);
  EXPECT_EQ(movie.video.pixelAspectH, 4);
  EXPECT_EQ(movie.video.pixelAspectV, 3);
  EXPECT_EQ(movie.video.fieldMode, 2);
  EXPECT_EQ(movie.video.gamma, -1.0);
  // One second in 27 MHz units, the length of 25 frames.
  EXPECT_EQ(movie.end, 27000000);
  EXPECT_TRUE(d->CanConnectCompressedVideo());
  EXPECT_TRUE(d->CanConnectUncompressedVideo());
  EXPECT_TRUE(d->HasFixedFrameRate());
  EXPECT_FALSE(d->HasFlashTrack());
  int32_t flags = 0;
  EXPECT_TRUE(d->GetMovieYuvFormat(flags));
  EXPECT_EQ(flags, 3);
  std::vector<int32_t> tracks;
  // Class 0 does not match ProRes but does match the DV movie below, where the track number is
  // listed.
  EXPECT_FALSE(d->GetVideoTracksOfCodecClass(0, tracks));
  QtDemuxerPtr dv = OpenDemuxer(qttest::DvMovie());
  EXPECT_TRUE(dv->GetVideoTracksOfCodecClass(0, tracks));
  EXPECT_EQ(tracks, std::vector<int32_t>{1});
  QtDemuxerPtr h264 = OpenDemuxer(qttest::MultiTrackMovie());
  // Emptied so that the DV result cannot be mistaken for this one.
  tracks.clear();
  EXPECT_TRUE(h264->GetAudioTracksOfCodec(0, tracks));
  // Track 3 is sound as well, but it is 'sowt' and not AAC, so it must not be listed.
  EXPECT_EQ(tracks, std::vector<int32_t>{2});
  std::string details;
  d->GetDetailsText(details);
  // Searching backwards from position 0 can match at the very start alone, so this tests that the
  // text begins with the path.
  EXPECT_EQ(details.rfind(qttest::ProResMovie("bt") + "\r\n", 0), 0u);
  // The text is matched to the letter, spaces and line ends included, so a change to its layout
  // shows up here.
  EXPECT_NE(details.find("Total Duration00: 00: 01.00\r\n"), std::string::npos);
  EXPECT_NE(details.find("Image Size: 320 X 240 \r\n"), std::string::npos);
  EXPECT_NE(details.find("\t1 video track(s)\r\n\t1 audio track(s)\r\n\t0 flash track(s)\r\n"),
            std::string::npos);
  EXPECT_NE(details.find("\tAverage Frame Rate: 25.000\r\n"), std::string::npos);
  EXPECT_NE(details.find("\tFormat: 16 bit - 2 channel\r\n"), std::string::npos);
  // The description's own format, then the stream's format.
  EXPECT_NE(details.find("\tCompressor: twos (lpcm)\r\n"), std::string::npos);
  // An audio-only movie has no movie video record.
  QtDemuxerPtr audio = OpenDemuxer(tv3test::EnsureMedia(
      "qt_audio_only.mov",
      {"-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "0.5", "-c:a", "pcm_s16le"}));
  qvqt2::QtStreamInfo none;
  // The call succeeds even without video; callers have to look at the kind, which is 1 for a movie
  // with video and 0 here.
  EXPECT_TRUE(audio->GetMovieStreamInfo(1, none, true));
  EXPECT_EQ(none.kind, 0);
  EXPECT_FALSE(audio->CanConnectCompressedVideo());
}

TEST(DemuxerTest, ConnectionErrors) {
  QtDemuxerPtr d = OpenDemuxer(qttest::DvMovie());
  auto missing = qvqt2::QtCompressedVideoBranch::CreateInstance(7, 0, 0, 0, -1.0);
  try {
    // The track is checked when the demuxer is connected, before anything is activated.
    missing->SetDemuxer(d);
    FAIL();
  } catch (const qvqt2::QTInvalidTrackException& e) {
    EXPECT_EQ(e.GetMessage(), "movie does not contain the streamIndex(7)");
    EXPECT_EQ(e.GetErrorId(), "{8E148862-21D4-47f9-ABFF-512FE0789346}");
  }
  // The sound track is no video track.
  auto sound = qvqt2::QtCompressedVideoBranch::CreateInstance(2, 0, 0, 0, -1.0);
  // Track 2 exists but has the wrong kind, which is reported by a different exception than a
  // missing track.
  EXPECT_THROW(sound->SetDemuxer(d), qvqt2::QTInvalidParameterException);
  int64_t offset = 0, scale = 0;
  // The first argument decides the outcome: 1 and 5 are refused with different exceptions, while 0
  // is answered with a scale of 1.
  EXPECT_THROW(d->GetStreamOffset(1, offset, scale), qverror::LogicException);
  EXPECT_THROW(d->GetStreamOffset(5, offset, scale), qvqt2::QTNotSupportException);
  d->GetStreamOffset(0, offset, scale);
  EXPECT_EQ(scale, 1);
}

// Decoded frames and their time stamps.
TEST(DecodedVideoTest, FramesEqualFfmpegsScaledDecode) {
  const std::string path = qttest::ProResMovie("tb");
  QtDemuxerPtr demuxer = OpenDemuxer(path);
  auto branch = qvqt2::QtUncompressedVideoBranch::CreateInstance(-1, 320, 240, qt::FourCC("yuvs"),
                                                                 4, 3, 3, -1.0);
  auto stamps = qvqt2::QtTimeStampBranch::CreateInstance(-1);
  // Two branches share one demuxer, and both are connected before it is activated.
  branch->SetDemuxer(demuxer);
  stamps->SetDemuxer(demuxer);
  auto rebased = qvqt2::QtTimeStampModifySource::CreateInstance();
  rebased->SetSource(stamps);
  // Each object starts after the one it reads from, so rebased follows stamps; the end of the test
  // stops them in reverse.
  demuxer->SafeActivate();
  branch->SafeActivate();
  stamps->SafeActivate();
  rebased->SafeActivate();
  auto theirs = qttest::Decode(path, "0:v", {"-f", "rawvideo", "-pix_fmt", "yuyv422"});
  const size_t frame = 320 * 240 * 2;
  size_t n = 0;
  while (auto u = branch->NextTypedUnit()) {
    ASSERT_EQ(u->GetStride(), 640);
    ASSERT_EQ(u->GetLineCount(), 240);
    // Keeps the comparison inside ffmpeg's output if the branch delivers more frames than
    // expected.
    ASSERT_LE((n + 1) * frame, theirs.size());
    EXPECT_EQ(std::memcmp(u->GetData(), theirs.data() + n * frame, frame), 0) << n;
    EXPECT_EQ(u->GetRegion(), qvvideo::kColorBt709);
    // One time stamp is pulled for each frame, so both branches advance together and must not run
    // out before each other.
    auto ts = rebased->NextTypedUnit();
    ASSERT_TRUE(ts) << n;
    // The rebased times start at 0 and are counted in the stamp's own scale: with a scale of 600,
    // frame 3 would start at 72 and last 24.
    EXPECT_EQ(ts->GetStartTime(), int64_t(n) * ts->GetTimeScale() / 25);
    EXPECT_EQ(ts->GetEndTime() - ts->GetStartTime(), ts->GetTimeScale() / 25);
    ++n;
  }
  EXPECT_EQ(n, 25u);
  qvvideo::VideoInfoPtr info = branch->GetVideoInfo();
  qvvideo::VideoInfoAccess access(info);
  EXPECT_EQ(access.GetFrameMode(), 0);
  EXPECT_EQ(access.GetFrameRate(), qvvideo::Rational(25));
  rebased->SafeInactivate();
  stamps->SafeInactivate();
  branch->SafeInactivate();
  demuxer->SafeInactivate();
}

TEST(DecodedVideoTest, StopWhileTheQueueIsFullReturns) {
  QtDemuxerPtr demuxer = OpenDemuxer(qttest::MultiTrackMovie());
  auto branch = qvqt2::QtUncompressedVideoBranch::CreateInstance(-1, 320, 240, qt::FourCC("2vuy"),
                                                                 1, 1, 0, -1.0);
  branch->SetDemuxer(demuxer);
  demuxer->SafeActivate();
  branch->SafeActivate();
  // Getting one frame proves that the extractor is running before it is stopped.
  auto first = branch->NextTypedUnit();
  ASSERT_TRUE(first);
  // Converted from the decoder's Cb Y0 Cr Y1 order.
  EXPECT_EQ(first->GetRegion().values[3], 0);
  // Not pulled further: the extractor fills its queue and waits; stopping must not hang.
  branch->SafeInactivate();
  // There is no expectation to fail here: a deadlock would show as a test that never ends.
  demuxer->SafeInactivate();
}

TEST(DecodedVideoTest, UnsupportedPixelFormatIsRefusedAtStart) {
  QtDemuxerPtr demuxer = OpenDemuxer(qttest::ProResMovie("tb"));
  auto branch = qvqt2::QtUncompressedVideoBranch::CreateInstance(-1, 320, 240, qt::FourCC("v210"),
                                                                 1, 1, 0, -1.0);
  // Connecting stands outside the try block, so the format must be accepted here and refused when
  // the demuxer is activated.
  branch->SetDemuxer(demuxer);
  try {
    demuxer->SafeActivate();
    FAIL();
  } catch (const qvqt2::QTNotSupportException& e) {
    EXPECT_EQ(e.GetMessage(), "video extractor only support yuy2 and rgba format");
  }
}

}  // namespace
