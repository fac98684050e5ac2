// The engine's side of the plug-in protocol as the installed program speaks it, seen by
// recording stand-ins around the real transport-stream import and the DVD and MP3 targets, and
// the forced split a project sets on the MP3 target.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "platform/module_loader.h"
#include "tv3test/support.h"
#include "vntkrnl/vntkrnl.h"

namespace {

namespace fs = std::filesystem;

// 1 s of 1080i 29.97 MPEG-2 whose GOPs count from 10:00:00;00 drop-frame, with 302M sound.
std::string TimeCodedTs() {
  std::string tones;
  for (int ch = 0; ch < 8; ++ch)
    tones +=
        (ch ? "|" : "") + std::string("0.5*sin(") + std::to_string(300 + 110 * ch) + "*2*PI*t)";
  return tv3test::EnsureMedia("e2e_protocol_302m_tc.ts",
                              {"-f",          "lavfi",
                               "-i",          "testsrc2=size=1920x1080:rate=30000/1001:duration=1",
                               "-f",          "lavfi",
                               "-i",          "aevalsrc=" + tones + ":s=48000:d=1",
                               "-c:v",        "mpeg2video",
                               "-flags",      "+ilme+ildct",
                               "-top",        "1",
                               "-aspect",     "16:9",
                               "-b:v",        "15M",
                               "-maxrate",    "20M",
                               "-bufsize",    "9781248",
                               "-g",          "15",
                               "-timecode",   "10:00:00;00",
                               "-af",         "asetnsamples=n=1602:p=1",
                               "-c:a",        "s302m",
                               "-strict",     "-2",
                               "-sample_fmt", "s32",
                               "-f",          "mpegts"});
}

// 150 s of small pictures with MP2 sound, for the split.
std::string LongMp2Ts() {
  return tv3test::EnsureMedia(
      "e2e_protocol_mp2_150s.ts",
      {"-f",   "lavfi",      "-i",   "testsrc2=size=352x240:rate=30000/1001:duration=150",
       "-f",   "lavfi",      "-i",   "sine=f=1000:r=48000:d=150",
       "-c:v", "mpeg2video", "-b:v", "500k",
       "-g",   "15",         "-c:a", "mp2",
       "-b:a", "128k",       "-f",   "mpegts"});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The index of the first line starting with `prefix` at or after `from`; -1 when none.
int Find(const std::vector<std::string>& lines, const std::string& prefix, int from = 0) {
  for (int i = from; i < int(lines.size()); ++i)
    if (lines[size_t(i)].compare(0, prefix.size(), prefix) == 0) return i;
  return -1;
}
int FindLast(const std::vector<std::string>& lines, const std::string& prefix) {
  for (int i = int(lines.size()) - 1; i >= 0; --i)
    if (lines[size_t(i)].compare(0, prefix.size(), prefix) == 0) return i;
  return -1;
}

class Protocol : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#endif
  }
  // The program on a project and a source with the given plug-in folder (the recorders'
  // when asked); its exit status. The log goes to log_, the recorders' lines to commands_.
  int Convert(const std::vector<std::string>& files, const std::string& folder, bool recorded,
              int passes = 0) {
#ifdef E2E_PROGRAM
    const std::string log = dir_.File("run" + std::to_string(++runs_) + ".log");
    const std::string commands = dir_.File("commands" + std::to_string(runs_) + ".txt");
    const std::string plugins = getenv("TRANSVUE_PLUGIN_DIR");
    if (recorded) {
      setenv("TRANSVUE_PLUGIN_DIR", E2E_RECORDER_DIR, 1);
      setenv("TV3_RECORDED_DIR", fs::path(E2E_MP3_MODULE).parent_path().c_str(), 1);
      setenv("TV3_COMMAND_LOG", commands.c_str(), 1);
      if (passes > 0) setenv("TV3_RECORDED_PASSES", std::to_string(passes).c_str(), 1);
    }
    std::vector<std::string> argv = {E2E_PROGRAM, "/Nouser",  "/Log:" + log, "/Targetdir:" + folder,
                                     "/Start",    "/Closeapp"};
    argv.insert(argv.end(), files.begin(), files.end());
    err_.clear();
    const int rc = tv3test::Run(argv, nullptr, &err_);
    setenv("TRANSVUE_PLUGIN_DIR", plugins.c_str(), 1);
    unsetenv("TV3_COMMAND_LOG");
    unsetenv("TV3_RECORDED_DIR");
    unsetenv("TV3_RECORDED_PASSES");
    log_ = e2e::ReadText(log);
    commands_ = Lines(e2e::ReadText(commands));
    return rc;
#else
    (void)files, (void)folder, (void)recorded, (void)passes;
    return -1;
#endif
  }
  // A project of targets only, each the first template whose name holds the text ("DVD": the
  // DVD target's program stream); empty when one cannot be made.
  std::string TargetsProject(const std::string& file, const std::vector<std::string>& targets) {
    const std::string project = dir_.File(file);
    e2e::EngineJob job;
    if (!job.ok()) return {};
    for (const std::string& t : targets)
      if ((t == "DVD" ? job.AddDvdTarget(1) : job.AddTarget(t)) != 0) return {};
    return job->SaveProject(project.c_str()) == 0 ? project : std::string();
  }
  static bool Recorded(const std::string& module) {
    return fs::exists(std::string(E2E_RECORDER_DIR) + "/" + module);
  }
  std::string Dump() const {
    std::string s;
    for (const auto& l : commands_) s += l + "\n";
    return s + log_ + err_;
  }
  std::string log_, err_;
  std::vector<std::string> commands_;
  int runs_ = 0;
};

// A 302M source into the DVD target's program stream and the MP3 target: each target is told
// the source's start time code and asked its information before it starts, and applies the
// project's settings first; the source delivers the pictures only to the target that takes
// them; every plug-in is ended at the program's end; the plug-ins' configuration ids are
// answered.
TEST_F(Protocol, TheEngineSendsTheCommandsItsCallsNeed) {
  if (!e2e::HaveDvd() || !e2e::HaveMp3()) GTEST_SKIP() << "the DVD or MP3 target is not built";
  if (!Recorded("recorded_source.so")) GTEST_SKIP() << "the recording stand-ins are not built";
  const std::string source = TimeCodedTs();
  ASSERT_FALSE(source.empty());
  const std::string project = TargetsProject("two.TVP", {"DVD", "MP3"});
  ASSERT_FALSE(project.empty());
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  ASSERT_EQ(Convert({project, source}, folder, true), 0) << Dump();
  EXPECT_EQ(e2e::FindFiles(folder, ".mpg").size(), 1u) << log_;
  EXPECT_EQ(e2e::FindFiles(folder, ".mp3").size(), 1u) << log_;

  for (const char* target : {"dvd", "mp3"}) {
    SCOPED_TRACE(target);
    const std::string t = target;
    const int start = Find(commands_, t + " START");
    ASSERT_GE(start, 0) << Dump();
    const int tc = Find(commands_, t + " SET_START_TIME_CODE");
    ASSERT_GE(tc, 0) << Dump();
    EXPECT_LT(tc, start);
    EXPECT_EQ(commands_[size_t(tc)], t + " SET_START_TIME_CODE 10:00:00;00 only_when_unset=0");
    const int info = Find(commands_, t + " GET_TARGET_INFO");
    EXPECT_GE(info, 0);
    EXPECT_LT(info, start);
    const int apply = Find(commands_, t + " APPLY_CONFIG");
    EXPECT_GE(apply, 0) << Dump();
    EXPECT_LT(apply, start);
    const int terminate = FindLast(commands_, t + " TERMINATE");
    EXPECT_GT(terminate, FindLast(commands_, t + " STOP")) << Dump();
  }
  // The pictures the DVD target takes carry the source's time code from the first frame on,
  // counted frame by frame in drop-frame form.
  std::vector<std::string> stamped;
  for (const std::string& c : commands_)
    if (c.rfind("dvd PICTURE_TIME_CODE ", 0) == 0) stamped.push_back(c.substr(22));
  ASSERT_EQ(stamped.size(), 3u) << Dump();
  for (size_t i = 0; i < stamped.size(); ++i)
    EXPECT_EQ(stamped[i].substr(0, 11), "10:00:00;0" + std::to_string(i)) << stamped[i];
  // The DVD target (first) takes both streams, the MP3 target only the sound.
  const int first = Find(commands_, "source SET_OUTPUT_STREAM 0");
  ASSERT_GE(first, 0) << Dump();
  EXPECT_EQ(commands_[size_t(first)], "source SET_OUTPUT_STREAM 0 set");
  const int second = Find(commands_, "source SET_OUTPUT_STREAM 0", first + 1);
  ASSERT_GE(second, 0) << Dump();
  EXPECT_EQ(commands_[size_t(second)], "source SET_OUTPUT_STREAM 0 null");
  EXPECT_EQ(commands_[size_t(Find(commands_, "source SET_OUTPUT_STREAM 1", first))],
            "source SET_OUTPUT_STREAM 1 set");
  EXPECT_EQ(commands_[size_t(Find(commands_, "source SET_OUTPUT_STREAM 1", second))],
            "source SET_OUTPUT_STREAM 1 set");
  EXPECT_GT(FindLast(commands_, "source TERMINATE"), FindLast(commands_, "source STOP"));
  for (const char* id :
       {"0x4060", "0x4103", "0x4106", "0x4129", "0x4130", "0x4135", "0x4148", "0x4168", "0x4171"}) {
    const int line = Find(commands_, std::string("source CONFIG ") + id + " ");
    ASSERT_GE(line, 0) << id;
    EXPECT_NE(commands_[size_t(line)].find("answered=1"), std::string::npos)
        << commands_[size_t(line)];
  }
}

// Two MP3 targets of one folder on one source: each instance learns who holds it and its
// label when it is made, each run starts from reset formats, the engine reads the names each
// target will write and numbers the second target's so it does not overwrite the first, and
// shows what is written; the source describes its streams; every instance is closed before it
// is destroyed.
TEST_F(Protocol, TheEngineNamesLabelsAndClosesItsInstances) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  if (!Recorded("recorded_mp3.so")) GTEST_SKIP() << "the recording stand-ins are not built";
  const std::string source = TimeCodedTs();
  ASSERT_FALSE(source.empty());
  const std::string project = TargetsProject("twice.TVP", {"MP3", "MP3"});
  ASSERT_FALSE(project.empty());
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  ASSERT_EQ(Convert({project, source}, folder, true), 0) << Dump();
  // The MP3 target's names end with its own suffix.
  const std::string base = folder + "/" + fs::path(source).stem().string() + "_MP3";
  EXPECT_EQ(e2e::FindFiles(folder, ".mp3"),
            (std::vector<std::string>{base + ".mp3", base + "_2.mp3"}))
      << Dump();
  for (const std::string& f : e2e::FindFiles(folder, ".mp3")) {
    std::string out;
    tv3test::Run(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", f}, &out);
    EXPECT_NEAR(std::atof(out.c_str()), 1.0, 0.15) << f;
  }

  const std::string name = fs::path(source).filename().string();
  const int labelled = Find(commands_, "source SET_LABEL " + name);
  ASSERT_GE(labelled, 0) << Dump();
  EXPECT_EQ(commands_[size_t(labelled - 1)], "source SET_USER_DATA set");
  EXPECT_LT(labelled, Find(commands_, "source OPEN_SOURCE"));
  for (int kind : {0, 1}) {
    const int info = Find(commands_, "source GET_STREAM_INFO " + std::to_string(kind));
    ASSERT_GE(info, 0) << Dump();
    EXPECT_NE(commands_[size_t(info)].find("result=0"), std::string::npos)
        << commands_[size_t(info)];
    EXPECT_EQ(commands_[size_t(info)].find("duration=0 "), std::string::npos)
        << commands_[size_t(info)];
  }
  // Each run: reset, named, shown, started; the second's name is the engine's.
  int from = 0;
  for (const std::string& expected : {base + ".mp3", base + "_2.mp3"}) {
    SCOPED_TRACE(expected);
    const int reset = Find(commands_, "mp3 RESET", from);
    const int source_reset = Find(commands_, "source RESET", from);
    const int option = Find(commands_, "mp3 SET_FILE_OPTION 0 0", from);
    const int first = Find(commands_, "mp3 FIRST_OUTPUT_FILE", from);
    const int next = Find(commands_, "mp3 NEXT_OUTPUT_FILE", from);
    const int start = Find(commands_, "mp3 START", from);
    ASSERT_GE(reset, 0) << Dump();
    ASSERT_GE(source_reset, 0) << Dump();
    EXPECT_LT(reset, option);
    EXPECT_LT(source_reset, Find(commands_, "source START", reset));
    EXPECT_LT(option, first);
    EXPECT_LT(first, next);
    EXPECT_LT(next, start);
    ASSERT_GE(next, 0) << Dump();
    EXPECT_EQ(commands_[size_t(next)], "mp3 NEXT_OUTPUT_FILE " + base + ".mp3 result=0");
    EXPECT_EQ(commands_[size_t(next + 1)], "mp3 NEXT_OUTPUT_FILE (end) result=2");
    const int renamed = Find(commands_, "mp3 SET_OUTPUT_FILE_NAME", from);
    if (expected == base + ".mp3") {
      EXPECT_TRUE(renamed < 0 || renamed > start) << Dump();
    } else {
      ASSERT_GE(renamed, 0) << Dump();
      EXPECT_EQ(commands_[size_t(renamed)], "mp3 SET_OUTPUT_FILE_NAME " + expected);
      EXPECT_LT(renamed, start);
    }
    // The page is shown the names the run writes, not the target's preview of them.
    EXPECT_LT(Find(commands_, "mp3 GET_OUTPUT_DISPLAY_NAME", from), 0) << Dump();
    from = start + 1;
  }
  EXPECT_GE(Find(commands_, "mp3 SET_LABEL MP3"), 0) << Dump();
  for (const char* module : {"source", "mp3"}) {
    SCOPED_TRACE(module);
    const std::string m = module;
    const int closed = FindLast(commands_, m + " CLOSE");
    ASSERT_GE(closed, 0) << Dump();
    EXPECT_EQ(commands_[size_t(closed + 1)], m + " DESTROY_INSTANCE 0") << Dump();
  }
}

// The conversion's list knows each output by the target that writes it, as the target tells
// it with the user data the engine gave it, and with the pictures the target writes: the DVD
// target's are the DVD's size, the MP3 targets' are none; the two MP3 files do not share a
// name.
TEST_F(Protocol, EachListedOutputIsItsOwnTargetsWithThePicturesItWrites) {
  if (!e2e::HaveDvd() || !e2e::HaveMp3()) GTEST_SKIP() << "the DVD or MP3 target is not built";
  const std::string source = TimeCodedTs();
  ASSERT_FALSE(source.empty());
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  ASSERT_EQ(job->AddSourceFile(source.c_str(), nullptr, nullptr, 0), 0);
  CVNTDstModule *dvd = nullptr, *first = nullptr, *second = nullptr;
  ASSERT_EQ(job.AddDvdTarget(1, &dvd), 0);
  ASSERT_EQ(job.AddTarget("MP3", &first), 0);
  ASSERT_EQ(job.AddTarget("MP3", &second), 0);
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  ASSERT_EQ(job->SetDefaultTargetDir(folder.c_str()), 0);
  ASSERT_EQ(job.Run(), VNT_MSG_CNV_FINISHED) << job.ErrorText(int(job.recorder().EndStatus()));
  std::vector<const VNTConvertItem*> items;
  for (int i = 0; const VNTConvertItem* item = job->GetConvertItem(i); ++i) items.push_back(item);
  ASSERT_EQ(items.size(), 3u);
  const std::string base = folder + "/" + fs::path(source).stem().string();
  const struct {
    CVNTDstModule* target;
    std::string path;
    uint32_t width;
  } expected[] = {{dvd, base + "_DVD.mpg", 720},
                  {first, base + "_MP3.mp3", 0},
                  {second, base + "_MP3_2.mp3", 0}};
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(items[i]->target, expected[i].target);
    EXPECT_EQ(std::string(items[i]->path), expected[i].path);
    EXPECT_EQ(items[i]->width, expected[i].width);
    EXPECT_NE(items[i]->state, 0u);
    EXPECT_TRUE(fs::exists(expected[i].path));
  }
  // The DVD's pictures at 29.97: one lasts 900900 ticks.
  ASSERT_GT(items[0]->frames, 0);
  EXPECT_EQ(items[0]->duration_ticks / items[0]->frames, 900900);
  EXPECT_EQ(items[1]->frames, 0);
}

// A target that cannot write is asked the label it was given, for the error record the program
// shows.
TEST_F(Protocol, AFailedTargetIsAskedItsLabel) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  if (!Recorded("recorded_mp3.so")) GTEST_SKIP() << "the recording stand-ins are not built";
  const std::string source = TimeCodedTs();
  ASSERT_FALSE(source.empty());
  const std::string project = TargetsProject("mp3.TVP", {"MP3"});
  ASSERT_FALSE(project.empty());
  // A folder stands where the output file would be written.
  const std::string folder = dir_.File("out");
  fs::create_directories(folder + "/" + fs::path(source).stem().string() + "_MP3.mp3");
  EXPECT_NE(Convert({project, source}, folder, true), 0) << Dump();
  const int asked = Find(commands_, "mp3 GET_LABEL");
  ASSERT_GE(asked, 0) << Dump();
  EXPECT_EQ(commands_[size_t(asked)], "mp3 GET_LABEL (length) result=0");
  EXPECT_EQ(commands_[size_t(asked + 1)].rfind("mp3 GET_LABEL MP3", 0), 0u) << Dump();
}

// Two sources stitched into one DVD program stream, the second from its frame 6 on: the engine
// marks where each source begins, named by the source, and those pictures reach the target
// marked.
TEST_F(Protocol, AJoinedOutputMarksWhereEachSourceBegins) {
  if (!e2e::HaveDvd()) GTEST_SKIP() << "the DVD target is not built";
  if (!Recorded("recorded_dvd.so")) GTEST_SKIP() << "the recording stand-ins are not built";
  const std::string media = TimeCodedTs();
  ASSERT_FALSE(media.empty());
  const std::string first = dir_.File("first.ts"), second = dir_.File("second.ts");
  fs::copy_file(media, first);
  fs::copy_file(media, second);
  const std::string project = dir_.File("joined.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job->AddSourceFile(first.c_str(), nullptr, nullptr, 0), 0);
    CVNTSrcModule* s = nullptr;
    ASSERT_EQ(job->AddSourceFile(second.c_str(), &s, nullptr, 0), 0);
    ASSERT_EQ(s->SetInPoint(6 * int64_t{900900}), 0);
    ASSERT_EQ(job->SetStitchSources(TRUE), 0);
    ASSERT_EQ(job.AddDvdTarget(1), 0);
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  ASSERT_EQ(Convert({project}, folder, true), 0) << Dump();
  ASSERT_EQ(e2e::FindFiles(folder, ".mpg").size(), 1u) << log_;
  std::vector<std::string> marked;
  for (const std::string& c : commands_)
    if (c.rfind("dvd PICTURE_MARKER ", 0) == 0) marked.push_back(c.substr(19));
  // The first source's first picture opens the output; the second's follows the first's
  // second.
  ASSERT_EQ(marked.size(), 2u) << Dump();
  EXPECT_EQ(marked[0], "first.ts at=0");
  ASSERT_EQ(marked[1].rfind("second.ts at=", 0), 0u) << marked[1];
  EXPECT_NEAR(std::atof(marked[1].c_str() + 13) / 27e6, 1.0, 0.01) << marked[1];
  const auto placed = [&] {
    int n = 0;
    for (const std::string& c : commands_) n += c.rfind("source ADD_MARKER", 0) == 0;
    return n;
  };
  EXPECT_EQ(placed(), 2) << Dump();
}

// A target's time-code counter starts from the time code the job hands it: pictures that come
// without one of their own are stamped from the source's time code at the in point on, one
// frame after another.
TEST_F(Protocol, ATargetsCounterStampsPicturesFromTheJobsStartTimeCode) {
  if (!e2e::HaveDvd()) GTEST_SKIP() << "the DVD target is not built";
  if (!Recorded("recorded_dvd.so")) GTEST_SKIP() << "the recording stand-ins are not built";
  const std::string source = TimeCodedTs();
  ASSERT_FALSE(source.empty());
  const std::string project = dir_.File("in.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTSrcModule* s = nullptr;
    ASSERT_EQ(job->AddSourceFile(source.c_str(), &s, nullptr, 0), 0);
    // Frame 15 of the clip: 10:00:00;15.
    ASSERT_EQ(s->SetInPoint(15 * int64_t{900900}), 0);
    ASSERT_EQ(job.AddDvdTarget(1), 0);
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  setenv("TV3_RECORDED_PLAIN_PICTURES", "1", 1);
  const int rc = Convert({project}, folder, true);
  unsetenv("TV3_RECORDED_PLAIN_PICTURES");
  ASSERT_EQ(rc, 0) << log_ << Dump();
  EXPECT_EQ(e2e::FindFiles(folder, ".mpg").size(), 1u) << log_;
  const int tc = Find(commands_, "dvd SET_START_TIME_CODE");
  ASSERT_GE(tc, 0) << Dump();
  EXPECT_EQ(commands_[size_t(tc)], "dvd SET_START_TIME_CODE 10:00:00;15 only_when_unset=0");
  std::vector<std::string> stamped;
  for (const std::string& c : commands_)
    if (c.rfind("dvd PICTURE_TIME_CODE ", 0) == 0) stamped.push_back(c.substr(22));
  ASSERT_EQ(stamped.size(), 3u) << Dump();
  for (size_t i = 0; i < stamped.size(); ++i)
    EXPECT_EQ(stamped[i], "10:00:00;" + std::to_string(15 + i) + " came_with_one=0");
}

// A target that asks for two passes runs both: the first ends with the between-passes stop,
// the second with the last one, and the output holds the whole source once.
TEST_F(Protocol, ATargetOfTwoPassesRunsBoth) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  if (!Recorded("recorded_source.so")) GTEST_SKIP() << "the recording stand-ins are not built";
  const std::string source = TimeCodedTs();
  ASSERT_FALSE(source.empty());
  const std::string project = TargetsProject("mp3.TVP", {"MP3"});
  ASSERT_FALSE(project.empty());
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  ASSERT_EQ(Convert({project, source}, folder, true, 2), 0) << Dump();
  std::vector<std::string> runs;
  for (const auto& line : commands_)
    if (line.rfind("mp3 START", 0) == 0 || line.rfind("mp3 STOP", 0) == 0) runs.push_back(line);
  EXPECT_EQ(runs,
            (std::vector<std::string>{"mp3 START 0", "mp3 STOP 1", "mp3 START 0", "mp3 STOP 0"}))
      << Dump();
  const auto files = e2e::FindFiles(folder, ".mp3");
  ASSERT_EQ(files.size(), 1u) << log_;
  std::string out;
  tv3test::Run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", files[0]},
      &out);
  EXPECT_NEAR(std::atof(out.c_str()), 1.0, 0.15);
}

// The engine over the recording stand-ins in a process of its own (the engine reads its
// plug-in folder once): a target whose setting was changed and then left is told to apply
// it; one removed with its change never applied is told the edit is cancelled.
void EditAndLeave() {
  // The child runs the test afresh, with a folder of its own: the parent names the file.
  const char* named = std::getenv("TV3_EDIT_COMMANDS");
  if (!named) std::exit(2);
  const std::string commands = named;
  setenv("TRANSVUE_PLUGIN_DIR", E2E_RECORDER_DIR, 1);
  setenv("TV3_RECORDED_DIR", fs::path(E2E_MP3_MODULE).parent_path().c_str(), 1);
  setenv("TV3_COMMAND_LOG", commands.c_str(), 1);
  std::string why;
  auto engine = platform::LoadedModule::Load(E2E_ENGINE, &why);
  if (!engine) std::exit(3);
  auto create = engine->Function<VNTCreateCustomJobMgrFn>("CreateCustomJobMgr");
  e2e::Recorder handler;
  JobManager* jm = nullptr;
  if (!create || create(&jm, &handler, VNT_CLIENT_EXPORT) != 0 || !jm) std::exit(4);
  // Two MP3 targets, each with a changed bit rate.
  CVNTDstModule* targets[2] = {};
  for (CVNTDstModule*& t : targets) {
    for (int i = 0; i < jm->GetTemplateCount() && !t; ++i) {
      VNTPresetInfo info{};
      if (jm->GetTemplate(i, &info) == 0 && std::strstr(info.name, "MP3"))
        jm->AddTargetsFromTemplate(&info, &t);
    }
    CVNTPropertyList* list = nullptr;
    if (!t || t->GetUpdatedPropertyList(&list) != 0 || !list) std::exit(5);
    bool changed = false;
    for (int i = 0; i < list->count; ++i)
      if (list->items[i] && std::string(list->items[i]->GetKey()) == "bitrate")
        if (const int r = list->items[i]->SetLong(96000);
            r == 0 || r == VNT_PROP_REREAD_ROW || r == VNT_PROP_REREAD_ALL || r == VNT_PROP_REBUILD)
          changed = true;
    if (!changed) std::exit(6);
  }
  std::FILE* f = std::fopen(commands.c_str(), "a");
  std::fputs("test LEAVE first\n", f);
  std::fclose(f);
  int value = 0;
  if (targets[0]->ValidateSettings(&value) != 0) std::exit(7);
  f = std::fopen(commands.c_str(), "a");
  std::fputs("test REMOVE both\n", f);
  std::fclose(f);
  jm->RemoveTarget(targets[0]);
  jm->RemoveTarget(targets[1]);
  delete jm;
  std::exit(0);
}

TEST_F(Protocol, AnEditIsAppliedWhenLeftAndCancelledWhenAbandoned) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  if (!Recorded("recorded_mp3.so")) GTEST_SKIP() << "the recording stand-ins are not built";
  const std::string commands = dir_.File("edit.txt");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("TV3_EDIT_COMMANDS", commands.c_str(), 0);  // the child keeps the parent's
  EXPECT_EXIT(EditAndLeave(), ::testing::ExitedWithCode(0), "");
  unsetenv("TV3_EDIT_COMMANDS");
  commands_ = Lines(e2e::ReadText(commands));
  const int leave = Find(commands_, "test LEAVE"), remove = Find(commands_, "test REMOVE");
  ASSERT_GE(leave, 0) << Dump();
  ASSERT_GT(remove, leave) << Dump();
  // Both edits were taken; leaving the first applies it and nothing is cancelled then.
  EXPECT_LT(Find(commands_, "mp3 CONFIG_CHANGED"), leave);
  EXPECT_EQ(Find(commands_, "mp3 APPLY_CONFIG", leave), leave + 1) << Dump();
  EXPECT_GT(Find(commands_, "mp3 DESTROY_INSTANCE", remove), remove);
  // The first target goes with its edit applied, the second with its edit cancelled.
  std::vector<std::string> after(commands_.begin() + remove + 1, commands_.end());
  std::vector<std::string> ends;
  for (const auto& l : after)
    if (l == "mp3 CANCEL_CONFIG 0" || l == "mp3 DESTROY_INSTANCE 0") ends.push_back(l);
  EXPECT_EQ(ends, (std::vector<std::string>{"mp3 DESTROY_INSTANCE 0", "mp3 CANCEL_CONFIG 0",
                                            "mp3 DESTROY_INSTANCE 0"}))
      << Dump();
  EXPECT_GE(Find(commands_, "mp3 TERMINATE", remove), 0) << Dump();
}

// "VNT_P_ForcedSplitMinutes" of 1 in a project: 150 s of sound become MP3 files of 60, 60 and
// 30 s.
TEST_F(Protocol, TheForcedSplitOfAProjectCutsTheOutput) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  const std::string source = LongMp2Ts();
  ASSERT_FALSE(source.empty());
  const std::string project = TargetsProject("split.TVP", {"MP3"});
  ASSERT_FALSE(project.empty());
  std::string text = e2e::ReadText(project);
  const std::string key = "VNT_P_ForcedSplitMinutes.BIN=\"";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = text.find('"', at + key.size());
  text.replace(at + key.size(), end - at - key.size(), "AQAAAA==");  // 1, little-endian
  ASSERT_TRUE(tv3test::WriteFile(project, text.data(), text.size()));

  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  ASSERT_EQ(Convert({project, source}, folder, false), 0) << log_;
  const auto files = e2e::FindFiles(folder, ".mp3");
  ASSERT_EQ(files.size(), 3u) << log_;
  const double expected[] = {60, 60, 30};
  for (size_t i = 0; i < files.size(); ++i) {
    std::string out;
    tv3test::Run(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", files[i]},
        &out);
    EXPECT_NEAR(std::atof(out.c_str()), expected[i], 0.2) << files[i];
  }
}

}  // namespace
