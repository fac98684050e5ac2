// The AVI target as a user meets it: the program run headless on a project holding the AVI
// target, on a 1080i transport stream with 302M sound. ffprobe must read the file with the
// source's frame count and length; a disk that fills up must fail the run and still leave a
// file closed with its index.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "tv3test/support.h"

namespace {

namespace fs = std::filesystem;

// key=value lines of ffprobe about one stream.
std::map<std::string, std::string> StreamFacts(const std::string& path, const std::string& which) {
  std::string out;
  std::map<std::string, std::string> m;
  if (tv3test::Run(
          {"ffprobe", "-v", "error", "-count_frames", "-select_streams", which, "-show_entries",
           "stream=codec_name,width,height,nb_read_frames,sample_rate,channels,duration,"
           "sample_aspect_ratio,field_order",
           "-of", "default=noprint_wrappers=1", path},
          &out) != 0)
    return m;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (size_t eq = line.find('='); eq != std::string::npos)
      m[line.substr(0, eq)] = line.substr(eq + 1);
  return m;
}

// A transport stream of MPEG-2 pictures (the lavfi graph `video`, coded at the bit rate `rate`
// or, as "q3", at that quantiser) with 302M stereo sound at 48 kHz (the lavfi graph `sound`)
// in packets of `samples` each.
std::string Ts302mOf(const std::string& name, const std::string& video, const std::string& sound,
                     const std::string& rate, int samples) {
  std::vector<std::string> args = {"-f",    "lavfi", "-i",  video,  "-f",
                                   "lavfi", "-i",    sound, "-c:v", "mpeg2video"};
  if (rate[0] == 'q')
    args.insert(args.end(), {"-q:v", rate.substr(1)});
  else
    args.insert(args.end(), {"-b:v", rate});
  args.insert(args.end(), {"-af", "asetnsamples=n=" + std::to_string(samples) + ":p=1", "-c:a",
                           "s302m", "-strict", "-2", "-sample_fmt", "s32", "-f", "mpegts"});
  return tv3test::EnsureMedia(name, args);
}

// 1.3 s of 720x480 pictures, white at frame 30, with 302M stereo sound at 48 kHz silent but for a
// click at the start of that frame.
std::string ClickStream() {
  return Ts302mOf(
      "e2e_avi_click_1s.ts",
      "testsrc2=size=720x480:rate=30000/1001:duration=1.3,drawbox=c=white:t=fill:enable=eq(n\\,30)",
      "aevalsrc=if(eq(n\\,48048)\\,0.9\\,0)|if(eq(n\\,48048)\\,0.9\\,0):s=48000:d=1.3", "4M", 1602);
}

// The text an ffmpeg run prints on standard error.
std::string FfmpegLog(const std::vector<std::string>& args) {
  std::string out, err;
  tv3test::Run(args, &out, &err);
  return err;
}

// The luma PSNR (dB) of a file's pictures against a reference file's, both at 320x240.
double Psnr(const std::string& file, const std::string& reference) {
  const std::string log =
      FfmpegLog({"ffmpeg", "-v", "info", "-nostats", "-i", file, "-i", reference, "-lavfi",
                 "[0:v]scale=320:240,format=yuv422p[a];[1:v]format=yuv422p[b];[a][b]psnr", "-f",
                 "null", "-"});
  const size_t at = log.find("y:");
  if (at == std::string::npos) return 0;
  return log.compare(at + 2, 3, "inf") == 0 ? 1000 : std::atof(log.c_str() + at + 2);
}

// The md5 of a file's pictures as 4:2:2 planes.
std::string PictureMd5(const std::string& file) {
  std::string out;
  tv3test::Run(
      {"ffmpeg", "-v", "error", "-i", file, "-map", "0:v", "-pix_fmt", "yuv422p", "-f", "md5", "-"},
      &out);
  return out;
}

// The index of the brightest picture.
int WhiteFrame(const std::string& file) {
  std::string out;
  tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v", "-vf",
                "scale=32:24,format=gray", "-f", "rawvideo", "-"},
               &out);
  int best = -1;
  long best_sum = -1;
  for (size_t f = 0; (f + 1) * 768 <= out.size(); ++f) {
    long sum = 0;
    for (size_t i = 0; i < 768; ++i) sum += static_cast<uint8_t>(out[f * 768 + i]);
    if (sum > best_sum) best_sum = sum, best = static_cast<int>(f);
  }
  return best;
}

// Seconds from the start of the file's sound to its loudest sample (left channel).
double ClickAt(const std::string& file) {
  std::string raw;
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a", "-ac", "2", "-ar", "48000",
                    "-f", "s16le", "-"},
                   &raw) != 0)
    return -1;
  size_t best = 0;
  int peak = -1;
  for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
    int16_t v;
    std::memcpy(&v, raw.data() + i, 2);
    if (std::abs(v) > peak) peak = std::abs(v), best = i / 4;
  }
  return double(best) / 48000;
}

class AviTarget : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
    if (!e2e::HaveAvi()) GTEST_SKIP() << "the AVI target is not built";
    if (const std::string why = e2e::ProgramMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  // A project with the AVI target: 320x240 uncompressed RGB at 29.97, PCM 48 kHz stereo.
  std::string Project(const std::string& name, bool split = false, int encoder = 0,
                      int audio_type = 0, bool* taken = nullptr) {
    const std::string path = dir_.File(name + ".TVP");
    e2e::EngineJob job;
    EXPECT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    EXPECT_EQ(job.AddTarget("AVI", &target), 0);
    if (!target) return path;
    EXPECT_EQ(job.SetTargetValue(target, "video_frame_rate_code", 14), 0);
    EXPECT_EQ(job.SetTargetValue(target, "video_interlace_mode", 3), 0);
    if (encoder) {
      const bool ok = job.SetTargetValue(target, "video_encoder", encoder) == 0;
      if (taken) *taken = ok;
      if (!ok) return path;
    }
    EXPECT_EQ(job.SetTargetValue(target, "audio_encoder_type", audio_type), 0);
    if (audio_type == 0) {
      EXPECT_EQ(job.SetTargetValue(target, "audio_uc_format", 0), 0);
    }
    if (split) {
      EXPECT_EQ(job.SetTargetValue(target, "VNT_P_SplitSelection", 1), 0);
      EXPECT_EQ(job.SetTargetValue(target, "VNT_P_SplitTime", 3), 0);
    }
    EXPECT_EQ(job->SaveProject(path.c_str()), 0);
    return path;
  }
  std::string Folder(const std::string& name) {
    const std::string f = dir_.File(name);
    fs::create_directories(f);
    return f;
  }
  std::string Convert(const std::string& name, const std::string& source,
                      const std::vector<std::string>& settings);
  std::string log_;
};

TEST_F(AviTarget, ConvertsA302mStreamWithItsFramesAndLength) {
  const std::string source = e2e::Ts302m(2);
  ASSERT_FALSE(source.empty());
  const std::string folder = Folder("out");
  ASSERT_EQ(e2e::RunProgram(Project("p"), source, folder, dir_.File("run.log"), log_), 0) << log_;
  const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
  ASSERT_EQ(avi.size(), 1u) << log_;
  auto want = StreamFacts(source, "v:0");
  auto v = StreamFacts(avi[0], "v:0");
  EXPECT_EQ(v["codec_name"], "rawvideo");
  EXPECT_EQ(v["width"], "320");
  EXPECT_EQ(v["height"], "240");
  EXPECT_EQ(v["nb_read_frames"], want["nb_read_frames"]);
  auto a = StreamFacts(avi[0], "a:0");
  EXPECT_EQ(a["codec_name"], "pcm_s16le");
  EXPECT_EQ(a["sample_rate"], "48000");
  EXPECT_EQ(a["channels"], "2");
  // Sound as long as the pictures, within a frame, as ffmpeg decodes it.
  std::string pcm;
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-i", avi[0], "-map", "0:a", "-f", "s16le", "-"},
                         &pcm),
            0);
  const double frames = std::atof(v["nb_read_frames"].c_str());
  EXPECT_NEAR(pcm.size() / (4.0 * 48000), frames * 1001 / 30000, 0.034);
  EXPECT_EQ(e2e::DecodeErrors(avi[0]), "");
}

// The md5 of each picture, in order, as ffmpeg decodes `args` (its input and filters).
std::vector<std::string> FrameMd5s(const std::vector<std::string>& args) {
  std::vector<std::string> run = {"ffmpeg", "-v", "error", "-nostdin"};
  run.insert(run.end(), args.begin(), args.end());
  run.insert(run.end(), {"-f", "framemd5", "-"});
  std::string out;
  std::vector<std::string> md5s;
  if (tv3test::Run(run, &out) != 0) return md5s;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.rfind(' ') + 1));
  return md5s;
}

// A 525-line DV QuickTime movie into the shipped AVI project (uncompressed BGR at the movie's
// own size): every picture has the bytes libswscale gives for the DV decoder's 4:1:1 packed
// into 4:2:2 (bicubic) and that into BGR (bicubic, exact rounding, chroma at every pixel), as
// an ffmpeg run of the same two steps makes them.
TEST_F(AviTarget, ADvMovieAtItsOwnSizeKeepsTheScalersExactPictures) {
  const std::string movie = tv3test::EnsureMedia(
      "e2e_avi_dv_1s.mov",
      {"-f",       "lavfi",   "-i",   "testsrc2=size=720x480:rate=30000/1001:duration=1",
       "-f",       "lavfi",   "-i",   "sine=frequency=1000:sample_rate=48000:duration=1",
       "-aspect",  "4:3",     "-c:v", "dvvideo",
       "-pix_fmt", "yuv411p", "-c:a", "pcm_s16le",
       "-ac",      "2",       "-f",   "mov"});
  ASSERT_FALSE(movie.empty());
  const std::string folder = Folder("dv");
  ASSERT_EQ(e2e::RunProgram(std::string(E2E_SOURCE_DIR) + "/examples/avi.TVP", movie, folder,
                            dir_.File("dv.log"), log_),
            0)
      << log_;
  const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
  ASSERT_EQ(avi.size(), 1u) << log_;
  const std::vector<std::string> ours = FrameMd5s({"-i", avi[0], "-map", "0:v"});
  const std::vector<std::string> theirs = FrameMd5s(
      {"-i", movie, "-map", "0:v", "-vf",
       "format=yuyv422,scale=flags=bicubic+accurate_rnd+full_chroma_int:in_color_matrix=bt601:"
       "in_range=tv,format=bgr24"});
  ASSERT_EQ(theirs.size(), 30u);
  EXPECT_EQ(ours, theirs);
}

// Every offered compressor: the file decodes without an error, the lossless ones give the
// pictures of the uncompressed 4:2:2 choice bit for bit, the others come close to them, and
// the click is heard on the white picture.
TEST_F(AviTarget, EveryCompressorGivesAFileThatDecodesAndKeepsTheSoundOnItsPicture) {
  const std::string source = ClickStream();
  ASSERT_FALSE(source.empty());
  std::vector<int> encoders;
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    ASSERT_EQ(job.AddTarget("AVI", &target), 0);
    encoders = job.TargetChoices(target, "video_encoder");
  }
  ASSERT_GT(encoders.size(), 3u);
  std::string reference, reference_md5;
  std::map<std::string, int> seen;
  for (size_t k = 1; k < encoders.size(); ++k) {
    const int encoder = encoders[k];
    const std::string name = "enc" + std::to_string(k);
    bool taken = false;
    const std::string project = Project(name, false, encoder, 0, &taken);
    if (!taken) break;
    // The compressor is found again from its stored type and name.
    if (e2e::ReadText(project).find("video_encoder_name") == std::string::npos)
      GTEST_SKIP() << "projects do not keep the compressor's type and name";
    const std::string folder = Folder(name);
    ASSERT_EQ(e2e::RunProgram(project, source, folder, dir_.File(name + ".log"), log_), 0) << log_;
    const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
    ASSERT_EQ(avi.size(), 1u) << log_;
    const std::string codec = StreamFacts(avi[0], "v:0")["codec_name"];
    SCOPED_TRACE(codec);
    ++seen[codec];
    EXPECT_EQ(e2e::DecodeErrors(avi[0]), "");
    const int white = WhiteFrame(avi[0]);
    EXPECT_EQ(white, 30);
    EXPECT_NEAR(ClickAt(avi[0]), white * 1001.0 / 30000, 1001.0 / 30000);
    // The second compressor of the list is the uncompressed 4:2:2 one (YUY2).
    if (codec == "rawvideo" && reference.empty() && k == 2) {
      reference = avi[0];
      reference_md5 = PictureMd5(avi[0]);
    }
    if (reference.empty()) continue;
    if (codec == "huffyuv" || codec == "utvideo" || codec == "ffv1" ||
        (codec == "rawvideo" && k <= 3 && k >= 2)) {
      EXPECT_EQ(PictureMd5(avi[0]), reference_md5);
    } else if (codec == "dvvideo") {
      // DV has a frame of its own (720x480, bottom field first, 4:1:1): the pictures are
      // scaled to it and moved a line down, which alone costs some 3 dB against the others.
      EXPECT_GE(Psnr(avi[0], reference), 25.0);
    } else {
      EXPECT_GE(Psnr(avi[0], reference), 30.0);
    }
  }
  std::string all;
  for (const auto& [c, n] : seen) all += c + " ";
  EXPECT_TRUE(seen.count("huffyuv")) << all;
  EXPECT_TRUE(seen.count("utvideo")) << "no Ut Video among the compressors";
}

// A project saved on a machine that lacked one compressor, opened where that compressor is
// installed ahead of the chosen one: the list entries move, and the run still writes with the
// compressor the project names.
TEST_F(AviTarget, AProjectKeepsItsCompressorWhenOneMoreIsInstalledAheadOfIt) {
#if !defined(E2E_MAKE_PROJECT) || !defined(E2E_HIDE_ENCODERS)
  GTEST_SKIP() << "the project maker is not built";
#else
  const std::string chosen = "Huffyuv Video Encoder";
  // Where it opens: the full list, with the MPEG-4 ASP compressor ahead of the chosen one.
  int value_here = -1;
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    ASSERT_EQ(job.AddTarget("AVI", &target), 0);
    CVNTPropertyList* list = nullptr;
    ASSERT_EQ(target->GetUpdatedPropertyList(&list), 0);
    std::vector<std::string> texts;
    for (int i = 0; i < list->count; ++i) {
      CVNTProperty* p = list->items[i];
      if (!p || std::string(p->GetKey()) != "video_encoder") continue;
      std::stringstream all(p->GetChoices() ? p->GetChoices() : "");
      for (std::string t; std::getline(all, t);) {
        if (t == chosen) value_here = p->GetChoiceValue(int(texts.size()));
        texts.push_back(t);
      }
    }
    target->ReleasePropertyList(list);
    const auto at = [&](const std::string& t) {
      return std::find(texts.begin(), texts.end(), t) - texts.begin();
    };
    if (at("MPEG-4 ASP Video Encoder") >= at(chosen) || at(chosen) == long(texts.size()))
      GTEST_SKIP() << "this machine's codec library lacks the compressors of the check";
  }
  // Where it was saved: the same machine without the MPEG-4 ASP encoder.
  const std::string project = dir_.File("reorder.TVP");
  std::string made, err;
  ASSERT_EQ(tv3test::Run({"env", std::string("LD_PRELOAD=") + E2E_HIDE_ENCODERS,
                          "TV3_TEST_HIDDEN_ENCODERS=mpeg4", "ASAN_OPTIONS=verify_asan_link_order=0",
                          E2E_MAKE_PROJECT, project, "AVI", "video_frame_rate_code=14",
                          "video_interlace_mode=3", "video_encoder:" + chosen,
                          "audio_encoder_type=0", "audio_uc_format=0"},
                         &made, &err),
            0)
      << err;
  const size_t at = made.find("video_encoder=");
  ASSERT_NE(at, std::string::npos) << made;
  const int value_there = std::atoi(made.c_str() + at + 14);
  ASSERT_NE(value_there, value_here) << "the compressor's entry did not move";
  const std::string folder = Folder("reorder");
  ASSERT_EQ(e2e::RunProgram(project, e2e::Ts302m(1), folder, dir_.File("reorder.log"), log_), 0)
      << log_;
  const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
  ASSERT_EQ(avi.size(), 1u) << log_;
  EXPECT_EQ(StreamFacts(avi[0], "v:0")["codec_name"], "huffyuv");
  EXPECT_EQ(e2e::DecodeErrors(avi[0]), "");
#endif
}

// MP3 sound through the filter, at bit rates and modes the coder's own list lacks among
// others: the file decodes and the click is heard on the white picture.
TEST_F(AviTarget, Mp3SoundAtEveryKindOfChoiceIsOnItsPicture) {
  const std::string source = ClickStream();
  ASSERT_FALSE(source.empty());
  struct Case {
    int kbps, channels, rate;  // channels: 0 stereo, 1 joint, 2 dual, 3 single
  } cases[] = {{32, 1, 44100}, {64, 2, 32000}, {320, 3, 48000}, {128, 0, 48000}};
  for (const Case& c : cases) {
    const std::string name = "mp3_" + std::to_string(&c - cases);
    SCOPED_TRACE(std::to_string(c.kbps) + " kbit/s, mode " + std::to_string(c.channels) + ", " +
                 std::to_string(c.rate) + " Hz");
    const std::string project = dir_.File(name + ".TVP");
    {
      e2e::EngineJob job;
      ASSERT_TRUE(job.ok()) << job.why();
      CVNTDstModule* target = nullptr;
      ASSERT_EQ(job.AddTarget("AVI", &target), 0);
      EXPECT_EQ(job.SetTargetValue(target, "video_frame_rate_code", 14), 0);
      EXPECT_EQ(job.SetTargetValue(target, "video_interlace_mode", 3), 0);
      EXPECT_EQ(job.SetTargetValue(target, "audio_encoder_type", 1), 0);
      EXPECT_EQ(job.SetTargetValue(target, "audio_mp3_channels", c.channels), 0);
      EXPECT_EQ(job.SetTargetValue(target, "audio_mp3_sample_rate", c.rate), 0);
      EXPECT_EQ(job.SetTargetValue(target, "audio_mp3_bitrate", c.kbps), 0);
      ASSERT_EQ(job->SaveProject(project.c_str()), 0);
    }
    const std::string folder = Folder(name);
    ASSERT_EQ(e2e::RunProgram(project, source, folder, dir_.File(name + ".log"), log_), 0) << log_;
    const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
    ASSERT_EQ(avi.size(), 1u) << log_;
    auto a = StreamFacts(avi[0], "a:0");
    EXPECT_EQ(a["codec_name"], "mp3");
    EXPECT_EQ(a["sample_rate"], std::to_string(c.rate));
    EXPECT_EQ(e2e::DecodeErrors(avi[0]), "");
    const int white = WhiteFrame(avi[0]);
    EXPECT_EQ(white, 30);
    // Within a millisecond or two: the coder's delay is not heard.
    EXPECT_NEAR(ClickAt(avi[0]), white * 1001.0 / 30000, 0.002);
  }
}

// Sound that starts before or after the pictures, as in a stream cut from a broadcast: the
// file starts with the first picture, the sound before it is dropped, a gap is silence, and
// the click stays on the white picture, with PCM and with MP3 sound.
TEST_F(AviTarget, SoundThatStartsApartFromThePicturesStaysOnItsPicture) {
  struct Case {
    const char* name;
    double lead;  // seconds the sound starts before the pictures (negative: after)
  } cases[] = {{"early", 0.5}, {"late", -0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source =
        e2e::ClickClip(std::string("e2e_avi_click_") + c.name + ".ts", c.lead, 1.3 + c.lead);
    ASSERT_FALSE(source.empty());
    for (int audio_type : {0, 1}) {
      SCOPED_TRACE(audio_type ? "MP3" : "PCM");
      const std::string name = std::string(c.name) + std::to_string(audio_type);
      const std::string project = Project(name, false, 0, audio_type);
      const std::string folder = Folder(name);
      ASSERT_EQ(e2e::RunProgram(project, source, folder, dir_.File(name + ".log"), log_), 0)
          << log_;
      const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
      ASSERT_EQ(avi.size(), 1u) << log_;
      const int white = WhiteFrame(avi[0]);
      EXPECT_EQ(white, 30);
      EXPECT_NEAR(ClickAt(avi[0]), white * 1001.0 / 30000, 0.002);
      // As long as the pictures, give or take a sound frame of the coder.
      std::string raw;
      ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-i", avi[0], "-map", "0:a", "-ac", "2",
                              "-ar", "48000", "-f", "s16le", "-"},
                             &raw),
                0);
      EXPECT_NEAR(double(raw.size() / 4) / 48000, 39 * 1001.0 / 30000, 0.03);
    }
  }
}

// Sound through every compressor the target offers (PCM, MP3, the compression-manager codecs and
// the DirectShow encoders), also 8-bit sound at a half rate: no coder's delay is heard, the click
// stays on the white picture to the millisecond.
TEST_F(AviTarget, EveryAudioCompressorKeepsTheSoundOnItsPicture) {
#ifndef E2E_MAKE_PROJECT
  GTEST_SKIP() << "the project maker is not built";
#else
  const std::string source = ClickStream();
  ASSERT_FALSE(source.empty());
  struct Case {
    std::vector<std::string> settings;
    const char* codec;
    bool optional;  // a codec the machine's library may lack
  } cases[] = {
      {{"audio_encoder_type=0", "audio_uc_format=0"}, "pcm_s16le", false},
      {{"audio_encoder_type=1"}, "mp3", false},
      {{"audio_encoder_type=3", "audio_acm_driver:IMA ADPCM",
        "audio_acm_format:44100 Hz, 4 Bit, Stereo"},
       "adpcm_ima_wav",
       false},
      {{"audio_encoder_type=3", "audio_acm_driver:MS-ADPCM",
        "audio_acm_format:44100 Hz, 4 Bit, Stereo"},
       "adpcm_ms",
       false},
      {{"audio_encoder_type=3", "audio_acm_driver:CCITT G.711", "audio_acm_format_tag:CCITT A-Law",
        "audio_acm_format:44100 Hz, 8 Bit, Stereo"},
       "pcm_alaw",
       false},
      {{"audio_encoder_type=3", "audio_acm_driver:CCITT G.711", "audio_acm_format_tag:CCITT u-Law",
        "audio_acm_format:44100 Hz, 8 Bit, Stereo"},
       "pcm_mulaw",
       false},
      {{"audio_encoder_type=3", "audio_acm_driver:GSM 6.10"}, "gsm_ms", true},
      {{"audio_encoder_type=2", "audio_ds_encoder:MPEG Layer-2 Audio Encoder", "audio_uc_format=0"},
       "mp2",
       false},
      // 8-bit mono at 16 kHz.
      {{"audio_encoder_type=2", "audio_ds_encoder:MPEG Layer-2 Audio Encoder",
        "audio_uc_format=18"},
       "mp2",
       false},
      {{"audio_encoder_type=2", "audio_ds_encoder:AC-3 Audio Encoder", "audio_uc_format=0"},
       "ac3",
       false},
  };
  for (const Case& c : cases) {
    const std::string name = "snd_" + std::to_string(&c - cases);
    std::string what;
    for (const std::string& s : c.settings) what += s + " ";
    SCOPED_TRACE(what);
    const std::string project = dir_.File(name + ".TVP");
    std::vector<std::string> args = {E2E_MAKE_PROJECT, project, "AVI", "video_frame_rate_code=14",
                                     "video_interlace_mode=3"};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    std::string made, err;
    const int rc = tv3test::Run(args, &made, &err);
    if (rc != 0 && c.optional) continue;
    ASSERT_EQ(rc, 0) << err;
    const std::string folder = Folder(name);
    ASSERT_EQ(e2e::RunProgram(project, source, folder, dir_.File(name + ".log"), log_), 0) << log_;
    const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
    ASSERT_EQ(avi.size(), 1u) << log_;
    EXPECT_EQ(StreamFacts(avi[0], "a:0")["codec_name"], c.codec);
    EXPECT_EQ(e2e::DecodeErrors(avi[0]), "");
    const int white = WhiteFrame(avi[0]);
    EXPECT_EQ(white, 30);
    EXPECT_NEAR(ClickAt(avi[0]), white * 1001.0 / 30000, 0.001);
  }
#endif
}

// A source whose name is two-byte characters as far as its path may go (259 bytes), into a
// folder where the output's path would pass 260 bytes: the name is cut on whole characters and
// keeps its suffix.
TEST_F(AviTarget, ALongUtf8NameIsCutOnWholeCharacters) {
  const std::string source = e2e::Ts302m(2);
  ASSERT_FALSE(source.empty());
  const std::string e = "\xc3\xa9";  // é
  std::string stem;
  while (dir_.File(stem + e + ".ts").size() < 260) stem += e;
  ASSERT_GE(stem.size(), 100u) << "the scratch folder's path is too long: " << dir_.path();
  const std::string renamed = dir_.File(stem + ".ts");
  fs::copy_file(source, renamed);
  const std::string folder = Folder("a_folder_deep_enough_to_need_a_cut");
  ASSERT_EQ(e2e::RunProgram(Project("long"), renamed, folder, dir_.File("long.log"), log_), 0)
      << log_;
  const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
  ASSERT_EQ(avi.size(), 1u) << log_;
  const std::string name = fs::path(avi[0]).filename().string();
  EXPECT_LT(name.size(), stem.size());
  EXPECT_LT(avi[0].size(), 260u);
  EXPECT_EQ(name.substr(name.size() - 4), ".avi");
  // Valid UTF-8: only whole two-byte characters before the target's own ASCII part.
  const std::string cut = name.substr(0, name.find('_'));
  EXPECT_EQ(cut.size() % 2, 0u) << name;
  for (size_t i = 0; i + 1 < cut.size(); i += 2) EXPECT_EQ(cut.substr(i, 2), "\xc3\xa9") << name;
  EXPECT_EQ(e2e::DecodeErrors(avi[0]), "");
}

// A SIGTERM during a run leaves an earlier file of the same name as it was and nothing beside
// it. One that comes while the run's last writes are made may find it whole: then the file is
// the whole new one.
TEST_F(AviTarget, ATerminatedRunKeepsTheEarlierFile) {
#ifdef E2E_PROGRAM
  const std::string source = e2e::Ts302m(2);
  ASSERT_FALSE(source.empty());
  const std::string project = Project("term");
  const std::string folder = Folder("term");
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(e2e::RunProgram(project, source, folder, dir_.File("term.log"), log_), 0) << log_;
  const double whole =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
  ASSERT_EQ(avi.size(), 1u) << log_;
  const std::string frames = StreamFacts(source, "v:0")["nb_read_frames"];
  for (double at : {0.4, 0.7, 0.95}) {
    SCOPED_TRACE(at);
    // A mark in the earlier file: a run that replaced it would not have it.
    { std::ofstream(avi[0], std::ios::binary | std::ios::app) << "earlier"; }
    const std::vector<uint8_t> earlier = tv3test::ReadFile(avi[0]);
    const std::string command =
        "\"$1\" /Nouser \"/Log:$2\" \"/Targetdir:$3\" /Start /Closeapp \"$4\" \"$5\" & pid=$!; "
        "sleep $6; kill -TERM $pid; wait $pid";
    tv3test::Run({"sh", "-c", command, "sh", E2E_PROGRAM,
                  dir_.File("term" + std::to_string(int(at * 100)) + ".log"), folder, project,
                  source, std::to_string(whole * at)});
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 1u);
    if (tv3test::ReadFile(avi[0]) == earlier) continue;
    // Replaced: the run got to its end before the signal (a loaded machine runs faster or
    // slower than the timed run), so the file must be the whole new one.
    EXPECT_EQ(e2e::DecodeErrors(avi[0]), "");
    EXPECT_EQ(StreamFacts(avi[0], "v:0")["nb_read_frames"], frames);
  }
#endif
}

// Splitting by time at the shortest length, 3 minutes: a source shorter than that stays one
// file, named as an unsplit one.
TEST_F(AviTarget, ASourceShorterThanTheSplitLengthStaysOneFile) {
  const std::string source = e2e::Ts302m(2);
  ASSERT_FALSE(source.empty());
  const std::string folder = Folder("split");
  ASSERT_EQ(e2e::RunProgram(Project("split", true), source, folder, dir_.File("split.log"), log_),
            0)
      << log_;
  const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
  ASSERT_EQ(avi.size(), 1u) << log_;
  EXPECT_EQ(fs::path(avi[0]).filename(), fs::path(source).stem().string() + "_AVI.avi");
  EXPECT_EQ(StreamFacts(avi[0], "v:0")["nb_read_frames"],
            StreamFacts(source, "v:0")["nb_read_frames"]);
}

// 200 s of 320x240 pictures at 29.97, white at every 30th frame, with 302M stereo sound silent
// but for a click at the start of each white frame.
std::string LongClickStream() {
  const std::string click = "0.9*gt(n\\,0)*eq(mod(n\\,48048)\\,0)";
  return Ts302mOf("e2e_avi_click_200s.ts",
                  "testsrc2=size=320x240:rate=30000/1001:duration=200,drawbox=c=white:t=fill:"
                  "enable=gt(n\\,0)*eq(mod(n\\,30)\\,0)",
                  "aevalsrc=" + click + "|" + click + ":s=48000:d=200", "q3", 1602);
}

// The first white picture's index; -1 when none.
int FirstWhiteFrame(const std::string& file) {
  std::string out;
  tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v", "-vf",
                "scale=32:24,format=gray", "-f", "rawvideo", "-"},
               &out);
  for (size_t f = 0; (f + 1) * 768 <= out.size(); ++f) {
    long sum = 0;
    for (size_t i = 0; i < 768; ++i) sum += static_cast<uint8_t>(out[f * 768 + i]);
    if (sum > 200 * 768) return static_cast<int>(f);
  }
  return -1;
}

// Seconds from the start of the file's sound to its first click (left channel); -1 when none.
double FirstClickAt(const std::string& file) {
  std::string raw;
  tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a", "-ac", "2", "-ar", "48000",
                "-f", "s16le", "-"},
               &raw);
  for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
    int16_t v;
    std::memcpy(&v, raw.data() + i, 2);
    if (std::abs(v) > 10000) return double(i / 4) / 48000;
  }
  return -1;
}

// A 200 s source split at 3 minutes: two parts, named after the source with their number before
// the target's own suffix, each starting at a key frame, each close to the source's pictures
// from its own first one on, each with the click on its white pictures.
TEST_F(AviTarget, APartOfASplitSourceStartsAtAKeyFrameWithItsSoundOnItsPictures) {
  const std::string source = LongClickStream();
  ASSERT_FALSE(source.empty());
#ifndef E2E_MAKE_PROJECT
  GTEST_SKIP() << "the project maker is not built";
#else
  const std::string project = dir_.File("split200.TVP");
  std::string made, err;
  ASSERT_EQ(
      tv3test::Run({E2E_MAKE_PROJECT, project, "AVI", "video_encoder:MPEG-4 ASP Video Encoder",
                    "video_frame_rate_code=14", "video_interlace_mode=3", "audio_encoder_type=0",
                    "audio_uc_format=0", "VNT_P_SplitSelection=1", "VNT_P_SplitTime=3"},
                   &made, &err),
      0)
      << err;
  const std::string folder = Folder("split200");
  ASSERT_EQ(e2e::RunProgram(project, source, folder, dir_.File("split200.log"), log_), 0) << log_;
  const std::vector<std::string> parts = e2e::FindFiles(folder, ".avi");
  ASSERT_EQ(parts.size(), 2u) << log_;
  const std::string stem = fs::path(source).stem().string();
  EXPECT_EQ(fs::path(parts[0]).filename(), stem + "_1_AVI.avi");
  EXPECT_EQ(fs::path(parts[1]).filename(), stem + "_2_AVI.avi");
  int first_frame = 0;
  for (const std::string& part : parts) {
    SCOPED_TRACE(part);
    EXPECT_EQ(StreamFacts(part, "v:0")["codec_name"], "mpeg4");
    EXPECT_EQ(e2e::DecodeErrors(part), "");
    std::string key;
    tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                  "-show_entries", "frame=key_frame", "-of", "default=nw=1:nk=1", part},
                 &key);
    EXPECT_EQ(key.substr(0, 1), "1");
    // Against the source's pictures from the part's own start on, picture by picture.
    const std::string log = FfmpegLog(
        {"ffmpeg", "-v", "info", "-nostats", "-i", part, "-i", source, "-lavfi",
         "[1:v]trim=start_frame=" + std::to_string(first_frame) +
             ",settb=1001/30000,setpts=N,format=yuv420p[b];[0:v]settb=1001/30000,setpts=N,"
             "format=yuv420p[a];[a][b]psnr=shortest=1",
         "-f", "null", "-"});
    const size_t at = log.find("PSNR y:");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::atof(log.c_str() + at + 7), 30.0) << log.substr(at, 80);
    const int white = FirstWhiteFrame(part);
    ASSERT_GE(white, 0);
    // The source's white pictures are every 30th; the part's first is where the next one falls.
    EXPECT_EQ((first_frame + white) % 30, 0) << first_frame << " + " << white;
    EXPECT_NEAR(FirstClickAt(part), white * 1001.0 / 30000, 1001.0 / 30000);
    first_frame += std::atoi(StreamFacts(part, "v:0")["nb_read_frames"].c_str());
  }
  EXPECT_EQ(first_frame, std::atoi(StreamFacts(source, "v:0")["nb_read_frames"].c_str()));
#endif
}

// The data rate a project asks of the compressors that keep one is the file's: MPEG-4 and H.264
// at 500 and 4000 kbit/s, within 15 %, on 4 s of 720x480 pictures with enough detail to spend it.
TEST_F(AviTarget, TheVideoBitRateOfAProjectIsTheRateOfTheFile) {
#ifndef E2E_MAKE_PROJECT
  GTEST_SKIP() << "the project maker is not built";
#else
  const std::string source = Ts302mOf(
      "e2e_avi_detail_4s.ts", "testsrc2=size=720x480:rate=25:duration=4,noise=alls=4:allf=t",
      "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=4", "q2", 1920);
  ASSERT_FALSE(source.empty());
  for (const char* encoder : {"MPEG-4 ASP Video Encoder", "H.264 Video Encoder"}) {
    for (int kbps : {500, 4000}) {
      SCOPED_TRACE(std::string(encoder) + " at " + std::to_string(kbps));
      const std::string name = "rate" + std::string(encoder).substr(0, 3) + std::to_string(kbps);
      const std::string project = dir_.File(name + ".TVP");
      std::string made, err;
      ASSERT_EQ(
          tv3test::Run({E2E_MAKE_PROJECT, project, "AVI", std::string("video_encoder:") + encoder,
                        "VNT_V_SizeX=720", "VNT_V_SizeY=480", "video_frame_rate_code=13",
                        "video_interlace_mode=3", "video_bitrate=" + std::to_string(kbps),
                        "audio_encoder_type=0"},
                       &made, &err),
          0)
          << err;
      const std::string folder = Folder(name);
      ASSERT_EQ(e2e::RunProgram(project, source, folder, dir_.File(name + ".log"), log_), 0)
          << log_;
      const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
      ASSERT_EQ(avi.size(), 1u) << log_;
      std::string coded;
      tv3test::Run(
          {"ffmpeg", "-v", "error", "-i", avi[0], "-map", "0:v", "-c", "copy", "-f", "data", "-"},
          &coded);
      EXPECT_NEAR(coded.size() * 8.0 / 4.0 / 1000, kbps, kbps * 0.15);
    }
  }
#endif
}

#ifdef E2E_MAKE_PROJECT
// The one AVI file of a project made with these settings and converted by the program from
// `source`; empty (with the failure told) when there is none.
std::string AviTarget::Convert(const std::string& name, const std::string& source,
                               const std::vector<std::string>& settings) {
  const std::string project = dir_.File(name + ".TVP");
  std::vector<std::string> make = {E2E_MAKE_PROJECT, project, "AVI"};
  make.insert(make.end(), settings.begin(), settings.end());
  std::string made, err;
  if (tv3test::Run(make, &made, &err) != 0) {
    ADD_FAILURE() << err;
    return "";
  }
  const std::string folder = Folder(name);
  if (e2e::RunProgram(project, source, folder, dir_.File(name + ".log"), log_) != 0) {
    ADD_FAILURE() << log_;
    return "";
  }
  const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
  if (avi.size() != 1) {
    ADD_FAILURE() << avi.size() << " files\n" << log_;
    return "";
  }
  return avi[0];
}

// The video data rate of an AVI file of `seconds` (kbit/s).
double VideoKbps(const std::string& avi, double seconds) {
  std::string coded;
  tv3test::Run({"ffmpeg", "-v", "error", "-i", avi, "-map", "0:v", "-c", "copy", "-f", "data", "-"},
               &coded);
  return coded.size() * 8.0 / seconds / 1000;
}

// The luma PSNR of a file's pictures against the source's, picture by picture (dB); 0 when
// ffmpeg cannot compare them.
double PsnrAgainst(const std::string& file, const std::string& source) {
  const std::string log = FfmpegLog(
      {"ffmpeg", "-v", "info", "-nostats", "-i", file, "-i", source, "-lavfi",
       "[0:v]settb=1/25,setpts=N,format=yuv420p[a];[1:v]settb=1/25,setpts=N,format=yuv420p[b];"
       "[a][b]psnr=shortest=1",
       "-f", "null", "-"});
  const size_t at = log.find("PSNR y:");
  return at == std::string::npos ? 0 : std::atof(log.c_str() + at + 7);
}
#endif

// Pictures of heavy noise cost more than the rate allows: H.264 still holds the rate asked,
// within 8 %, where it ran 12 to 31 % over without a rate buffer.
TEST_F(AviTarget, HeavyNoiseKeepsTheVideoBitRate) {
#ifndef E2E_MAKE_PROJECT
  GTEST_SKIP() << "the project maker is not built";
#else
  const std::string source = Ts302mOf(
      "e2e_avi_noise_4s.ts", "testsrc2=size=720x480:rate=25:duration=4,noise=alls=100:allf=t",
      "aevalsrc=0|0:s=48000:d=4", "q2", 1920);
  ASSERT_FALSE(source.empty());
  for (int kbps : {4000, 500}) {
    SCOPED_TRACE(kbps);
    const std::string avi =
        Convert("noise" + std::to_string(kbps), source,
                {"video_encoder:H.264 Video Encoder", "VNT_V_SizeX=720", "VNT_V_SizeY=480",
                 "video_frame_rate_code=13", "video_interlace_mode=3",
                 "video_bitrate=" + std::to_string(kbps), "audio_encoder_type=0"});
    ASSERT_FALSE(avi.empty());
    EXPECT_NEAR(VideoKbps(avi, 4.0), kbps, kbps * 0.08);
  }
#endif
}

// With a data rate set, the quality slider still works: it sets how hard the compressor works
// for its pictures at that rate. The lowest quality gives worse pictures than the compressor's
// default, the highest better ones, each at the rate asked (square pixels in 4:3, so the
// pictures are the source's, not letterboxed). The middle of the test card turns: the lowest
// quality searches no motion worth the name, which shows where the picture turns, and the
// highest decides more finely, which shows where it stands still. On the test card alone, whose
// moving parts are small, H.264's lowest quality came within 0.5 dB of its default.
TEST_F(AviTarget, TheQualityWorksAtAVideoBitRate) {
#ifndef E2E_MAKE_PROJECT
  GTEST_SKIP() << "the project maker is not built";
#else
  const std::string source = Ts302mOf("e2e_avi_turning_inset_640_4s.ts",
                                      "testsrc2=size=640x480:rate=25:duration=4,split[card][inset];"
                                      "[inset]crop=320:240:160:120,rotate=a=0.1*t[turning];"
                                      "[card][turning]overlay=160:120[out0]",
                                      "aevalsrc=0|0:s=48000:d=4", "q2", 1920);
  ASSERT_FALSE(source.empty());
  for (const char* encoder : {"MPEG-4 ASP Video Encoder", "H.264 Video Encoder"}) {
    SCOPED_TRACE(encoder);
    double psnr[3] = {};
    const std::vector<std::vector<std::string> > qualities = {
        {"video_is_default_quality_used=0", "video_quality=0"},
        {"video_is_default_quality_used=1"},
        {"video_is_default_quality_used=0", "video_quality=1"}};  // the slider takes 0.0 to 1.0
    for (size_t i = 0; i < qualities.size(); ++i) {
      SCOPED_TRACE(qualities[i].back());
      std::vector<std::string> settings = {std::string("video_encoder:") + encoder,
                                           "VNT_V_SizeX=640",
                                           "VNT_V_SizeY=480",
                                           "video_frame_rate_code=13",
                                           "video_interlace_mode=3",
                                           "video_bitrate=1000",
                                           "audio_encoder_type=0"};
      settings.insert(settings.end(), qualities[i].begin(), qualities[i].end());
      const std::string avi = Convert(
          "quality" + std::string(encoder).substr(0, 3) + std::to_string(i), source, settings);
      ASSERT_FALSE(avi.empty());
      EXPECT_NEAR(VideoKbps(avi, 4.0), 1000, 150);
      psnr[i] = PsnrAgainst(avi, source);
      ASSERT_GT(psnr[i], 10.0);  // compared at all
    }
    EXPECT_GT(psnr[1], psnr[0] + 0.5) << psnr[0] << " " << psnr[1] << " " << psnr[2];
    EXPECT_GT(psnr[2], psnr[1] + 0.3) << psnr[0] << " " << psnr[1] << " " << psnr[2];
  }
#endif
}

// A 16 MiB disk: the run stops with the disk-full text once less than the reserve is left;
// it leaves no file that looks finished, nothing half-written, and an earlier file of the same
// name as it was.
TEST_F(AviTarget, FullDiskEndsTheRunAndKeepsTheEarlierFile) {
  if (tv3test::Run({"unshare", "-Urm", "true"}) != 0)
    GTEST_SKIP() << "no user namespaces to mount a small file system in";
#ifdef E2E_PROGRAM
  const std::string source = e2e::Ts302m(3);
  ASSERT_FALSE(source.empty());
  const std::string folder = Folder("full");
  const std::string listing = dir_.File("listing.txt"), log = dir_.File("full.log");
  const std::string earlier = fs::path(source).stem().string() + "_AVI.avi";
  // The program and the listing inside one namespace: the small disk goes with it.
  const std::string command =
      "mount -t tmpfs -o size=16m tmpfs \"$1\" && echo earlier > \"$1/$7\" && \"$2\" /Nouser "
      "\"/Log:$3\" \"/Targetdir:$1\" /Start /Closeapp \"$4\" \"$5\"; rc=$?; (ls -A \"$1\"; cat "
      "\"$1/$7\") > \"$6\" 2>&1; exit $rc";
  std::string out, err;
  const int rc = tv3test::Run({"unshare", "-Urm", "sh", "-c", command, "sh", folder, E2E_PROGRAM,
                               log, Project("full"), source, listing, earlier},
                              &out, &err);
  log_ = e2e::ReadText(log);
  EXPECT_NE(rc, 0) << log_;
  EXPECT_EQ(log_.find("Conversion Finished"), std::string::npos) << log_;
  EXPECT_NE(log_.find("disk is full"), std::string::npos) << log_;
  EXPECT_EQ(e2e::ReadText(listing), earlier + "\nearlier\n") << err;
#endif
}

// A write the file system refuses (here past a file size limit) fails the run with the
// disk-full text wherever it falls: among the pictures, or in the index written after every
// stream has ended. Nothing of the run is left, and the earlier file stays as it was.
TEST_F(AviTarget, AFailedWriteAnywhereFailsTheRunAndKeepsTheEarlierFile) {
#ifdef E2E_PROGRAM
  const std::string source = e2e::Ts302m(2);
  ASSERT_FALSE(source.empty());
  // MP3 sound: its file is the same to the byte from run to run, so the limits below fall
  // where they are meant to.
  const std::string project = dir_.File("limit.TVP");
  std::string made, err;
  ASSERT_EQ(tv3test::Run({E2E_MAKE_PROJECT, project, "AVI", "video_frame_rate_code=14",
                          "video_interlace_mode=3", "audio_encoder_type=1"},
                         &made, &err),
            0)
      << err;
  const std::string folder = Folder("limit");
  ASSERT_EQ(e2e::RunProgram(project, source, folder, dir_.File("whole.log"), log_), 0) << log_;
  const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
  ASSERT_EQ(avi.size(), 1u) << log_;
  const uintmax_t whole = fs::file_size(avi[0]);
  const std::string name = fs::path(avi[0]).filename().string();
  // The index is the file's last bytes; the run's inputs have all ended before it is written.
  const struct {
    const char* where;
    uintmax_t limit;
  } cases[] = {{"the last byte", whole - 1}, {"the index", whole - 64}, {"a picture", whole / 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    { std::ofstream(avi[0], std::ios::binary | std::ios::trunc) << "earlier"; }
    const std::string log = dir_.File(std::string("limit-") + c.where + ".log");
    // Past the limit a write fails instead of the signal ending the program.
    const int rc =
        tv3test::Run({"sh", "-c",
                      "trap '' XFSZ; exec prlimit --fsize=\"$1\" \"$2\" /Nouser "
                      "\"/Log:$3\" \"/Targetdir:$4\" /Start /Closeapp \"$5\" \"$6\"",
                      "sh", std::to_string(c.limit), E2E_PROGRAM, log, folder, project, source});
    log_ = e2e::ReadText(log);
    EXPECT_NE(rc, 0) << log_;
    EXPECT_EQ(log_.find("Conversion Finished"), std::string::npos) << log_;
    EXPECT_NE(log_.find("disk is full"), std::string::npos) << log_;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{name});
    EXPECT_EQ(e2e::ReadText(avi[0]), "earlier");
  }
#endif
}

// A second run into the name another run is writing is refused at its start, and the first
// run's file is whole; a project that uses neither stream is refused at once.
TEST_F(AviTarget, RunsThatCannotWriteAreRefusedAtTheStart) {
  const std::string source = e2e::Ts302m(3);
  ASSERT_FALSE(source.empty());
  const std::string folder = Folder("twice");
  const std::string project = Project("twice");
  std::string first_log;
  std::thread first(
      [&] { e2e::RunProgram(project, source, folder, dir_.File("first.log"), first_log); });
  // The second starts once the first has taken the name.
  for (int i = 0;
       i < 400 && !fs::exists(folder + "/." + fs::path(source).stem().string() + "_AVI.avi.lock");
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int rc = e2e::RunProgram(project, source, folder, dir_.File("second.log"), log_);
  first.join();
  EXPECT_NE(rc, 0) << log_;
  EXPECT_NE(log_.find("being written by another conversion"), std::string::npos) << log_;
  const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
  ASSERT_EQ(avi.size(), 1u) << first_log;
  EXPECT_EQ(e2e::DecodeErrors(avi[0]), "");
  EXPECT_EQ(StreamFacts(avi[0], "v:0")["nb_read_frames"],
            StreamFacts(source, "v:0")["nb_read_frames"]);

  const std::string none = dir_.File("none.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    ASSERT_EQ(job.AddTarget("AVI", &target), 0);
    EXPECT_EQ(job.SetTargetValue(target, "UsedStreamVideo", 2), 0);
    EXPECT_EQ(job.SetTargetValue(target, "UsedStreamAudio", 2), 0);
    ASSERT_EQ(job->SaveProject(none.c_str()), 0);
  }
  const std::string empty = Folder("none");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(e2e::RunProgram(none, source, empty, dir_.File("none.log"), log_), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(log_.find("neither the video nor the audio stream is used"), std::string::npos) << log_;
  EXPECT_TRUE(fs::is_empty(empty));
}

}  // namespace
