// The render farm through the program as a user runs it: "/Queue" hands the job to the farm's
// job server, which may refuse it; a refusal is told (here in the log) and fails the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dacontainer/dacontainer.h"
#include "droplet/droplet_file.h"
#include "e2e_support.h"
#include "farm_fakes.h"
#include "tv3farm/job_paths.h"
#include "tv3test/support.h"

namespace {

class FarmQueueRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = e2e::ProgramMissing(); !why.empty()) GTEST_SKIP() << why;
    old_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    // The program and the stand-in job server meet at this user's socket in this folder.
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_runtime_.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
  }

  // The demo project with one source, queued headless and closed by itself.
  int Queue(std::string* err) {
#ifdef E2E_PROGRAM
    const std::string media = e2e::Ts302m(2);
    if (media.empty()) return -1;
    return tv3test::Run(
        {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home_.path(),
         "XDG_CONFIG_HOME=" + home_.File("config"), "TMPDIR=" + home_.path(),
         "XDG_RUNTIME_DIR=" + runtime_.path(), "ASAN_OPTIONS=" + Env("ASAN_OPTIONS"),
         "UBSAN_OPTIONS=" + Env("UBSAN_OPTIONS"), "LSAN_OPTIONS=" + Env("LSAN_OPTIONS"),
         E2E_PROGRAM, "/Nouser", "/Log:" + log_, "/Queue", "/Closeapp",
         std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP", media},
        nullptr, err);
#else
    (void)err;
    return -1;
#endif
  }
  static std::string Env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
  }

  tv3test::TempDir home_, runtime_;
  std::string old_runtime_;
  std::string log_ = home_.File("run.log");
};

TEST_F(FarmQueueRun, RefusedJobIsToldAndFailsTheRun) {
  tv3farm::testing::FakeJobServer server(int32_t(0x80040001));
  std::string err;
  EXPECT_NE(Queue(&err), 0) << err;
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("The render farm's job server refused the job (error 0x80040001)."),
            std::string::npos)
      << log << err;
  const auto subs = server.Submissions();
  ASSERT_EQ(subs.size(), 1u) << log;
  EXPECT_NE(subs[0].text.find("<Destinations>"), std::string::npos);
}

TEST_F(FarmQueueRun, AcceptedJobEndsTheRunWell) {
  tv3farm::testing::FakeJobServer server;
  std::string err;
  EXPECT_EQ(Queue(&err), 0) << err << e2e::ReadText(log_);
  const auto subs = server.Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].info.priority, 5);
  EXPECT_STREQ(subs[0].info.application, "Transvue 3");
  EXPECT_EQ(std::string(subs[0].info.name).rfind("Job (", 0), 0u);
  EXPECT_NE(subs[0].text.find("MultiSourceSplitting.DWD=\"1\""), std::string::npos) << subs[0].text;
}

TEST_F(FarmQueueRun, MissingJobServerIsTold) {
  std::string err;
  EXPECT_NE(Queue(&err), 0) << err;
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("The render farm's job server is not installed or cannot be started."),
            std::string::npos)
      << log;
}

// The key at a path of child names, or null.
dacontainer::CDAKeyPtr OpenPath(dacontainer::CDAKey* root, const std::string& path) {
  dacontainer::CDAKeyPtr key(root, true);
  size_t from = 0;
  while (key && from <= path.size()) {
    const size_t end = std::min(path.find('\\', from), path.size());
    key = dacontainer::CDAKeyPtr(key->OpenChild(path.substr(from, end - from).c_str()), false);
    from = end + 1;
  }
  return key;
}

// A job exported by the engine, as a drop-box submission carries it, gets the network forms of
// its source and target paths when they lie on network mounts.
TEST(FarmJobPaths, ExportedProjectIsStamped) {
  if (!e2e::HaveDvd()) GTEST_SKIP() << "the DVD destination module is not built";
  if (!e2e::HaveImport()) GTEST_SKIP() << "the transport-stream import module is not built";
  tv3test::ScopedRegistry registry;
  tv3test::TempDir out;
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  const std::string media = std::filesystem::canonical(e2e::Ts302m(2)).string();
  ASSERT_FALSE(media.empty());
  const std::string folder = std::filesystem::canonical(out.path()).string();
  ASSERT_EQ(job->SetDefaultTargetDir(folder.c_str()), 0);
  CVNTSrcModule* src = nullptr;
  ASSERT_EQ(job->AddSourceFile(media.c_str(), &src, nullptr, 0), 0);
  CVNTDstModule* target = nullptr;
  ASSERT_EQ(job.AddDvdTarget(0, &target), 0);
  char* text = nullptr;
  // A target left on the default folder carries an empty path: it gets no network form.
  ASSERT_EQ(job->ExportProject(&text, 0, FALSE), 0);
  ASSERT_NE(text, nullptr);
  {
    dacontainer::CDAXMLContainer doc;
    const bool loaded = doc.Load(text, 0, nullptr);
    std::free(text);
    ASSERT_TRUE(loaded);
    dacontainer::CDAKeyPtr root(doc.GetRootKey(), false);
    tv3farm::StampJobPaths(root.get(), tv3farm::JobPathEnvironment{{{"/", "cifs", "//a/b"}}});
    dacontainer::CDAKeyPtr data = OpenPath(root.get(), "Destinations\\Module_0\\ModuleData");
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->HasValue("FullUNCPath"));
  }
  ASSERT_EQ(job.SetTargetString(target, "VNT_P_Path", folder), 0);
  ASSERT_EQ(job->ExportProject(&text, 0, FALSE), 0);
  ASSERT_NE(text, nullptr);
  dacontainer::CDAXMLContainer doc;
  const bool loaded = doc.Load(text, 0, nullptr);
  std::free(text);
  ASSERT_TRUE(loaded);
  dacontainer::CDAKeyPtr root(doc.GetRootKey(), false);
  ASSERT_TRUE(root);

  tv3farm::JobPathEnvironment env;
  const std::filesystem::path media_path(media);
  env.mounts = {{"/", "ext4", "/dev/sda1"},
                {media_path.parent_path().string(), "cifs", "//files/Media"},
                {folder, "nfs", "store:/export"}};
  tv3farm::StampJobPaths(root.get(), env);

  auto value = [&](const char* path, const char* name) {
    dacontainer::CDAKeyPtr key = OpenPath(root.get(), path);
    char v[1040] = {};
    if (!key || key->GetString(name, v, sizeof v, nullptr) < 0) return std::string("<none>");
    return std::string(v);
  };
  const std::string unc = "\\\\files\\Media\\" + media_path.filename().string();
  EXPECT_EQ(value("Sources\\Module_0", "Filename"), media);
  EXPECT_EQ(value("Sources\\Module_0", "FullUnmappedFilename"), unc);
  EXPECT_EQ(value("Sources\\Module_0", "FullUNCFilename"), unc);
  EXPECT_EQ(value("Destinations\\Module_0\\ModuleData", "VNT_P_Path"), folder);
  EXPECT_EQ(value("Destinations\\Module_0\\ModuleData", "FullUNCPath"), "store:/export");
  EXPECT_NE(value("Destinations\\Module_0\\ModuleData", "CreatorMachine"), "<none>");
}

// True while a process has this argument.
bool ProgramRunningWith(const std::string& argument) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = e2e::ReadText(entry.path().string() + "/cmdline");
    std::string arg;
    for (char c : cmdline) {
      if (c) {
        arg.push_back(c);
        continue;
      }
      if (arg == argument) return true;
      arg.clear();
    }
  }
  return false;
}

// A droplet written by the program's writer, with the queue action: files dropped on it start
// the program, which loads the droplet's template and queues the job to the farm.
class DropletQueue : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
    old_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (old_runtime_.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
    e2e::ProgramTest::TearDown();
  }
  tv3test::TempDir runtime_;
  std::string old_runtime_;
};

TEST_F(DropletQueue, DroppedFilesAreQueuedWithTheTemplate) {
#ifdef E2E_PROGRAM
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  TPIGuid id{};
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job.AddDvdTarget(1), 0);
    ASSERT_EQ(job->SaveTemplate("Droplets", "Farm", "", FALSE, 0), 0);
    VNTPresetInfo t{};
    ASSERT_EQ(job->GetTemplate(job->GetTemplateCount() - 1, &t), 0);
    ASSERT_STREQ(t.name, "Farm");
    id = t.template_id;
  }
  const std::string log = dir_.File("droplet.log");
  droplet::DropletSettings s;
  s.flags = droplet::DS_APPLICATION | droplet::DS_VALID;
  snprintf(s.application, sizeof s.application, "%s", E2E_PROGRAM);
  snprintf(
      s.command_line, sizeof s.command_line,
      "dummyArg /Nouser \"/Log:%s\" /Droplet{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X} "
      "/Queue /Closeapp",
      log.c_str(), id.Data1, id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3],
      id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  const std::string path = dir_.File("Farm.EXE");
  ASSERT_EQ(droplet::WriteDroplet(path.c_str(), &s), droplet::DROPLET_OK);

  tv3farm::testing::FakeJobServer server;
  std::string err;
  ASSERT_EQ(tv3test::Run({path, media}, nullptr, &err), 0) << err;
  // The launcher does not wait for the program: the job server waits for the job.
  const auto subs = server.WaitForSubmissions(1);
  ASSERT_EQ(subs.size(), 1u) << e2e::ReadText(log) << err;
  EXPECT_NE(subs[0].text.find(media), std::string::npos) << subs[0].text;
  EXPECT_NE(subs[0].text.find("<Destinations>"), std::string::npos);
  // The program ends by itself once the job is handed over (it is no child of ours: it is
  // found by its arguments).
  for (int i = 0; i < 600 && ProgramRunningWith("/Log:" + log); ++i) usleep(100000);
  EXPECT_FALSE(ProgramRunningWith("/Log:" + log));
  EXPECT_EQ(e2e::ReadText(log).find("Error"), std::string::npos) << e2e::ReadText(log);
#endif
}

}  // namespace
