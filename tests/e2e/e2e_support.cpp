#include "e2e_support.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "platform/registry.h"
#include "platform/strings.h"
#include "tv3test/support.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

bool Exists(const char* path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string Name(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// 1080i 29.97 top field first with the given sound, made the way broadcast files are. The
// inputs carry the length (not an output -t), so the last sound packet is padded to its full
// size instead of being cut short.
std::string Ts(const std::string& name, int seconds, const std::vector<std::string>& audio_input,
               const std::vector<std::string>& audio_codec) {
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      "testsrc2=size=1920x1080:rate=30000/1001:duration=" + std::to_string(seconds)};
  args.insert(args.end(), audio_input.begin(), audio_input.end());
  args.insert(args.end(),
              {"-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-aspect", "16:9",
               "-b:v", "15M", "-maxrate", "20M", "-bufsize", "9781248", "-g", "15"});
  args.insert(args.end(), audio_codec.begin(), audio_codec.end());
  args.insert(args.end(), {"-f", "mpegts"});
  return tv3test::EnsureMedia(name, args);
}

}  // namespace

std::string H264Ts(const std::string& name, const std::string& audio, int seconds,
                   const std::string& size) {
  const std::string d = std::to_string(seconds);
  return tv3test::EnsureMedia(
      name, {"-f",        "lavfi",
             "-i",        "testsrc2=size=" + size + ":rate=30000/1001:duration=" + d,
             "-f",        "lavfi",
             "-i",        "sine=frequency=1000:sample_rate=48000:duration=" + d,
             "-threads",  "1",
             "-c:v",      "libx264",
             "-preset",   "veryfast",
             "-bf",       "2",
             "-g",        "12",
             "-pix_fmt",  "yuv420p",
             "-flags",    "+ildct+ilme",
             "-x264opts", "tff=1",
             "-c:a",      audio,
             "-ac",       "2",
             "-b:a",      "192k",
             "-f",        "mpegts"});
}

const std::string& PluginFolder() {
  // Kept for the whole run and removed at its exit: the loaded modules stay mapped without it.
  static tv3test::TempDir folder;
  static const bool made = [] {
    std::vector<std::string> modules = {E2E_DVD_MODULE, E2E_IMPORT_MODULE, E2E_MP3_MODULE};
#ifdef E2E_PATTERN_MODULE
    modules.push_back(E2E_PATTERN_MODULE);
#endif
#ifdef E2E_AVI_MODULE
    modules.push_back(E2E_AVI_MODULE);
#endif
#ifdef E2E_H264_MODULE
    modules.push_back(E2E_H264_MODULE);
#endif
#ifdef E2E_VOB_MODULE
    modules.push_back(E2E_VOB_MODULE);
#endif
#ifdef E2E_QT_MODULE
    modules.push_back(E2E_QT_MODULE);
#endif
    for (const std::string& m : modules)
      if (Exists(m.c_str()) && symlink(m.c_str(), folder.File(Name(m)).c_str()) != 0) std::abort();
    setenv("TRANSVUE_PLUGIN_DIR", folder.path().c_str(), 1);
    setenv("TRANSVUE_CODEC_DIR", E2E_CODEC_DIR, 1);
    return true;
  }();
  (void)made;
  return folder.path();
}

bool HaveDvd() {
  return Exists(E2E_DVD_MODULE);
}
bool HaveMp3() {
  return Exists(E2E_MP3_MODULE);
}
bool HaveAvi() {
#ifdef E2E_AVI_MODULE
  return Exists(E2E_AVI_MODULE);
#else
  return false;
#endif
}
bool HaveImport() {
  return Exists(E2E_IMPORT_MODULE);
}
bool HavePattern() {
#ifdef E2E_PATTERN_MODULE
  return Exists(E2E_PATTERN_MODULE);
#else
  return false;
#endif
}

std::string ProgramMissing() {
#ifndef E2E_PROGRAM
  return "the program is not built";
#else
  if (!HaveDvd() || !HaveImport())
    return "the DVD destination or the transport-stream import is not built";
  return "";
#endif
}

void ProgramTest::SetUp() {
  if (const std::string why = ProgramMissing(); !why.empty()) GTEST_SKIP() << why;
  PluginFolder();  // the program's engine reads the same folder
  if (const char* old = getenv("TMPDIR")) old_tmp_ = old, had_tmp_ = true;
  setenv("TMPDIR", dir_.path().c_str(), 1);
  if (const char* old = getenv("XDG_STATE_HOME")) old_state_ = old, had_state_ = true;
  setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);  // the program's autosave stays here
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                            "SOFTWARE\\Veltrane\\Transvue 3\\Common", "KernelDLL",
                                            E2E_ENGINE));
}

void ProgramTest::TearDown() {
  if (had_tmp_)
    setenv("TMPDIR", old_tmp_.c_str(), 1);
  else
    unsetenv("TMPDIR");
  if (had_state_)
    setenv("XDG_STATE_HOME", old_state_.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
}

std::string ClickClip(const std::string& name, double lead, double length,
                      const std::vector<std::string>& mux, int channels) {
  const int click = static_cast<int>(std::lround((1.001 + lead) * 48000));
  const std::string tone = "if(eq(n\\," + std::to_string(click) + ")\\,0.9\\,0)";
  std::string tones = tone;
  for (int c = 1; c < channels; ++c) tones += "|" + tone;
  const std::string offset = std::to_string(std::abs(lead));
  std::vector<std::string> args;
  if (lead < 0) args = {"-itsoffset", offset};
  args.insert(args.end(),
              {"-f", "lavfi", "-i", "aevalsrc=" + tones + ":s=48000:d=" + std::to_string(length)});
  if (lead > 0) args.insert(args.end(), {"-itsoffset", offset});
  args.insert(args.end(),
              {"-f", "lavfi", "-i",
               "testsrc2=size=720x480:rate=30000/1001:duration=1.3,drawbox=c=white:t=fill:"
               "enable=eq(n\\,30)",
               "-map", "1:v", "-map", "0:a", "-c:v", "mpeg2video", "-b:v", "4M"});
  const std::vector<std::string> sound = Smpte302mSoundArgs();
  args.insert(args.end(), sound.begin(), sound.end());
  args.insert(args.end(), mux.begin(), mux.end());
  args.insert(args.end(), {"-f", "mpegts"});
  return tv3test::EnsureMedia(name, args);
}

std::vector<std::string> Smpte302mSoundArgs() {
  return {"-af", "asetnsamples=n=1602:p=1", "-c:a", "s302m", "-strict", "-2", "-sample_fmt", "s32"};
}

std::string Ts302m(int seconds) {
  std::string tones;
  for (int ch = 0; ch < 8; ++ch)
    tones +=
        (ch ? "|" : "") + std::string("0.5*sin(") + std::to_string(300 + 110 * ch) + "*2*PI*t)";
  return Ts(
      "e2e_302m_v2_" + std::to_string(seconds) + "s.ts", seconds,
      {"-f", "lavfi", "-i", "aevalsrc=" + tones + ":s=48000:d=" + std::to_string(seconds)},
      {"-af", "asetnsamples=n=1602:p=1", "-c:a", "s302m", "-strict", "-2", "-sample_fmt", "s32"});
}

std::string TsMp2At44k(int seconds) {
  return Ts("e2e_mp2_44k_v2_" + std::to_string(seconds) + "s.ts", seconds,
            {"-f", "lavfi", "-i", "sine=f=1000:r=44100:d=" + std::to_string(seconds)},
            {"-c:a", "mp2", "-ar", "44100", "-ac", "2", "-b:a", "192k"});
}

std::string TsMp2At48k(int seconds) {
  return Ts("e2e_mp2_48k_" + std::to_string(seconds) + "s.ts", seconds,
            {"-f", "lavfi", "-i", "sine=f=1000:r=48000:d=" + std::to_string(seconds)},
            {"-c:a", "mp2", "-ar", "48000", "-ac", "2", "-b:a", "192k"});
}

std::vector<ProbedStream> Probe(const std::string& path) {
  std::string out;
  std::vector<ProbedStream> streams;
  if (tv3test::Run({"ffprobe", "-v", "error", "-show_entries",
                    "stream=codec_type,codec_name,width,height,field_order,sample_rate,channels,"
                    "display_aspect_ratio",
                    "-of", "compact=p=0", path},
                   &out) != 0)
    return streams;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    ProbedStream s;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '|');) {
      const size_t eq = f.find('=');
      if (eq != std::string::npos) s[f.substr(0, eq)] = f.substr(eq + 1);
    }
    if (!s.empty()) streams.push_back(s);
  }
  return streams;
}

const ProbedStream* FirstOf(const std::vector<ProbedStream>& streams, const std::string& type) {
  for (const ProbedStream& s : streams) {
    auto it = s.find("codec_type");
    if (it != s.end() && it->second == type) return &s;
  }
  return nullptr;
}

std::string PackProblem(const std::string& path) {
  const std::vector<uint8_t> b = tv3test::ReadFile(path);
  if (b.empty()) return "the file is empty or missing";
  if (b.size() % 2048 != 0)
    return "the size " + std::to_string(b.size()) + " is no multiple of 2048";
  for (size_t i = 0; i < b.size(); i += 2048)
    if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA))
      return "no pack header at byte " + std::to_string(i);
  return "";
}

std::string DecodeErrors(const std::string& path) {
  std::string err;
  if (tv3test::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, nullptr,
                   &err) != 0)
    return "ffmpeg failed: " + err;
  return err;
}

std::string VbvProblem(const std::string& m2v, double rate_bps, double buffer_bits,
                       double picture_seconds) {
  const std::vector<uint8_t> b = tv3test::ReadFile(m2v);
  // A picture's data starts at the first sequence, GOP or picture header after the slices of
  // the one before, and runs to the next one's start.
  struct Picture {
    size_t start = 0, header = 0;
    int vbv_delay = 0;
  };
  std::vector<Picture> pictures;
  bool after_slices = true;
  for (size_t i = 0; i + 8 <= b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const uint8_t code = b[i + 3];
    if (code == 0xB3 || code == 0xB8 || code == 0x00) {
      if (after_slices) pictures.push_back({i, 0, -1});
      after_slices = false;
      if (code == 0x00) {
        pictures.back().header = i;
        pictures.back().vbv_delay = (b[i + 5] & 7) << 13 | b[i + 6] << 5 | b[i + 7] >> 3;
      }
    } else if (code >= 0x01 && code <= 0xAF) {
      after_slices = true;
    }
    i += 3;
  }
  if (pictures.empty() || pictures[0].vbv_delay < 0) return "no picture";
  if (pictures[0].vbv_delay == 0xFFFF) return "vbv_delay is not given (0xFFFF)";
  const double tick = 1 / 90000.0;
  const double first = (pictures[0].header + 4) * 8.0 / rate_bps + pictures[0].vbv_delay * tick;
  std::string problems;
  int count = 0;
  for (size_t k = 0; k < pictures.size(); ++k) {
    const double out = first + double(k) * picture_seconds;
    const size_t end = k + 1 < pictures.size() ? pictures[k + 1].start : b.size();
    const double in = std::min(out * rate_bps, b.size() * 8.0) - pictures[k].start * 8.0;
    const char* what = nullptr;
    if (end * 8.0 / rate_bps > out + tick)
      what = "underflow";
    else if (in > buffer_bits + rate_bps * tick)
      what = "overflow";
    if (what && ++count <= 5)
      problems += platform::Format("picture %zu: %s (%.0f bits in the buffer, the picture %.0f); ",
                                   k, what, in, (end - pictures[k].start) * 8.0);
  }
  if (count > 5) problems += platform::Format("%d pictures in all", count);
  return problems;
}

std::vector<uint8_t> DecodeLuma(const std::string& path, int n, int width, int height) {
  std::string out;
  if (tv3test::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf",
                    "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1", "-f", "rawvideo",
                    "-pix_fmt", "yuv420p", "-"},
                   &out) != 0 ||
      out.size() != size_t(width) * height * 3 / 2)
    return {};
  // The luma plane as coded (limited range: black is 16).
  return std::vector<uint8_t>(out.begin(), out.begin() + size_t(width) * height);
}

std::string DecodeRgbScaled(const std::string& path, int n, int width, int height) {
  std::string out;
  if (tv3test::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf",
                    "select=eq(n\\," + std::to_string(n) + "),scale=" + std::to_string(width) +
                        ":" + std::to_string(height) + ":flags=bilinear",
                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                   &out) != 0 ||
      out.size() != size_t(width) * size_t(height) * 3)
    return {};
  return out;
}

std::string SnapshotRgb(const std::string& png, int left, int top, int width, int height) {
  std::string out;
  if (tv3test::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", png, "-vf",
                    "crop=" + std::to_string(width) + ":" + std::to_string(height) + ":" +
                        std::to_string(left) + ":" + std::to_string(top),
                    "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                   &out) != 0 ||
      out.size() != size_t(width) * size_t(height) * 3)
    return {};
  return out;
}

double MeanDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  uint64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += uint64_t(std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
  return double(sum) / double(a.size());
}

double LetterboxPsnr(const std::string& output, const std::string& source) {
  std::string err;
  if (tv3test::Run({"ffmpeg", "-nostdin", "-i", output, "-i", source, "-filter_complex",
                    "[1:v]scale=720:360:interl=1:flags=bicubic,pad=720:480:0:60,format=yuv420p[r];"
                    "[0:v]format=yuv420p[o];[o][r]psnr",
                    "-f", "null", "-"},
                   nullptr, &err) != 0)
    return 0;
  const size_t at = err.rfind("PSNR y:");
  return at == std::string::npos ? 0 : std::strtod(err.c_str() + at + 7, nullptr);
}

std::vector<std::string> FindFiles(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> found;
  std::error_code ec;
  const std::string want = platform::ToLowerAscii(suffix);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = platform::ToLowerAscii(it->path().filename().string());
    if (name.size() >= want.size() &&
        name.compare(name.size() - want.size(), want.size(), want) == 0)
      found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> b = tv3test::ReadFile(path);
  return std::string(b.begin(), b.end());
}

// ---------------------------------------------------------------------------------------

int Recorder::OnMessage(int code, intptr_t param) {
  std::lock_guard<std::mutex> lock(mutex_);
  codes_.push_back(code);
  if (code == VNT_MSG_CNV_PROGRESS) progress_.push_back(static_cast<int>((param >> 8) & 0xFF));
  if (code == VNT_MSG_CNV_FINISHED || code == VNT_MSG_CNV_USERSTOP ||
      code == VNT_MSG_CNV_STOPWITHERROR) {
    end_ = code;
    status_ = param;
  }
  cv_.notify_all();
  return 1;
}

int Recorder::WaitEnd(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return end_ != 0; });
  return end_;
}

bool Recorder::WaitProgress(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    return end_ != 0 ||
           std::any_of(progress_.begin(), progress_.end(), [](int p) { return p > 0; });
  }) && end_ == 0;
}

std::vector<int> Recorder::Codes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return codes_;
}
std::vector<int> Recorder::Progress() {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}
intptr_t Recorder::EndStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

EngineJob::EngineJob() {
  PluginFolder();
  module_ = platform::LoadedModule::Load(E2E_ENGINE, &why_);
  if (!module_) return;
  auto create = module_->Function<VNTCreateCustomJobMgrFn>("CreateCustomJobMgr");
  if (!create) {
    why_ = "the engine has no CreateCustomJobMgr";
    return;
  }
  JobManager* jm = nullptr;
  const int status = create(&jm, &recorder_, VNT_CLIENT_EXPORT);
  if (status != 0 || !jm) {
    why_ = "CreateCustomJobMgr gave " + std::to_string(status);
    return;
  }
  jm_.reset(jm);
}

EngineJob::~EngineJob() {
  if (jm_) jm_->StopConversion(2);
  jm_.reset();
}

std::string EngineJob::ErrorText(int status) {
  VNTErrorInfo info{};
  if (!jm_ || jm_->GetErrorInfo(status, &info) != 0) return "";
  info.message[sizeof info.message - 1] = 0;
  return info.message;
}

int EngineJob::AddDvdTarget(int format, CVNTDstModule** out) {
  CVNTDstModule* target = nullptr;
  int status = -1;
  for (int i = 0; i < jm_->GetTemplateCount(); ++i) {
    VNTPresetInfo t{};
    if (jm_->GetTemplate(i, &t) != 0) continue;
    if (std::strstr(t.name, "DVD") == nullptr) continue;
    status = jm_->AddTargetsFromTemplate(&t, &target);
    break;
  }
  if (status != 0 || !target) return status != 0 ? status : -1;
  if (out) *out = target;
  return SetTargetValue(target, "format", format);
}

int EngineJob::AddTarget(const std::string& name_part, CVNTDstModule** out) {
  for (int i = 0; i < jm_->GetTemplateCount(); ++i) {
    VNTPresetInfo t{};
    if (jm_->GetTemplate(i, &t) != 0 || std::strstr(t.name, name_part.c_str()) == nullptr) continue;
    CVNTDstModule* target = nullptr;
    const int status = jm_->AddTargetsFromTemplate(&t, &target);
    if (status != 0 || !target) return status != 0 ? status : -1;
    if (out) *out = target;
    return 0;
  }
  return -1;
}

namespace {

// Applies set to the target's setting named key; success that asks for the settings to be read
// again counts as success.
template <typename Set>
int SetTargetProperty(CVNTDstModule* target, const std::string& key, Set set) {
  CVNTPropertyList* list = nullptr;
  if (target->GetUpdatedPropertyList(&list) != 0 || !list) return -1;
  int status = -2;
  for (int i = 0; i < list->count; ++i) {
    CVNTProperty* p = list->items[i];
    if (p && p->GetKey() && key == p->GetKey()) {
      status = set(p);
      if (status == VNT_PROP_REREAD_ROW || status == VNT_PROP_REREAD_ALL ||
          status == VNT_PROP_REBUILD)
        status = 0;
      break;
    }
  }
  target->ReleasePropertyList(list);
  return status;
}

}  // namespace

int EngineJob::SetTargetValue(CVNTDstModule* target, const std::string& key, int value) {
  return SetTargetProperty(target, key, [&](CVNTProperty* p) { return p->SetLong(value); });
}

std::vector<int> EngineJob::TargetChoices(CVNTDstModule* target, const std::string& key) {
  std::vector<int> values;
  SetTargetProperty(target, key, [&](CVNTProperty* p) {
    int n = 1;
    for (const char* c = p->GetChoices(); c && *c; ++c) n += *c == '\n';
    for (int i = 0; p->GetChoices() && p->GetChoices()[0] && i < n; ++i)
      values.push_back(p->GetChoiceValue(i));
    return 0;
  });
  return values;
}

int EngineJob::SetTargetString(CVNTDstModule* target, const std::string& key,
                               const std::string& value) {
  return SetTargetProperty(target, key,
                           [&](CVNTProperty* p) { return p->SetString(value.c_str()); });
}

int EngineJob::Run(std::chrono::seconds limit) {
  const int status = jm_->StartConversion(FALSE);
  if (status != 0) return status;
  return recorder_.WaitEnd(limit);
}

int RunProgram(const std::string& project, const std::string& source, const std::string& folder,
               const std::string& log_path, std::string& log, const std::string& tmpfs_size) {
#ifdef E2E_PROGRAM
  std::vector<std::string> argv = {
      E2E_PROGRAM, "/Nouser", "/Log:" + log_path, "/Targetdir:" + folder, "/Start", "/Closeapp",
      project,     source};
  if (!tmpfs_size.empty()) {
    std::string command =
        "mount -t tmpfs -o size=" + tmpfs_size + " tmpfs \"$1\" && shift && exec \"$@\"";
    argv.insert(argv.begin(), {"unshare", "-Urm", "sh", "-c", command, "sh", folder});
  }
  std::string out, err;
  const int rc = tv3test::Run(argv, &out, &err);
  log = ReadText(log_path);
  if (rc != 0) std::cerr << "standard error of the run:\n" << err << "\n";
  return rc;
#else
  (void)project, (void)source, (void)folder, (void)log_path, (void)log, (void)tmpfs_size;
  return -1;
#endif
}

}  // namespace e2e
