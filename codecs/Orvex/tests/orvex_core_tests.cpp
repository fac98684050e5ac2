// The authoring core over ffmpeg-made elementary streams: the set it writes is read back with
// libdvdread, its packs and navigation packs are walked, and ffprobe/ffmpeg read the VOB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dvd_probe.h"
#include "orvex_core.h"
#include "tv3test/support.h"

namespace {

using qvmpeg::OrvexAudioRecord;
using qvmpeg::OrvexStreamBlock;
using qvmpeg::OrvexSupplyRecord;

// An in-memory supplier for one stream. Job hands its address to the core as the supply context
// and Supply moves pos forward, so after a build pos and calls show how much the core really
// pulled.
struct Feeder {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  // No multiple of a frame size, so units straddle supplies: a 224 kbit/s MP2 frame is 144 *
  // 224000 / 48000 = 672 bytes, and 3000 bytes end 312 bytes into the fifth one. That makes the
  // readers join data across calls.
  size_t chunk = 3000;
  int calls = 0;
  // Counted from zero, so 40 lets forty calls through and refuses the next; -1 matches no call.
  int stop_after = -1;  // refuse the call with this number
};

// Returning 0 is a refusal, which must fail the build, while returning 1 with size 0 is the normal
// end of the stream. The data is lent from the Feeder's own vector, so bytes must not change while
// a build runs.
uint8_t Supply(OrvexSupplyRecord* r) {
  auto* f = static_cast<Feeder*>(r->context);
  if (f->calls++ == f->stop_after) return 0;
  const size_t n = std::min(f->chunk, f->bytes.size() - f->pos);
  r->data = n ? f->bytes.data() + f->pos : nullptr;
  r->size = static_cast<uint32_t>(n);
  f->pos += n;
  return 1;
}

// Three seconds of test pattern as DVD MPEG-2 video, made once under name.
std::string DvdVideo(const std::string& name, const std::string& source, const std::string& rate,
                     const std::string& gop, const std::string& aspect) {
  // The -maxrate of 8M is what Job declares as the video bit rate, and -bf 2 puts B pictures in
  // the stream, so coded order differs from display order.
  return tv3test::EnsureMedia(
      name, {"-f",   "lavfi", "-i",       source, "-c:v",     "mpeg2video", "-pix_fmt", "yuv420p",
             "-b:v", rate,    "-maxrate", "8M",   "-bufsize", "1835k",      "-g",       gop,
             "-bf",  "2",     "-aspect",  aspect, "-f",       "mpeg2video"});
}
// Three seconds at 30000/1001 come to 90 pictures, the count the format tests expect.
std::string NtscVideo() {
  return DvdVideo("orvex_ntsc.m2v", "testsrc=size=720x480:rate=30000/1001:duration=3", "5M", "12",
                  "4:3");
}
std::string PalVideo() {
  return DvdVideo("orvex_pal.m2v", "testsrc=size=720x576:rate=25:duration=3", "4M", "15", "16:9");
}
std::string Mp2Audio() {
  return tv3test::EnsureMedia(
      "orvex_tone.mp2", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=3",
                         "-ac", "2", "-c:a", "mp2", "-b:a", "224k", "-f", "mp2"});
}
// The rate is part of the file name, so the 448k clip and the 640k one, used for the rate failure,
// do not share a file.
std::string Ac3Audio(const std::string& rate) {
  return tv3test::EnsureMedia(
      "orvex_tone_" + rate + ".ac3",
      {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=3", "-ac", "6", "-c:a",
       "ac3", "-b:a", rate, "-f", "ac3"});
}
// Raw big-endian samples without any header: the reader can learn channels and sample size only
// from the audio record. Two 16-bit channels make frames of 80 * 2 * 16 / 8 = 320 bytes.
std::string LpcmAudio() {
  return tv3test::EnsureMedia(
      "orvex_tone.s16be", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=3",
                           "-ac", "2", "-f", "s16be"});
}

// Describes the clips made above, and must be kept in step with their encoder arguments. AC-3 and
// LPCM both travel in private stream 1 (0xBD) and are told apart by the substream number, while
// MPEG audio has a stream id of its own.
OrvexAudioRecord AudioRecord(int format) {
  OrvexAudioRecord a;
  a.format = format;
  a.sample_rate = 48000;
  if (format == qvmpeg::kOrvexMpegAudio) {
    a.stream_id = 0xC0;
    a.channels = 2;
    a.bit_rate = 224000;
  } else if (format == qvmpeg::kOrvexAc3) {
    a.stream_id = 0xBD;
    a.substream_id = 0x80;
    a.channels = 6;
    a.bit_rate = 448000;
    // Mode 7 is three front and two rear channels; the low-frequency channel is not part of the
    // mode but makes the sixth in the channel count.
    a.acmod = 7;
  } else {
    a.stream_id = 0xBD;
    a.substream_id = 0xA0;
    a.channels = 2;
    a.bits_per_sample = 16;
    // 48000 samples * 2 channels * 16 bits.
    a.bit_rate = 1536000;
  }
  return a;
}

// One build in its own temporary folder, described validly by the constructor so that a test
// changes only what it is about. The block points at the video and audio members and the progress
// callback captures this, so a Job must stay where it was constructed: a copy would still feed
// from the first one.
struct Job {
  Feeder video, audio;
  OrvexStreamBlock block;
  orvex::BuildOptions options;
  tv3test::TempDir dir;
  std::vector<qvmpeg::OrvexProgressRecord> progress;

  Job(const std::string& video_file, bool pal, const std::string& audio_file, int audio_format) {
    video.bytes = tv3test::ReadFile(video_file);
    audio.bytes = tv3test::ReadFile(audio_file);
    block.video_supply = Supply;
    block.video_context = &video;
    block.video.format = 2;
    block.video.stream_id = 0xE0;
    block.video.width = 720;
    block.video.height = pal ? 576 : 480;
    // The encoder's peak rate, not the 4M or 5M average of the clips.
    block.video.bit_rate = 8000000;
    // One frame in 90 kHz ticks: 90000 / 25 = 3600 for PAL, 90000 * 1001 / 30000 = 3003 for NTSC.
    block.video.frame_duration_90k = pal ? 3600 : 3003;
    block.audio_supply = Supply;
    block.audio_context = &audio;
    block.audio = AudioRecord(audio_format);
    options.folder = dir.path();
    options.progress = [this](const qvmpeg::OrvexProgressRecord& r) {
      progress.push_back(r);
      return true;
    };
  }
  // Turns the core's exception into its result code, with 0 for success, so tests can compare one
  // number. Exceptions of other types pass through and fail the test.
  uint32_t Build() {
    try {
      orvex::BuildSet(block, options);
    } catch (const orvex::BuildError& e) {
      return e.code();
    }
    return 0;
  }
  std::string VideoTs() const { return dir.path() + "/VIDEO_TS"; }
  bool Exists(const std::string& name) const {
    return ::access((VideoTs() + "/" + name).c_str(), F_OK) == 0;
  }
};

std::string Probe(const std::string& vob, const std::string& entries) {
  std::string out;
  // The exit status is not looked at: a failed probe shows up as missing text in the caller's
  // comparison.
  tv3test::Run({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", vob}, &out);
  return out;
}

// Job describes 720-wide MPEG-2, so a test using this clip must also set format, width and height
// in the video record.
std::string PalMpeg1Video() {
  return tv3test::EnsureMedia(
      "orvex_pal_sif.m1v",
      {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=3", "-c:v", "mpeg1video", "-b:v",
       "1150k", "-g", "15", "-bf", "2", "-f", "mpeg1video"});
}

// Film at 23.976 frames per second with soft 3:2 pulldown (repeat_first_field), as DVD film
// titles carry it: mpeg2enc reads the frames on its standard input.
bool MakePulldown(const std::string& path) {
  const std::string y4m = path + ".y4m";
  if (tv3test::Run({"ffmpeg", "-v", "error", "-y", "-nostdin", "-f", "lavfi", "-i",
                    "testsrc=size=720x480:rate=24000/1001:duration=3", "-pix_fmt", "yuv420p", "-f",
                    "yuv4mpegpipe", y4m}) != 0)
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child as its descriptor 0, so the test process keeps its own standard input.
  posix_spawn_file_actions_addopen(&actions, 0, y4m.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Format 8 is the DVD profile, -p sets the pulldown flags and -a 2 means 4:3.
  std::vector<std::string> args = {"mpeg2enc", "-v", "0", "-f", "8", "-p", "-a", "2", "-o", path};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must therefore stay alive and unchanged
  // until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, and pid is only meaningful when that is 0, hence
  // the guard before waitpid.
  const int rc = posix_spawnp(&pid, "mpeg2enc", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (rc == 0) ::waitpid(pid, &status, 0);
  ::unlink(y4m.c_str());
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(OrvexSet, SoftPulldownFilmKeepsItsRunningTime) {
  const std::string film = tv3test::EnsureFile("orvex_film_pulldown.m2v", MakePulldown);
  ASSERT_FALSE(film.empty());
  Job job(film, false, Mp2Audio(), qvmpeg::kOrvexMpegAudio);
  // 90000 * 1001 / 24000 is 3753.75, cut to a whole tick.
  job.block.video.frame_duration_90k = 3753;  // described at the film's own rate
  ASSERT_EQ(job.Build(), 0u);
  const dvdprobe::Title t = dvdprobe::ReadTitle(job.dir.path());
  ASSERT_TRUE(t.opened) << t.error;
  // Pulldown shows pictures for 3 and 2 fields in turn, so 72 of them fill 180 fields, or 3.003 s
  // at 60000/1001 fields per second. Counting 2 fields for each would give 144 fields, about 2.4
  // s, far outside the tolerance of one NTSC frame.
  EXPECT_NEAR(t.seconds, 72 * 1001.0 / 24000, 0.034);  // 72 film frames
  const std::string vob = job.VideoTs() + "/VTS_01_1.VOB";
  EXPECT_EQ(dvdprobe::CheckNavigation(dvdprobe::ReadTitleVobs(job.VideoTs()), t), "");
  std::string err;
  EXPECT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-nostdin", "-i", vob, "-f", "null", "-"},
                         nullptr, &err),
            0);
  EXPECT_EQ(err, "");
  EXPECT_NEAR(dvdprobe::Span(vob, "v:0"), 72 * 1001.0 / 24000, 0.034);
}

// One row of the format matrix. audio_format picks the clip and the record given to the core,
// while dvd_audio_format is the different numbering expected back from the information file: 0 for
// AC-3, 2 for MPEG audio, 4 for LPCM.
struct Case {
  const char* name;
  bool pal;
  bool mpeg1;
  int audio_format;
  int dvd_audio_format;
  int channels;
  const char* ffprobe_audio;
};

class OrvexSetTest : public ::testing::TestWithParam<Case> {};

TEST_P(OrvexSetTest, WritesAPlayableTitle) {
  const Case& c = GetParam();
  const std::string audio = c.audio_format == qvmpeg::kOrvexMpegAudio ? Mp2Audio()
                            : c.audio_format == qvmpeg::kOrvexAc3     ? Ac3Audio("448k")
                                                                      : LpcmAudio();
  // mpeg1 is tested first because the MPEG-1 row sets pal as well.
  Job job(c.mpeg1 ? PalMpeg1Video()
          : c.pal ? PalVideo()
                  : NtscVideo(),
          c.pal, audio, c.audio_format);
  if (c.mpeg1) {
    job.block.video.format = 1;
    job.block.video.width = 352;
    job.block.video.height = 288;
  }
  ASSERT_EQ(job.Build(), 0u);

  const dvdprobe::Title t = dvdprobe::ReadTitle(job.dir.path());
  ASSERT_TRUE(t.opened) << t.error;
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.titles, 1);
  EXPECT_EQ(t.chapters, 1);
  // One frame of leeway: 0.04 s for PAL, 0.0334 s for NTSC, each rounded up a little.
  EXPECT_NEAR(t.seconds, 3.0, c.pal ? 0.041 : 0.034);
  EXPECT_EQ(t.audio_streams, 1);
  EXPECT_EQ(t.audio_format, c.dvd_audio_format);
  EXPECT_EQ(t.audio_channels, c.channels);
  EXPECT_EQ(t.video_format, c.pal ? 1 : 0);
  // The information file's own code, 0 for MPEG-1 and 1 for MPEG-2, not the 1 and 2 used in the
  // video record.
  EXPECT_EQ(t.mpeg_version, c.mpeg1 ? 0 : 1);

  const auto vob = dvdprobe::ReadTitleVobs(job.VideoTs());
  EXPECT_EQ(dvdprobe::CheckNavigation(vob, t), "");
  // Sound and picture that play together are stored close together.
  EXPECT_LT(dvdprobe::InterleaveGap(vob), 0.7);
  // Each IFO has its backup, byte for byte.
  EXPECT_EQ(tv3test::Sha256File(job.VideoTs() + "/VIDEO_TS.IFO"),
            tv3test::Sha256File(job.VideoTs() + "/VIDEO_TS.BUP"));
  EXPECT_EQ(tv3test::Sha256File(job.VideoTs() + "/VTS_01_0.IFO"),
            tv3test::Sha256File(job.VideoTs() + "/VTS_01_0.BUP"));

  const std::string vobfile = job.VideoTs() + "/VTS_01_1.VOB";
  const std::string streams = Probe(vobfile, "stream=codec_name");
  EXPECT_NE(streams.find(c.mpeg1 ? "mpeg1video" : "mpeg2video"), std::string::npos) << streams;
  EXPECT_NE(streams.find(c.ffprobe_audio), std::string::npos) << streams;
  std::string err;
  EXPECT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-nostdin", "-i", vobfile, "-f", "null", "-"},
                         nullptr, &err),
            0);
  // ffmpeg can report damaged data and still exit with 0, so its error output has to be empty too.
  EXPECT_EQ(err, "");
  // Decoded lengths of the two streams agree within a frame.
  std::string vframes, aframes;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", vobfile},
               &vframes);
  EXPECT_EQ(std::stoi(vframes), c.pal ? 75 : 90);
  const double frame = c.pal ? 0.04 : 1001.0 / 30000;
  EXPECT_NEAR(dvdprobe::Span(vobfile, "a:0"), dvdprobe::Span(vobfile, "v:0"), frame);
  EXPECT_NEAR(dvdprobe::Span(vobfile, "a:0"), 3.0, frame);

  ASSERT_FALSE(job.progress.empty());
  EXPECT_EQ(job.progress.back().word[0], 3u);
  EXPECT_EQ(job.progress.back().word[1], c.pal ? 75u : 90u);
  // The last report must agree with the disk: word[1] with the decoded picture count above,
  // word[2] with the size of the VOB data in 2048-byte sectors.
  EXPECT_EQ(job.progress.back().word[2], vob.size() / 2048);
}

// The row names become part of the test names, so they must be unique and contain only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Formats, OrvexSetTest,
    ::testing::Values(Case{"NtscMp2", false, false, qvmpeg::kOrvexMpegAudio, 2, 2, "mp2"},
                      Case{"PalAc3", true, false, qvmpeg::kOrvexAc3, 0, 6, "ac3"},
                      Case{"PalLpcm", true, false, qvmpeg::kOrvexLpcm, 4, 2, "pcm_dvd"},
                      Case{"NtscLpcm", false, false, qvmpeg::kOrvexLpcm, 4, 2, "pcm_dvd"},
                      Case{"PalMpeg1Mp2", true, true, qvmpeg::kOrvexMpegAudio, 2, 2, "mp2"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Sound that runs on three seconds past the last picture: the set keeps one second of it, and
// the rest is still taken from the supplier to its end, which a supplier that only finishes
// once its input is read relies on.
TEST(OrvexSet, SoundPastThePicturesIsReadToItsEnd) {
  const std::string audio = tv3test::EnsureMedia(
      "orvex_tone_6s.mp2", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=6",
                            "-ac", "2", "-c:a", "mp2", "-b:a", "224k", "-f", "mp2"});
  Job job(NtscVideo(), false, audio, qvmpeg::kOrvexMpegAudio);
  ASSERT_EQ(job.Build(), 0u);
  // Every byte, then the empty supply that says the stream is over.
  EXPECT_EQ(job.audio.pos, job.audio.bytes.size());
  // The right side is the number of calls that carry bytes, rounded up. For 168000 bytes that is
  // 56, so a 57th call proves the core also asked for the empty supply.
  EXPECT_GT(static_cast<size_t>(job.audio.calls),
            (job.audio.bytes.size() + job.audio.chunk - 1) / job.audio.chunk);
  const std::string vobfile = job.VideoTs() + "/VTS_01_1.VOB";
  EXPECT_NEAR(dvdprobe::Span(vobfile, "v:0"), 3.0, 0.034);
  // Three seconds of pictures plus the one second of sound that is kept; the leeway is a little
  // over one MP2 frame of 1152 / 48000 = 0.024 s.
  EXPECT_NEAR(dvdprobe::Span(vobfile, "a:0"), 4.0, 0.03);
  EXPECT_EQ(dvdprobe::CheckNavigation(dvdprobe::ReadTitleVobs(job.VideoTs()),
                                      dvdprobe::ReadTitle(job.dir.path())),
            "");
}

TEST(OrvexSet, ChapterPointsMakeCellsAndProgramsThatAddUp) {
  Job job(PalVideo(), true, Mp2Audio(), qvmpeg::kOrvexMpegAudio);
  job.options.chapter_interval = 1.0;
  ASSERT_EQ(job.Build(), 0u);
  const dvdprobe::Title t = dvdprobe::ReadTitle(job.dir.path());
  ASSERT_TRUE(t.opened) << t.error;
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.chapters, 3);  // GOPs of 0.6 s: chapter points at 0, 1.2 and 2.4 s
  EXPECT_EQ(t.cells, 3);
  ASSERT_EQ(t.cell_sectors.size(), 3u);
  // The sector pairs are inclusive at both ends, so each cell must begin one sector after the
  // previous one ends, with no gap or overlap.
  EXPECT_EQ(t.cell_sectors[0].first, 0u);
  for (size_t i = 1; i < t.cell_sectors.size(); ++i)
    EXPECT_EQ(t.cell_sectors[i].first, t.cell_sectors[i - 1].second + 1);
  EXPECT_NEAR(t.seconds, 3.0, 0.041);
  EXPECT_EQ(dvdprobe::CheckNavigation(dvdprobe::ReadTitleVobs(job.VideoTs()), t), "");
}

TEST(OrvexSet, ATitleHoldsAtMostNinetyNineChapters) {
  Job job(PalVideo(), true, Mp2Audio(), qvmpeg::kOrvexMpegAudio);
  job.options.chapter_interval = 0.01;  // a chapter point at every VOBU would be asked for
  // The clip has six VOBUs: 17 of them in a row make 102, more than a title may have chapters.
  std::vector<uint8_t> one = job.video.bytes, many;
  for (int i = 0; i < 17; ++i) many.insert(many.end(), one.begin(), one.end());
  job.video.bytes = many;
  ASSERT_EQ(job.Build(), 0u);
  const dvdprobe::Title t = dvdprobe::ReadTitle(job.dir.path());
  ASSERT_TRUE(t.opened) << t.error;
  EXPECT_EQ(t.chapters, 99);
  EXPECT_EQ(t.cells, 99);
  // More VOBUs than cells: past the limit no VOBU is lost, so some cell has to hold several.
  EXPECT_GT(t.vobu_sectors.size(), 99u);
  EXPECT_EQ(dvdprobe::CheckNavigation(dvdprobe::ReadTitleVobs(job.VideoTs()), t), "");
}

TEST(OrvexSet, IntraPicturesOpenVobusWithoutGopHeaders) {
  Job job(PalVideo(), true, Mp2Audio(), qvmpeg::kOrvexMpegAudio);
  ASSERT_EQ(job.Build(), 0u);
  const size_t vobus = dvdprobe::ReadTitle(job.dir.path()).vobu_sectors.size();
  // The same stream with every GOP header cut out.
  Job bare(PalVideo(), true, Mp2Audio(), qvmpeg::kOrvexMpegAudio);
  std::vector<uint8_t>& v = bare.video.bytes;
  // A GOP header is 8 bytes, the start code and four more. After an erase i stays put, because the
  // bytes that moved up have not been looked at yet.
  for (size_t i = 0; i + 8 <= v.size();) {
    if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1 && v[i + 3] == 0xB8)
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i),
              v.begin() + static_cast<std::ptrdiff_t>(i + 8));
    else
      ++i;
  }
  ASSERT_EQ(bare.Build(), 0u);
  const dvdprobe::Title t = dvdprobe::ReadTitle(bare.dir.path());
  ASSERT_TRUE(t.opened) << t.error;
  // NextPicture also starts a group at an intra picture, so the cuts must fall as often as they
  // did with the headers.
  EXPECT_EQ(t.vobu_sectors.size(), vobus);
  EXPECT_NEAR(t.seconds, 3.0, 0.041);
  EXPECT_EQ(dvdprobe::CheckNavigation(dvdprobe::ReadTitleVobs(bare.VideoTs()), t), "");
}

TEST(OrvexSet, LargeTitlesSplitIntoSeveralVobFiles) {
  Job job(NtscVideo(), false, Mp2Audio(), qvmpeg::kOrvexMpegAudio);
  // 100 sectors are 204800 bytes, far less than the clip needs.
  job.options.max_vob_sectors = 100;
  ASSERT_EQ(job.Build(), 0u);
  int files = 0;
  const auto vob = dvdprobe::ReadTitleVobs(job.VideoTs(), &files);
  EXPECT_GE(files, 2);
  struct stat st {};
  ASSERT_EQ(::stat((job.VideoTs() + "/VTS_01_1.VOB").c_str(), &st), 0);
  // The first file is filled to the limit exactly; the navigation check below then covers
  // addresses that run on into the next file.
  EXPECT_EQ(st.st_size, 100 * 2048);
  const dvdprobe::Title t = dvdprobe::ReadTitle(job.dir.path());
  ASSERT_TRUE(t.opened) << t.error;
  EXPECT_EQ(dvdprobe::CheckNavigation(vob, t), "");
}

TEST(OrvexSet, RepeatModeAddsALoopBack) {
  Job job(PalVideo(), true, Mp2Audio(), qvmpeg::kOrvexMpegAudio);
  job.options.repeat_mode = 1;

  ASSERT_EQ(job.Build(), 0u);
  dvd_reader_t* dvd = DVDOpen(job.dir.path().c_str());
  ASSERT_NE(dvd, nullptr);
  ifo_handle_t* vts = ifoOpen(dvd, 1);
  ASSERT_NE(vts, nullptr);
  const pgc_t* pgc = vts->vts_pgcit->pgci_srp[0].pgc;
  // The reader's records are packed: take the member by value before comparing it.
  const pgc_command_tbl_t* commands = pgc->command_tbl;
  ASSERT_NE(commands, nullptr);
  // The loop is a single command run after the program chain has played.
  EXPECT_EQ(commands->nr_of_post, 1);
  // The command table belongs to the handle, so it is checked before this call, and the handle is
  // closed before the disc it came from.
  ifoClose(vts);
  DVDClose(dvd);
}

// Failures: the code, and no information file left behind that would make the folder look
// like a finished set.
TEST(OrvexSet, FailuresLeaveNoSetThatLooksComplete) {
  // arrange spoils one thing in an otherwise valid Job just before it is built; code is the result
  // that must come back.
  struct Fail {
    const char* name;
    uint32_t code;
    std::function<void(Job&)> arrange;
  };
  // In the first row the video alone stays below the limit: only with the 224 kbit/s of sound do
  // 9.9 Mbit/s become 10.124.
  const std::vector<Fail> fails = {
      {"declared rate over 10.08", qvmpeg::kOvxRateTooHigh,
       [](Job& j) { j.block.video.bit_rate = 9900000; }},
      {"AC-3 record over 448k", qvmpeg::kOvxAc3RateTooHigh,
       [](Job& j) { j.block.audio.bit_rate = 640000; }},
      {"AC-3 frames over 448k", qvmpeg::kOvxAc3RateTooHigh,
       [](Job& j) { j.audio.bytes = tv3test::ReadFile(Ac3Audio("640k")); }},
      {"MPEG audio at 44.1 kHz", qvmpeg::kOvxBadAudio,
       [](Job& j) { j.block.audio.sample_rate = 44100; }},
      {"video record not DVD", qvmpeg::kOvxBadVideo,
       [](Job& j) { j.block.video.frame_duration_90k = 1500; }},
      {"video stream not of the record's system", qvmpeg::kOvxBadVideo,
       [](Job& j) { j.video.bytes = tv3test::ReadFile(NtscVideo()); }},
      {"empty video", qvmpeg::kOvxEmptyVideo, [](Job& j) { j.video.bytes.clear(); }},
      {"picture that never ends", qvmpeg::kOvxBadVideo,
       [](Job& j) {
         j.video.bytes.resize(40000);
         // 9 MiB of 0xFF hold no start code, so the open picture grows past kMaxPictureBytes (8
         // MiB) and NextPicture throws before the stream ends.
         j.video.bytes.resize(40000 + (9u << 20), 0xFF);
       }},
      {"video supply stops", qvmpeg::kOvxSupplyFailed, [](Job& j) { j.video.stop_after = 40; }},
      {"audio supply stops", qvmpeg::kOvxSupplyFailed, [](Job& j) { j.audio.stop_after = 20; }},
      {"progress says stop", qvmpeg::kOvxCancelled,
       [](Job& j) {
         j.options.progress = [](const qvmpeg::OrvexProgressRecord&) { return false; };
       }},
      {"folder missing", qvmpeg::kOvxBadFolder, [](Job& j) { j.options.folder += "/no/such"; }},
      {"folder is a file", qvmpeg::kOvxBadFolder,
       [](Job& j) {
         tv3test::WriteFile(j.dir.File("file"), "x", 1);
         j.options.folder = j.dir.File("file");
       }},
      {"disk full", qvmpeg::kOvxDiskFull,
       [](Job& j) {
         ::mkdir(j.VideoTs().c_str(), 0755);
         // Writes to /dev/full fail with ENOSPC, which stands in for a full disk. A failed ASSERT
         // here leaves only the lambda, not the whole test.
         ASSERT_EQ(::symlink("/dev/full", (j.VideoTs() + "/VTS_01_1.VOB").c_str()), 0);
       }},
  };
  for (const Fail& f : fails) {
    SCOPED_TRACE(f.name);
    Job job(PalVideo(), true, Mp2Audio(), qvmpeg::kOrvexMpegAudio);
    // The row's name selects the AC-3 setup, so renaming a row can change what it tests. The swap
    // has to come before arrange, which then raises the declared rate or replaces the frames.
    if (std::string(f.name).find("AC-3") != std::string::npos) {
      job.audio.bytes = tv3test::ReadFile(Ac3Audio("448k"));
      job.block.audio = AudioRecord(qvmpeg::kOrvexAc3);
    }
    f.arrange(job);
    EXPECT_EQ(job.Build(), f.code);
    // Only information files are looked for: a partial VOB may stay behind after a failure.
    for (const char* name : {"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.BUP"})
      EXPECT_FALSE(job.Exists(name)) << name;
  }
}

TEST(OrvexSet, StaleSetFilesOfAnEarlierBuildAreReplaced) {
  Job job(PalVideo(), true, Mp2Audio(), qvmpeg::kOrvexMpegAudio);
  ::mkdir(job.VideoTs().c_str(), 0755);
  // Lower case on purpose of the check below: the clean-up has to find set files whatever the case
  // of their names.
  tv3test::WriteFile(job.VideoTs() + "/vts_01_2.vob", "old", 3);
  tv3test::WriteFile(job.VideoTs() + "/VIDEO_TS.IFO", "old", 3);
  tv3test::WriteFile(job.VideoTs() + "/notes.txt", "mine", 4);
  // Far enough in for VOB data to have been written, yet well before the end of a clip of some 500
  // supplies.
  job.video.stop_after = 60;
  EXPECT_EQ(job.Build(), qvmpeg::kOvxSupplyFailed);
  EXPECT_FALSE(job.Exists("vts_01_2.vob"));
  EXPECT_FALSE(job.Exists("VIDEO_TS.IFO"));
  EXPECT_TRUE(job.Exists("notes.txt"));
  // A count of 1 also shows that the old files were gone already and that notes.txt is not taken
  // for part of the set.
  EXPECT_EQ(orvex::DeleteSetFiles(job.dir.path()), 1);  // the partial VTS_01_1.VOB
  EXPECT_TRUE(job.Exists("notes.txt"));
}

}  // namespace
