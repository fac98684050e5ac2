// Shared pieces of the end-to-end checks: the one plug-in folder of the process, the media the
// checks convert, the engine job driven through its message handler, and the output checks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/module_loader.h"
#include "tv3test/support.h"
#include "vntkrnl/vntkrnl.h"

namespace e2e {

// The real plug-in modules that are built, linked into one scratch folder the engine reads
// (it reads its folder once per process); the codec folder is the build's.
const std::string& PluginFolder();
bool HaveDvd();
bool HaveMp3();
bool HaveAvi();
bool HaveImport();
bool HavePattern();
// Why the main program cannot be run end to end (it, the DVD destination or the
// transport-stream import is not built); empty when it can.
std::string ProgramMissing();

// Runs of the main program on this build's engine: the store names the engine and the
// program's autosave goes to the scratch folder dir_.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;

 private:
  std::string old_tmp_;
  bool had_tmp_ = false;
  std::string old_state_;
  bool had_state_ = false;
};

// Media made once per build. The transport streams are MPEG-2 1920x1080 interlaced at 29.97,
// top field first, 16:9.
std::string Ts302m(int seconds = 3);  // 8 channels of 24-bit SMPTE 302M
std::string TsMp2At44k(int seconds = 3);
std::string TsMp2At48k(int seconds = 2);
// 1.3 s of 720x480 pictures at 29.97, white at picture 30, with 302M sound of `channels`
// channels silent but for a click on that picture in every channel; the sound starts `lead`
// seconds before the pictures (after them when negative) and lasts `length` seconds; `mux` are
// further arguments of ffmpeg's transport stream muxer (its PIDs, its programme number).
std::string ClickClip(const std::string& name, double lead, double length,
                      const std::vector<std::string>& mux = {}, int channels = 2);
// ffmpeg's arguments that code its sound as SMPTE 302M as the imports take it: 24 bits, one
// packet a picture at 29.97.
std::vector<std::string> Smpte302mSoundArgs();
// H.264 720x480 MBAFF at 29.97 with the given sound encoder ("ac3", "aac"), made by x264.
std::string H264Ts(const std::string& name, const std::string& audio, int seconds,
                   const std::string& size = "720x480");

// One stream as ffprobe reports it: "codec_type" -> "video", "width" -> "720", ...
using ProbedStream = std::map<std::string, std::string>;
std::vector<ProbedStream> Probe(const std::string& path);
const ProbedStream* FirstOf(const std::vector<ProbedStream>& streams, const std::string& type);
// The result points into the list: a temporary list would leave it dangling.
const ProbedStream* FirstOf(std::vector<ProbedStream>&& streams, const std::string& type) = delete;

// Empty when the file is whole 2048-byte packs, each starting with a pack header; else why not.
std::string PackProblem(const std::string& path);
// ffmpeg's complaints while decoding the whole file (empty when it decodes cleanly).
std::string DecodeErrors(const std::string& path);
// The decoder buffer of an MPEG video elementary stream delivered at a constant rate_bps into
// a buffer of buffer_bits, each picture taken out one picture_seconds after the one before and
// the first one its own vbv_delay after its picture start code came in. Every picture has to be
// in whole when it is taken out, and the buffer never holds more than it can (one vbv_delay
// tick of slack for rounding). Empty when it holds; else the pictures that break it, and how.
std::string VbvProblem(const std::string& m2v, double rate_bps, double buffer_bits,
                       double picture_seconds);
// The luma plane of frame n of the file's video, decoded by ffmpeg; empty on failure.
std::vector<uint8_t> DecodeLuma(const std::string& path, int n, int width, int height);
// Frame n of the file's video as ffmpeg decodes it, scaled to width x height (bilinear), as
// rgb24; empty on failure.
std::string DecodeRgbScaled(const std::string& path, int n, int width, int height);
// The screen area of a snapshot as rgb24; empty on failure.
std::string SnapshotRgb(const std::string& png, int left, int top, int width, int height);
// The mean absolute difference of two rgb24 pictures of one size; 255 when they differ in size.
double MeanDifference(const std::string& a, const std::string& b);
// The luma PSNR (dB) of a 720x480 output against ffmpeg's own interlaced scaling of the 16:9
// source into a 4:3 letterbox; 0 when ffmpeg cannot compare them.
double LetterboxPsnr(const std::string& output, const std::string& source);
// Every file below dir whose name ends with suffix (compared without case), sorted.
std::vector<std::string> FindFiles(const std::string& dir, const std::string& suffix);
std::string ReadText(const std::string& path);
// The main program on one project and source into folder, optionally inside a namespace with
// a small tmpfs of tmpfs_size mounted on the folder; its exit status (-1 when the program is
// not built). The run's log, written to log_path, is read into log; the standard error of a
// failed run is printed.
int RunProgram(const std::string& project, const std::string& source, const std::string& folder,
               const std::string& log_path, std::string& log, const std::string& tmpfs_size = "");

// What the engine told the handler, in order.
class Recorder : public CBaseClass {
 public:
  int OnMessage(int code, intptr_t param) override;
  // Waits for FINISHED, USERSTOP or STOPWITHERROR; 0 when none came in time.
  int WaitEnd(std::chrono::seconds limit);
  // Waits until a progress message above zero has come.
  bool WaitProgress(std::chrono::seconds limit);
  std::vector<int> Codes();
  std::vector<int> Progress();
  intptr_t EndStatus();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> codes_;
  std::vector<int> progress_;
  int end_ = 0;
  intptr_t status_ = 0;
};

// An engine job manager with the recorder as its handler.
class EngineJob {
 public:
  EngineJob();
  ~EngineJob();
  bool ok() const { return jm_ != nullptr; }
  const std::string& why() const { return why_; }
  JobManager* operator->() { return jm_.get(); }
  Recorder& recorder() { return recorder_; }

  // The text of a status from the job's error records.
  std::string ErrorText(int status);
  // Adds the DVD destination's template; format 0 VOB set, 1 program stream. 0 on success.
  int AddDvdTarget(int format, CVNTDstModule** out = nullptr);
  // Adds the first target template whose name holds name_part. 0 on success.
  int AddTarget(const std::string& name_part, CVNTDstModule** out = nullptr);
  // Sets an integer setting of a target by its key.
  int SetTargetValue(CVNTDstModule* target, const std::string& key, int value);
  // The values a target's list setting offers, in its order.
  std::vector<int> TargetChoices(CVNTDstModule* target, const std::string& key);
  int SetTargetString(CVNTDstModule* target, const std::string& key, const std::string& value);
  // Starts and waits for the end; the end code.
  int Run(std::chrono::seconds limit = std::chrono::seconds(180));

 private:
  std::string why_;
  std::unique_ptr<platform::LoadedModule> module_;
  Recorder recorder_;
  std::unique_ptr<JobManager> jm_;
};

}  // namespace e2e
