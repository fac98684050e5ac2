// Projects saved, reopened, exported and imported through the engine module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "engine_module.h"
#include "platform/module_loader.h"
#include "plugin_folder.h"
#include "tv3test/support.h"
#include "vntkrnl/vntkrnl.h"

namespace {

// Each test fills a job manager with the same small job, writes it out as a project file or text,
// and loads that into another manager made from the same engine module. Whole jobs are compared
// through Describe, which turns a job into text, so a difference shows as readable lines. SetUp
// puts two source files in a temporary folder, one of them in a subfolder, and projects are saved
// beside them so that paths can be relative. Managers must be gone before the module is unloaded,
// which the order of the members ensures for jm_.
class EngineProject : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module_));
    jm_ = Make();
    // Sources in the project's folder and beside it.
    for (const char* f : {"clip.mpg", "sub/second.ts"}) {
      std::string p = dir_.File(f);
      // The result is not looked at, as a missing folder makes the write below fail.
      if (std::strchr(f, '/')) mkdir(dir_.File("sub").c_str(), 0700);
      ASSERT_TRUE(tv3test::WriteFile(p, "x", 1));
    }
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failed creation is
  // recorded and a null pointer comes back.
  std::unique_ptr<JobManager> Make() {
    JobManager* jm = nullptr;
    EXPECT_EQ(module_->Function<VNTCreateJobMgrFn>("CreateJobMgr")(&jm, nullptr, nullptr, 851), 0);
    return std::unique_ptr<JobManager>(jm);
  }
  void BuildJob(JobManager* jm) {
    CVNTSrcModule* a = nullptr;
    CVNTSrcModule* b = nullptr;
    ASSERT_EQ(jm->AddSourceFile(dir_.File("clip.mpg").c_str(), &a, nullptr, 0), 0);
    ASSERT_EQ(jm->AddSourceFile(dir_.File("sub/second.ts").c_str(), &b, nullptr, 0), 0);
    // One source gets only an in point and the other only an out point, so swapped sources or
    // swapped points show up in Describe.
    ASSERT_EQ(a->SetInPoint(2700000), 0);
    ASSERT_EQ(b->SetOutPoint(13500000), 0);
    VNTPresetInfo t{};
    ASSERT_EQ(jm->GetTemplate(1, &t), 0);
    ASSERT_EQ(jm->AddTargetsFromTemplate(&t, nullptr), 0);
    // The import test expects this folder back as the output path of the target.
    ASSERT_EQ(jm->SetDefaultTargetDir("/out/dvd"), 0);
    ASSERT_EQ(jm->SetStitchSources(TRUE), 0);
    ASSERT_EQ(jm->SetStitchedName("joined"), 0);
  }
  // The job as a comparable text: sources, points, targets, folders, settings.
  static std::string Describe(JobManager* jm) {
    std::string out;
    // The loop ends at the first null source, so the text covers them all in order without asking
    // for the count.
    for (int i = 0; CVNTSrcModule* s = jm->GetSource(i); ++i) {
      char name[260] = {};
      s->GetName(name, sizeof name);
      out += std::string("S ") + name + " " + std::to_string(s->GetInPoint()) + " " +
             std::to_string(s->GetOutPoint()) + "\n";
    }
    for (int i = 0; CVNTDstModule* t = jm->GetTarget(i); ++i) {
      VNTPresetInfo d{};
      t->GetDescription(&d);
      char path[260] = {};
      t->GetOutputPath(path);
      out += std::string("T ") + d.name + " " + path + "\n";
    }
    char stitched[260] = {};
    jm->GetStitchedName(stitched, sizeof stitched);
    out += "stitch " + std::to_string(jm->GetStitchSources()) + " " + stitched + "\n";
    return out;
  }
  // Gives an empty text when the engine has no information for the status.
  std::string Message(JobManager* jm, int status) {
    VNTErrorInfo info{};
    return jm->GetErrorInfo(status, &info) == 0 ? info.message : "";
  }

  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
  std::unique_ptr<platform::LoadedModule> module_;
  std::unique_ptr<JobManager> jm_;
};

TEST_F(EngineProject, SavedAndReopenedGivesTheSameJob) {
  BuildJob(jm_.get());
  const std::string project = dir_.File("job.tv3");
  ASSERT_EQ(jm_->SaveProject(project.c_str()), 0) << Message(jm_.get(), VNT_E_PROJECT);
  auto bytes = tv3test::ReadFile(project);
  std::string text(bytes.begin(), bytes.end());
  for (const char* part : {"stlmXML", "Sources", "Destinations", "ProjectSettings"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  // Sources inside the project's folder are kept relative to it.
  EXPECT_EQ(text.find(dir_.path() + "/clip.mpg"), std::string::npos);

  // This manager never ran BuildJob, so the sources and targets it describes must have come from
  // the file.
  auto other = Make();
  ASSERT_EQ(other->OpenProject(project.c_str()), 0) << Message(other.get(), VNT_E_PROJECT);
  EXPECT_EQ(Describe(other.get()), Describe(jm_.get()));
}

TEST_F(EngineProject, RelativeSourcesFollowTheProjectFolder) {
  BuildJob(jm_.get());
  ASSERT_EQ(jm_->SaveProject(dir_.File("job.tv3").c_str()), 0);
  tv3test::TempDir moved;
  // The trailing "/." copies the folder's contents and not the folder itself, so job.tv3 and sub
  // land directly in the new folder.
  ASSERT_EQ(tv3test::Run({"cp", "-r", dir_.path() + "/.", moved.path()}), 0);
  auto other = Make();
  ASSERT_EQ(other->OpenProject(moved.File("job.tv3").c_str()), 0)
      << Message(other.get(), VNT_E_PROJECT);
  char name[260] = {};
  ASSERT_NE(other->GetSource(1), nullptr);
  other->GetSource(1)->GetName(name, sizeof name);
  // The old files still exist, so a path left pointing at them would open without an error; only
  // the name shows which folder was used.
  EXPECT_EQ(std::string(name), moved.File("sub/second.ts"));
}

TEST_F(EngineProject, BadProjectsGiveAClearErrorAndChangeNothing) {
  BuildJob(jm_.get());
  ASSERT_EQ(jm_->SaveProject(dir_.File("good.tv3").c_str()), 0);
  auto good = tv3test::ReadFile(dir_.File("good.tv3"));
  std::string text(good.begin(), good.end());
  std::string missing = text;
  size_t at = missing.find("clip.mpg");
  ASSERT_NE(at, std::string::npos);
  // Both names have 8 characters, so the text keeps its length and just the first mention of the
  // file changes.
  missing.replace(at, 8, "gone.xyz");
  // The words are a piece of text that the error message has to contain.
  struct Case {
    const char* name;
    std::string text;
    const char* words;
  };
  // Four ways to fail: a source that is not there, XML cut off halfway, bytes that are not XML,
  // and well-formed XML with a foreign root, which must be reported in words of its own.
  const Case cases[] = {
      {"missing.tv3", missing, "gone.xyz"},
      {"cut.tv3", text.substr(0, text.size() / 2), "damaged"},
      {"junk.tv3", "\x01\x02 not xml at all", "damaged"},
      {"other.tv3", "<?xml version=\"1.0\"?><Something/>", "project"},
  };
  // The job is filled before the bad files are opened, so a load that clears or half replaces it
  // shows as a difference.
  auto job = Make();
  BuildJob(job.get());
  const std::string before = Describe(job.get());
  for (const Case& c : cases) {
    ASSERT_TRUE(tv3test::WriteFile(dir_.File(c.name), c.text.data(), c.text.size()));
    int r = job->OpenProject(dir_.File(c.name).c_str());
    EXPECT_NE(r, 0) << c.name;
    EXPECT_NE(Message(job.get(), r).find(c.words), std::string::npos)
        << c.name << ": " << Message(job.get(), r);
    // Compared after each file, because the same job goes on to the next case and a change would
    // otherwise be blamed on the wrong one.
    EXPECT_EQ(Describe(job.get()), before) << c.name;
  }
  EXPECT_NE(job->OpenProject(dir_.File("absent.tv3").c_str()), 0);
  EXPECT_EQ(Describe(job.get()), before);
}

// Projects saved before sources and targets were numbered Module_N ("Source" with "Path",
// "Destination" with "Settings") still open to the same job.
TEST_F(EngineProject, EarlierLayoutStillOpens) {
  // The earlier layout is made by renaming the tags of a fresh save, so no stored sample is
  // needed.
  BuildJob(jm_.get());
  const std::string project = dir_.File("job.tv3");
  ASSERT_EQ(jm_->SaveProject(project.c_str()), 0) << Message(jm_.get(), VNT_E_PROJECT);
  auto bytes = tv3test::ReadFile(project);
  std::string text(bytes.begin(), bytes.end());
  // The text is split here because the same Module_N tag has to become Source before this point
  // and Destination after it.
  const size_t targets = text.find("<Destinations");
  ASSERT_NE(targets, std::string::npos) << text;
  std::string sources = text.substr(0, targets), rest = text.substr(targets);
  // Without these checks a renamed tag would make the replacements do nothing, and the test would
  // pass by opening the current layout.
  ASSERT_NE(sources.find("<Module_1"), std::string::npos) << text;
  ASSERT_NE(rest.find("<ModuleData"), std::string::npos) << text;
  // The pattern has no angle brackets, so opening and closing tags change together: <Module_1> and
  // </Module_1> become <Source> and </Source>.
  sources = std::regex_replace(sources, std::regex("Module_[0-9]+"), "Source");
  sources = std::regex_replace(sources, std::regex("Filename"), "Path");
  rest = std::regex_replace(rest, std::regex("Module_[0-9]+"), "Destination");
  rest = std::regex_replace(rest, std::regex("ModuleData"), "Settings");
  const std::string old = sources + rest;
  const std::string earlier = dir_.File("earlier.tv3");
  ASSERT_TRUE(tv3test::WriteFile(earlier, old.data(), old.size()));
  auto other = Make();
  ASSERT_EQ(other->OpenProject(earlier.c_str()), 0) << Message(other.get(), VNT_E_PROJECT) << old;
  EXPECT_EQ(Describe(other.get()), Describe(jm_.get()));
}

TEST_F(EngineProject, ExportedTextImportsTargetsAndSettings) {
  BuildJob(jm_.get());
  char* text = nullptr;
  ASSERT_EQ(jm_->ExportProject(&text, 0, FALSE), 0);
  ASSERT_NE(text, nullptr);
  std::string copy = text;
  // The exported text belongs to the caller and is released with free, hence the copy taken first.
  std::free(text);
  auto other = Make();
  ASSERT_EQ(other->ImportProject(copy.c_str()), 0) << Message(other.get(), VNT_E_PROJECT);
  EXPECT_EQ(other->GetSourceCount(), 0);  // sources come from the caller
  ASSERT_EQ(other->GetTargetCount(), 1);
  char path[260] = {};
  other->GetTarget(0)->GetOutputPath(path);
  EXPECT_STREQ(path, "/out/dvd");
  EXPECT_TRUE(other->GetStitchSources());
  EXPECT_NE(other->ImportProject("<broken"), 0);
  // Still the one target from the good import: the broken text neither added to it nor removed it.
  EXPECT_EQ(other->GetTargetCount(), 1);
}

}  // namespace
