// The engine module loaded by path, as the program loads it: entry points, error records,
// plug-in loading from the plug-in folder, sources by extension and targets from templates.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/module_loader.h"
#include "platform/registry.h"
#include "plugin_folder.h"
#include "tv3test/support.h"
#include "vntkrnl/vntkrnl.h"

namespace {

// The suite shares one loaded module, while each test gets its own scoped registry and its own job
// manager, made through the module's exported function. Tests reach the engine either through jm_
// or through the exported functions looked up by name. Members are destroyed in reverse order of
// declaration, so the manager goes while the scoped registry is still in place.
class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    enginetest::PluginFolder();
    std::string why;
    // release() takes the module out of its unique_ptr, so no destructor runs for it when this
    // function returns or when the suite ends.
    module_ = platform::LoadedModule::Load(VNT_ENGINE_PATH, &why).release();
    ASSERT_NE(module_, nullptr) << why;
  }
  void SetUp() override {
    // A fatal failure in SetUpTestSuite leaves module_ null. Checking it again makes the test stop
    // here instead of dereferencing null on the next line.
    ASSERT_NE(module_, nullptr);
    create_ = module_->Function<VNTCreateJobMgrFn>("CreateJobMgr");
    error_ = module_->Function<VNTGetErrorInfoFn>("GetVNTErrorInfo");
    ASSERT_NE(create_, nullptr);
    ASSERT_NE(error_, nullptr);
    JobManager* jm = nullptr;
    ASSERT_EQ(create_(&jm, nullptr, nullptr, VNT_CLIENT_PROGRAM), 0);
    ASSERT_NE(jm, nullptr);
    // From here jm_ owns the manager and deletes it after the test.
    jm_.reset(jm);
  }
  std::string ErrorText(int status) {
    VNTErrorInfo info{};
    // A status without a record gives a fixed text, so a search for expected words fails with
    // something readable.
    if (jm_->GetErrorInfo(status, &info) != 0) return "<no record>";
    return info.message;
  }

  static platform::LoadedModule* module_;  // stays mapped: the plug-ins' threads live in it
  tv3test::ScopedRegistry registry_;
  VNTCreateJobMgrFn create_ = nullptr;
  VNTGetErrorInfoFn error_ = nullptr;
  std::unique_ptr<JobManager> jm_;
};
platform::LoadedModule* Engine::module_ = nullptr;

TEST_F(Engine, ExportsTheNineEntryPoints) {
  for (const char* name : kVNTEntryNames) EXPECT_NE(module_->Symbol(name), nullptr) << name;
  // Nothing else of the module's insides is visible to the program.
  EXPECT_EQ(module_->Symbol("TPIExecute"), nullptr);
}

// The Queue button follows this answer: jobs can be queued when the farm's job server is
// listening for this user or can be started from its configured program.
TEST_F(Engine, JobsCanBeQueuedWhenTheJobServerIsThere) {
  tv3test::TempDir dir;
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may invalidate the pointer getenv returned. After this
  // old_runtime only tells whether the variable was set at all.
  const std::string saved = old_runtime ? old_runtime : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const std::string program = dir.File("jobserver");
  const std::string plain = dir.File("notes.txt");
  ASSERT_TRUE(tv3test::WriteFile(program, "#!/bin/sh\n", 10));
  // The execute permission is what makes this file a program; notes.txt gets no such call.
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  ASSERT_TRUE(tv3test::WriteFile(plain, "x", 1));
  const char* key = "SOFTWARE\\Veltrane\\Transvue 3\\Common";
  using platform::registry::Root;

  // Asked before the registry value or the socket exists, so neither way to a server is open.
  EXPECT_EQ(jm_->CanQueueJobs(), FALSE) << "no server, nothing configured";
  struct Case {
    std::string server;
    win::BOOL can;
  };
  // Every row overwrites the same registry value, and the last one stays there after the loop. It
  // has to be a row that answers FALSE, or the socket checks below would pass on the configured
  // program alone.
  const Case cases[] = {
      {program, TRUE},
      {plain, FALSE},             // not a program
      {dir.path(), FALSE},        // a folder
      {"jobserver", FALSE},       // not an absolute path
      {dir.File("gone"), FALSE},  // missing
      {"", FALSE},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::registry::SetString(Root::LocalMachine, key, "OrbiqServer", c.server));
    EXPECT_EQ(jm_->CanQueueJobs(), c.can) << c.server;
  }

  // A server listening on its socket, with nothing configured to start.
  const std::string socket_path = dir.File("transvue3-jobserver");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes size() + 1 bytes: the path and its terminating
  // zero.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(jm_->CanQueueJobs(), TRUE);
  // Closing a Unix socket leaves its file in the folder, so the path is unlinked before a plain
  // file takes its place.
  close(fd);
  unlink(socket_path.c_str());
  // A plain file in the socket's place is no server.
  ASSERT_TRUE(tv3test::WriteFile(socket_path, "x", 1));
  EXPECT_EQ(jm_->CanQueueJobs(), FALSE);

  // The environment belongs to the whole process, so later tests must find the variable as it was,
  // including not set.
  if (old_runtime)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(Engine, OperationsWithoutTheirObjectsSayWhy) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to a plain function pointer, so each row can carry its own
    // call.
    int (*call)(JobManager*);
    const char* words;
  };
  const Case cases[] = {
      {"filter preset", [](JobManager* j) { return j->DeleteFilterPreset(nullptr); }, "No preset"},
      {"droplet", [](JobManager* j) { return j->LoadDroplet(TPIGuid{}); }, "no longer exists"},
      {"preset category", [](JobManager* j) { return j->UpdatePresetCategory(nullptr); },
       "No preset"},
      {"filter of no source",
       [](JobManager* j) { return j->ApplySourceFilterPreset(nullptr, nullptr, nullptr); },
       "not in the job"},
  };
  for (const Case& c : cases) {
    int status = c.call(jm_.get());
    EXPECT_NE(status, 0) << c.what;
    VNTErrorInfo info{};
    // The status comes from a method of the manager but is looked up through the exported
    // function, so the record has to be reachable from both.
    ASSERT_EQ(error_(status, &info), 0) << c.what;
    EXPECT_NE(std::string(info.message).find(c.words), std::string::npos) << info.message;
    EXPECT_STREQ(info.module, "VNTKRNL");
  }
  // This call returns a pointer and no status, so it stands outside the table.
  EXPECT_EQ(jm_->OpenFilterVideoPreview(nullptr), nullptr);
}

TEST_F(Engine, ErrorRecordsRoundTripAndUnknownStatusesFail) {
  VNTErrorInfo mine{};
  std::strcpy(mine.message, "Disk full");
  std::strcpy(mine.module, "Caller");
  // Stored through the manager and read back through the export. The neighbouring status 0x7778
  // was not set and must fail, and so must a null record for a status that does exist.
  ASSERT_EQ(jm_->SetErrorInfo(0x7777, &mine), 0);
  VNTErrorInfo back{};
  ASSERT_EQ(error_(0x7777, &back), 0);
  EXPECT_STREQ(back.message, "Disk full");
  EXPECT_STREQ(back.module, "Caller");
  EXPECT_NE(error_(0x7778, &back), 0);
  EXPECT_NE(error_(0x7777, nullptr), 0);
}

TEST_F(Engine, FindsThePluginsOfTheFolder) {
  std::vector<std::string> types = jm_->GetSourceFileTypes();
  for (const char* ext : {"mpg", "ts", "m2t"})
    EXPECT_NE(std::find(types.begin(), types.end(), ext), types.end()) << ext;
  EXPECT_NE(std::find(types.begin(), types.end(), "probe"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "prb"), types.end());
  // The junk file and the module without the plug-in export are left out.
  ASSERT_EQ(jm_->GetTemplateCount(), 2);  // the test destination and the sink
  std::vector<uint32_t> classes;
  for (int i = 0; i < 2; ++i) {
    VNTPresetInfo t{};
    ASSERT_EQ(jm_->GetTemplate(i, &t), 0);
    classes.push_back(t.target_class.Data1);
  }
  // Sorted so that the check does not depend on the order in which the plug-ins were found.
  std::sort(classes.begin(), classes.end());
  EXPECT_EQ(classes, (std::vector<uint32_t>{0x5A1C0DE6u, 0x5A1C0DE8u}));
  VNTPresetInfo none{};
  // With two templates the valid indices are 0 and 1, so 2 is the first one refused.
  EXPECT_NE(jm_->GetTemplate(2, &none), 0);
}

TEST_F(Engine, AddsSourcesByExtension) {
  CVNTSrcModule* src = nullptr;
  // The extension is in upper case while the type list holds "ts", so the match has to ignore
  // case.
  ASSERT_EQ(jm_->AddSourceFile("/media/clip.TS", &src, nullptr, 0), 0) << ErrorText(VNT_E_SOURCE);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(jm_->GetSourceCount(), 1);
  EXPECT_EQ(jm_->GetSource(0), src);
  EXPECT_EQ(jm_->GetSource(1), nullptr);
  EXPECT_EQ(jm_->GetSource(-1), nullptr);
  EXPECT_TRUE(src->HasStream(0));
  EXPECT_TRUE(src->HasStream(1));
  // 27,000,000 ticks over 25 pictures make 1,080,000 ticks a picture.
  EXPECT_EQ(src->GetDuration(), 27000000);
  EXPECT_EQ(src->GetFrameCount(), 25);
  char name[260] = {};
  ASSERT_EQ(src->GetName(name, sizeof name), 0);
  EXPECT_STREQ(name, "/media/clip.TS");
  VNTVideoFormat vf{};
  vf.stream = -1;
  ASSERT_EQ(src->GetVideoFormat(0, &vf), 0);
  EXPECT_EQ(vf.width, 64);
  EXPECT_EQ(vf.height, 36);
  // With a single source the job is as long as that source.
  EXPECT_EQ(jm_->GetJobLength(), 27000000);

  CVNTSrcModule* audio_only = nullptr;
  ASSERT_EQ(jm_->AddSourceFile("/media/novideo.mpg", &audio_only, nullptr, 0), 0);
  EXPECT_FALSE(audio_only->HasStream(0));
  // The second source moves from index 1 to the front. With two sources only 0 and 1 are
  // positions, so the move to 2 below is refused.
  ASSERT_EQ(jm_->MoveSource(audio_only, 0), 0);
  EXPECT_EQ(jm_->GetSource(0), audio_only);
  EXPECT_NE(jm_->MoveSource(audio_only, 2), 0);
  ASSERT_EQ(jm_->RemoveSource(src), 0);
  // A source can be taken out once; the second attempt fails and the count stays at one.
  EXPECT_NE(jm_->RemoveSource(src), 0);
  EXPECT_EQ(jm_->GetSourceCount(), 1);
}

TEST_F(Engine, SourcesThatCannotBeOpenedLeaveTheJobAsItWas) {
  struct Case {
    const char* path;
    int status;
    const char* words;
  };
  const Case cases[] = {
      {"/media/clip.xyz", VNT_E_NO_PLUGIN, "clip.xyz"},
      {"/media/noext", VNT_E_NO_PLUGIN, "noext"},
      {"/media/fail.ts", VNT_E_SOURCE, "fail.ts could not be opened"},
      {"", VNT_E_BAD_ARGUMENT, "No source file"},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value, so the null check below proves that the failing call cleared it.
    CVNTSrcModule* out = reinterpret_cast<CVNTSrcModule*>(1);
    EXPECT_EQ(jm_->AddSourceFile(c.path, &out, nullptr, 0), c.status) << c.path;
    EXPECT_EQ(out, nullptr);
    // Two rows share VNT_E_NO_PLUGIN. Finding each row's own file name shows that a later failure
    // replaces the text of an earlier one.
    EXPECT_NE(ErrorText(c.status).find(c.words), std::string::npos) << ErrorText(c.status);
  }
  EXPECT_EQ(jm_->GetSourceCount(), 0);
}

TEST_F(Engine, TargetsFromTemplatesTakeTheDefaultFolder) {
  VNTPresetInfo t{};
  ASSERT_EQ(jm_->GetTemplate(0, &t), 0);
  CVNTDstModule* first = nullptr;
  ASSERT_EQ(jm_->AddTargetsFromTemplate(&t, &first), 0);
  ASSERT_NE(first, nullptr);
  // A folder set later reaches the targets already in the job too.
  ASSERT_EQ(jm_->SetDefaultTargetDir("/out/dvd"), 0);
  char path[260] = {};
  ASSERT_EQ(first->GetOutputPath(path), 0);
  EXPECT_STREQ(path, "/out/dvd");
  CVNTDstModule* second = nullptr;
  // Added after the folder was set, whereas the first target was already in the job; both must
  // report the same folder.
  ASSERT_EQ(jm_->AddTargetsFromTemplate(&t, &second), 0);
  ASSERT_EQ(second->GetOutputPath(path), 0);
  EXPECT_STREQ(path, "/out/dvd");
  EXPECT_EQ(jm_->GetTargetCount(), 2);
  EXPECT_EQ(jm_->GetTarget(2), nullptr);
  VNTPresetInfo desc{};
  ASSERT_EQ(first->GetDescription(&desc), 0);
  EXPECT_EQ(desc.target_class.Data1, t.target_class.Data1);

  VNTPresetInfo unknown{};
  // No plug-in of the folder has this class. The call is refused even with no place given for the
  // new target, and the job keeps its two targets.
  unknown.target_class.Data1 = 0xDEADBEEF;
  EXPECT_EQ(jm_->AddTargetsFromTemplate(&unknown, nullptr), VNT_E_NO_PLUGIN);
  EXPECT_EQ(jm_->GetTargetCount(), 2);
  ASSERT_EQ(jm_->ClearProject(), 0);
  EXPECT_EQ(jm_->GetTargetCount(), 0);
  EXPECT_EQ(jm_->GetConvertItem(0), nullptr);
}

TEST_F(Engine, HostSamplesAreCountedAndFreedOnce) {
  auto allocate = module_->Function<VNTAllocateSampleFn>("AllocateSampleMFC");
  auto release = module_->Function<VNTReleaseSampleFn>("ReleaseSampleMFC");
  ASSERT_NE(allocate, nullptr);
  ASSERT_NE(release, nullptr);
  TPIStreamFormat f;
  f.Init(0);
  f.video.width = 720;
  f.video.height = 576;
  f.video.SetPixelType(TPI_PIXEL_YUY2);
  TPISample* s = nullptr;
  ASSERT_EQ(allocate(&s, &f), 0);
  ASSERT_NE(s, nullptr);
  // YUY2 takes two bytes a pixel: 720 * 2 = 1440.
  EXPECT_EQ(s->GetBuffer()->stride, 1440);
  // Now there are two references, one from the allocation and one from here, so two releases
  // succeed and the third is refused.
  s->AddRef();
  EXPECT_EQ(release(s), 0);
  EXPECT_EQ(release(s), 0);
  EXPECT_NE(release(s), 0);  // already freed: refused, not freed twice

  TPIStreamFormat bad;
  bad.Init(0);
  // A width of 100000 is beyond what the allocator accepts; the call must fail and leave the
  // pointer null.
  bad.video.width = 100000;
  bad.video.height = 10;
  TPISample* none = nullptr;
  EXPECT_NE(allocate(&none, &bad), 0);
  EXPECT_EQ(none, nullptr);
}

TEST_F(Engine, HandlerGetsNotificationsOfCustomManagers) {
  auto custom = module_->Function<VNTCreateCustomJobMgrFn>("CreateCustomJobMgr");
  ASSERT_NE(custom, nullptr);
  // Declared before the manager's owner, so the manager is destroyed first and its handler
  // outlives it.
  struct Sink : CBaseClass {
    int OnMessage(int, intptr_t) override { return 1; }
  } sink;
  JobManager* jm = nullptr;
  ASSERT_EQ(custom(&jm, &sink, VNT_CLIENT_EXPORT), 0);
  std::unique_ptr<JobManager> owned(jm);
  EXPECT_EQ(owned->SetSilent(TRUE), 0);
  EXPECT_EQ(owned->GetSourceCount(), 0);
}

TEST_F(Engine, PluginsSeeTheHostServices) {
  CVNTSrcModule* probe = nullptr;
  ASSERT_EQ(jm_->AddSourceFile("/media/x.PRB", &probe, nullptr, 0), 0) << ErrorText(VNT_E_SOURCE);
  VNTModuleInfo info{};
  ASSERT_EQ(probe->GetInfo(&info, 0), 0);
  // The codec folder as the plug-in folder id, the plug-in's own settings key.
  EXPECT_STREQ(info.second_file_name,
               "/opt/transvue-test/codecs|SOFTWARE\\Veltrane\\Transvue 3\\PluginSettings\\Probe");
  EXPECT_EQ(info.duration, 1);             // drop-frame display on by default
  // All three bits of the mask have to be set; a single failed step would make the masked value
  // differ.
  EXPECT_EQ(info.flags & 0x700u, 0x700u);  // allocated, cloned, pointer cleared by the release
  // The count sits in the upper 16 bits, so the shift drops the lower half. 4800 is a tenth of
  // 48000 samples.
  EXPECT_EQ(info.controls >> 16, 4800u);   // a tenth of a second when the format gives no count
  EXPECT_EQ(jm_->GetOption(VNT_OPT_DROPFRAME), 1);
  EXPECT_FALSE(probe->HasStream(0));
  EXPECT_FALSE(probe->HasStream(1));
}

}  // namespace
