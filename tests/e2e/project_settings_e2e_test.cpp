// Projects keep what the user chose in the plug-ins: a DVD-Video source's title and sound
// track come back from the project file alone and decide what the program converts, and the
// AVI target's codec choice (data settings) is written as binary values and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dvd_set.h"
#include "e2e_support.h"
#include "tv3test/support.h"

namespace {

namespace fs = std::filesystem;

// Title 1: the 3 s clip; title 2: the 1 s clip; both with the AC-3 and the LPCM track.
bool MakeTwoTitleFolder(const std::string& path) {
  const std::string a = dvdset::TwoAudioClip(), b = dvdset::TwoAudioClip(1);
  if (a.empty() || b.empty()) return false;
  const std::string xml = "<dvdauthor dest=\"" + path +
                          "\"><vmgm/><titleset><titles><video format=\"ntsc\" aspect=\"4:3\"/>"
                          "<audio format=\"ac3\" lang=\"en\"/><audio format=\"pcm\" lang=\"de\"/>"
                          "<pgc><vob file=\"" +
                          a + "\"/></pgc><pgc><vob file=\"" + b +
                          "\"/></pgc></titles></titleset></dvdauthor>";
  return dvdset::Author(path, xml);
}

// The dominant frequency of the first sound stream, from ffmpeg's mono decode: zero crossings.
double Frequency(const std::string& file) {
  std::string raw;
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a:0", "-ac", "1", "-ar",
                    "48000", "-f", "s16le", "-"},
                   &raw) != 0)
    return -1;
  const size_t n = raw.size() / 2;
  if (n < 4800) return -1;
  std::vector<int16_t> s(n);
  std::memcpy(s.data(), raw.data(), n * 2);
  // The middle of the sound: the encoder's start and end padding stay out.
  const size_t from = n / 4, to = n * 3 / 4;
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  return crossings / 2.0 / (double(to - from) / 48000);
}

double Duration(const std::string& file) {
  std::string out;
  tv3test::Run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file}, &out);
  return std::atof(out.c_str());
}

// Sets a source setting by its key; a success asking for the list to be read again counts.
int SetSourceValue(CVNTSrcModule* source, const std::string& key, int value) {
  CVNTPropertyList* list = nullptr;
  if (source->GetPropertyList(&list) != 0 || !list) return -1;
  for (int i = 0; i < list->count; ++i) {
    CVNTProperty* p = list->items[i];
    if (!p || key != p->GetKey()) continue;
    const int r = p->SetLong(value);
    return r == VNT_PROP_REREAD_ROW || r == VNT_PROP_REREAD_ALL || r == VNT_PROP_REBUILD ? 0 : r;
  }
  return -2;
}

class ProjectSettings : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#endif
  }
  // The program on the project alone: its exit status, the log in log_.
  int Convert(const std::string& project, const std::string& folder) {
#ifdef E2E_PROGRAM
    const std::string log = dir_.File("run" + std::to_string(++runs_) + ".log");
    const int rc = tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log, "/Targetdir:" + folder,
                                 "/Start", "/Closeapp", project});
    log_ = e2e::ReadText(log);
    return rc;
#else
    (void)project, (void)folder;
    return -1;
#endif
  }
  std::string log_;
  int runs_ = 0;
};

// The source's choices live in the project: title 2 (1 s) with its second track (660 Hz)
// is what the program converts, where the defaults would give title 1 (3 s) at 440 Hz. A
// project naming a source setting the import does not have is refused with its name.
TEST_F(ProjectSettings, ADvdSourcesTitleAndSoundTrackComeBackFromTheProject) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  const std::string set = tv3test::EnsureFile("e2e_project_two_titles", MakeTwoTitleFolder);
  ASSERT_FALSE(set.empty());
  const std::string ifo = set + "/VIDEO_TS/VIDEO_TS.IFO";
  const std::string project = dir_.File("dvd.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTSrcModule* source = nullptr;
    ASSERT_EQ(job->AddSourceFile(ifo.c_str(), &source, nullptr, 0), 0) << job.ErrorText(VNT_FAILED);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(SetSourceValue(source, "dvd_title_number", 1), 0);
    ASSERT_EQ(SetSourceValue(source, "audio_stream_id", 1), 0);
    ASSERT_EQ(job.AddTarget("MP3"), 0);
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  const std::string text = e2e::ReadText(project);
  EXPECT_NE(text.find("dvd_title_number=\"1\""), std::string::npos) << text;

  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  ASSERT_EQ(Convert(project, folder), 0) << log_;
  const auto files = e2e::FindFiles(folder, ".mp3");
  ASSERT_EQ(files.size(), 1u) << log_;
  EXPECT_NEAR(Duration(files[0]), 1.0, 0.15);
  EXPECT_NEAR(Frequency(files[0]), 660, 15);

  // A setting the import does not have stops the run and is named.
  std::string edited = text;
  const size_t at = edited.find("dvd_title_number=");
  ASSERT_NE(at, std::string::npos);
  edited.insert(at, "dvd_menu_language=\"2\" ");
  const std::string stale = dir_.File("stale.TVP");
  ASSERT_TRUE(tv3test::WriteFile(stale, edited.data(), edited.size()));
  EXPECT_EQ(Convert(stale, folder), 1) << log_;
  EXPECT_NE(log_.find("dvd_menu_language"), std::string::npos) << log_;
}

// The AVI target's codec choice is data: its type, state and name are written as binary
// values, a project read back holds the same bytes, and data larger than its setting is
// refused.
TEST_F(ProjectSettings, TheAviTargetsCodecDataIsKept) {
  if (!e2e::HaveAvi()) GTEST_SKIP() << "the AVI target is not built";
  const std::string project = dir_.File("avi.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job.AddTarget("AVI"), 0);
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  const std::string text = e2e::ReadText(project);
  for (const char* key :
       {"video_encoder_type.BIN", "video_encoder_name.BIN", "video_encoder_state.BIN"})
    EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text;
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job->OpenProject(project.c_str()), 0) << job.ErrorText(VNT_E_PROJECT);
    const std::string again = dir_.File("again.TVP");
    ASSERT_EQ(job->SaveProject(again.c_str()), 0);
    EXPECT_EQ(e2e::ReadText(again), text);
  }
  // 300 bytes for the 260-byte name.
  std::string edited = text;
  const size_t at = edited.find("video_encoder_name.BIN=\"");
  ASSERT_NE(at, std::string::npos);
  const size_t start = at + std::strlen("video_encoder_name.BIN=\"");
  const size_t end = edited.find('"', start);
  edited.replace(start, end - start, std::string(400, 'A'));
  const std::string big = dir_.File("big.TVP");
  ASSERT_TRUE(tv3test::WriteFile(big, edited.data(), edited.size()));
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  EXPECT_NE(job->OpenProject(big.c_str()), 0);
  EXPECT_NE(job.ErrorText(VNT_E_PROJECT).find("video_encoder_name"), std::string::npos)
      << job.ErrorText(VNT_E_PROJECT);
}

// A project naming a codec that is not installed opens, and its start is refused with the
// AVI target's own text: nothing is written. Saved with the default compressor or with one
// chosen, whose list entry here is another compressor: that one is not taken in its place.
TEST_F(ProjectSettings, AProjectsMissingCodecRefusesTheStart) {
  if (!e2e::HaveAvi()) GTEST_SKIP() << "the AVI target is not built";
  std::vector<std::string> saved;
  {
    const std::string project = dir_.File("avi.TVP");
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job.AddTarget("AVI"), 0);
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
    saved.push_back(project);
  }
#ifdef E2E_MAKE_PROJECT
  {
    const std::string project = dir_.File("huffyuv.TVP");
    std::string made, err;
    ASSERT_EQ(tv3test::Run({E2E_MAKE_PROJECT, project, "AVI", "video_frame_rate_code=14",
                            "video_encoder:Huffyuv Video Encoder"},
                           &made, &err),
              0)
        << err;
    ASSERT_NE(made.find("video_encoder=10"), std::string::npos) << made;
    saved.push_back(project);
  }
#endif
  for (const std::string& project : saved) {
    SCOPED_TRACE(project);
    std::string text = e2e::ReadText(project);
    auto replace = [&text](const std::string& key, const std::string& value) {
      const size_t at = text.find(key + "=\"");
      if (at == std::string::npos) return false;
      const size_t start = at + key.size() + 2, end = text.find('"', start);
      text.replace(start, end - start, value);
      return true;
    };
    // A codec of type 01 02 ... 10 named "Gone".
    ASSERT_TRUE(replace("video_encoder_type.BIN", "AQIDBAUGBwgJCgsMDQ4PEA=="));
    ASSERT_TRUE(replace("video_encoder_name.BIN", "R29uZQ=="));
    ASSERT_TRUE(tv3test::WriteFile(project, text.data(), text.size()));
    const std::string folder = project + ".out";
    fs::create_directories(folder);
#ifdef E2E_PROGRAM
    const std::string log = project + ".log";
    EXPECT_EQ(tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log, "/Targetdir:" + folder, "/Start",
                            "/Closeapp", project, e2e::Ts302m(1)}),
              1);
    const std::string written = e2e::ReadText(log);
    EXPECT_NE(written.find("a needed module is missing"), std::string::npos) << written;
    EXPECT_TRUE(e2e::FindFiles(folder, ".avi").empty());
#endif
  }
}

}  // namespace
