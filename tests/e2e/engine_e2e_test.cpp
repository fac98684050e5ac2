// The engine module with the real plug-ins: pattern and broadcast transport streams into the
// DVD destination, as a program stream and as a VOB set, checked with ffprobe, ffmpeg's decode
// and our own look at the packs; then stop and broken sources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>

#include "e2e_support.h"
#include "tv3test/support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kVobSet = 0;
constexpr int kProgramStream = 1;
constexpr int kDefault = -1;

// The events of a conversion that ran to its end: pass start first, progress never falling and
// reaching past its start, finished last.
void ExpectWholeRun(e2e::Recorder& r) {
  const std::vector<int> codes = r.Codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), VNT_MSG_CNV_PASS_START), 1);
  const auto pass = std::find(codes.begin(), codes.end(), VNT_MSG_CNV_PASS_START);
  const auto first_progress = std::find(codes.begin(), codes.end(), VNT_MSG_CNV_PROGRESS);
  EXPECT_LT(pass, first_progress);
  EXPECT_EQ(codes.back(), VNT_MSG_CNV_FINISHED);
  const std::vector<int> p = r.Progress();
  ASSERT_GE(p.size(), 2u);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_GT(p.back(), p.front());
}

// What a DVD output must be: whole packs, MPEG-2 video in the NTSC raster top field first,
// sound at 48 kHz, and a clean decode.
void ExpectDvdFile(const std::string& path) {
  SCOPED_TRACE(path);
  EXPECT_EQ(e2e::PackProblem(path), "");
  const auto streams = e2e::Probe(path);
  const e2e::ProbedStream* v = e2e::FirstOf(streams, "video");
  const e2e::ProbedStream* a = e2e::FirstOf(streams, "audio");
  ASSERT_NE(v, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(v->at("codec_name"), "mpeg2video");
  EXPECT_EQ(v->at("width"), "720");
  EXPECT_EQ(v->at("height"), "480");
  EXPECT_EQ(v->at("field_order"), "tt");
  // AC-3 is the target's default sound where the engine offers the encoder.
  EXPECT_TRUE(a->at("codec_name") == "mp2" || a->at("codec_name") == "pcm_dvd" ||
              a->at("codec_name") == "ac3")
      << a->at("codec_name");
  EXPECT_EQ(a->at("sample_rate"), "48000");
  EXPECT_EQ(e2e::DecodeErrors(path), "");
}

// The main file of the output in dir: the program stream, or the VOB set's first title VOB
// (with the set's other files checked here).
std::string DvdOutput(const std::string& dir, int format) {
  if (format == kProgramStream) {
    const auto files = e2e::FindFiles(dir, ".mpg");
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? "" : files[0];
  }
  const auto vobs = e2e::FindFiles(dir, "VTS_01_1.VOB");
  EXPECT_EQ(vobs.size(), 1u);
  if (vobs.empty()) return "";
  const std::filesystem::path video_ts = std::filesystem::path(vobs[0]).parent_path();
  EXPECT_EQ(video_ts.filename(), "VIDEO_TS");
  for (const char* f : {"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.BUP"})
    EXPECT_TRUE(std::filesystem::exists(video_ts / f)) << f;
  for (const std::string& vob : e2e::FindFiles(video_ts.string(), ".VOB"))
    EXPECT_EQ(e2e::PackProblem(vob), "") << vob;
  return vobs[0];
}

class EngineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::HaveDvd())
      GTEST_SKIP() << "the DVD destination module is not built: " << E2E_DVD_MODULE;
    job_ = std::make_unique<e2e::EngineJob>();
    ASSERT_TRUE(job_->ok()) << job_->why();
    ASSERT_EQ((*job_)->SetDefaultTargetDir(out_.path().c_str()), 0);
  }
  void TearDown() override { job_.reset(); }
  void NeedImport() {
    if (!e2e::HaveImport())
      GTEST_SKIP() << "the transport-stream import module is not built: " << E2E_IMPORT_MODULE;
  }
  int AddSource(const std::string& path) {
    CVNTSrcModule* src = nullptr;
    const int status = (*job_)->AddSourceFile(path.c_str(), &src, nullptr, 0);
    EXPECT_EQ(status, 0) << job_->ErrorText(status);
    return status;
  }
  int AddTarget(int format) {
    CVNTDstModule* target = nullptr;
    const int status = job_->AddDvdTarget(format == kDefault ? kVobSet : format, &target);
    EXPECT_EQ(status, 0) << job_->ErrorText(status);
    return status;
  }
  std::string EndText() { return job_->ErrorText(static_cast<int>(job_->recorder().EndStatus())); }
  // Every convert item the job announced; none may be marked complete after a failed run.
  int CompleteItems() {
    int complete = 0;
    for (int i = 0; VNTConvertItem* item = (*job_)->GetConvertItem(i); ++i)
      if (item->state != 0) ++complete;
    return complete;
  }

  tv3test::ScopedRegistry registry_;
  tv3test::TempDir out_;
  std::unique_ptr<e2e::EngineJob> job_;
};

TEST_F(EngineEndToEnd, PatternIntoProgramStream) {
  if (!e2e::HavePattern()) GTEST_SKIP() << "the engine tests' pattern source is not built";
  ASSERT_EQ(AddSource("/patterns/1920-1080-2-900900-48000.pat"), 0);
  ASSERT_EQ(AddTarget(kProgramStream), 0);
  ASSERT_EQ(job_->Run(), VNT_MSG_CNV_FINISHED) << EndText();
  ExpectWholeRun(job_->recorder());
  ExpectDvdFile(DvdOutput(out_.path(), kProgramStream));
}

// Broadcast transport streams into each DVD output; the 16:9 picture meets the default 4:3
// target, so it must come out letterboxed.
struct TsCase {
  const char* name;
  std::string (*media)(int);
  int format;
};

void PrintTo(const TsCase& c, std::ostream* os) {
  *os << c.name;
}

class TransportStreamIntoDvd : public EngineEndToEnd,
                               public ::testing::WithParamInterface<TsCase> {};

TEST_P(TransportStreamIntoDvd, ConvertsWithLetterbox) {
  NeedImport();
  const TsCase& c = GetParam();
  const std::string media = c.media(3);
  ASSERT_FALSE(media.empty());
  ASSERT_EQ(AddSource(media), 0);
  ASSERT_EQ(AddTarget(c.format), 0);
  ASSERT_EQ(job_->Run(), VNT_MSG_CNV_FINISHED) << EndText();
  ExpectWholeRun(job_->recorder());
  const std::string file = DvdOutput(out_.path(), c.format);
  ASSERT_FALSE(file.empty());
  ExpectDvdFile(file);
  const auto streams = e2e::Probe(file);  // kept: FirstOf points into it
  const auto v = e2e::FirstOf(streams, "video");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->at("display_aspect_ratio"), "4:3");
  // 16:9 in 4:3: 360 picture lines between two bars of 60 black lines.
  const std::vector<uint8_t> y = e2e::DecodeLuma(file, 45, 720, 480);
  ASSERT_EQ(y.size(), 720u * 480u);
  auto row_mean = [&](int r0, int r1) {
    const double sum = std::accumulate(y.begin() + r0 * 720, y.begin() + r1 * 720, 0.0);
    return sum / ((r1 - r0) * 720);
  };
  EXPECT_NEAR(row_mean(0, 54), 16, 3);
  EXPECT_NEAR(row_mean(426, 480), 16, 3);
  EXPECT_GT(row_mean(70, 410), 40);  // the test picture is bright and busy
  // Against ffmpeg's own scaling of the source: the fields, their order, the bars and the
  // colours all have to agree (coding loss at 6 Mbit/s keeps it well below identity).
  EXPECT_GT(e2e::LetterboxPsnr(file, media), 24.0);
  EXPECT_GT(CompleteItems(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, TransportStreamIntoDvd,
    ::testing::Values(TsCase{"Smpte302mIntoProgramStream", e2e::Ts302m, kProgramStream},
                      TsCase{"Smpte302mIntoVobSet", e2e::Ts302m, kVobSet},
                      TsCase{"Mp2At44kIntoDefaultTarget", e2e::TsMp2At44k, kDefault}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineEndToEnd, StopEndsPromptlyWithNothingDone) {
  NeedImport();
  const std::string media = e2e::Ts302m(5);
  ASSERT_FALSE(media.empty());
  ASSERT_EQ(AddSource(media), 0);
  ASSERT_EQ(AddTarget(kProgramStream), 0);
  ASSERT_EQ((*job_)->StartConversion(FALSE), 0);
  ASSERT_TRUE(job_->recorder().WaitProgress(120s)) << EndText();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ((*job_)->StopConversion(2), 0);
  // A hang guard, not a speed figure: the stop must not wait for the rest of the job.
  EXPECT_EQ(job_->recorder().WaitEnd(30s), VNT_MSG_CNV_USERSTOP);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_EQ(CompleteItems(), 0);
}

// Sources that break between adding and converting, or are broken inside: the conversion ends
// with an error whose text says what went wrong, and nothing is announced as done.
TEST_F(EngineEndToEnd, BrokenSourceEndsWithItsCause) {
  NeedImport();
  const std::string media = e2e::Ts302m(3);
  ASSERT_FALSE(media.empty());
  const std::vector<uint8_t> whole = tv3test::ReadFile(media);
  ASSERT_GT(whole.size(), 400000u);
  struct Case {
    const char* name;
    void (*spoil)(const std::string& path, const std::vector<uint8_t>& whole);
    const char* cause;
  } cases[] = {
      {"emptied after adding",
       [](const std::string& path, const std::vector<uint8_t>&) {
         ASSERT_EQ(truncate(path.c_str(), 0), 0);
       },
       "too short"},
      {"removed after adding",
       [](const std::string& path, const std::vector<uint8_t>&) {
         ASSERT_EQ(unlink(path.c_str()), 0);
       },
       "File I/O error"},
      {"noise after its first packets",
       [](const std::string& path, const std::vector<uint8_t>& whole) {
         std::vector<uint8_t> b = whole;
         uint32_t x = 12345;
         for (size_t i = 64 * 188; i < b.size(); ++i)
           b[i] = uint8_t((x = x * 1103515245 + 12345) >> 16);
         ASSERT_TRUE(tv3test::WriteFile(path, b.data(), b.size()));
       },
       "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job_ = std::make_unique<e2e::EngineJob>();
    ASSERT_TRUE(job_->ok()) << job_->why();
    tv3test::TempDir dir;
    const std::string source = dir.File("broken.ts");
    ASSERT_TRUE(tv3test::WriteFile(source, whole.data(), whole.size()));
    ASSERT_EQ((*job_)->SetDefaultTargetDir(dir.path().c_str()), 0);
    ASSERT_EQ(AddSource(source), 0);
    ASSERT_EQ(AddTarget(kProgramStream), 0);
    c.spoil(source, whole);
    const int end = job_->Run(120s);
    EXPECT_EQ(end, VNT_MSG_CNV_STOPWITHERROR);
    const std::string text = EndText();
    EXPECT_NE(text.find(source), std::string::npos) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    std::cout << c.name << ": " << text << "\n";
    EXPECT_EQ(CompleteItems(), 0);
  }
}

// A failure is told under the name of the module that failed, with that module's own text: a
// target that cannot write is not blamed on the source.
TEST_F(EngineEndToEnd, FailureNamesTheModuleThatFailed) {
  NeedImport();
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  const std::vector<uint8_t> whole = tv3test::ReadFile(media);
  struct Case {
    const char* what;
    bool spoil_source;
    const char* folder;  // null: a scratch folder
    const char* module;
  } cases[] = {
      {"the source fails", true, nullptr, "SMPTE 302m Importer"},
      {"the target cannot write", false, "/proc", "DVD target for preview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    job_ = std::make_unique<e2e::EngineJob>();
    ASSERT_TRUE(job_->ok()) << job_->why();
    tv3test::TempDir dir;
    const std::string source = dir.File("clip.ts");
    ASSERT_TRUE(tv3test::WriteFile(source, whole.data(), whole.size()));
    ASSERT_EQ((*job_)->SetDefaultTargetDir(c.folder ? c.folder : dir.path().c_str()), 0);
    ASSERT_EQ(AddSource(source), 0);
    ASSERT_EQ(AddTarget(kVobSet), 0);
    if (c.spoil_source) {
      std::vector<uint8_t> b = whole;
      uint32_t x = 12345;
      for (size_t i = 64 * 188; i < b.size(); ++i)
        b[i] = uint8_t((x = x * 1103515245 + 12345) >> 16);
      ASSERT_TRUE(tv3test::WriteFile(source, b.data(), b.size()));
    }
    EXPECT_EQ(job_->Run(120s), VNT_MSG_CNV_STOPWITHERROR);
    VNTErrorInfo info{};
    ASSERT_EQ((*job_)->GetErrorInfo(static_cast<int>(job_->recorder().EndStatus()), &info), 0);
    info.module[sizeof info.module - 1] = 0;
    info.message[sizeof info.message - 1] = 0;
    EXPECT_STREQ(info.module, c.module) << info.message;
    EXPECT_NE(std::string(info.message).find(source), std::string::npos) << info.message;
  }
}

}  // namespace

// The host export's job: no window, a handler, the host-timeline source fed frame by frame and
// block by block from the exporting thread, into the DVD program stream.
TEST_F(EngineEndToEnd, HostTimelinePushedFrameByFrameIntoProgramStream) {
  struct Requests : CVNTLoaderMsgHandler {
    int OnMessage(int code, int) override {
      std::lock_guard<std::mutex> lock(mutex);
      if (code == 0) ++passes;
      if (code == 1) ++polls;
      cv.notify_all();
      return 1;
    }
    std::mutex mutex;
    std::condition_variable cv;
    int passes = 0, polls = 0;
  } requests;
  // NTSC 29.97 top field first, 16-bit stereo at 48 kHz; two seconds.
  constexpr int kFrames = 60;
  std::vector<uint8_t> block(1028, 0);
  TPIStreamFormat video, audio;
  video.Init(0);
  video.video.width = 720;
  video.video.height = 480;
  video.video.SetPixelType(TPI_PIXEL_YUY2);
  video.video.SetPixelAspect(10, 11);
  video.video.field_order = 2;
  video.video.duration.Set(900900, 1);
  video.video.flags |= TPI_VF_SIZE | TPI_VF_FIELD_ORDER | TPI_VF_FRAME_DURATION;
  audio.Init(1);
  audio.audio.size = 37;
  audio.audio.sample_type = 1;
  audio.audio.sample_rate = 48000;
  audio.audio.bits_per_sample = 16;
  audio.audio.SetChannels(DefaultSpeakerMask(2), 2);
  audio.audio.flags |= TPI_AF_SAMPLE_TYPE | TPI_AF_SAMPLE_RATE | TPI_AF_BITS | TPI_AF_CHANNELS;
  std::memcpy(block.data(), &video, sizeof video);
  std::memcpy(block.data() + 120, &audio, sizeof audio);
  const uint64_t length = uint64_t{kFrames} * 900900;
  const uint32_t low = uint32_t(length), high = uint32_t(length >> 32);
  std::memcpy(block.data() + 240, &low, 4);
  std::memcpy(block.data() + 244, &high, 4);
  std::strcpy(reinterpret_cast<char*>(block.data() + 248), "Premiere Timeline (untitled)");
  ASSERT_EQ((*job_)->SetSilent(TRUE), 0);
  ASSERT_EQ((*job_)->AddSourceModule(CLSID_HostTimelineSource, block.data(), nullptr, 0), 0);
  ASSERT_EQ(AddTarget(kProgramStream), 0);
  CVNTSrcModule* src = (*job_)->GetSource(0);
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(src->SetParam(VNT_PARAM_REQUEST_SINK, static_cast<CVNTLoaderMsgHandler*>(&requests)),
            0);
  std::string why;
  auto engine = platform::LoadedModule::Load(E2E_ENGINE, &why);
  ASSERT_NE(engine, nullptr) << why;
  auto allocate = engine->Function<VNTAllocateSampleFn>("AllocateSampleMFC");
  ASSERT_NE(allocate, nullptr);

  ASSERT_EQ((*job_)->StartConversion(FALSE), 0) << job_->ErrorText(VNT_FAILED);
  {
    std::unique_lock<std::mutex> lock(requests.mutex);
    ASSERT_TRUE(requests.cv.wait_for(lock, 120s, [&] { return requests.passes == 1; }));
  }
  ASSERT_EQ(src->SetParam(VNT_PARAM_STREAM_WANTED, reinterpret_cast<void*>(intptr_t{0})), 0);
  ASSERT_EQ(src->SetParam(VNT_PARAM_STREAM_WANTED, reinterpret_cast<void*>(intptr_t{1})), 0);
  // Each picture a flat grey that rises with its number; a 1 kHz tone beside it.
  for (int n = 0; n < kFrames; ++n) {
    TPISample* picture = nullptr;
    ASSERT_EQ(allocate(&picture, &video), 0);
    TPISampleBuffer* b = picture->GetBuffer();
    for (int y = 0; y < b->height; ++y)
      for (int x = 0; x < b->width; ++x) {
        b->data[size_t(y) * b->stride + 2 * x] = static_cast<uint8_t>(40 + 2 * n);
        b->data[size_t(y) * b->stride + 2 * x + 1] = 128;
      }
    picture->start = int64_t{n} * 900900;
    picture->end = picture->start + 900900;
    ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, picture), 0) << n << job_->ErrorText(2);
    TPIStreamFormat a = audio;
    const int64_t first = int64_t{n} * 48000 * 1001 / 30000,
                  last = int64_t{n + 1} * 48000 * 1001 / 30000;
    a.audio.sample_count = static_cast<uint32_t>(last - first);
    TPISample* sound = nullptr;
    ASSERT_EQ(allocate(&sound, &a), 0);
    TPISampleBuffer* s = sound->GetBuffer();
    s->sample_count = a.audio.sample_count;
    auto* pcm = reinterpret_cast<int16_t*>(s->audio_data);
    for (uint32_t i = 0; i < s->sample_count; ++i)
      pcm[2 * i] = pcm[2 * i + 1] =
          static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * double(first + i) / 48000));
    sound->start = first * 27000000 / 48000;
    sound->end = last * 27000000 / 48000;
    ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, sound), 0) << n;
  }
  ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, nullptr), 0);
  ASSERT_EQ(job_->recorder().WaitEnd(180s), VNT_MSG_CNV_FINISHED) << EndText();
  ExpectWholeRun(job_->recorder());
  {
    std::lock_guard<std::mutex> lock(requests.mutex);
    EXPECT_EQ(requests.passes, 1);
    EXPECT_GE(requests.polls, 2 * kFrames);
  }
  const std::string file = DvdOutput(out_.path(), kProgramStream);
  ASSERT_FALSE(file.empty());
  ExpectDvdFile(file);
  // The pictures arrive in order: frame 45 has the grey it was given (give or take coding).
  const std::vector<uint8_t> y = e2e::DecodeLuma(file, 45, 720, 480);
  ASSERT_EQ(y.size(), 720u * 480u);
  const double mean = std::accumulate(y.begin(), y.end(), 0.0) / double(y.size());
  EXPECT_NEAR(mean, 40 + 2 * 45, 4);
  EXPECT_GT(CompleteItems(), 0);
}
