// The batch queue and drop-box submissions against stand-in farms: what the job server and
// the farm service receive, and what the user is told when they refuse or cannot be reached.
#include "tv3farm/queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "dacontainer/dacontainer.h"
#include "farm_fakes.h"
#include "stub_job_manager.h"
#include "tv3farm/job_paths.h"
#include "tv3test/support.h"

namespace tv3farm {
namespace {

using dacontainer::CDAContainer;
using dacontainer::CDAKeyPtr;
using testing::FakeFarmService;
using testing::FakeJobServer;

// A small project with one source and one destination. The drop box test looks up its root
// version, file name and output path again, to show that adding settings leaves the project's own
// content in place.
constexpr char kProject[] =
    "<?xml version=\"1.0\"?><stlmXML Version=\"3\">"
    "<Sources><Module_0 Filename=\"/tmp/in.ts\"/></Sources>"
    "<Destinations><Module_0><ModuleData VNT_P_Path=\"/tmp/out\"/></Module_0></Destinations>"
    "</stlmXML>";

class FakeSource : public testing::StubSource {
 public:
  explicit FakeSource(std::string name) : name_(std::move(name)) {}
  // Fills in only the file name, cut to the field's size and terminated; the rest of the structure
  // stays as the caller left it.
  int GetInfo(VNTModuleInfo* out, int) override {
    snprintf(out->file_name, sizeof out->file_name, "%s", name_.c_str());
    return 0;
  }

 private:
  std::string name_;
};

// An engine whose answers are set through public fields and which records the circumstances of its
// export.
class QueueEngine : public testing::StubJobManager {
 public:
  int ExportProject(char** text, int, win::BOOL overwrite) override {
    // The stitched name has to be caught here, because SubmitQueueJob changes it only for the time
    // of the export and puts the old one back before returning.
    exported_with_name = stitched;
    exported_overwrite = overwrite;
    *text = project.empty() ? nullptr : strdup(project.c_str());
    // An empty project makes the export fail with code 2 and a null text, which leads to the
    // NotExported outcome.
    return project.empty() ? 2 : 0;
  }
  win::BOOL GetStitchSources() override { return stitch; }
  int GetStitchedName(char* out, int size) override {
    snprintf(out, size_t(size), "%s", stitched.c_str());
    return 0;
  }
  int SetStitchedName(const char* name) override {
    stitched = name;
    return 0;
  }
  int GetSourceCount() override { return sources; }
  // The same source is returned for each index, so changing the count alone is enough to imitate
  // several sources.
  CVNTSrcModule* GetSource(int) override { return &source; }

  std::string project = kProject;
  std::string stitched;
  std::string exported_with_name;
  // Starts at -1, which is neither true nor false, so a check for 1 also proves that the export
  // took place.
  win::BOOL exported_overwrite = -1;
  win::BOOL stitch = 0;
  int sources = 1;
  // The folder, the space and the extension are there on purpose: the default source name must
  // come out as just "Evening News".
  FakeSource source{"/media/clips/Evening News.ts"};
};

// Gives each test its own runtime folder through XDG_RUNTIME_DIR and puts the variable back
// afterwards; an empty saved value leads to unsetting it.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_runtime_.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
  }
  tv3test::ScopedRegistry registry_;
  tv3test::TempDir runtime_;
  std::string old_runtime_;
  QueueEngine engine_;
};

// Reads one attribute of an XML text. Failures come back as marker texts in angle brackets, so a
// failed comparison shows whether the document, the key or the attribute was not there. An empty
// path means the root key.
std::string Attribute(const std::string& text, const char* key_path, const char* name) {
  CDAContainer c;
  if (!c.Open(text.c_str(), dacontainer::CDA_CONTAINER_XML, nullptr)) return "<no document>";
  CDAKeyPtr root(c.GetRootKey(), false);
  // Both pointers release their key at the end. When the path is empty they share the root, so an
  // extra reference is taken first; without it the root would be released once too often.
  CDAKeyPtr key(*key_path ? root->OpenKey(key_path) : (root->AddRef(), root.get()), false);
  if (!key) return "<no key>";
  char value[1040] = "<missing>";
  key->GetString(name, value, sizeof value, "<missing>");
  return value;
}

TEST_F(QueueTest, DefaultTexts) {
  tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026. With tm_isdst at
  // -1, mktime works out daylight saving itself, and the expected local times hold in any time
  // zone.
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 15;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  t.tm_isdst = -1;
  const time_t now = mktime(&t);
  EXPECT_EQ(DefaultJobName(now), "Job (12-15-26,09:05:07)");
  EXPECT_EQ(DefaultJobDescription(now), "Queued on Tuesday, December 15, 2026, 09:05");

  // The last field tells whether the virtual source name applies to the job at all.
  struct Case {
    const char* name;
    win::BOOL stitch;
    std::string stitched;
    int sources;
    std::string text;
    bool used;
  };
  // Without stitching, a single source lends its file name and several sources make a batch with
  // no name. With stitching the count does not matter: the stitched name is used, or a placeholder
  // when it is empty.
  const Case cases[] = {
      {"one source", 0, "", 1, "Evening News", true},
      {"three sources", 0, "", 3, "N/A (batch job)", false},
      {"stitched", 1, "Joined", 3, "Joined", true},
      {"stitched without a name", 1, "", 2, "{stitched sources}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.stitch = c.stitch;
    engine_.stitched = c.stitched;
    engine_.sources = c.sources;
    const VirtualSource v = DefaultVirtualSource(&engine_);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.used, c.used);
  }
  const QueueJobForm form = DefaultQueueJobForm(&engine_, now);
  // The index counts from 0 while the sent priority is one higher, so the default 4 goes out as 5.
  EXPECT_EQ(form.priority_index, 4);
  EXPECT_EQ(form.segment_index, 2);
  EXPECT_FALSE(form.grid_allowed);
}

TEST_F(QueueTest, JobReachesTheJobServer) {
  FakeJobServer server;
  COrbiqInterfaceImp farm;
  // A name that differs from the source's, so that the checks can tell the temporary name from the
  // restored one.
  engine_.stitched = "Old name";
  QueueJobForm form = DefaultQueueJobForm(&engine_, 0);
  form.name = "Nightly";
  form.description = "All of it";
  form.priority_index = 6;
  form.policy_index = 1;
  form.split_targets = true;
  // The options of a start with "/Queue": the folder given here must arrive in the project as
  // DefaultTargetDir.
  QueueRunOptions options{true, "/srv/out/"};
  // Starts at a value other than success, so the 0 checked below must have been written by the
  // call.
  int32_t result = -1;
  ASSERT_EQ(SubmitQueueJob(&engine_, form, options, farm, &result), FarmOutcome::Submitted);
  EXPECT_EQ(result, 0);
  // The one source's name was the stitched name for the export, and the old one is back.
  EXPECT_EQ(engine_.exported_with_name, "Evening News");
  EXPECT_EQ(engine_.stitched, "Old name");
  EXPECT_EQ(engine_.exported_overwrite, 1);

  const auto subs = server.Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_STREQ(subs[0].info.name, "Nightly");
  EXPECT_STREQ(subs[0].info.description, "All of it");
  EXPECT_STREQ(subs[0].info.application, "Transvue 3");
  // Index 6 in the form is sent as 7.
  EXPECT_EQ(subs[0].info.priority, 7);
  EXPECT_EQ(subs[0].info.constant, 16);
  const std::string& text = subs[0].text;
  // In the text the setting's name carries the suffix .DWD; reading through the container uses the
  // name without it.
  EXPECT_NE(text.find("TargetOverWrite.DWD"), std::string::npos);
  CDAContainer c;
  ASSERT_TRUE(c.Open(text.c_str(), dacontainer::CDA_CONTAINER_XML, nullptr));
  CDAKeyPtr root(c.GetRootKey(), false);
  CDAKeyPtr settings(root->OpenChild("ProjectSettings"), false);
  ASSERT_TRUE(settings);
  // The fallback 9 is a value no setting here should have, so a missing setting fails the check
  // and cannot pass for 0 or 1.
  EXPECT_EQ(settings->GetDword("TargetOverWrite", 9), 1u);
  EXPECT_EQ(settings->GetDword("MultiSourceSplitting", 9), 1u);
  EXPECT_EQ(settings->GetDword("MultiTargetSplitting", 9), 1u);
  EXPECT_EQ(settings->GetDword("RenderMacroGrid", 9), 0u);
  // With the grid off, its switch is written as 0 and the number of segments is left out
  // altogether.
  EXPECT_FALSE(settings->HasValue("MacroGridSegments"));
  EXPECT_EQ(Attribute(text, "ProjectSettings", "DefaultTargetDir"), "/srv/out/");
  EXPECT_EQ(LastFarmChoice(7), "Local");
}

TEST_F(QueueTest, RefusalsAreToldToTheUser) {
  {
    // The inner block ends the server's life, so the calls after it find no job server.
    FakeJobServer server(int32_t(0x80040001));
    COrbiqInterfaceImp farm;
    int32_t result = 0;
    const FarmOutcome o =
        SubmitQueueJob(&engine_, DefaultQueueJobForm(&engine_, 0), {}, farm, &result);
    EXPECT_EQ(o, FarmOutcome::Refused);
    EXPECT_EQ(OutcomeMessage(o, result),
              "The render farm's job server refused the job (error 0x80040001).");
    // Without "/Queue" no target folder is written.
    const auto subs = server.Submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(Attribute(subs[0].text, "ProjectSettings", "DefaultTargetDir"), "<missing>");
  }
  COrbiqInterfaceImp none;
  const FarmOutcome o = SubmitQueueJob(&engine_, DefaultQueueJobForm(&engine_, 0), {}, none);
  EXPECT_EQ(o, FarmOutcome::NoServer);
  EXPECT_EQ(OutcomeMessage(o, 0),
            "The render farm's job server is not installed or cannot be started.");
  // There is still no server at this point, yet the outcome is NotExported and not NoServer: a
  // failed export is reported ahead of a missing server.
  engine_.project.clear();
  EXPECT_EQ(SubmitQueueJob(&engine_, DefaultQueueJobForm(&engine_, 0), {}, none),
            FarmOutcome::NotExported);
}

TEST_F(QueueTest, ProjectTextNotADocumentIsSentAsItIs) {
  // Text that cannot be parsed has no place for the settings, so it is handed back unchanged.
  QueueProjectSettings s;
  EXPECT_EQ(AddQueueSettings("not a document", s), "not a document");
}

TEST_F(QueueTest, SourcesReachTheDropBox) {
  FakeJobServer server;
  server.SetFarm(1, {"127.0.0.1"});
  FakeFarmService service;
  service.SetReply("CM_GetMediaSubmitFolder", "<stlmXML MediaSubmitFolder=\"M:\\\"/>");
  // The first path ends in a backslash and the second does not; the second box must still be named
  // after its last folder, "\Box2".
  service.SetReply("CW_WatchGetList",
                   "<stlmXML><B0 Path=\"D:\\Watch\\Box1\\\" "
                   "GUID=\"{11111111-2222-3333-4455-66778899AABB}\"/>"
                   "<B1 Path=\"D:\\Watch\\Box2\" "
                   "GUID=\"{22222222-2222-3333-4455-66778899AABB}\"/></stlmXML>");
  // The remembered name must win over the order of the list: the second box is chosen although the
  // first comes before it.
  RememberFarmChoice(8, "Drop Box 1 (\\Box2)");
  DropBoxForm form = DefaultDropBoxForm(&engine_, 0);
  form.name = "Drop job";
  form.description = "Sources only";
  ChooseDropBox(&form, CFarmMachineList());
  ASSERT_TRUE(form.has_box);
  EXPECT_EQ(form.box.display_name, "Drop Box 1 (\\Box2)");
  EXPECT_EQ(form.host, "127.0.0.1");
  ASSERT_EQ(SubmitToDropBox(&engine_, form), FarmOutcome::Submitted);
  EXPECT_EQ(engine_.exported_overwrite, 1);

  auto connections = service.WaitForConnections(2);
  ASSERT_EQ(connections.size(), 2u);
  const std::vector<std::string>& m = connections[1];
  ASSERT_EQ(m.size(), 3u);  // connect, the command, disconnect
  const std::string& command = m[1];
  // The command and the project share one root: the command's own attributes stand beside the
  // project's, and the sources and destinations follow as they were exported.
  EXPECT_EQ(Attribute(command, "", "MirellAPIVer"), "1");
  EXPECT_EQ(Attribute(command, "", "TaskType"), "WatchCommand");
  EXPECT_EQ(Attribute(command, "", "Version"), "3");  // the project root's attributes follow
  EXPECT_EQ(Attribute(command, "WatchCommand", "Command"), "SubmitSources");
  EXPECT_EQ(Attribute(command, "WatchCommand", "GUID"), "{22222222-2222-3333-4455-66778899AABB}");
  EXPECT_EQ(Attribute(command, "WatchCommand", "Name"), "Drop job");
  EXPECT_EQ(Attribute(command, "WatchCommand", "Description"), "Sources only");
  EXPECT_EQ(Attribute(command, "WatchCommand", "User"), "Transvue 3");
  EXPECT_EQ(Attribute(command, "Sources\\Module_0", "Filename"), "/tmp/in.ts");
  {
    CDAContainer c;
    ASSERT_TRUE(c.Open(command.c_str(), dacontainer::CDA_CONTAINER_XML, nullptr));
    CDAKeyPtr root(c.GetRootKey(), false);
    CDAKeyPtr settings(root->OpenChild("ProjectSettings"), false);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->GetDword("MultiSourceSplitting", 9), 1u);
    EXPECT_FALSE(settings->HasValue("TargetOverWrite"));  // the drop box sets only this one
  }
  char machine[520];
  ASSERT_TRUE(GetWorkstationName(machine));
  // The sending machine's name is added to the destination's data, next to the output path that
  // was already there.
  EXPECT_EQ(Attribute(command, "Destinations\\Module_0\\ModuleData", "CreatorMachine"), machine);
  EXPECT_EQ(Attribute(command, "Destinations\\Module_0\\ModuleData", "VNT_P_Path"), "/tmp/out");
  EXPECT_EQ(LastFarmChoice(8), "Drop Box 1 (\\Box2)");
}

TEST_F(QueueTest, DropBoxFailuresAreToldToTheUser) {
  DropBoxForm form = DefaultDropBoxForm(&engine_, 0);
  // No machine chosen: nothing is sent.
  EXPECT_EQ(SubmitToDropBox(&engine_, form), FarmOutcome::NoDropBox);
  EXPECT_NE(OutcomeMessage(FarmOutcome::NoDropBox, 0), "");
  // Filling in the machine and the box by hand skips the lookup, so the failures below come from
  // the sending alone.
  form.host = "127.0.0.1";
  form.has_box = true;
  form.box.submit_path = "D:\\Watch";
  {
    // The service takes the command but never answers.
    FakeFarmService service;
    service.SetWatchReply("");
    EXPECT_EQ(SubmitToDropBox(&engine_, form), FarmOutcome::SendFailed);
    // The one connection shows that the service was reached, so this failure comes from the
    // missing answer and not from connecting.
    EXPECT_EQ(service.WaitForConnections(1).size(), 1u);
  }
  // The service is not there.
  EXPECT_EQ(SubmitToDropBox(&engine_, form), FarmOutcome::SendFailed);
  EXPECT_EQ(OutcomeMessage(FarmOutcome::SendFailed, 0),
            "The job could not be handed to the drop box: the farm machine cannot be reached or "
            "did not answer.");
  // An empty watch path sends nothing.
  form.box.submit_path.clear();
  EXPECT_EQ(SubmitToDropBox(&engine_, form), FarmOutcome::NoDropBox);
}

}  // namespace
}  // namespace tv3farm
