// QuickTime movies through the program as a user runs it: H.264 with AAC sound, DV with PCM,
// MPEG-2 with PCM and uncompressed video with PCM, each converted into the DVD target; the set
// holds as many pictures as the movie, as long, the sound in step, and its pictures are the
// movie's. A file that is no movie ends the run with the import's own words.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_support.h"
#include "platform/registry.h"
#include "tv3test/support.h"

namespace {

const std::string kDemoProject = std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP";

long CountFrames(const std::string& path) {
  std::string out;
  if (tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                   &out) != 0)
    return -1;
  return std::atol(out.c_str());
}

// First and last end of a stream's packets, in seconds.
struct Span {
  double start = -1, end = -1;
  double Length() const { return end - start; }
};

Span PacketSpan(const std::string& path, const std::string& which) {
  std::string out;
  Span s;
  if (tv3test::Run({"ffprobe", "-v", "error", "-select_streams", which, "-show_entries",
                    "packet=pts_time,duration_time", "-of", "csv=p=0", path},
                   &out) != 0)
    return s;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    double pts = 0, dur = 0;
    if (std::sscanf(out.substr(at, nl - at).c_str(), "%lf,%lf", &pts, &dur) >= 1) {
      s.start = s.start < 0 ? pts : std::min(s.start, pts);
      s.end = std::max(s.end, pts + dur);
    }
    at = nl + 1;
  }
  return s;
}

// Luma PSNR of picture n of the set against ffmpeg's own decode of the movie's picture n moved
// down by `shift` lines (a bottom-field-first movie becomes the set's top-field-first order by
// one line).
double PicturePsnr(const std::string& output, const std::string& source, int n, int shift) {
  const std::vector<uint8_t> out = e2e::DecodeLuma(output, n, 720, 480);
  const std::vector<uint8_t> ref = e2e::DecodeLuma(source, n, 720, 480);
  if (out.empty() || ref.empty()) return 0;
  double sum = 0;
  size_t count = 0;
  for (int y = 2; y < 478; ++y)
    for (int x = 0; x < 720; ++x, ++count) {
      const double d = double(out[size_t(y) * 720 + x]) - ref[size_t(y - shift) * 720 + x];
      sum += d * d;
    }
  const double mse = sum / double(count);
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<std::string> Picture(const std::string& codec) {
  return {"-f",       "lavfi", "-i",      "testsrc2=size=720x480:rate=30000/1001:duration=1",
          "-f",       "lavfi", "-i",      "sine=frequency=1000:sample_rate=48000:duration=1",
          "-threads", "1",     "-aspect", "4:3",
          "-c:v",     codec};
}

struct MovieCase {
  const char* name;
  std::vector<std::string> video;
  std::vector<std::string> audio;
  int shift;  // lines the set's pictures sit below the movie's
};

std::string MakeMovie(const MovieCase& c) {
  std::vector<std::string> args = c.video;
  args.insert(args.end(), c.audio.begin(), c.audio.end());
  args.insert(args.end(), {"-ac", "2", "-f", "mov"});
  return tv3test::EnsureMedia(std::string("e2e_qt_") + c.name + ".mov", args);
}

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The offset of the first box of this type inside the movie box, -1 when none.
long FindBox(const std::vector<uint8_t>& bytes, const char* type) {
  for (size_t i = 4; i + 4 <= bytes.size(); ++i)
    if (std::memcmp(&bytes[i], type, 4) == 0) return long(i) - 4;
  return -1;
}

void PutU32(std::vector<uint8_t>& bytes, long at, uint32_t v) {
  for (int k = 0; k < 4; ++k) bytes[size_t(at + k)] = uint8_t(v >> (24 - 8 * k));
}

// Movies whose field box says top field first (detail 9) keep their lines: the set's order.
const MovieCase kMovies[] = {
    // Without a field mark the import takes an NTSC-sized movie for bottom field first.
    {"h264_aac",
     With(Picture("libx264"),
          {"-preset", "veryfast", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"}),
     {"-c:a", "aac", "-b:a", "192k"},
     1},
    // NTSC DV is bottom field first.
    {"dv_pcm", With(Picture("dvvideo"), {"-pix_fmt", "yuv411p"}), {"-c:a", "pcm_s16le"}, 1},
    {"mpeg2_pcm_tb",
     With(Picture("mpeg2video"), {"-b:v", "8M", "-bf", "2", "-g", "12", "-flags", "+ildct+ilme",
                                  "-top", "1", "-field_order", "tb", "-tag:v", "xdv7"}),
     {"-c:a", "pcm_s16le"},
     0},
    {"raw_pcm_tb",
     With(Picture("rawvideo"), {"-pix_fmt", "uyvy422", "-tag:v", "2vuy", "-field_order", "tb"}),
     {"-c:a", "pcm_s16be"},
     0},
};

class QtImportRun : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#ifndef E2E_QT_MODULE
    GTEST_SKIP() << "the QuickTime import is not built";
#endif
  }
  // A run that has not ended after `limit` seconds is killed (status 137).
  int RunJob(const std::string& source, int limit = 0) {
#ifdef E2E_PROGRAM
    std::string out, err;
    std::vector<std::string> argv;
    if (limit > 0) argv = {"timeout", "-s", "KILL", std::to_string(limit)};
    for (const std::string& a : {std::string(E2E_PROGRAM), std::string("/Nouser"), "/Log:" + log_,
                                 "/Targetdir:" + dir_.File("out"), std::string("/Start"),
                                 std::string("/Closeapp"), kDemoProject, source})
      argv.push_back(a);
    return tv3test::Run(argv, &out, &err);
#else
    (void)source;
    (void)limit;
    return -1;
#endif
  }
  // The program on a saved project alone.
  int RunProject(const std::string& project, int limit = 0) {
#ifdef E2E_PROGRAM
    std::vector<std::string> argv;
    if (limit > 0) argv = {"timeout", "-s", "KILL", std::to_string(limit)};
    for (const std::string& a : {std::string(E2E_PROGRAM), std::string("/Nouser"), "/Log:" + log_,
                                 "/Targetdir:" + dir_.File("out"), std::string("/Start"),
                                 std::string("/Closeapp"), project})
      argv.push_back(a);
    return tv3test::Run(argv);
#else
    (void)project;
    (void)limit;
    return -1;
#endif
  }
  std::string log_ = dir_.File("qt.log");
};

class QtImportJob : public QtImportRun, public ::testing::WithParamInterface<MovieCase> {};

TEST_P(QtImportJob, MovieBecomesAFaithfulDvdSet) {
  const std::string movie = MakeMovie(GetParam());
  ASSERT_FALSE(movie.empty());
  const long frames = CountFrames(movie);
  ASSERT_GT(frames, 0);
  ASSERT_EQ(RunJob(movie), 0) << e2e::ReadText(log_);
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u) << log;
  const std::string& vob = vobs[0];
  EXPECT_EQ(e2e::PackProblem(vob), "");
  EXPECT_EQ(CountFrames(vob), frames);
  const double frame = 1001.0 / 30000;
  const Span video = PacketSpan(vob, "v:0"), audio = PacketSpan(vob, "a:0");
  EXPECT_NEAR(video.Length(), frames * frame, frame / 2);
  EXPECT_NEAR(audio.start, video.start, frame);
  EXPECT_NEAR(audio.Length(), 1.0, frame + 0.04);
  for (long n : {0L, frames / 2, frames - 1}) {
    EXPECT_GT(PicturePsnr(vob, movie, int(n), GetParam().shift), 40.0) << "picture " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, QtImportJob, ::testing::ValuesIn(kMovies),
                         [](const ::testing::TestParamInfo<MovieCase>& i) {
                           return std::string(i.param.name);
                         });

// The pictures of a set as ffmpeg's per-frame checksums.
std::vector<std::string> FrameSums(const std::string& vob) {
  std::string out;
  if (tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", vob, "-map", "0:v", "-f",
                    "framemd5", "-"},
                   &out) != 0)
    return {};
  std::vector<std::string> sums;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(at, nl - at);
    if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
    at = nl + 1;
  }
  return sums;
}

// The start of a stream of a file, in seconds.
double StreamStart(const std::string& path, const std::string& which) {
  std::string out;
  if (tv3test::Run({"ffprobe", "-v", "error", "-select_streams", which, "-show_entries",
                    "stream=start_time", "-of", "csv=p=0", path},
                   &out) != 0)
    return -1;
  return std::atof(out.c_str());
}

// When each white flash of a constant-rate set begins, in seconds: picture index times the
// picture duration from the video's start.
std::vector<double> FlashTimes(const std::string& path, double frame) {
  std::string out;
  if (tv3test::Run({"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=" + path + ",signalstats",
                    "-show_entries", "frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"},
                   &out) != 0)
    return {};
  const double start = StreamStart(path, "v:0");
  std::vector<double> times;
  size_t at = 0;
  bool lit = false;
  for (long n = 0; at < out.size(); ++n) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const bool now = std::atof(out.substr(at, nl - at).c_str()) > 128;
    if (now && !lit) times.push_back(start + double(n) * frame);
    lit = now;
    at = nl + 1;
  }
  return times;
}

// When each beep of a set's first sound stream begins, in seconds.
std::vector<double> BeepTimes(const std::string& path) {
  std::string out;
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar",
                    "48000", "-f", "s16le", "-"},
                   &out) != 0)
    return {};
  const double start = StreamStart(path, "a:0");
  std::vector<double> times;
  long quiet = 48000;
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    const int16_t s = int16_t(uint8_t(out[i]) | (uint8_t(out[i + 1]) << 8));
    if (std::abs(int(s)) > 3000) {
      if (quiet > 24000) times.push_back(start + double(i / 2) / 48000.0);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return times;
}

// Sets a source setting and reads it back: -3 when the rules put another value in its place.
int SetSourceValue(CVNTSrcModule* source, const std::string& key, int32_t value) {
  CVNTPropertyList* list = nullptr;
  if (source->GetPropertyList(&list) != 0 || !list) return -1;
  int status = -2;
  for (int i = 0; i < list->count; ++i) {
    CVNTProperty* p = list->items[i];
    if (p && p->GetKey() && key == p->GetKey()) {
      status = p->SetLong(value);
      if (status == VNT_PROP_REREAD_ROW || status == VNT_PROP_REREAD_ALL ||
          status == VNT_PROP_REBUILD)
        status = 0;
      int32_t now = 0;
      if (status == 0 && (p->GetLong(&now) != 0 || now != value)) status = -3;
      break;
    }
  }
  source->ReleasePropertyList(list);
  return status;
}

// A source setting's text; empty when the setting is not there.
std::string SourceText(CVNTSrcModule* source, const std::string& key) {
  CVNTPropertyList* list = nullptr;
  if (source->GetPropertyList(&list) != 0 || !list) return "";
  std::string text;
  for (int i = 0; i < list->count; ++i) {
    CVNTProperty* p = list->items[i];
    if (p && p->GetKey() && key == p->GetKey()) {
      char buffer[260] = {};
      int32_t number = 0;
      if (p->GetString(buffer) == 0)
        text = buffer;
      else if (p->GetLong(&number) == 0)
        text = std::to_string(number);
      break;
    }
  }
  source->ReleasePropertyList(list);
  return text;
}

// Key-frame movies with PCM sound through the engine into the DVD target, decoded in process
// and by two worker processes: the same set of pictures. A 10-bit uncompressed sample is
// larger than the 8-bit picture the workers hand back.
class QtGridJob : public QtImportRun, public ::testing::WithParamInterface<MovieCase> {};

const MovieCase kGridMovies[] = {
    {"prores_pcm", With(Picture("prores_ks"), {"-field_order", "tb"}), {"-c:a", "pcm_s16le"}, 0},
    {"v210_pcm",
     With(Picture("v210"), {"-pix_fmt", "yuv422p10le", "-field_order", "tb"}),
     {"-c:a", "pcm_s16le"},
     0},
};

TEST_P(QtGridJob, GridDecodingGivesTheSetOfInProcessDecoding) {
  const std::string path = MakeMovie(GetParam());
  ASSERT_FALSE(path.empty());
  const long frames = CountFrames(path);
  ASSERT_GT(frames, 0);
  std::vector<std::vector<std::string>> sums;
  for (int grid : {0, 1}) {
    SCOPED_TRACE(grid);
    tv3test::TempDir out;
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job->SetDefaultTargetDir(out.path().c_str()), 0);
    CVNTSrcModule* source = nullptr;
    const int added = job->AddSourceFile(path.c_str(), &source, nullptr, 0);
    ASSERT_EQ(added, 0) << job.ErrorText(added);
    ASSERT_EQ(SetSourceValue(source, "VideoCombinedMode_7", 1), 0);
    ASSERT_EQ(SetSourceValue(source, "UseGridDecoding_7", grid), 0);
    if (grid) {
      ASSERT_EQ(SetSourceValue(source, "SpecifyNrOfProcess_7", 2), 0);
    }
    ASSERT_EQ(job.AddDvdTarget(0), 0);
    ASSERT_EQ(job.Run(), VNT_MSG_CNV_FINISHED)
        << job.ErrorText(static_cast<int>(job.recorder().EndStatus()));
    const auto vobs = e2e::FindFiles(out.path(), "VTS_01_1.VOB");
    ASSERT_EQ(vobs.size(), 1u);
    EXPECT_EQ(e2e::PackProblem(vobs[0]), "");
    EXPECT_EQ(CountFrames(vobs[0]), frames);
    for (long n : {0L, frames / 2, frames - 1}) {
      EXPECT_GT(PicturePsnr(vobs[0], path, int(n), 0), 40.0) << "picture " << n;
    }
    sums.push_back(FrameSums(vobs[0]));
    ASSERT_EQ(sums.back().size(), size_t(frames));
  }
  EXPECT_EQ(sums[0], sums[1]);
}

INSTANTIATE_TEST_SUITE_P(Movies, QtGridJob, ::testing::ValuesIn(kGridMovies),
                         [](const ::testing::TestParamInfo<MovieCase>& i) {
                           return std::string(i.param.name);
                         });

// A process's name and parent, from its status line; false when it is gone.
bool ProcessOf(pid_t pid, std::string* name, pid_t* parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t open = line.find('('), close = line.rfind(')');
  char state = 0;
  int up = 0;
  if (open == std::string::npos || close == std::string::npos ||
      std::sscanf(line.c_str() + close + 1, " %c %d", &state, &up) != 2)
    return false;
  *name = line.substr(open + 1, close - open - 1);
  *parent = up;
  return true;
}

// The processes running the grid worker that this one started, itself or through its children
// (the program, under a time limit).
std::vector<pid_t> GridWorkers() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = pid_t(std::atoi(e->d_name));
    std::string name;
    pid_t parent = 0;
    if (pid <= 0 || !ProcessOf(pid, &name, &parent) || name.rfind("BridgeWorker", 0) != 0) continue;
    std::string above;
    for (int up = 0; up < 3 && parent > 1 && parent != getpid(); ++up)
      if (!ProcessOf(parent, &above, &parent)) parent = 0;
    if (parent == getpid()) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// A six-second ProRes movie, long enough for a worker to be stopped while it decodes.
const MovieCase kProresLong{
    "prores_long",
    {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30000/1001:duration=6", "-f", "lavfi", "-i",
     "sine=frequency=1000:sample_rate=48000:duration=6", "-threads", "1", "-c:v", "prores_ks",
     "-field_order", "tb"},
    {"-c:a", "pcm_s16le"},
    0};

// The track decoded by two worker processes.
void AskForGridDecoding(CVNTSrcModule* source) {
  ASSERT_EQ(SetSourceValue(source, "VideoCombinedMode_7", 1), 0);
  ASSERT_EQ(SetSourceValue(source, "UseGridDecoding_7", 1), 0);
  ASSERT_EQ(SetSourceValue(source, "SpecifyNrOfProcess_7", 2), 0);
}

// Stops (SIGSTOP) the first grid worker it sees while it lives; `Stopped` is that worker, 0
// when none was seen.
class WorkerStopper {
 public:
  WorkerStopper()
      : thread_([this] {
          while (!done_ && !stopped_) {
            const std::vector<pid_t> workers = GridWorkers();
            if (!workers.empty() && kill(workers[0], SIGSTOP) == 0) stopped_ = workers[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~WorkerStopper() { Stop(); }
  pid_t Stopped() {
    Stop();
    return stopped_;
  }

 private:
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> done_{false};
  std::atomic<pid_t> stopped_{0};
  std::thread thread_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A worker that stops answering (stopped by a signal) is given up after a time-out: the run
// ends soon, with a failure in the import's words, and no worker is left behind.
TEST_F(QtImportRun, StoppedGridWorkerEndsTheRun) {
  const std::string path = MakeMovie(kProresLong);
  ASSERT_FALSE(path.empty());
  tv3test::TempDir out;
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  ASSERT_EQ(job->SetDefaultTargetDir(out.path().c_str()), 0);
  CVNTSrcModule* source = nullptr;
  ASSERT_EQ(job->AddSourceFile(path.c_str(), &source, nullptr, 0), 0);
  ASSERT_NO_FATAL_FAILURE(AskForGridDecoding(source));
  ASSERT_EQ(job.AddDvdTarget(0), 0);
  WorkerStopper stopper;
  const auto start = std::chrono::steady_clock::now();
  const int end = job.Run(std::chrono::seconds(30));
  const double took = SecondsSince(start);
  ASSERT_NE(stopper.Stopped(), 0) << "no worker was seen";
  EXPECT_NE(end, 0) << "the run did not end";
  EXPECT_NE(end, VNT_MSG_CNV_FINISHED);
  EXPECT_LT(took, 10.0);
  const std::string text = job.ErrorText(static_cast<int>(job.recorder().EndStatus()));
  EXPECT_NE(text.find("process"), std::string::npos) << text;
  EXPECT_TRUE(GridWorkers().empty());
}

// The same through the program, on a saved project that asks for grid decoding: the run ends
// soon with a failure exit and the import's words in the log, and the stopped worker goes.
TEST_F(QtImportRun, StoppedGridWorkerEndsTheProgramRun) {
  const std::string path = MakeMovie(kProresLong);
  ASSERT_FALSE(path.empty());
  const std::string project = dir_.File("grid.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTSrcModule* source = nullptr;
    ASSERT_EQ(job->AddSourceFile(path.c_str(), &source, nullptr, 0), 0);
    ASSERT_NO_FATAL_FAILURE(AskForGridDecoding(source));
    ASSERT_EQ(job.AddDvdTarget(0), 0);
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  const int runs =
      std::getenv("TV3_QT_DAMAGE_RUNS") ? std::atoi(std::getenv("TV3_QT_DAMAGE_RUNS")) : 1;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    std::remove(log_.c_str());
    WorkerStopper stopper;
    const auto start = std::chrono::steady_clock::now();
    const int rc = RunProject(project, 30);
    const double took = SecondsSince(start);
    const pid_t stopped = stopper.Stopped();
    const std::string log = e2e::ReadText(log_);
    ASSERT_NE(stopped, 0) << "no worker was seen: " << log;
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, 137) << "the run was killed";
    EXPECT_LT(took, 10.0);
    EXPECT_NE(log.find("Module: QuickTime Source"), std::string::npos) << log;
    EXPECT_NE(log.find("process"), std::string::npos) << log;
    for (int wait = 0; wait < 200 && kill(stopped, 0) == 0; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(kill(stopped, 0), 0) << "the stopped worker was left behind";
  }
}

// MPEG-2 samples cut short: the decoder hides the damage and the run converts, but the log
// says how many pictures were concealed.
TEST_F(QtImportRun, ConcealedPicturesAreReportedAsAWarning) {
  const std::string made = MakeMovie(kMovies[2]);
  ASSERT_FALSE(made.empty());
  std::vector<uint8_t> bytes = tv3test::ReadFile(made);
  const long stsz = FindBox(bytes, "stsz");
  ASSERT_GE(stsz, 0);
  auto u32 = [&](long at) {
    return uint32_t(bytes[size_t(at)]) << 24 | uint32_t(bytes[size_t(at + 1)]) << 16 |
           uint32_t(bytes[size_t(at + 2)]) << 8 | bytes[size_t(at + 3)];
  };
  ASSERT_EQ(u32(stsz + 12), 0u) << "the sizes are not listed";
  const uint32_t count = u32(stsz + 16);
  for (uint32_t i = 0; i < count; ++i) {
    const long at = stsz + 20 + long(i) * 4;
    PutU32(bytes, at, std::max<uint32_t>(u32(at) / 7, 16));
  }
  const std::string movie = dir_.File("cut.mov");
  ASSERT_TRUE(tv3test::WriteFile(movie, bytes.data(), bytes.size()));
  EXPECT_EQ(RunJob(movie, 60), 0);
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("Warning: "), std::string::npos) << log;
  EXPECT_NE(log.find("damaged pictures were concealed by the video decoder."), std::string::npos)
      << log;
}

// A transport stream named as a movie is refused by the import in its own words.
TEST_F(QtImportRun, TransportStreamNamedAsAMovieIsRefused) {
  const std::string ts =
      tv3test::EnsureMedia("e2e_qt_named_mp4.ts",
                           {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30000/1001:duration=1",
                            "-threads", "1", "-c:v", "mpeg2video", "-f", "mpegts"});
  ASSERT_FALSE(ts.empty());
  const std::vector<uint8_t> bytes = tv3test::ReadFile(ts);
  const std::string named = dir_.File("clip.mp4");
  ASSERT_TRUE(tv3test::WriteFile(named, bytes.data(), bytes.size()));
  EXPECT_NE(RunJob(named), 0);
  EXPECT_TRUE(e2e::FindFiles(dir_.File("out"), ".VOB").empty());
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("QT Reader : The file is not a valid movie file."), std::string::npos) << log;
}

// Where the movie services cannot be loaded (a demultiplexing or codec library without its
// entry points stands in the way), the import's query says so: the program takes no import for
// a movie and says which plug-in could not work, and with what answer.
TEST_F(QtImportRun, WithoutTheMovieServicesTheImportIsUnusable) {
#ifdef E2E_PROGRAM
  const std::string movie = MakeMovie(kMovies[3]);
  ASSERT_FALSE(movie.empty());
  std::string zlib;
  for (const char* at : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                         "/usr/lib/libz.so.1", "/lib/libz.so.1"})
    if (std::filesystem::exists(at)) zlib = at;
  if (zlib.empty()) GTEST_SKIP() << "no small library to stand in for the demultiplexer";
  for (const std::string library : {"libavformat", "libavcodec"}) {
    SCOPED_TRACE(library);
    const std::string libs = dir_.File("libs-" + library);
    std::filesystem::create_directories(libs);
    for (int major = 57; major <= 63; ++major)
      std::filesystem::copy_file(zlib, libs + "/" + library + ".so." + std::to_string(major));
    std::string out, err;
    const int rc =
        tv3test::Run({"env", "LD_LIBRARY_PATH=" + libs, E2E_PROGRAM, "/Nouser", "/Log:" + log_,
                      "/Targetdir:" + dir_.File("out"), "/Start", "/Closeapp", kDemoProject, movie},
                     &out, &err);
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(e2e::FindFiles(dir_.File("out"), ".VOB").empty());
    const std::string log = e2e::ReadText(log_);
    EXPECT_NE(log.find("No installed import plug-in reads files like " + movie + "."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VNTIQT3.so cannot work on this machine (its query answers 0x10F1C)."),
              std::string::npos)
        << log;
    std::remove(log_.c_str());
  }
  // With the services there the same run converts.
  EXPECT_EQ(RunJob(movie), 0) << e2e::ReadText(log_);
#else
  GTEST_SKIP() << "the program is not built";
#endif
}

// A codec the user's Importer key marks with 6 is left to another import: with none for it, the
// program refuses the movie; another value converts it.
TEST_F(QtImportRun, ACodecTheImporterKeyRefusesIsLeftToAnotherImport) {
  const std::string movie = MakeMovie(kMovies[3]);
  ASSERT_FALSE(movie.empty());
  const std::string key =
      "SOFTWARE\\Veltrane\\Transvue 3\\Plugins\\{22F62074-03BF-4E71-A6B8-1B68A128E4D4}\\Importer";
  for (uint32_t value : {6u, 1u}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(
        platform::registry::SetDword(platform::registry::Root::CurrentUser, key, "2vuy", value));
    std::remove(log_.c_str());
    std::filesystem::remove_all(dir_.File("out"));
    const int rc = RunJob(movie);
    const std::string log = e2e::ReadText(log_);
    if (value == 6) {
      EXPECT_NE(rc, 0);
      EXPECT_NE(log.find("No installed import plug-in reads files like " + movie),
                std::string::npos)
          << log;
      EXPECT_TRUE(e2e::FindFiles(dir_.File("out"), ".VOB").empty());
    } else {
      EXPECT_EQ(rc, 0) << log;
      EXPECT_EQ(e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB").size(), 1u);
    }
  }
}

TEST_F(QtImportRun, FileThatIsNoMovieEndsTheRun) {
  const std::string bad = dir_.File("broken.mov");
  const std::string junk(4096, 'x');
  ASSERT_TRUE(tv3test::WriteFile(bad, junk.data(), junk.size()));
  EXPECT_NE(RunJob(bad), 0);
  EXPECT_TRUE(e2e::FindFiles(dir_.File("out"), ".VOB").empty());
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("QT Reader"), std::string::npos) << log;
}

// Tables a damaged or hostile movie carries, each written over the first video track's: every
// run ends soon, never in a hang; damage that leaves no movie to convert ends it with a failure
// and the import's words, a table that only overstates its length is trimmed.
TEST_F(QtImportRun, DamagedTablesEndTheRunSoonWithTheImportsText) {
  const MovieCase h264{"h264_damage",
                       With(Picture("libx264"),
                            {"-preset", "veryfast", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"}),
                       {"-c:a", "pcm_s16le"},
                       1};
  const std::string path = MakeMovie(h264);
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> whole = tv3test::ReadFile(path);
  struct Case {
    const char* name;
    const char* box;
    long field;  // byte offset inside the box
    uint32_t value;
    bool refused;
  };
  const Case cases[] = {
      {"time-to-sample count", "stts", 16, 0x7fffffffu, true},
      {"composition offset count", "ctts", 16, 0x7fffffffu, false},
      {"composition offset", "ctts", 20, 0x7fffffffu, false},
      {"sample size", "stsz", 20, 0x7fffffffu, true},
      {"chunk offset", "stco", 16, 0xfffffff0u, true},
      {"samples per chunk", "stsc", 20, 0x7fffffffu, true},
      {"sample count of the sizes", "stsz", 16, 0x7fffffffu, true},
  };
  const int runs =
      std::getenv("TV3_QT_DAMAGE_RUNS") ? std::atoi(std::getenv("TV3_QT_DAMAGE_RUNS")) : 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = whole;
    const long box = FindBox(bytes, c.box);
    ASSERT_GE(box, 0);
    PutU32(bytes, box + c.field, c.value);
    const std::string damaged = dir_.File("damaged.mov");
    ASSERT_TRUE(tv3test::WriteFile(damaged, bytes.data(), bytes.size()));
    for (int run = 0; run < runs; ++run) {
      std::remove(log_.c_str());
      const auto start = std::chrono::steady_clock::now();
      const int rc = RunJob(damaged, 20);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_NE(rc, 137) << "the run was killed";
      EXPECT_LT(took, 10.0);
      const std::string log = e2e::ReadText(log_);
      if (c.refused || rc != 0) {
        EXPECT_NE(rc, 0);
        EXPECT_NE(log.find("Module: QuickTime Source"), std::string::npos) << log;
        EXPECT_EQ(log.find("does not exist"), std::string::npos) << log;
      } else {
        EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
      }
    }
  }
}

// The rows of a set's pictures that are not black bars, as ffmpeg's crop detection finds them.
int PictureRows(const std::string& path) {
  std::string err;
  if (tv3test::Run({"ffmpeg", "-v", "info", "-nostdin", "-i", path, "-vf",
                    "cropdetect=limit=24:round=2:reset=1", "-frames:v", "8", "-f", "null", "-"},
                   nullptr, &err) != 0)
    return -1;
  const size_t at = err.rfind("crop=");
  if (at == std::string::npos) return -1;
  int w = 0, h = 0;
  return std::sscanf(err.c_str() + at, "crop=%d:%d", &w, &h) == 2 ? h : -1;
}

// The luma PSNR of a 4:3 set against ffmpeg's letterbox of a 16:9 movie: moved down `shift`
// lines first (bottom field first into the set's top field first), each field scaled to 180
// lines, from BT.709 for a high-definition movie.
double WidePsnr(const std::string& output, const std::string& source, int shift) {
  std::string reference = "[1:v]format=yuv422p,";
  if (shift)
    reference += "crop=720:" + std::to_string(480 - shift) +
                 ":0:0,pad=720:480:0:" + std::to_string(shift) +
                 ",scale=720:360:interl=1:flags=bilinear";
  else
    reference +=
        "scale=720:360:interl=1:flags=bilinear:in_color_matrix=bt709:out_color_matrix=bt601";
  reference += ",pad=720:480:0:60,format=yuv420p[r];[0:v]format=yuv420p[o];[o][r]psnr";
  std::string err;
  if (tv3test::Run({"ffmpeg", "-nostdin", "-i", output, "-i", source, "-filter_complex", reference,
                    "-f", "null", "-"},
                   nullptr, &err) != 0)
    return 0;
  const size_t at = err.rfind("PSNR y:");
  return at == std::string::npos ? 0 : std::strtod(err.c_str() + at + 7, nullptr);
}

// Movies without a pixel-aspect box take the shape their frame size (or their DV frames'
// wide flag) gives; a clean aperture narrower than the frame gives the frame its shape. A 4:3
// picture fills the 4:3 set, a 16:9 one is letterboxed as ffmpeg letterboxes it.
TEST_F(QtImportRun, PicturesWithoutAnAspectBoxKeepTheirShape) {
  struct Case {
    const char* name;
    std::vector<std::string> video;
    uint32_t cleanWidth;  // 0: the movie's own aperture
    bool wide;
    int shift;
  };
  auto plain = [](const char* codec, std::vector<std::string> more, const char* size = "720x480") {
    std::vector<std::string> a = {
        "-f",       "lavfi",
        "-i",       std::string("testsrc2=size=") + size + ":rate=30000/1001:duration=1",
        "-f",       "lavfi",
        "-i",       "sine=frequency=1000:sample_rate=48000:duration=1",
        "-threads", "1",
        "-c:v",     codec};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Case cases[] = {
      {"h264_nopasp", plain("libx264", {"-preset", "veryfast", "-pix_fmt", "yuv420p"}), 0, false,
       1},
      {"dv_nopasp", plain("dvvideo", {"-pix_fmt", "yuv411p"}), 0, false, 1},
      {"dv_wide_nopasp", plain("dvvideo", {"-pix_fmt", "yuv411p", "-aspect", "16:9"}), 0, true, 1},
      {"hdv_nopasp",
       plain("mpeg2video",
             {"-b:v", "15M", "-flags", "+ildct+ilme", "-top", "1", "-field_order", "tt", "-aspect",
              "16:9", "-tag:v", "hdv2"},
             "1440x1080"),
       0, true, 0},
      {"raw_clap704",
       plain("rawvideo", {"-pix_fmt", "uyvy422", "-tag:v", "2vuy", "-field_order", "tb"}), 704,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.video;
    args.insert(args.end(), {"-c:a", "pcm_s16le", "-ac", "2", "-f", "mov"});
    const std::string made = tv3test::EnsureMedia(std::string("e2e_qt_") + c.name + ".mov", args);
    ASSERT_FALSE(made.empty());
    std::vector<uint8_t> bytes = tv3test::ReadFile(made);
    {
      // ffmpeg always writes one (1:1 unless told otherwise).
      const long pasp = FindBox(bytes, "pasp");
      ASSERT_GE(pasp, 0);
      std::memcpy(&bytes[size_t(pasp + 4)], "free", 4);
    }
    if (c.cleanWidth) {
      const long clap = FindBox(bytes, "clap");
      ASSERT_GE(clap, 0);
      PutU32(bytes, clap + 8, c.cleanWidth);
    }
    const std::string movie = dir_.File(std::string(c.name) + ".mov");
    ASSERT_TRUE(tv3test::WriteFile(movie, bytes.data(), bytes.size()));
    std::remove(log_.c_str());
    ASSERT_EQ(RunJob(movie), 0) << e2e::ReadText(log_);
    std::vector<std::string> sets;
    for (const std::string& v : e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB"))
      if (v.find(std::string(c.name) + "_DVD") != std::string::npos) sets.push_back(v);
    ASSERT_EQ(sets.size(), 1u) << e2e::ReadText(log_);
    const int rows = PictureRows(sets[0]);
    if (c.wide) {
      // 16:9 in 4:3: 360 rows between bars of 60, the picture as ffmpeg letterboxes it.
      EXPECT_NEAR(rows, 360, 4);
      // A picture left unmoved for its field order scores 30, a wrong shape less.
      EXPECT_GE(WidePsnr(sets[0], movie, c.shift), 35.0);
    } else {
      EXPECT_GE(rows, 476);
      for (int n : {0, 15}) EXPECT_GT(PicturePsnr(sets[0], movie, n, c.shift), 35.0) << n;
    }
  }
}

// The whole movie as QuickTime renders it (Mix mode) at 29.97: every picture, in order.
TEST_F(QtImportRun, MixModeKeepsEveryPicture) {
  const std::string path = MakeMovie(kMovies[0]);
  ASSERT_FALSE(path.empty());
  const long frames = CountFrames(path);
  tv3test::TempDir out;
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  ASSERT_EQ(job->SetDefaultTargetDir(out.path().c_str()), 0);
  CVNTSrcModule* source = nullptr;
  ASSERT_EQ(job->AddSourceFile(path.c_str(), &source, nullptr, 0), 0);
  ASSERT_EQ(SetSourceValue(source, "VideoCombinedMode_7", 0), 0);
  ASSERT_EQ(job.AddDvdTarget(0), 0);
  ASSERT_EQ(job.Run(), VNT_MSG_CNV_FINISHED)
      << job.ErrorText(static_cast<int>(job.recorder().EndStatus()));
  const auto vobs = e2e::FindFiles(out.path(), "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u);
  EXPECT_EQ(CountFrames(vobs[0]), frames);
  for (long n : {0L, frames / 2, frames - 1})
    EXPECT_GT(PicturePsnr(vobs[0], path, int(n), 1), 35.0) << "picture " << n;
}

// Movies QuickTime cannot render whole (MPEG-family tracks) offer no Mix mode: the value is
// refused at the setting in words that say what it takes, and the movie still converts.
TEST_F(QtImportRun, MixModeIsRefusedWhereTheMovieOffersNone) {
  const std::string xdv7 = MakeMovie(kMovies[2]);
  const std::string hdv = tv3test::EnsureMedia(
      "e2e_qt_mix_hdv2.mov",
      {"-f",       "lavfi",     "-i",     "testsrc2=size=1440x1080:rate=30000/1001:duration=1",
       "-f",       "lavfi",     "-i",     "sine=frequency=1000:sample_rate=48000:duration=1",
       "-threads", "1",         "-c:v",   "mpeg2video",
       "-b:v",     "15M",       "-flags", "+ildct+ilme",
       "-top",     "1",         "-tag:v", "hdv2",
       "-c:a",     "pcm_s16le", "-ac",    "2",
       "-f",       "mov"});
  for (const std::string& movie : {xdv7, hdv}) {
    SCOPED_TRACE(movie);
    ASSERT_FALSE(movie.empty());
    tv3test::TempDir out;
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job->SetDefaultTargetDir(out.path().c_str()), 0);
    CVNTSrcModule* source = nullptr;
    ASSERT_EQ(job->AddSourceFile(movie.c_str(), &source, nullptr, 0), 0);
    const int refused = SetSourceValue(source, "VideoCombinedMode_7", 0);
    EXPECT_EQ(refused, VNT_FAILED);
    EXPECT_EQ(job.ErrorText(refused),
              "VideoCombinedMode_7: 0 is not offered; it takes one of 1 (Non-Mix Mode).");
    EXPECT_EQ(SourceText(source, "VideoCombinedMode_7"), "1");
    ASSERT_EQ(job.AddDvdTarget(0), 0);
    ASSERT_EQ(job.Run(), VNT_MSG_CNV_FINISHED)
        << job.ErrorText(static_cast<int>(job.recorder().EndStatus()));
    const auto vobs = e2e::FindFiles(out.path(), "VTS_01_1.VOB");
    ASSERT_EQ(vobs.size(), 1u);
    EXPECT_EQ(CountFrames(vobs[0]), CountFrames(movie));
  }
}

// An edit list that starts half a picture into the first shown picture: that picture is not
// shown, as ffmpeg's reading has it, so the set holds the pictures ffprobe counts and none
// comes a frame early.
// Moves the first edit of the movie's first track `ticks` later into its media; false when
// the movie has no edit list.
bool ShiftFirstEdit(std::vector<uint8_t>& bytes, uint32_t ticks) {
  const long elst = FindBox(bytes, "elst");
  if (elst < 0) return false;
  const long at = elst + 16;  // the first edit's media time (version 0)
  const uint32_t media = uint32_t(bytes[size_t(at)]) << 24 | uint32_t(bytes[size_t(at + 1)]) << 16 |
                         uint32_t(bytes[size_t(at + 2)]) << 8 | bytes[size_t(at + 3)];
  PutU32(bytes, at, media + ticks);
  return true;
}

TEST_F(QtImportRun, EditStartingInsideAPictureStartsWithTheNext) {
  const std::string made = MakeMovie(kMovies[0]);
  ASSERT_FALSE(made.empty());
  std::vector<uint8_t> bytes = tv3test::ReadFile(made);
  ASSERT_TRUE(ShiftFirstEdit(bytes, 500));
  const std::string movie = dir_.File("midedit.mov");
  ASSERT_TRUE(tv3test::WriteFile(movie, bytes.data(), bytes.size()));
  const long frames = CountFrames(movie);
  ASSERT_GT(frames, 0);
  ASSERT_EQ(RunJob(movie), 0) << e2e::ReadText(log_);
  const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u);
  EXPECT_EQ(CountFrames(vobs[0]), frames);
  for (long n : {0L, frames - 1})
    EXPECT_GT(PicturePsnr(vobs[0], movie, int(n), 1), 35.0) << "picture " << n;
}

// A flash and a beep at each second from 1 s on, 720 x 480 at 29.97, as ffmpeg options.
std::vector<std::string> FlashAndBeep(int seconds) {
  const std::string d = std::to_string(seconds);
  const std::string video = "color=c=black:s=720x480:r=30000/1001:d=" + d +
                            ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
                            "enable='gte(t\\,0.9)*lt(mod(t\\,1)\\,0.06)'";
  const std::string audio =
      "aevalsrc='if(gte(t\\,0.9)*lt(mod(t\\,1)\\,0.05)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:d=" + d;
  return {"-f",  "lavfi",    "-i", video,     "-f",  "lavfi", "-i",
          audio, "-threads", "1",  "-aspect", "4:3", "-ac",   "2"};
}

// The same edit half a picture into the video track leaves the sound as it was: every picture
// ffprobe counts, each flash on its beep.
TEST_F(QtImportRun, EditStartingInsideAPictureKeepsEachFlashOnItsBeep) {
  const std::string made = tv3test::EnsureMedia(
      "e2e_qt_sync_midedit.mov",
      With(FlashAndBeep(4), {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "12",
                             "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-f", "mov"}));
  ASSERT_FALSE(made.empty());
  std::vector<uint8_t> bytes = tv3test::ReadFile(made);
  ASSERT_TRUE(ShiftFirstEdit(bytes, 500));
  const std::string movie = dir_.File("midedit.mov");
  ASSERT_TRUE(tv3test::WriteFile(movie, bytes.data(), bytes.size()));
  ASSERT_EQ(RunJob(movie), 0) << e2e::ReadText(log_);
  const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u);
  EXPECT_EQ(CountFrames(vobs[0]), CountFrames(movie));
  const double frame = 1001.0 / 30000;
  const std::vector<double> flashes = FlashTimes(vobs[0], frame), beeps = BeepTimes(vobs[0]);
  ASSERT_EQ(flashes.size(), 3u);
  ASSERT_EQ(beeps.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(flashes[i], beeps[i], frame) << "flash " << i;
}

// An open-GOP MPEG-2 movie cut by stream copy, at the start of a group and inside one: the
// pictures before the cut stay in the file, hidden by the edit list (the group's leading B
// pictures with no earlier picture to refer to among them), and the writer rounds the track's
// length past its edit. The set holds every picture the edit list shows, each flash on its
// beep.
TEST_F(QtImportRun, OpenGroupCutKeepsEveryShownPicture) {
  const std::string made = tv3test::EnsureMedia(
      "e2e_qt_mpeg2_open_gop.mov",
      With(FlashAndBeep(4),
           {"-c:v", "mpeg2video", "-b:v", "8M", "-bf", "2", "-g", "12", "-sc_threshold",
            "1000000000", "-tag:v", "xdv7", "-c:a", "pcm_s16le", "-f", "mov"}));
  ASSERT_FALSE(made.empty());
  // The second group starts at picture 12 (12012 / 30000 s); picture 21 is one of its P
  // pictures.
  const struct {
    const char* at;
    long cut;
  } cuts[] = {{"0.4004", 12}, {"0.7007", 21}};
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.at);
    const std::string movie =
        tv3test::EnsureMedia(std::string("e2e_qt_mpeg2_open_gop_cut") + c.at + ".mov",
                             {"-ss", c.at, "-i", made, "-c", "copy", "-f", "mov"});
    ASSERT_FALSE(movie.empty());
    const long frames = CountFrames(movie);
    ASSERT_EQ(frames, CountFrames(made) - c.cut);
    std::filesystem::remove_all(dir_.File("out"));
    ASSERT_EQ(RunJob(movie), 0) << e2e::ReadText(log_);
    const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
    ASSERT_EQ(vobs.size(), 1u);
    EXPECT_EQ(CountFrames(vobs[0]), frames);
    const double frame = 1001.0 / 30000;
    const std::vector<double> flashes = FlashTimes(vobs[0], frame), beeps = BeepTimes(vobs[0]);
    ASSERT_EQ(flashes.size(), 3u);
    ASSERT_EQ(beeps.size(), 3u);
    // Thirty pictures from flash to flash: none lost between them.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(flashes[i], beeps[i], frame) << "flash " << i;
      EXPECT_NEAR(flashes[i] - flashes[0], double(30 * i) * frame, frame / 2) << "flash " << i;
    }
  }
}

// The first sound stream of a file as mono 16-bit samples at `rate`.
std::vector<int16_t> SoundOf(const std::string& path, int rate) {
  std::string out;
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar",
                    std::to_string(rate), "-f", "s16le", "-"},
                   &out) != 0)
    return {};
  std::vector<int16_t> s(out.size() / 2);
  std::memcpy(s.data(), out.data(), s.size() * 2);
  return s;
}

// A 525/60 DV stream whose sound is rewritten as 12-bit nonlinear samples at 32 kHz, two pairs
// of channels, as a camera records it: both pairs beep as `beep` says. Each frame's source packs
// say 32 kHz, 12 bits and the frame's sample count; the samples go where the recording shuffle puts
// them (a sample's DIF sequence, audio block and place within it), three bytes to a left and right
// sample.
bool RewriteAsTwelveBitSound(std::vector<uint8_t>& dv, double (*beep)(double)) {
  constexpr size_t kBlock = 80, kSequence = 150 * kBlock, kFrame = 10 * kSequence;
  if (dv.size() % kFrame != 0) return false;
  // 16 bits into 12: codes below 512 in size are kept, each further 256 codes halve the step.
  auto narrow = [](int32_t y) {
    auto positive = [](int32_t m) {
      int32_t shift = 0;
      while ((m >> shift) >= 512) ++shift;
      return shift == 0 ? m : (m >> shift) + 256 * shift;
    };
    const int32_t x = y >= 0 ? positive(y) : -positive(-y - 1) - 1;
    return uint32_t(x) & 0xFFF;
  };
  int64_t sample = 0;
  for (size_t frame = 0; frame * kFrame < dv.size(); ++frame) {
    uint8_t* f = &dv[frame * kFrame];
    // 32000 x 1001 / 30000 samples a frame: 1067 or 1068.
    const int64_t count =
        int64_t((frame + 1) * 32000 * 1001 / 30000) - int64_t(frame * 32000 * 1001 / 30000);
    for (size_t s = 0; s < 10; ++s)
      for (size_t b = 0; b < 9; ++b) {
        uint8_t* block = f + s * kSequence + (6 + 16 * b) * kBlock;
        if (block[3] == 0x50) {
          block[4] = uint8_t((block[4] & 0xC0) | (count - 1053));
          block[7] = uint8_t((block[7] & 0xC0) | 2 << 3 | 1);
        }
        std::memset(block + 8, 0, 72);
      }
    for (int64_t n = 0; n < count; ++n) {
      // Sequence, block and place of sample n in a half of the sequences; the first half holds
      // the first pair, the second the other.
      const size_t sequence = size_t(n / 3 + 2 * (n % 3)) % 5;
      const size_t block = size_t(3 * (n % 3) + (n % 45) / 15), index = size_t(n / 45);
      const uint32_t v = narrow(int32_t(std::lround(beep(double(sample + n) / 32000) * 32767)));
      for (size_t half = 0; half < 2; ++half) {
        uint8_t* at =
            f + (5 * half + sequence) * kSequence + (6 + 16 * block) * kBlock + 8 + 3 * index;
        at[0] = uint8_t(v >> 4), at[1] = uint8_t(v >> 4);
        at[2] = uint8_t((v & 15) << 4 | (v & 15));
      }
    }
    sample += count;
  }
  return true;
}

// The loudest sample of each beep of a sound and the zero crossings a second in it.
struct Tone {
  double peak = 0, frequency = 0;
};
Tone ToneAt(const std::vector<int16_t>& s, int rate, double from, double to) {
  Tone t;
  const size_t a = size_t(from * rate), b = std::min(s.size(), size_t(to * rate));
  int crossings = 0;
  for (size_t i = a; i < b; ++i) {
    t.peak = std::max(t.peak, std::fabs(double(s[i])));
    if (i > a && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  if (b > a) t.frequency = crossings / 2.0 / (double(b - a) / rate);
  return t;
}

double FlashBeep(double t) {
  return t >= 0.9 && std::fmod(t, 1.0) < 0.05 ? 0.5 * std::sin(2 * M_PI * 1000 * t) : 0;
}

// A raw DV stream carries its sound inside its frames: 16-bit stereo as ffmpeg writes it,
// 12-bit in two pairs (which ffmpeg does not write; made here) and DV50's two pairs (written
// as two streams), the same beeps in each pair. The set has that sound, as long as the
// pictures, each beep a 1 kHz tone at the stream's level and on its flash.
TEST_F(QtImportRun, RawDvStreamsGiveTheSoundOfTheirFrames) {
  const std::string sixteen = tv3test::EnsureMedia(
      "e2e_qt_raw.dv", With(FlashAndBeep(3), {"-c:v", "dvvideo", "-pix_fmt", "yuv411p", "-c:a",
                                              "pcm_s16le", "-f", "dv"}));
  ASSERT_FALSE(sixteen.empty());
  std::vector<uint8_t> twelve = tv3test::ReadFile(sixteen);
  ASSERT_TRUE(RewriteAsTwelveBitSound(twelve, FlashBeep));
  const std::string twelvePath = dir_.File("twelve.dv");
  ASSERT_TRUE(tv3test::WriteFile(twelvePath, twelve.data(), twelve.size()));
  {
    // The stream is what ffmpeg reads as 12-bit DV sound: the beeps, sample for sample.
    const std::vector<int16_t> s = SoundOf(twelvePath, 32000);
    ASSERT_GT(s.size(), 90000u);
    int wrong = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const double want = FlashBeep(double(i) / 32000) * 32767;
      // 12 bits keep a step of 64 at the beep's loudest.
      if (std::fabs(s[i] - want) > 65) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
  const std::string dv50 = tv3test::EnsureMedia(
      "e2e_qt_raw_dv50.dv",
      With(FlashAndBeep(3), {"-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v", "dvvideo",
                             "-pix_fmt", "yuv422p", "-c:a", "pcm_s16le", "-f", "dv"}));
  ASSERT_FALSE(dv50.empty());
  for (const std::string& stream : {sixteen, twelvePath, dv50}) {
    SCOPED_TRACE(stream);
    const double level = ToneAt(SoundOf(stream, 48000), 48000, 1.005, 1.045).peak;
    ASSERT_GT(level, 8000);
    std::filesystem::remove_all(dir_.File("out"));
    ASSERT_EQ(RunJob(stream), 0) << e2e::ReadText(log_);
    const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
    ASSERT_EQ(vobs.size(), 1u) << e2e::ReadText(log_);
    EXPECT_EQ(CountFrames(vobs[0]), CountFrames(stream));
    const Span video = PacketSpan(vobs[0], "v:0"), sound = PacketSpan(vobs[0], "a:0");
    EXPECT_NEAR(sound.Length(), video.Length(), 0.05);
    const double frame = 1001.0 / 30000;
    const std::vector<double> flashes = FlashTimes(vobs[0], frame), beeps = BeepTimes(vobs[0]);
    ASSERT_EQ(flashes.size(), 2u);
    ASSERT_EQ(beeps.size(), 2u);
    const std::vector<int16_t> s = SoundOf(vobs[0], 48000);
    const double start = StreamStart(vobs[0], "a:0");
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_NEAR(flashes[i], beeps[i], frame) << "flash " << i;
      const Tone tone = ToneAt(s, 48000, beeps[i] - start + 0.005, beeps[i] - start + 0.045);
      EXPECT_NEAR(tone.frequency, 1000, 30) << "beep " << i;
      EXPECT_NEAR(tone.peak, level, level / 10) << "beep " << i;
    }
  }
}

// A DV movie with four channels of sound holds two stereo pairs: the stereo of the set is the
// first pair as it is, at its own level, with nothing of the second pair mixed in (a tone
// there throughout, the first pair silent but for its beeps).
TEST_F(QtImportRun, FourChannelDvSoundGivesItsFirstPair) {
  const std::string beep = "if(gte(t\\,0.9)*lt(mod(t\\,1)\\,0.05)\\,0.5*sin(2*PI*1000*t)\\,0)";
  const std::string tone = "0.5*sin(2*PI*440*t)";
  const std::string movie = tv3test::EnsureMedia(
      "e2e_qt_dv_four_channels.mov",
      {"-f",
       "lavfi",
       "-i",
       "color=c=black:s=720x480:r=30000/1001:d=3,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
       "enable='gte(t\\,0.9)*lt(mod(t\\,1)\\,0.06)'",
       "-f",
       "lavfi",
       "-i",
       "aevalsrc='" + beep + "|" + beep + "|" + tone + "|" + tone + "':s=48000:d=3",
       "-threads",
       "1",
       "-aspect",
       "4:3",
       "-c:v",
       "dvvideo",
       "-pix_fmt",
       "yuv411p",
       "-c:a",
       "pcm_s16le",
       "-f",
       "mov"});
  ASSERT_FALSE(movie.empty());
  ASSERT_EQ(RunJob(movie), 0) << e2e::ReadText(log_);
  const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u) << e2e::ReadText(log_);
  const std::vector<double> beeps = BeepTimes(vobs[0]);
  ASSERT_EQ(beeps.size(), 2u);
  const std::vector<int16_t> s = SoundOf(vobs[0], 48000);
  const double start = StreamStart(vobs[0], "a:0");
  const double level = 0.5 * 32767;
  for (size_t i = 0; i < 2; ++i) {
    const double at = beeps[i] - start;
    const Tone t = ToneAt(s, 48000, at + 0.005, at + 0.045);
    EXPECT_NEAR(t.frequency, 1000, 30) << "beep " << i;
    EXPECT_NEAR(t.peak, level, level / 10) << "beep " << i;
    // Between the beeps the first pair is silent, and so is the set.
    EXPECT_LT(ToneAt(s, 48000, at + 0.3, at + 0.7).peak, level / 100) << "after beep " << i;
  }
}

// The paths a user chooses in the source's settings, kept in a saved project that the program
// then converts: the whole movie as QuickTime renders it (Mix mode), and the track decoded by
// two worker processes. Each keeps every picture and puts each flash on its beep.
TEST_F(QtImportRun, MixAndGridPathsKeepEachFlashOnItsBeep) {
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    std::vector<std::pair<std::string, int32_t>> settings;
  } cases[] = {
      {"mix",
       {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-b:a", "192k"},
       {{"VideoCombinedMode_7", 0}}},
      {"grid",
       {"-c:v", "prores_ks", "-c:a", "pcm_s16le"},
       {{"VideoCombinedMode_7", 1}, {"UseGridDecoding_7", 1}, {"SpecifyNrOfProcess_7", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = With(FlashAndBeep(4), c.codec);
    args.insert(args.end(), {"-f", "mov"});
    const std::string movie =
        tv3test::EnsureMedia(std::string("e2e_qt_sync_") + c.name + ".mov", args);
    ASSERT_FALSE(movie.empty());
    const std::string project = dir_.File(std::string(c.name) + ".TVP");
    {
      e2e::EngineJob job;
      ASSERT_TRUE(job.ok()) << job.why();
      CVNTSrcModule* source = nullptr;
      const int added = job->AddSourceFile(movie.c_str(), &source, nullptr, 0);
      ASSERT_EQ(added, 0) << job.ErrorText(added);
      for (const auto& [key, value] : c.settings)
        ASSERT_EQ(SetSourceValue(source, key, value), 0) << key;
      ASSERT_EQ(job.AddDvdTarget(0), 0);
      ASSERT_EQ(job->SaveProject(project.c_str()), 0);
    }
    const std::string text = e2e::ReadText(project);
    for (const auto& [key, value] : c.settings)
      EXPECT_NE(text.find(key + "=\"" + std::to_string(value) + "\""), std::string::npos) << key;
    std::filesystem::remove_all(dir_.File("out"));
    ASSERT_EQ(RunProject(project), 0) << e2e::ReadText(log_);
    const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
    ASSERT_EQ(vobs.size(), 1u) << e2e::ReadText(log_);
    EXPECT_EQ(CountFrames(vobs[0]), CountFrames(movie));
    const double frame = 1001.0 / 30000;
    const std::vector<double> flashes = FlashTimes(vobs[0], frame), beeps = BeepTimes(vobs[0]);
    ASSERT_EQ(flashes.size(), 3u);
    ASSERT_EQ(beeps.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(flashes[i], beeps[i], frame) << "flash " << i;
      EXPECT_NEAR(flashes[i] - flashes[0], double(30 * i) * frame, frame / 2) << "flash " << i;
    }
  }
}

// What the source's settings show of a movie: its length, rate, channels, and as many
// worker processes as the processors the program may use (not the machine's).
TEST_F(QtImportRun, SettingsShowTheMovieAndTheUsableProcessors) {
  const std::string movie = MakeMovie(kMovies[0]);
  ASSERT_FALSE(movie.empty());
  cpu_set_t kept;
  ASSERT_EQ(sched_getaffinity(0, sizeof kept, &kept), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &kept)) CPU_SET(cpu, &two), ++n;
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  e2e::EngineJob job;
  CVNTSrcModule* source = nullptr;
  const int added = job.ok() ? job->AddSourceFile(movie.c_str(), &source, nullptr, 0) : -1;
  std::string processes, duration, rate, channels, fixed;
  if (added == 0) {
    processes = SourceText(source, "SpecifyNrOfProcess_7");
    duration = SourceText(source, "VNT_P_Duration");
    rate = SourceText(source, "FrameRate_7");
    fixed = SourceText(source, "UseFixedFrameRate_7");
    channels = SourceText(source, "AudioChannels_7");
  }
  sched_setaffinity(0, sizeof kept, &kept);
  ASSERT_EQ(added, 0);
  EXPECT_EQ(processes, std::to_string(std::min(2, CPU_COUNT(&kept))));
  EXPECT_EQ(rate, "29.97");
  EXPECT_EQ(fixed, "1");  // a standard rate
  EXPECT_EQ(channels, "Stereo");
  EXPECT_EQ(duration.rfind("00:00:01", 0), 0u) << duration;
}

// The sound's channels as the source's settings name them, from the movie's channel layout,
// in both languages, from a layout tag or a channel bitmap.
TEST_F(QtImportRun, ChannelTextsFollowTheLayout) {
  struct Case {
    const char* layout;
    uint32_t bitmap;  // written over the layout as a channel bitmap, 0: as ffmpeg writes it
    const char* text;
    const char* second;  // in the second language
  };
  const Case cases[] = {
      {"mono", 0, "Mono", "モノラル"},
      {"stereo", 0, "Stereo", "ステレオ"},
      {"quad", 0, "Quadraphonic", "4チャンネル"},
      {"5.1", 0, "5.1", "5.1"},
      {"7.1", 0, "7.1", "7.1"},
      {"7.1", 0x63F, "7.1", "7.1"},
      {"3.0", 0, "3 channel(s)", "3 channel(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const std::string movie =
        tv3test::EnsureMedia(std::string("e2e_qt_channels_") + c.layout + ".mov",
                             {"-f",       "lavfi",
                              "-i",       "testsrc2=size=320x240:rate=25:duration=0.4",
                              "-f",       "lavfi",
                              "-i",       "sine=frequency=1000:sample_rate=48000:duration=0.4",
                              "-af",      std::string("pan=") + c.layout + "|c0=c0",
                              "-c:v",     "rawvideo",
                              "-pix_fmt", "uyvy422",
                              "-tag:v",   "2vuy",
                              "-c:a",     "pcm_s16le",
                              "-f",       "mov"});
    ASSERT_FALSE(movie.empty());
    std::string path = movie;
    if (c.bitmap) {
      std::vector<uint8_t> bytes = tv3test::ReadFile(movie);
      const long chan = FindBox(bytes, "chan");
      ASSERT_GE(chan, 0);
      PutU32(bytes, chan + 12, 0x10000);  // after the version and flags: the tag, the bitmap
      PutU32(bytes, chan + 16, c.bitmap);
      path = dir_.File("bitmap.mov");
      ASSERT_TRUE(tv3test::WriteFile(path, bytes.data(), bytes.size()));
    }
    for (const char* language : {"1033", "1041"}) {
      SCOPED_TRACE(language);
      setenv("TRANSVUE_LANGUAGE", language, 1);
      e2e::EngineJob job;
      CVNTSrcModule* source = nullptr;
      const int added = job.ok() ? job->AddSourceFile(path.c_str(), &source, nullptr, 0) : -1;
      const std::string text = added == 0 ? SourceText(source, "AudioChannels_7") : "";
      unsetenv("TRANSVUE_LANGUAGE");
      ASSERT_EQ(added, 0);
      EXPECT_EQ(text, std::strcmp(language, "1033") == 0 ? c.text : c.second);
    }
  }
}

// IMX records are larger than their description says (720 x 512 in 720 x 486, 608 in 576):
// the stream's own size wins, and every picture converts.
TEST_F(QtImportRun, ImxRecordsConvertEveryPicture) {
  struct Case {
    const char* tag;
    const char* size;
    const char* rate;
    long pictures;  // in the NTSC set
  };
  const Case cases[] = {{"mx5n", "720x512", "30000/1001", 30}, {"mx5p", "720x608", "25", 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string movie = tv3test::EnsureMedia(
        std::string("e2e_qt_imx_") + c.tag + ".mov",
        {"-f",           "lavfi",
         "-i",           std::string("testsrc2=size=") + c.size + ":rate=" + c.rate + ":duration=1",
         "-f",           "lavfi",
         "-i",           "sine=frequency=1000:sample_rate=48000:duration=1",
         "-threads",     "1",
         "-c:v",         "mpeg2video",
         "-pix_fmt",     "yuv422p",
         "-g",           "1",
         "-b:v",         "50M",
         "-maxrate",     "50M",
         "-bufsize",     "2000000",
         "-flags",       "+ildct+ilme",
         "-top",         "1",
         "-field_order", "tt",
         "-aspect",      "4:3",
         "-tag:v",       c.tag,
         "-c:a",         "pcm_s16le",
         "-ac",          "2",
         "-f",           "mov"});
    ASSERT_FALSE(movie.empty());
    std::remove(log_.c_str());
    ASSERT_EQ(RunJob(movie), 0) << e2e::ReadText(log_);
    std::vector<std::string> sets;
    for (const std::string& v : e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB"))
      if (v.find(std::string("imx_") + c.tag + "_DVD") != std::string::npos) sets.push_back(v);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(CountFrames(sets[0]), c.pictures);
  }
}

// An MPEG-family movie without a time-code track: its first group of pictures gives the
// source's start time code, drop-frame flag and all.
TEST_F(QtImportRun, GroupOfPicturesTimeCodeStandsInForATimeCodeTrack) {
  const std::string made =
      tv3test::EnsureMedia("e2e_qt_xdv7_gop_tc.mov",
                           {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30000/1001:duration=1",
                            "-threads", "1", "-c:v", "mpeg2video", "-b:v", "8M", "-timecode",
                            "01:00:00;00", "-tag:v", "xdv7", "-f", "mov"});
  ASSERT_FALSE(made.empty());
  std::vector<uint8_t> bytes = tv3test::ReadFile(made);
  // The reference to the time-code track goes: the movie keeps only the stream's own.
  const long tref = FindBox(bytes, "tref");
  ASSERT_GE(tref, 0);
  std::memcpy(&bytes[size_t(tref + 12)], "zzzz", 4);
  const std::string movie = dir_.File("gop_tc.mov");
  ASSERT_TRUE(tv3test::WriteFile(movie, bytes.data(), bytes.size()));
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  CVNTSrcModule* source = nullptr;
  ASSERT_EQ(job->AddSourceFile(movie.c_str(), &source, nullptr, 0), 0);
  VNTModuleInfo info{};
  ASSERT_EQ(source->GetInfo(&info, 0), 0);
  TPITimeCode tc;
  std::memcpy(&tc, reinterpret_cast<const uint8_t*>(&info) + 8, sizeof tc);
  EXPECT_EQ(tc.hours, 1);
  EXPECT_EQ(tc.minutes, 0);
  EXPECT_EQ(tc.seconds, 0);
  EXPECT_EQ(tc.frames, 0);
  EXPECT_EQ(tc.flags & TPITimeCode::kDropFrame, TPITimeCode::kDropFrame);
}

// A drop-frame time-code track, or the drop-frame time code of DV frames: the source's
// information carries 01:00:00;00 with the drop-frame bit in the flags word of its time code.
TEST_F(QtImportRun, DropFrameTimeCodeKeepsItsFlag) {
  const MovieCase movies[] = {
      {"h264_df",
       With(Picture("libx264"), {"-preset", "veryfast", "-pix_fmt", "yuv420p"}),
       {"-c:a", "pcm_s16le", "-timecode", "01:00:00;00"},
       0},
      {"dv_df",
       With(Picture("dvvideo"), {"-pix_fmt", "yuv411p"}),
       {"-c:a", "pcm_s16le", "-timecode", "01:00:00;00"},
       0},
  };
  std::vector<std::string> paths;
  for (const MovieCase& m : movies) paths.push_back(MakeMovie(m));
  // A DV stream's frames carry their own time code, and so do a movie's DV frames without a
  // time-code track.
  const std::string raw = tv3test::EnsureMedia(
      "e2e_qt_raw_df.dv",
      {"-f",        "lavfi",       "-i",       "testsrc2=size=720x480:rate=30000/1001:duration=1",
       "-f",        "lavfi",       "-i",       "sine=frequency=1000:sample_rate=48000:duration=1",
       "-c:v",      "dvvideo",     "-pix_fmt", "yuv411p",
       "-c:a",      "pcm_s16le",   "-ac",      "2",
       "-timecode", "01:00:00;00", "-f",       "dv"});
  paths.push_back(raw);
  paths.push_back(tv3test::EnsureMedia("e2e_qt_dv_frames_df.mov",
                                       {"-i", raw, "-c", "copy", "-write_tmcd", "0", "-f", "mov"}));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(path.empty());
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTSrcModule* source = nullptr;
    ASSERT_EQ(job->AddSourceFile(path.c_str(), &source, nullptr, 0), 0);
    VNTModuleInfo info{};
    ASSERT_EQ(source->GetInfo(&info, 0), 0);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&info);
    uint16_t hms[4];
    uint32_t flags;
    std::memcpy(hms, bytes + 8 + 6, sizeof hms);
    std::memcpy(&flags, bytes + 8 + 14, sizeof flags);
    EXPECT_EQ(hms[0], 1);
    EXPECT_EQ(hms[1], 0);
    EXPECT_EQ(hms[2], 0);
    EXPECT_EQ(hms[3], 0);
    EXPECT_EQ(flags & 2u, 2u);
  }
}

// A phone-style movie whose pictures come at uneven times (48 a second for two seconds, then
// about ten: an average of about 29.2, no standard rate): each picture is shown at its own
// time, so every flash meets its beep.
TEST_F(QtImportRun, VariableRateMovieKeepsEveryFlashOnItsBeep) {
  const std::string movie = tv3test::EnsureMedia(
      "e2e_qt_vfr_two_rates_h264.mov",
      {"-f",
       "lavfi",
       "-i",
       "color=c=black:s=720x480:r=48:d=4,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
       "enable='lt(mod(t\\,1)\\,0.06)',select='lt(mod(t\\,1)\\,0.01)+lt(t\\,2)+"
       "eq(mod(n\\,5)\\,0)'",
       "-f",
       "lavfi",
       "-i",
       "aevalsrc='if(lt(mod(t\\,1)\\,0.05)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:d=4",
       "-fps_mode",
       "vfr",
       "-c:v",
       "libx264",
       "-preset",
       "veryfast",
       "-pix_fmt",
       "yuv420p",
       "-g",
       "12",
       "-c:a",
       "pcm_s16le",
       "-ac",
       "2",
       "-f",
       "mov"});
  ASSERT_FALSE(movie.empty());
  ASSERT_EQ(RunJob(movie), 0) << e2e::ReadText(log_);
  const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u) << e2e::ReadText(log_);
  const double frame = 1001.0 / 30000;
  const std::vector<double> flashes = FlashTimes(vobs[0], frame), beeps = BeepTimes(vobs[0]);
  ASSERT_EQ(flashes.size(), 4u);
  ASSERT_EQ(beeps.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(flashes[i], beeps[i], frame) << "flash " << i;

  // The fixed-rate setting, off for such a movie, delivers the pictures at their average rate
  // instead, kept in a project: the flashes then drift off their beeps.
  const std::string project = dir_.File("fixed.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTSrcModule* source = nullptr;
    ASSERT_EQ(job->AddSourceFile(movie.c_str(), &source, nullptr, 0), 0);
    EXPECT_EQ(SourceText(source, "UseFixedFrameRate_7"), "0");
    ASSERT_EQ(SetSourceValue(source, "UseFixedFrameRate_7", 1), 0);
    ASSERT_EQ(job.AddDvdTarget(0), 0);
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  std::filesystem::remove_all(dir_.File("out"));
  ASSERT_EQ(RunProject(project), 0) << e2e::ReadText(log_);
  const auto fixed = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
  ASSERT_EQ(fixed.size(), 1u) << e2e::ReadText(log_);
  const std::vector<double> late = FlashTimes(fixed[0], frame), heard = BeepTimes(fixed[0]);
  ASSERT_EQ(late.size(), 4u);
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_GT(std::fabs(late[3] - heard[3]), 3 * frame);
}

}  // namespace
