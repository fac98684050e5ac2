// The DVD-Video import through the test host, on folders authored with dvdauthor.
#include "tpihost/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "dvd_media.h"
#include "preview_window.h"
#include "qvvob/ifo.h"
#include "vntsvob/vob_file_reader.h"

namespace {

class VobHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(VNTSVOB_MODULE, &error)) << error;
    host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTSVOB_CODEC_DIR);
    ASSERT_EQ(host_.Initialize(), 0);
    inst_ = host_.CreateInstance();
    ASSERT_NE(inst_, 0u);
    dir_ = vobtest::VideoTs();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (inst_) host_.DestroyInstance(inst_);
    EXPECT_EQ(host_.LiveSamples(), 0);
    EXPECT_EQ(host_.BadReleases(), 0);
  }
  // The cells of title 1 in play order, read from the title set as the reader sees them.
  std::vector<int64_t> CellDurations(const std::string& dir) {
    auto vmg = qvvob::VMG::CreateInstance(dir + "VIDEO_TS.IFO");
    auto pgc = vmg->GetTitleSet(1)->GetPGCIT()->GetItem(0)->GetPGCI();
    std::vector<int64_t> d;
    for (int c = 1; c <= pgc->GetCellCount(); ++c)
      d.push_back(qvvob::PlaybackTicks(pgc->GetCellPlaybackTable()->GetItem(c)->GetPlaybackTime()));
    return d;
  }
  int SetValue(const char* key, int32_t value) {
    TPIConfigItem* item = host_.ConfigList(inst_)->FindKey(key);
    if (!item) return -1;
    *static_cast<int32_t*>(item->value) = value;
    return host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(item));
  }
  tpihost::Host host_;
  uintptr_t inst_ = 0;
  std::string dir_;
};

// Whatever file of the folder is chosen, the source is the folder's titles.
TEST_F(VobHostTest, OpensTheFolderOfAnyOfItsFilesAndListsItsTitles) {
  for (const char* file : {"VIDEO_TS.IFO", "VTS_01_1.VOB", "VTS_01_0.BUP"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(host_.OpenSource(inst_, dir_ + file), 0);
    TPIConfigItem* title = host_.ConfigList(inst_)->FindKey("dvd_title_number");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(title->list_texts, nullptr);
    EXPECT_STREQ(title->list_texts,
                 "1 (3 章节, 总长度 00:00:03:00) (默认) \n2 (1 章节, 总长度 00:00:03:00)");
    EXPECT_EQ(*static_cast<int32_t*>(title->value), 0);
    TPISourceInfo info{};
    ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
    int64_t sum = 0;
    for (int64_t d : CellDurations(dir_)) sum += d;
    EXPECT_EQ(info.duration, sum);
    EXPECT_EQ(std::string(info.file_name), dir_ + "VIDEO_TS.IFO");
    EXPECT_TRUE(info.flags & TPISourceInfo::kHasVideo);
    EXPECT_TRUE(info.flags & TPISourceInfo::kHasAudio);
  }
  // One chapter marker per part, at the summed length of the parts before it.
  const std::vector<int64_t> cells = CellDurations(dir_);
  const int64_t want[] = {0, cells[0], cells[0] + cells[1]};
  for (int i = 0; i < 3; ++i) {
    int64_t at = -1;
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_MARKER, uintptr_t(i), tpihost::Host::Arg(&at)), 0);
    EXPECT_EQ(at, want[i]) << i;
  }
}

TEST_F(VobHostTest, DeliversEveryCellOfATitleOnOneTimeLine) {
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  const std::vector<int64_t> cells = CellDurations(dir_);
  ASSERT_EQ(cells.size(), 3u);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  int64_t frames = 0;
  for (int64_t d : cells) frames += d / vobtest::kFrame;
  const auto video = host_.Samples(0);
  ASSERT_EQ(int64_t(video.size()), frames);
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].start, int64_t(i) * vobtest::kFrame) << i;
    EXPECT_EQ(video[i].end - video[i].start, vobtest::kFrame) << i;
  }
  // The sound runs on without gaps from the first picture on.
  int64_t samples = 0, last_end = 0;
  for (const auto& a : host_.Samples(1)) {
    EXPECT_LE(a.start, last_end + 1);
    EXPECT_GE(a.start, last_end - 1);
    last_end = a.end;
    samples += a.sample_count;
  }
  // As long as the pictures, less what the stream's own sound lacks at its end (the clip's
  // sound is 3 s, its pictures 90 frames at 29.97).
  int64_t total = 0;
  for (int64_t d : cells) total += d;
  EXPECT_NEAR(double(samples), double(total) * 48000 / 27000000, 1536);
  int finished = 0, errors = 0;
  for (const auto& s : host_.Statuses()) {
    finished += s.type == TPI_STATUS_FINISHED;
    errors += s.type == TPI_STATUS_ERROR;
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(errors, 0);
}

// An independent decode of the title's VOB file, chroma converted per field, as packed 4:2:2.
std::vector<std::vector<uint8_t>> FfmpegFrames(const std::string& vob, int height = 480) {
  // Tests run as processes of their own at once: each decodes into a file of its own.
  const std::string out = tv3test::MediaDir() + "/vntsvob_ref" + std::to_string(getpid()) + ".yuyv";
  std::vector<std::vector<uint8_t>> frames;
  if (tv3test::Run({"ffmpeg", "-y", "-v", "error", "-threads", "1", "-i", vob, "-map", "0:v", "-vf",
                    "scale=interl=1,format=yuyv422", "-f", "rawvideo", out}) != 0)
    return frames;
  const std::vector<uint8_t> all = tv3test::ReadFile(out);
  std::remove(out.c_str());
  const size_t size = 720 * size_t(height) * 2;
  for (size_t i = 0; i + size <= all.size(); i += size)
    frames.emplace_back(all.begin() + long(i), all.begin() + long(i + size));
  return frames;
}

// Every picture of the title, across the cell joints, where each later cell opens with B
// pictures that refer to the last picture of the cell before.
TEST_F(VobHostTest, PicturesEqualAnIndependentDecodeOfTheWholeTitle) {
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  host_.KeepVideoData(true);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto video = host_.Samples(0);
  const auto ref = FfmpegFrames(dir_ + "VTS_01_1.VOB");
  ASSERT_FALSE(ref.empty());
  size_t compared = 0, equal = 0;
  std::string mismatches;
  for (size_t i = 0; i < video.size() && i < ref.size(); ++i) {
    ASSERT_EQ(video[i].data.size(), 720u * 480 * 2);
    bool same = true;
    for (size_t p = 0; p < 720 * 480 * 2 && same; p += 2) same = video[i].data[p] == ref[i][p];
    // The decoder's chroma upsampling is its own: close to the converted reference on
    // average, not equal at every edge.
    int64_t chroma = 0;
    for (size_t p = 1; p < 720 * 480 * 2; p += 2)
      chroma += std::abs(int(video[i].data[p]) - int(ref[i][p]));
    EXPECT_LT(double(chroma) / (720 * 480), 2.0) << i;
    ++compared;
    equal += same;
    if (!same) mismatches += std::to_string(i) + " ";
  }
  EXPECT_EQ(ref.size(), video.size());
  EXPECT_EQ(compared, 90u);
  EXPECT_EQ(equal, compared) << mismatches;
}

// The same at 25 frames per second across a PAL title's joint, its sound on the same line.
TEST_F(VobHostTest, PalPicturesEqualAnIndependentDecodeAcrossTheJoint) {
  const std::string dir = vobtest::PalVideoTs();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(CellDurations(dir).size(), 2u);
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  TPIStreamFormat format{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &format), 0);
  const int32_t height = format.video.height;
  ASSERT_EQ(height, 576);
  host_.UseDefaultFormats(inst_);
  host_.KeepVideoData(true);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto video = host_.Samples(0);
  const auto ref = FfmpegFrames(dir + "VTS_01_1.VOB", 576);
  ASSERT_EQ(video.size(), ref.size());
  ASSERT_EQ(video.size(), 50u);
  std::string mismatches;
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].start, int64_t(i) * 1080000) << i;
    ASSERT_EQ(video[i].data.size(), 720u * 576 * 2);
    for (size_t p = 0; p < 720 * 576 * 2; p += 2)
      if (video[i].data[p] != ref[i][p]) {
        mismatches += std::to_string(i) + " ";
        break;
      }
  }
  EXPECT_EQ(mismatches, "");
  int64_t samples = 0;
  for (const auto& a : host_.Samples(1)) samples += a.sample_count;
  EXPECT_NEAR(double(samples), 96000, 1536);
}

// The delivered stereo sound against an independent decode of a stream of the VOB file: the
// shift between the two (ours starts at the first picture, the reference at the first sound),
// the sample frames that differ at it by more than the two decoders' rounding, and those
// that differ in the half second before the last 1536.
struct SoundMatch {
  size_t shift = 0, compared = 0, off = 0, tail_off = 0;
};

SoundMatch MatchSound(const std::vector<tpihost::Delivered>& samples, const std::string& vob,
                      const char* map) {
  SoundMatch m;
  std::vector<int16_t> got;
  for (const auto& a : samples) {
    const size_t n = a.data.size() / 2;
    const size_t at = got.size();
    got.resize(at + n);
    std::memcpy(got.data() + at, a.data.data(), n * 2);
  }
  const std::string out = tv3test::MediaDir() + "/vntsvob_ref" + std::to_string(getpid()) + ".s16";
  if (tv3test::Run({"ffmpeg", "-y", "-v", "error", "-threads", "1", "-i", vob, "-map", map, "-f",
                    "s16le", "-ac", "2", out}) != 0)
    return m;
  const std::vector<uint8_t> bytes = tv3test::ReadFile(out);
  std::remove(out.c_str());
  std::vector<int16_t> ref(bytes.size() / 2);
  std::memcpy(ref.data(), bytes.data(), ref.size() * 2);
  if (got.size() < 2 * 48000 + 2 * 4800 || ref.size() < 2 * 4800 + 9600) return m;
  // The shift is found on the first tenth of a second and must hold to the end.
  int64_t best_diff = INT64_MAX;
  for (size_t shift = 0; shift < 4800 * 2 && shift + 9600 < ref.size(); shift += 2) {
    int64_t diff = 0;
    for (size_t i = 0; i < 9600; ++i) diff += std::abs(int(got[i]) - int(ref[i + shift]));
    if (diff < best_diff) best_diff = diff, m.shift = shift;
  }
  auto differs = [&](size_t i) {
    return i + m.shift >= ref.size() || std::abs(int(got[i]) - int(ref[i + m.shift])) > 1;
  };
  for (size_t i = 0; i + 1 < got.size() && i + 1 + m.shift < ref.size(); i += 2, ++m.compared)
    m.off += differs(i) || differs(i + 1);
  for (size_t i = got.size() - 2 * 24000 - 2 * 1536; i < got.size() - 2 * 1536; i += 2)
    m.tail_off += differs(i) || differs(i + 1);
  m.shift /= 2;
  return m;
}

// The sound across the cell joints against an independent decode of the title's first audio
// stream: each later cell's data begins with sound that belongs before its first picture,
// which continues the cell before on the same time line, so the sound keeps its place
// against the reference to the sample from the first picture to the end.
TEST_F(VobHostTest, SoundKeepsItsPlaceAcrossTheJoints) {
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const SoundMatch m = MatchSound(host_.Samples(1), dir_ + "VTS_01_1.VOB", "0:a:0");
  EXPECT_GT(m.compared, 140000u);
  // The AC-3 frame the cells split between them is decoded whole by the next cell's
  // decoder; at each of the two joints only that decoder's first transform block, which
  // lacks its predecessor, may differ.
  EXPECT_LE(m.off, 2u * 256) << "shift " << m.shift;
  // Half a second two joints on, in its place.
  EXPECT_EQ(m.tail_off, 0u);
}

// A title with MPEG sound: offered and named as such, decoded in its place across its joint.
TEST_F(VobHostTest, MpegSoundIsDecodedAcrossTheJoint) {
  const std::string dir = vobtest::Mp2VideoTs();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  TPIStreamInfo stream{};
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_STREAM_INFO, 1, tpihost::Host::Arg(&stream)), 0);
  EXPECT_NE(std::string(stream.name).find("(MPEG)"), std::string::npos) << stream.name;
  TPIStreamFormat audio{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 1, &audio), 0);
  // The record is packed: its fields are read by value.
  const uint32_t channels = audio.audio.channels, rate = audio.audio.sample_rate,
                 bits = audio.audio.bits_per_sample;
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(bits, 16u);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const auto& s : host_.Statuses()) EXPECT_NE(s.type, TPI_STATUS_ERROR);
  const SoundMatch m = MatchSound(host_.Samples(1), dir + "VTS_01_1.VOB", "0:a:0");
  EXPECT_GT(m.compared, 90000u);
  // Less than the half of an MPEG frame a lost frame at the joint would make.
  EXPECT_LE(m.off, 576u) << "shift " << m.shift;
  EXPECT_EQ(m.tail_off, 0u);
}

// The luma of a packed 4:2:2 picture equals the reference's.
bool SameLuma(const uint8_t* a, const std::vector<uint8_t>& b) {
  for (size_t p = 0; p < 720 * 480 * 2; p += 2)
    if (a[p] != b[p]) return false;
  return true;
}

const std::vector<std::vector<uint8_t>>& TitleReference(const std::string& dir) {
  static const std::vector<std::vector<uint8_t>> ref = FfmpegFrames(dir + "VTS_01_1.VOB");
  return ref;
}

// A frame request for picture `index` gives a picture whose luma equals `want`.
void ExpectFrameAt(tpihost::Host& host, uintptr_t inst, int64_t index,
                   const std::vector<uint8_t>& want) {
  TPISample* frame = nullptr;
  int64_t t = index * vobtest::kFrame;
  ASSERT_EQ(
      host.Execute(inst, TPI_CMD_GET_FRAME, tpihost::Host::Arg(&t), tpihost::Host::Arg(&frame)), 0);
  ASSERT_NE(frame, nullptr);
  const TPISampleBuffer* b = frame->GetBuffer();
  std::vector<uint8_t> packed(720 * 480 * 2);
  for (int y = 0; y < 480; ++y)
    std::memcpy(&packed[size_t(y) * 1440], b->data + y * b->stride, 1440);
  EXPECT_TRUE(SameLuma(packed.data(), want));
  host.ReleaseSample(frame);
}

// Where the range starts and ends decides which cells are opened and how much is delivered;
// the first picture delivered is the one at the in point, also when it lies inside a cell's
// group of pictures or among the B pictures that open a cell, whether the seek finds its VOB
// unit by time stamps (the default) or by the unit's share of the cell.
TEST_F(VobHostTest, InAndOutPointsChooseTheCellsToTheFrame) {
  const std::vector<int64_t> cells = CellDurations(dir_);
  ASSERT_EQ(cells.size(), 3u);
  const int64_t c0 = cells[0] / vobtest::kFrame, c1 = cells[1] / vobtest::kFrame;
  const int64_t all = (cells[0] + cells[1] + cells[2]) / vobtest::kFrame;
  const auto& ref = TitleReference(dir_);
  ASSERT_EQ(int64_t(ref.size()), all);
  struct Case {
    int64_t in, out;  // frames; -1 unset
  } cases[] = {
      {c0 + c1 + 10, -1},  // ten frames into the third cell to the end
      {0, c0},             // the start to the end of the first cell
      {5, -1},             // inside the first cell's first GOP
      {c0 + 1, c0 + 20},   // the second of the B pictures that open the second cell
      {c0 + 12, -1},       // inside the second cell, past its first VOB unit's start
  };
  for (const int by_timestamp : {1, 0})
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.in << (by_timestamp ? " by time stamps" : " by share"));
      ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
      TPIConfigItem* use = host_.ConfigList(inst_)->FindKey("basic_use_timestamp");
      ASSERT_NE(use, nullptr);
      EXPECT_EQ(*static_cast<int32_t*>(use->value), 1);
      EXPECT_FALSE(use->state & TPI_STATE_DISABLED);
      ASSERT_EQ(SetValue("basic_use_timestamp", by_timestamp), TPI_CONFIG_UNCHANGED);
      host_.ClearRecords();
      host_.KeepVideoData(true);
      const int64_t in = c.in * vobtest::kFrame, out = c.out < 0 ? -1 : c.out * vobtest::kFrame;
      ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_IN_POINT, 0, tpihost::Host::Arg(&in)), 0);
      ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_OUT_POINT, 0, tpihost::Host::Arg(&out)), 0);
      host_.UseDefaultFormats(inst_);
      ASSERT_EQ(host_.Deliver(inst_), 0);
      const auto video = host_.Samples(0);
      const int64_t frames = (c.out >= 0 ? c.out : all) - c.in;
      ASSERT_EQ(int64_t(video.size()), frames);
      std::string mismatches;
      for (size_t i = 0; i < video.size(); ++i) {
        if (i > 0) {
          EXPECT_EQ(video[i].start, video[i - 1].end) << i;
        }
        if (!SameLuma(video[i].data.data(), ref[size_t(c.in) + i]))
          mismatches += std::to_string(i) + " ";
      }
      EXPECT_EQ(mismatches, "");
      int64_t samples = 0;
      for (const auto& a : host_.Samples(1)) samples += a.sample_count;
      // The clip's sound ends 16 samples before its pictures do.
      EXPECT_NEAR(double(samples), double(frames * vobtest::kFrame) * 48000 / 27000000,
                  c.out >= 0 ? 1 : 17);
    }
}

// Takes the time stamp off the first timed video packet of every cell, as a disc whose cells
// open with unstamped packets has them; the pictures stay as they are. The number of packets
// changed, or -1.
int StripCellStartTimes(const std::string& vob) {
  std::vector<uint8_t> d = tv3test::ReadFile(vob);
  int stripped = 0, last_cell = -1;
  bool strip = false;
  for (size_t s = 0; s + 2048 <= d.size(); s += 2048) {
    uint8_t* sec = d.data() + s;
    if (sec[3] != 0xBA) return -1;
    size_t at = 14 + (sec[13] & 7);
    while (at + 6 <= 2048 && sec[at] == 0 && sec[at + 1] == 0 && sec[at + 2] == 1) {
      const uint8_t id = sec[at + 3];
      const size_t length = size_t(sec[at + 4]) << 8 | sec[at + 5];
      // The search information names the VOB unit's cell.
      if (id == 0xBF && sec[at + 6] == 1) {
        const int cell = sec[at + 7 + 24] << 16 | sec[at + 7 + 25] << 8 | sec[at + 7 + 27];
        if (cell != last_cell) strip = true;
        last_cell = cell;
      }
      if (id == 0xE0 && strip && (sec[at + 7] & 0x80)) {
        // No flags; the header's data become stuffing.
        sec[at + 7] = 0;
        std::memset(sec + at + 9, 0xFF, sec[at + 8]);
        strip = false;
        ++stripped;
      }
      at += 6 + length;
    }
  }
  return tv3test::WriteFile(vob, d.data(), d.size()) ? stripped : -1;
}

// A cell whose first video packets carry no time stamp is placed by its navigation pack: no
// picture of its first GOP is lost, and the pictures and their sound keep their places.
TEST_F(VobHostTest, CellsOpeningWithUnstampedPacketsKeepTheirFirstPictures) {
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto stamped_sound = host_.Samples(1);
  ASSERT_FALSE(stamped_sound.empty());

  const std::string dir = vobtest::CopyOf("vntsvob_unstamped_" + std::to_string(getpid()));
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(StripCellStartTimes(dir + "VTS_01_1.VOB"), 3);
  const auto& ref = TitleReference(dir_);
  ASSERT_EQ(ref.size(), 90u);
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  host_.ClearRecords();
  host_.KeepVideoData(true);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto video = host_.Samples(0);
  ASSERT_EQ(video.size(), ref.size());
  std::string mismatches;
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].start, int64_t(i) * vobtest::kFrame) << i;
    if (!SameLuma(video[i].data.data(), ref[i])) mismatches += std::to_string(i) + " ";
  }
  EXPECT_EQ(mismatches, "");
  // The sound is placed against the pictures as in the stamped title.
  const auto sound = host_.Samples(1);
  ASSERT_EQ(sound.size(), stamped_sound.size());
  for (size_t i = 0; i < sound.size(); ++i) {
    EXPECT_EQ(sound[i].start, stamped_sound[i].start) << i;
    EXPECT_EQ(sound[i].sample_count, stamped_sound[i].sample_count) << i;
  }
  // Frame requests at the cells' first pictures find them too.
  for (const int64_t index : {int64_t{0}, CellDurations(dir)[0] / vobtest::kFrame}) {
    SCOPED_TRACE(index);
    ASSERT_NO_FATAL_FAILURE(ExpectFrameAt(host_, inst_, index, ref[size_t(index)]));
  }
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

// A single frame asked for by time is the picture at that time.
TEST_F(VobHostTest, AFrameRequestGivesThePictureAtItsTime) {
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  const std::vector<int64_t> cells = CellDurations(dir_);
  const int64_t c0 = cells[0] / vobtest::kFrame, c1 = cells[1] / vobtest::kFrame;
  const auto& ref = TitleReference(dir_);
  // The first B picture that opens the second cell is decoded after the first cell's last GOP.
  for (int64_t index :
       {int64_t{0}, int64_t{7}, c0, c0 + 14, c0 + c1 + 20, int64_t(ref.size()) - 1}) {
    SCOPED_TRACE(index);
    ASSERT_NO_FATAL_FAILURE(ExpectFrameAt(host_, inst_, index, ref[size_t(index)]));
  }
  TPISample* frame = nullptr;
  int64_t t = int64_t(ref.size()) * vobtest::kFrame;
  EXPECT_EQ(
      host_.Execute(inst_, TPI_CMD_GET_FRAME, tpihost::Host::Arg(&t), tpihost::Host::Arg(&frame)),
      2);
}

// The title's VOB file cut inside the second cell: the cell's data runs into a second VOB
// file that is not there.
class TruncatedFolderTest : public VobHostTest {
 protected:
  void SetUp() override {
    VobHostTest::SetUp();
    cut_ = vobtest::CopyOf("vntsvob_cut");
    ASSERT_FALSE(cut_.empty());
    auto vmg = qvvob::VMG::CreateInstance(cut_ + "VIDEO_TS.IFO");
    auto cadt = vmg->GetTitleSet(1)->GetC_ADT();
    ASSERT_GE(cadt->GetCount(), 2);
    const uint64_t cut = (uint64_t(cadt->GetItem(1)->GetStartSector()) + 40) * 2048;
    std::filesystem::resize_file(cut_ + "VTS_01_1.VOB", cut);
  }
  std::string cut_;
};

TEST_F(TruncatedFolderTest, AMissingFileIsAnErrorUnlessTheSettingIsOn) {
  ASSERT_EQ(host_.OpenSource(inst_, cut_ + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  int error = 0;
  for (const auto& s : host_.Statuses())
    if (s.type == TPI_STATUS_ERROR) error = s.index;
  ASSERT_NE(error, 0);
  // The file I/O error names the missing continuation file.
  EXPECT_NE(host_.ErrorText(inst_, error).find("VTS_01_2.VOB"), std::string::npos)
      << host_.ErrorText(inst_, error);
  // The first cell was delivered whole before the error.
  const int64_t first = CellDurations(cut_)[0] / vobtest::kFrame;
  EXPECT_EQ(int64_t(host_.Samples(0).size()), first);

  host_.ClearRecords();
  ASSERT_EQ(SetValue("basic_ignore_missing_files", 1), TPI_CONFIG_UNCHANGED);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const auto& s : host_.Statuses()) EXPECT_NE(s.type, TPI_STATUS_ERROR);
  // The cut cell is the last one: its pictures as far as its data reaches, nothing after.
  const int64_t frames = int64_t(host_.Samples(0).size());
  EXPECT_GT(frames, first);
  EXPECT_LT(frames, first + CellDurations(cut_)[1] / vobtest::kFrame);
}

// Damaged data inside a cell (a run of sectors overwritten) is concealed by the decoders: the
// title still gives all its pictures and its sound, and the delivery ends.
TEST_F(VobHostTest, DamagedSectorsInACellEndTheDeliveryCleanly) {
  const std::string dir = vobtest::CopyOf("vntsvob_damaged");
  ASSERT_FALSE(dir.empty());
  auto vmg = qvvob::VMG::CreateInstance(dir + "VIDEO_TS.IFO");
  auto cadt = vmg->GetTitleSet(1)->GetC_ADT();
  ASSERT_GE(cadt->GetCount(), 2);
  std::vector<uint8_t> vob = tv3test::ReadFile(dir + "VTS_01_1.VOB");
  const size_t at = (size_t(cadt->GetItem(1)->GetStartSector()) + 3) * 2048;
  ASSERT_LT(at + 32 * 2048, vob.size());
  uint32_t x = 12345;
  for (size_t i = at; i < at + 32 * 2048; ++i)
    vob[i] = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  ASSERT_TRUE(tv3test::WriteFile(dir + "VTS_01_1.VOB", vob.data(), vob.size()));
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  int finished = 0, errors = 0;
  for (const auto& s : host_.Statuses()) {
    finished += s.type == TPI_STATUS_FINISHED;
    errors += s.type == TPI_STATUS_ERROR;
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(host_.Samples(0).size(), 90u);
  int64_t samples = 0;
  for (const auto& a : host_.Samples(1)) samples += a.sample_count;
  EXPECT_NEAR(double(samples), 90.0 * vobtest::kFrame * 48000 / 27000000, 1536);
}

// A delivery that fails before its first picture still gives the host one black frame.
TEST_F(VobHostTest, AnEarlyFailureDeliversOneBlackFrame) {
  const std::string dir = vobtest::CopyOf("vntsvob_empty");
  ASSERT_FALSE(dir.empty());
  std::filesystem::remove(dir + "VTS_01_1.VOB");
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  host_.KeepVideoData(true);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto video = host_.Samples(0);
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(video[0].data.size(), 720u * 480 * 2);
  for (size_t p = 0; p < video[0].data.size(); p += 2) {
    ASSERT_EQ(video[0].data[p], 0x10);
    ASSERT_EQ(video[0].data[p + 1], 0x80);
  }
  bool error = false;
  for (const auto& s : host_.Statuses()) error = error || s.type == TPI_STATUS_ERROR;
  EXPECT_TRUE(error);
}

// The sound streams are offered by identifier and language; the host's preferred language
// chooses the default, else the first of the most channels.
TEST_F(VobHostTest, TheHostsLanguageChoosesTheSoundStream) {
  struct Case {
    const char* language;
    int32_t chosen;
  } cases[] = {{"de", 1}, {"en", 0}, {"", 0}, {"fr", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    host_.SetConfigString(TPI_CFGCHAR_4130, c.language);
    ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
    TPIConfigItem* item = host_.ConfigList(inst_)->FindKey("audio_stream_id");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->list_texts, "流ID: 0xBD80 (English) (2)\n流ID: 0xBDA0 (German) (2)");
    EXPECT_EQ(*static_cast<int32_t*>(item->value), c.chosen);
    TPIStreamInfo stream{};
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_STREAM_INFO, 1, tpihost::Host::Arg(&stream)), 0);
    EXPECT_NE(std::string(stream.name).find(c.chosen == 1 ? "(PCM)" : "(Quorvik AC3"),
              std::string::npos)
        << stream.name;
  }
}

// Without a stream in the preferred language the one with most channels is the default; with
// no preferred language at all, the first stream offered.
TEST_F(VobHostTest, WithoutAPreferredLanguageTheFirstStreamIsTheDefault) {
  const std::string dir = vobtest::StereoThenSurroundVideoTs();
  ASSERT_FALSE(dir.empty());
  const std::pair<const char*, int32_t> cases[] = {{"", 0}, {"fr", 1}};
  for (const auto& [language, chosen] : cases) {
    SCOPED_TRACE(language);
    host_.SetConfigString(TPI_CFGCHAR_4130, language);
    ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
    TPIConfigItem* item = host_.ConfigList(inst_)->FindKey("audio_stream_id");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->list_texts, "流ID: 0xBD80 (无语言) (2)\n流ID: 0xBD81 (无语言) (5.1)");
    EXPECT_EQ(*static_cast<int32_t*>(item->value), chosen);
  }
}

// The field order starts on the one the title's sequence gives and is what the video format
// reports; the operator's choice replaces it there.
TEST_F(VobHostTest, TheFrameModeStartsOnTheDetectedFieldOrder) {
  struct Case {
    std::string dir;
    int32_t detected, other;
    const char* texts;
  } cases[] = {
      // A progressive sequence: a default that no item carries.
      {vobtest::VideoTs(), 3, 2, "下场优先\n上场优先"},
      {vobtest::BottomFirstVideoTs(), 1, 2, "下场优先 (默认) \n上场优先"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ASSERT_FALSE(c.dir.empty());
    ASSERT_EQ(host_.OpenSource(inst_, c.dir + "VIDEO_TS.IFO"), 0);
    TPIConfigItem* item = host_.ConfigList(inst_)->FindKey("video_frame_mode");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->list_texts, c.texts);
    EXPECT_EQ(*static_cast<int32_t*>(item->value), c.detected);
    TPIStreamFormat video{};
    ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &video), 0);
    uint32_t order = video.video.field_order;
    EXPECT_EQ(order, uint32_t(c.detected));
    ASSERT_EQ(SetValue("video_frame_mode", c.other), TPI_CONFIG_UNCHANGED);
    ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &video), 0);
    order = video.video.field_order;
    EXPECT_EQ(order, uint32_t(c.other));
  }
}

// The first frame's time code counts from the title's start: the parts before the first
// selected one and the in point.
TEST_F(VobHostTest, TheFirstFramesTimeCodeCountsFromTheTitlesStart) {
  const std::vector<int64_t> cells = CellDurations(dir_);
  const int c0 = int(cells[0] / vobtest::kFrame);
  struct Case {
    int32_t first_part;
    int64_t in_frames;
    int frames;  // of the time code
  } cases[] = {{0, 0, 0}, {1, 0, c0}, {1, 10, c0 + 10}, {0, 40, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
    ASSERT_NE(SetValue("dvd_first_part_of_title_number", c.first_part), -1);
    // With the video format known the framework counts the frame before the in point in.
    host_.UseDefaultFormats(inst_);
    const int64_t in = c.in_frames * vobtest::kFrame;
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_IN_POINT, 0, tpihost::Host::Arg(&in)), 0);
    TPISourceInfo info{};
    ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
    const int seconds = info.start_time_code.seconds, frames = info.start_time_code.frames;
    EXPECT_EQ(seconds * 30 + frames, c.frames);
  }
}

// The part lists never let the first part pass the last; the title list's values are the
// titles' 0-based indexes.
TEST_F(VobHostTest, PartListsKeepTheFirstPartBeforeTheLast) {
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  TPIConfigList* list = host_.ConfigList(inst_);
  EXPECT_STREQ(list->FindKey("dvd_first_part_of_title_number")->list_texts, "1\n2\n3");
  EXPECT_STREQ(list->FindKey("dvd_last_part_of_title_number")->list_texts, "1\n2\n3");
  ASSERT_EQ(SetValue("dvd_last_part_of_title_number", 1), TPI_CONFIG_CHANGED);
  EXPECT_STREQ(list->FindKey("dvd_first_part_of_title_number")->list_texts, "1\n2");
  ASSERT_EQ(SetValue("dvd_first_part_of_title_number", 1), TPI_CONFIG_CHANGED);
  EXPECT_STREQ(list->FindKey("dvd_last_part_of_title_number")->list_texts, "2\n3");
  // Part 2 alone.
  const std::vector<int64_t> cells = CellDurations(dir_);
  TPISourceInfo info{};
  ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
  EXPECT_EQ(info.duration, cells[1]);
  // Title 2: one part of one cell, the whole clip.
  ASSERT_EQ(SetValue("dvd_title_number", 1), TPI_CONFIG_CHANGED);
  EXPECT_STREQ(list->FindKey("dvd_last_part_of_title_number")->list_texts, "1");
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  EXPECT_EQ(host_.Samples(0).size(), 90u);
}

// 5.1 AC-3 sound is offered and delivered with the six channels its decoder gives.
TEST_F(VobHostTest, SurroundAc3SoundKeepsItsSixChannels) {
  const std::string dir = vobtest::SurroundVideoTs();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  TPIStreamFormat audio{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 1, &audio), 0);
  const uint32_t channels = audio.audio.channels, mask = audio.audio.speaker_mask;
  EXPECT_EQ(channels, 6u);
  EXPECT_EQ(mask, 0x3Fu);
  // Named as five channels and a low-frequency one.
  TPIConfigList* list = host_.ConfigList(inst_);
  EXPECT_STREQ(list->FindKey("audio_stream_id")->list_texts, "流ID: 0xBD80 (无语言) (5.1)");
  EXPECT_STREQ(static_cast<const char*>(list->FindKey("audio_channels")->value), "5.1");
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const auto& s : host_.Statuses()) EXPECT_NE(s.type, TPI_STATUS_ERROR);
  int64_t samples = 0;
  for (const auto& a : host_.Samples(1)) {
    samples += a.sample_count;
    EXPECT_EQ(a.data.size(), size_t{a.sample_count} * 6 * 2);
  }
  EXPECT_GT(samples, 40000);
}

// Each stream gets exactly one end notice per delivery: after the last cell when it runs to
// its end, at once when it is stopped on the way.
TEST_F(VobHostTest, EachStreamEndsOncePerDelivery) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
    host_.ClearRecords();
    host_.UseDefaultFormats(inst_);
    if (stop) {
      ASSERT_EQ(host_.SetCallbacks(inst_), 0);
      // An engine slow to take samples: the stop comes while the first cell is delivered.
      host_.SetSampleDelay(std::chrono::milliseconds(20));
      ASSERT_EQ(host_.Start(inst_), 0);
      for (int i = 0; i < 2000 && host_.Samples(0).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(host_.Stop(inst_), 0);
      host_.SetSampleDelay(std::chrono::milliseconds(0));
      EXPECT_LT(host_.Samples(0).size(), 90u);
    } else {
      ASSERT_EQ(host_.Deliver(inst_), 0);
      EXPECT_EQ(host_.Samples(0).size(), 90u);
    }
    int ends[2] = {0, 0}, finished = 0;
    for (const auto& s : host_.Statuses()) {
      if (s.type == TPI_STATUS_STREAM_END && (s.index == 0 || s.index == 1)) ++ends[s.index];
      finished += s.type == TPI_STATUS_FINISHED;
    }
    EXPECT_EQ(ends[0], 1);
    EXPECT_EQ(ends[1], 1);
    EXPECT_EQ(finished, 1);
  }
}

// The engine turns off each stream no target takes (a null descriptor) before the start. A
// stream turned off is neither demultiplexed nor decoded: with no MPEG video codec in the
// codec folder the sound alone still comes as a full run gives it, from the title's start and
// from inside its second cell, while a run that takes the pictures cannot even start there.
TEST_F(VobHostTest, StreamsTurnedOffAreNeitherDemultiplexedNorDecoded) {
  const std::vector<int64_t> cells = CellDurations(dir_);
  ASSERT_EQ(cells.size(), 3u);
  tv3test::TempDir no_video;
  for (const auto& e : std::filesystem::directory_iterator(VNTSVOB_CODEC_DIR))
    if (e.path().stem() != "xqempeg3")
      std::filesystem::create_symlink(e.path(), no_video.File(e.path().filename().string()));
  for (const int64_t in : {int64_t{0}, cells[0] + 12 * vobtest::kFrame}) {
    SCOPED_TRACE(in);
    host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTSVOB_CODEC_DIR);
    ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_IN_POINT, 0, tpihost::Host::Arg(&in)), 0);
    for (int kind : {0, 1}) {
      TPIStreamFormat f;
      ASSERT_EQ(host_.GetOutputFormat(inst_, kind, &f), 0);
      ASSERT_EQ(host_.SetOutputFormat(inst_, f), 0);
      ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_OUTPUT_STREAM, kind, tpihost::Host::Arg(&f)), 0);
    }
    host_.ClearRecords();
    ASSERT_EQ(host_.Deliver(inst_), 0);
    const auto all_pictures = host_.Samples(0);
    const auto all_sound = host_.Samples(1);
    ASSERT_FALSE(all_pictures.empty());
    ASSERT_FALSE(all_sound.empty());
    struct Case {
      bool pictures, sound, starts;
    } cases[] = {{false, true, true}, {true, true, false}, {false, false, true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "pictures " << c.pictures << ", sound " << c.sound);
      host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, no_video.path());
      ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
      ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_IN_POINT, 0, tpihost::Host::Arg(&in)), 0);
      TPIStreamFormat formats[2];
      for (int kind : {0, 1}) {
        ASSERT_EQ(host_.GetOutputFormat(inst_, kind, &formats[kind]), 0);
        ASSERT_EQ(host_.SetOutputFormat(inst_, formats[kind]), 0);
      }
      // As the engine sends it: the stream's format, or null for a stream no target takes.
      ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_OUTPUT_STREAM, 0,
                              c.pictures ? tpihost::Host::Arg(&formats[0]) : 0),
                0);
      ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_OUTPUT_STREAM, 1,
                              c.sound ? tpihost::Host::Arg(&formats[1]) : 0),
                0);
      host_.ClearRecords();
      const int r = host_.Deliver(inst_);
      bool failed = r != 0;
      for (const auto& s : host_.Statuses()) failed |= s.type == TPI_STATUS_ERROR;
      EXPECT_EQ(failed, !c.starts);
      if (!c.starts) continue;
      EXPECT_TRUE(host_.Samples(0).empty());
      const auto sound = host_.Samples(1);
      ASSERT_EQ(sound.size(), c.sound ? all_sound.size() : 0u);
      for (size_t i = 0; i < sound.size(); ++i) {
        EXPECT_EQ(sound[i].start, all_sound[i].start) << i;
        EXPECT_EQ(sound[i].sample_count, all_sound[i].sample_count) << i;
        EXPECT_TRUE(sound[i].data == all_sound[i].data) << i;
      }
      int finished = 0;
      for (const auto& s : host_.Statuses()) {
        finished += s.type == TPI_STATUS_FINISHED;
        // The end of a stream turned off is not told.
        if (s.type == TPI_STATUS_STREAM_END) {
          EXPECT_TRUE(s.index == 1 && c.sound) << s.index;
        }
      }
      EXPECT_EQ(finished, 1);
    }
  }
  host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTSVOB_CODEC_DIR);
}

// The video format places 480 lines on the 486 of the display and gives the pixel shape of
// the title's picture aspect.
TEST_F(VobHostTest, ThePixelAspectFollowsTheTitlesPictureAspect) {
  struct Case {
    std::string dir;
    int32_t num, den;
  } cases[] = {{vobtest::VideoTs(), 9, 10}, {vobtest::WideVideoTs(), 6, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ASSERT_FALSE(c.dir.empty());
    ASSERT_EQ(host_.OpenSource(inst_, c.dir + "VIDEO_TS.IFO"), 0);
    TPIStreamFormat video{};
    ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &video), 0);
    int32_t area[4];
    std::memcpy(area, video.video.area, sizeof area);
    EXPECT_EQ(area[0], 0);
    EXPECT_EQ(area[1], -2);
    EXPECT_EQ(area[2], 720);
    EXPECT_EQ(area[3], 486);
    const int32_t num = video.video.aspect_num, den = video.video.aspect_den;
    EXPECT_EQ(num, c.num);
    EXPECT_EQ(den, c.den);
  }
}

// The panes show the source, its length and the picture and sound formats, under the labels
// of the plug-in's string table, and follow the chosen stream.
TEST_F(VobHostTest, ThePanesDescribeTheSelection) {
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  TPIConfigList* list = host_.ConfigList(inst_);
  auto text = [&](const char* key) -> std::string {
    TPIConfigItem* item = list->FindKey(key);
    return item && item->value ? static_cast<const char*>(item->value) : "(none)";
  };
  const std::pair<const char*, std::string> want[] = {
      {"basic_filename", dir_ + "VIDEO_TS.IFO"},
      {"basic_stream_length", "00:00:03:00"},
      {"video_frame_rate", "29.970"},
      {"video_frame_size", "720 x 480"},
      {"video_aspect_ratio", "4 x 3"},
      {"audio_stream_type", "AC3"},
      {"audio_sample_rate", "48.000"},
      {"audio_sample_size", "16"},
      {"audio_channels", "立体声"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(text(key), value) << key;
  TPIConfigItem* title = list->FindKey("dvd_title_number");
  ASSERT_NE(title, nullptr);
  ASSERT_NE(title->label, nullptr);
  EXPECT_STREQ(title->label, "字幕");
  ASSERT_NE(title->category, nullptr);
  EXPECT_STREQ(title->category, "基本设置");
  // The AC-3 decoder's pane turns off with the LPCM stream: another item changed.
  ASSERT_EQ(SetValue("audio_stream_id", 1), TPI_CONFIG_CHANGED);
  EXPECT_EQ(text("audio_stream_type"), "PCM");
  EXPECT_TRUE(list->FindKey("ac3dec_index")->state & 1);
  ASSERT_EQ(SetValue("dvd_last_part_of_title_number", 0), TPI_CONFIG_CHANGED);
  EXPECT_EQ(text("basic_stream_length"), "00:00:00:28");
}

// The plug-in's own result codes have their texts; a low code without one has none.
TEST_F(VobHostTest, ThePluginsOwnCodesHaveTheirTexts) {
  const std::pair<int, const char*> codes[] = {
      {0x0B500000, "DVD VOB 输入: 加载文件错误"},
      {0x0B500001, "文件读取错误。请检查文件名是否正确或者该文件不在使用中。"},
      {0x0B500002, "内存分配错误."},
      {0x0B500005, "无效 MPEG 流"},
      {0x0B500007, "没有找到所需的MPEG解码器.请重新安装."},
  };
  for (const auto& [code, text] : codes) EXPECT_EQ(host_.ErrorText(inst_, code), text) << code;
  TPIErrorInfo record{};
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_ERROR_INFO, 5, tpihost::Host::Arg(&record)), 2);
}

// A sound stream the list does not offer is not taken: the list's default is, so the source
// delivers the sound the settings show.
TEST_F(VobHostTest, ASoundStreamTheListDoesNotOfferTakesTheDefault) {
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  TPIConfigItem* audio = host_.ConfigList(inst_)->FindKey("audio_stream_id");
  ASSERT_NE(audio, nullptr);
  for (int32_t value : {-1, 7}) {
    SCOPED_TRACE(value);
    SetValue("audio_stream_id", value);
    EXPECT_EQ(*static_cast<int32_t*>(audio->value), 0);
    TPISourceInfo info{};
    ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
    EXPECT_TRUE(info.flags & TPISourceInfo::kHasAudio);
    TPIStreamFormat format{};
    EXPECT_EQ(host_.GetOutputFormat(inst_, 1, &format), 0);
  }
}

// A host buffer too short for the cell's sound fails the run on the pull thread, and the
// failure reaches the host instead of ending the cell as a success.
TEST_F(VobHostTest, AShortAudioBufferFailsTheRun) {
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  host_.SetAudioCapacity(100);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  int error = 0;
  for (const auto& s : host_.Statuses())
    if (s.type == TPI_STATUS_ERROR) error = s.index;
  EXPECT_NE(error, 0);
  EXPECT_FALSE(host_.ErrorText(inst_, error).empty());
}

// A damaged video manager file fails the open with the library's own words.
TEST_F(VobHostTest, ADamagedIfoFailsTheOpenWithItsText) {
  const std::string dir = vobtest::CopyOf("vntsvob_bad_ifo");
  ASSERT_FALSE(dir.empty());
  const std::string junk(4096, 'x');
  ASSERT_TRUE(tv3test::WriteFile(dir + "VIDEO_TS.IFO", junk.data(), junk.size()));
  const int r = host_.OpenSource(inst_, dir + "VIDEO_TS.IFO");
  ASSERT_NE(r, 0);
  EXPECT_NE(host_.ErrorText(inst_, r).find("DVDVIDEO-VMG"), std::string::npos)
      << host_.ErrorText(inst_, r);
}

}  // namespace

// The frames carry the caption pairs of the GOP user data one by one, field 2 padded, each
// with the frame it was written for, in both cells of the title; a title without captions
// carries none.
TEST_F(VobHostTest, CaptionPairsRideWithTheirFrames) {
  const std::string captioned = vobtest::CaptionVideoTs();
  ASSERT_FALSE(captioned.empty());
  ASSERT_EQ(host_.OpenSource(inst_, captioned + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto video = host_.Samples(0);
  ASSERT_GE(video.size(), 60u);
  auto number = [](const tpihost::Delivered& d) {
    uint8_t bytes[4];
    std::memcpy(bytes, &d.caption, 4);
    if (!(d.buffer_flags & TPISampleBuffer::kCaptionValid) || bytes[2] != 0x80 ||
        bytes[3] != 0x80 || bytes[0] < 0x41 || bytes[1] < 0x30 || bytes[1] > 0x3F)
      return -1;
    return (bytes[0] - 0x41) * 16 + (bytes[1] - 0x30);
  };
  // Every frame of both cells, the first GOP of each included, carries its own pair.
  std::string wrong;
  for (size_t i = 0; i < 60 && i < video.size(); ++i)
    if (number(video[i]) != int(i))
      wrong += std::to_string(i) + ":" + std::to_string(number(video[i])) + " ";
  EXPECT_EQ(wrong, "");

  // A title opening with B pictures that nothing before it can decode: the first picture
  // stands in for them, and every frame, stand-ins included, still carries the pair of the
  // place it fills, so the first picture carries its own.
  const std::string open = vobtest::OpenCaptionVideoTs();
  ASSERT_FALSE(open.empty());
  host_.ClearRecords();
  ASSERT_EQ(host_.OpenSource(inst_, open + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto cut = host_.Samples(0);
  ASSERT_GE(cut.size(), 40u);
  wrong.clear();
  for (size_t i = 0; i < 40; ++i)
    if (number(cut[i]) != 13 + int(i))
      wrong += std::to_string(i) + ":" + std::to_string(number(cut[i])) + " ";
  EXPECT_EQ(wrong, "");

  // The first run's end notice would end the wait for the second at once.
  host_.ClearRecords();
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto plain = host_.Samples(0);
  ASSERT_EQ(plain.size(), 90u) << "the whole title of the stream without captions";
  for (size_t i = 0; i < plain.size(); ++i)
    EXPECT_EQ(plain[i].buffer_flags & TPISampleBuffer::kCaptionValid, 0u) << i;
}

// Pictures coded bottom field first, delivered top field first: each frame is the top field
// of its picture and the bottom field of the next; the last picture goes out as it is.
TEST_F(VobHostTest, TheOtherFieldOrderShiftsThePicturesByOneField) {
  const std::string dir = vobtest::BottomFirstVideoTs();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  ASSERT_EQ(SetValue("video_frame_mode", 2), TPI_CONFIG_UNCHANGED);
  host_.UseDefaultFormats(inst_);
  host_.KeepVideoData(true);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto video = host_.Samples(0);
  for (const auto& st : host_.Statuses())
    if (st.type == TPI_STATUS_ERROR) ADD_FAILURE() << host_.ErrorText(inst_, st.index);
  const auto ref = FfmpegFrames(dir + "VTS_01_1.VOB");
  ASSERT_GE(ref.size(), 2u);
  ASSERT_GE(video.size(), ref.size());
  const size_t row = 720 * 2;
  auto luma_equal = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int line) {
    for (size_t p = 0; p < row; p += 2)
      if (a[line * row + p] != b[line * row + p]) return false;
    return true;
  };
  std::string wrong;
  for (size_t i = 0; i < ref.size(); ++i) {
    const auto& next = i + 1 < ref.size() ? ref[i + 1] : ref[i];
    bool same = video[i].data.size() >= row * 480;
    for (int line = 0; line < 480 && same; ++line)
      same = luma_equal(video[i].data, line % 2 ? next : ref[i], line);
    if (!same) wrong += std::to_string(i) + " ";
  }
  EXPECT_EQ(wrong, "");
}

namespace {

// Without the built-in AC-3 decoder and with no installed one, an AC-3 title is delivered
// with silence of the title set's format for its whole length, and its stream names no
// decoder.
TEST_F(VobHostTest, AnAc3TitleWithoutADecoderGivesSilence) {
  host_.SetConfigValue(TPI_CFGBOOL_OWNAC3DECODER, 0);
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  TPIConfigItem* index = host_.ConfigList(inst_)->FindKey("ac3dec_index");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(index->value), 30001);
  EXPECT_STREQ(index->list_texts, "无可用");
  TPIStreamInfo stream{};
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_STREAM_INFO, 1, tpihost::Host::Arg(&stream)), 0);
  EXPECT_STREQ(stream.name, "DVD VOB 文件输入");
  TPIStreamFormat audio{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 1, &audio), 0);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const auto& s : host_.Statuses()) EXPECT_NE(s.type, TPI_STATUS_ERROR) << s.index;
  EXPECT_EQ(host_.Samples(0).size(), 90u);
  int64_t samples = 0;
  bool silent = true;
  for (const auto& a : host_.Samples(1)) {
    samples += a.sample_count;
    for (uint8_t b : a.data) silent = silent && b == 0;
  }
  EXPECT_NEAR(double(samples), 3 * 48048, 1536);
  EXPECT_TRUE(silent);
}

}  // namespace

namespace {

// DTS sound has no decoder here: it is not offered, not even in the preferred language, and
// a title with DTS sound only is delivered with silence as long as its pictures, its sound
// items out of reach.
TEST_F(VobHostTest, DtsSoundIsNotOffered) {
  const std::string dir = vobtest::DtsVideoTs();
  ASSERT_FALSE(dir.empty());
  host_.SetConfigString(TPI_CFGCHAR_4130, "fr");
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  TPIConfigList* list = host_.ConfigList(inst_);
  TPIConfigItem* audio = list->FindKey("audio_stream_id");
  ASSERT_NE(audio, nullptr);
  EXPECT_STREQ(audio->list_texts, "流ID: 0xBD80 (English) (2)");
  EXPECT_EQ(*static_cast<int32_t*>(audio->value), 0);
  EXPECT_FALSE(audio->state & 1);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  int64_t samples = 0;
  for (const auto& a : host_.Samples(1)) samples += a.sample_count;
  EXPECT_NEAR(double(samples), host_.Samples(0).size() * 48048 / 30.0, 1536);

  ASSERT_EQ(SetValue("dvd_title_number", 1), TPI_CONFIG_CHANGED);
  EXPECT_STREQ(audio->list_texts, "");
  EXPECT_EQ(*static_cast<int32_t*>(audio->value), -1);
  EXPECT_TRUE(audio->state & 1);
  EXPECT_TRUE(list->FindKey("ac3dec_index")->state & 1);
  TPISourceInfo info{};
  ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
  EXPECT_TRUE(info.flags & TPISourceInfo::kHasAudio);
  TPIStreamFormat format{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 1, &format), 0);
  // Copies: the packed record's fields cannot be bound to references.
  const uint32_t rate = format.audio.sample_rate, channels = format.audio.channels;
  EXPECT_EQ(rate, 48000u);
  // The channels the title set's attributes give the stream (dvdauthor writes DTS as 5.1).
  EXPECT_EQ(channels, 6u);
  host_.ClearRecords();
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const auto& s : host_.Statuses())
    EXPECT_NE(s.type, TPI_STATUS_ERROR) << host_.ErrorText(inst_, s.index);
  EXPECT_GE(host_.Samples(0).size(), 30u);
  int64_t silent = 0;
  bool quiet = true;
  for (const auto& a : host_.Samples(1)) {
    silent += a.sample_count;
    for (uint8_t b : a.data) quiet = quiet && b == 0;
  }
  EXPECT_NEAR(double(silent), host_.Samples(0).size() * 48048 / 30.0, 1536);
  EXPECT_TRUE(quiet);
}

}  // namespace

namespace {

// A title with a subtitle stream gives its pictures as they are coded: no subtitle is laid
// over them, and the stream does not hold up the pictures or the sound.
TEST_F(VobHostTest, SubtitlesAreNotLaidOverThePictures) {
  const std::string dir = vobtest::SubtitleVideoTs();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  host_.KeepVideoData(true);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto video = host_.Samples(0);
  const auto ref = FfmpegFrames(dir + "VTS_01_1.VOB");
  ASSERT_EQ(video.size(), 60u);
  ASSERT_GE(ref.size(), video.size());
  std::string mismatches;
  for (size_t i = 0; i < video.size(); ++i) {
    ASSERT_EQ(video[i].data.size(), ref[i].size());
    for (size_t p = 0; p < ref[i].size(); p += 2)
      if (video[i].data[p] != ref[i][p]) {
        mismatches += std::to_string(i) + " ";
        break;
      }
  }
  EXPECT_EQ(mismatches, "");
  int64_t samples = 0;
  for (const auto& a : host_.Samples(1)) samples += a.sample_count;
  EXPECT_NEAR(double(samples), 60 * 48048 / 30.0, 1536);
}

}  // namespace

namespace {

// A title whose second part is a block of two angles: the length counts the block once, each
// angle gives the first cell and then its own cell of the block, picture for picture as an
// independent decode of that cell.
TEST_F(VobHostTest, EachAngleGivesItsOwnCellsOfTheBlock) {
  const std::string dir = vobtest::AngleVideoTs();
  ASSERT_FALSE(dir.empty());
  const std::vector<int64_t> cells = CellDurations(dir);
  ASSERT_EQ(cells.size(), 3u);
  const auto ref = FfmpegFrames(dir + "VTS_01_1.VOB");
  const int64_t f1 = cells[0] / vobtest::kFrame, f2 = cells[1] / vobtest::kFrame;
  ASSERT_EQ(int64_t(ref.size()), f1 + f2 + cells[2] / vobtest::kFrame);
  ASSERT_EQ(cells[1], cells[2]);
  for (int32_t angle : {1, 2}) {
    SCOPED_TRACE(angle);
    host_.ClearRecords();
    ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
    TPIConfigItem* angles = host_.ConfigList(inst_)->FindKey("dvd_angle_number");
    ASSERT_NE(angles, nullptr);
    EXPECT_STREQ(angles->list_texts, "1\n2");
    TPIConfigItem* last = host_.ConfigList(inst_)->FindKey("dvd_last_part_of_title_number");
    EXPECT_STREQ(last->list_texts, "1\n2");
    SetValue("dvd_angle_number", angle);
    TPISourceInfo info{};
    ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
    EXPECT_EQ(info.duration, cells[0] + cells[1]);
    host_.KeepVideoData(true);
    host_.UseDefaultFormats(inst_);
    ASSERT_EQ(host_.Deliver(inst_), 0);
    for (const auto& s : host_.Statuses()) EXPECT_NE(s.type, TPI_STATUS_ERROR);
    const auto video = host_.Samples(0);
    ASSERT_EQ(int64_t(video.size()), f1 + f2);
    std::string mismatches;
    for (int64_t i = 0; i < f1 + f2; ++i) {
      const size_t from = size_t(i < f1 || angle == 1 ? i : i + f2);
      ASSERT_EQ(video[size_t(i)].data.size(), ref[from].size());
      for (size_t p = 0; p < ref[from].size(); p += 2)
        if (video[size_t(i)].data[p] != ref[from][p]) {
          mismatches += std::to_string(i) + " ";
          break;
        }
    }
    EXPECT_EQ(mismatches, "");
    int64_t samples = 0;
    for (const auto& a : host_.Samples(1)) samples += a.sample_count;
    EXPECT_NEAR(double(samples), double(cells[0] + cells[1]) * 48000 / 27000000, 1536);
  }
}

}  // namespace

namespace {

// Film carried with soft pulldown: the import notices it and offers the film pictures, 4 for
// every 5 frames of the title at 23.976 progressive, each the coded picture itself; turned
// off, the title's 29.97 frames come with their repeated fields.
TEST_F(VobHostTest, FilmWithSoftPulldownIsDeliveredAsItsPictures) {
  const std::string dir = vobtest::FilmVideoTs();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  TPIConfigList* list = host_.ConfigList(inst_);
  TPIConfigItem* force = list->FindKey("video_use_force_24p");
  ASSERT_NE(force, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(force->value), 1);
  EXPECT_FALSE(force->state & 1);
  TPIConfigItem* mode = list->FindKey("video_frame_mode");
  EXPECT_STREQ(mode->list_texts, "无场");
  EXPECT_EQ(*static_cast<int32_t*>(mode->value), 3);
  EXPECT_TRUE(mode->state & 1);
  // The rate shown is the title's, whatever the pictures are delivered at.
  EXPECT_STREQ(static_cast<const char*>(list->FindKey("video_frame_rate")->value), "29.970");
  TPIStreamFormat format{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &format), 0);
  EXPECT_EQ(format.video.field_order, 3u);

  // The coded pictures, one each, as ffmpeg decodes them without repeating fields.
  const std::string raw =
      tv3test::MediaDir() + "/vntsvob_film_ref" + std::to_string(getpid()) + ".yuyv";
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-y", "-v", "error", "-threads", "1", "-i",
                          dir + "VTS_01_1.VOB", "-map", "0:v", "-vsync", "passthrough", "-vf",
                          "format=yuyv422", "-f", "rawvideo", raw}),
            0);
  const std::vector<uint8_t> pictures = tv3test::ReadFile(raw);
  std::remove(raw.c_str());
  const size_t size = 720 * 480 * 2;
  ASSERT_EQ(pictures.size() % size, 0u);
  const size_t coded = pictures.size() / size;
  ASSERT_EQ(coded, 48u);

  host_.KeepVideoData(true);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const auto& s : host_.Statuses()) EXPECT_NE(s.type, TPI_STATUS_ERROR);
  const auto video = host_.Samples(0);
  TPISourceInfo info{};
  ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
  EXPECT_EQ(int64_t(video.size()), info.duration / 1126125);
  ASSERT_GE(video.size(), coded - 1);
  std::string mismatches;
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].start, int64_t(i) * 1126125) << i;
    const size_t n = std::min(i, coded - 1);
    for (size_t p = 0; p < size; p += 2)
      if (video[i].data[p] != pictures[n * size + p]) {
        mismatches += std::to_string(i) + " ";
        break;
      }
  }
  EXPECT_EQ(mismatches, "");
  int64_t samples = 0;
  for (const auto& a : host_.Samples(1)) samples += a.sample_count;
  EXPECT_NEAR(double(samples), double(info.duration) * 48000 / 27000000, 1536);

  // Off: the title's own frames.
  ASSERT_EQ(SetValue("video_use_force_24p", 0), TPI_CONFIG_CHANGED);
  EXPECT_FALSE(mode->state & 1);
  EXPECT_STREQ(static_cast<const char*>(list->FindKey("video_frame_rate")->value), "29.970");
  host_.ClearRecords();
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  EXPECT_EQ(int64_t(host_.Samples(0).size()), info.duration / vobtest::kFrame);
}

// Film whose cells join inside the 3:2 cadence: every film picture once, in order and on the
// film's time line, none doubled or lost at a joint.
TEST_F(VobHostTest, FilmCellsJoinedOffTheCadenceKeepEveryPicture) {
  const std::string dir = vobtest::OffCadenceFilmVideoTs();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
  const std::string raw =
      tv3test::MediaDir() + "/vntsvob_joints_ref" + std::to_string(getpid()) + ".yuyv";
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-y", "-v", "error", "-threads", "1", "-i",
                          dir + "VTS_01_1.VOB", "-map", "0:v", "-vsync", "passthrough", "-vf",
                          "format=yuyv422", "-f", "rawvideo", raw}),
            0);
  const std::vector<uint8_t> pictures = tv3test::ReadFile(raw);
  std::remove(raw.c_str());
  const size_t size = 720 * 480 * 2;
  ASSERT_EQ(pictures.size() % size, 0u);
  const size_t coded = pictures.size() / size;
  ASSERT_EQ(coded, 150u);
  host_.KeepVideoData(true);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const auto& s : host_.Statuses()) EXPECT_NE(s.type, TPI_STATUS_ERROR);
  const auto video = host_.Samples(0);
  EXPECT_EQ(video.size(), coded);
  std::string mismatches;
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].start, int64_t(i) * 1126125) << i;
    const size_t n = std::min(i, coded - 1);
    for (size_t p = 0; p < size; p += 2)
      if (video[i].data[p] != pictures[n * size + p]) {
        mismatches += std::to_string(i) + " ";
        break;
      }
  }
  EXPECT_EQ(mismatches, "");
}

// A title that is not film leaves the choice off; a PAL title cannot have it.
TEST_F(VobHostTest, ForcedFilmStartsOffWithoutPulldown) {
  for (const std::string& dir : {vobtest::VideoTs(), vobtest::PalVideoTs()}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(host_.OpenSource(inst_, dir + "VIDEO_TS.IFO"), 0);
    TPIConfigItem* force = host_.ConfigList(inst_)->FindKey("video_use_force_24p");
    ASSERT_NE(force, nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(force->value), 0);
    const bool pal = dir == vobtest::PalVideoTs();
    EXPECT_EQ(bool(force->state & 1), pal);
    SetValue("video_use_force_24p", 1);
    TPIStreamFormat format{};
    ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &format), 0);
    EXPECT_EQ(format.video.duration.Num() / format.video.duration.Den(), pal ? 1080000 : 1126125);
  }
}

}  // namespace

namespace {

// The preview through the host's preview commands and window calls: the commands without a
// player, the paused picture at 0 and after a seek into the third cell against ffmpeg's decode,
// play across a cell joint, stop, close and a new preview where the last one stopped.
class VobPreviewTest : public VobHostTest, public importtest::PreviewHook {
 protected:
  int Command(uint32_t cmd, uintptr_t p1, const void* p2) {
    return host_.Execute(inst_, cmd, p1, reinterpret_cast<uintptr_t>(p2));
  }
};

using importtest::FfmpegRgb;
using importtest::MeanDifference;

TEST_F(VobPreviewTest, PausedPicturesSeeksPlayAcrossACellStopAndClose) {
  int64_t pos = 0;
  // Before a source is open, and then before a preview is: nothing to play.
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 77, &hook), 2);
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_SET_WINDOW, 78, nullptr), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_SEEK, 0, &pos), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_GET_POSITION, 0, &pos), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_STOP, 0, &pos), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);

  ASSERT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 77, &hook), 0);
  ASSERT_NE(hook.proc, nullptr);
  EXPECT_EQ(Message(1234), 1);  // not the player's
  const std::string vob = dir_ + "VTS_01_1.VOB";
  // Paused at 0: the title's first picture.
  ASSERT_TRUE(PaintUntil([&] {
    std::lock_guard g(window.lock);
    return window.drawn_picture && window.drawn_time == 0 && window.width == 720;
  })) << window.DrawnTime();
  {
    std::lock_guard g(window.lock);
    EXPECT_LT(MeanDifference(window.pixels, FfmpegRgb(vob, 0)), 6.0);
  }
  // A seek into the third cell (frames 58 on): that picture, timed from the seek.
  const int64_t at = 70 * vobtest::kFrame;
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_SEEK, 0, &at), 0);
  ASSERT_TRUE(PaintUntil([&] { return window.DrawnTime() == at; })) << window.DrawnTime();
  {
    std::lock_guard g(window.lock);
    EXPECT_LT(MeanDifference(window.pixels, FfmpegRgb(vob, 70)), 6.0);
    EXPECT_GT(MeanDifference(window.pixels, FfmpegRgb(vob, 0)), 6.0);
  }
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_GET_POSITION, 0, &pos), 0);
  EXPECT_EQ(pos, at);

  // Played from the end of the second cell: the pictures go on into the third, in order, each
  // on a frame.
  const int64_t from = 55 * vobtest::kFrame;
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_SHOW_FRAME, 0, &from), 0);
  std::vector<int64_t> shown;
  ASSERT_TRUE(PaintUntil([&] {
    EXPECT_EQ(Message(TPI_PREVIEW_WM_TIMER, 224), 275);
    const int64_t t = window.DrawnTime();
    if (t >= 0 && (shown.empty() || t != shown.back())) shown.push_back(t);
    return t >= 62 * vobtest::kFrame;
  })) << window.DrawnTime();
  for (size_t i = 1; i < shown.size(); ++i) {
    EXPECT_GT(shown[i], shown[i - 1]);
    EXPECT_EQ(shown[i] % vobtest::kFrame, 0) << shown[i];
  }
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_STOP, 0, &pos), 0);
  EXPECT_GE(pos, 62 * vobtest::kFrame);
  {
    // The picture shown where it stopped is the title's picture at that time.
    const int64_t t = window.DrawnTime();
    std::lock_guard g(window.lock);
    EXPECT_LT(MeanDifference(window.pixels, FfmpegRgb(vob, int(t / vobtest::kFrame))), 6.0) << t;
  }
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_SET_WINDOW, 79, nullptr), 0);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);
  EXPECT_EQ(Message(TPI_PREVIEW_WM_PAINT), 1);  // the hook outlives the player
  // A new preview starts where the last one stopped.
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 77, &hook), 0);
  ASSERT_TRUE(PaintUntil([&] { return window.DrawnTime() == pos; })) << window.DrawnTime();
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);
}

}  // namespace
