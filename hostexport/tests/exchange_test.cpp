// The loader's side of the settings exchange and its relay of the engine's notifications,
// without an engine: names, the parameter block, the program path and the messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "../modules/loader_internal.h"
#include "platform/registry.h"
#include "tv3app/plugin_exchange.h"
#include "tv3test/support.h"

namespace {

using hostexport::CVNTInternalLoader;

// Stands in for the compile's side: messages are kept as (type, arg) pairs in arrival order, and
// `answer` goes back to the loader. It starts at 1; a test sets it to 0 to turn a pass down.
struct Recorded : hostexport::CVNTMsgHandler {
  int OnMessage(int type, intptr_t arg) override {
    seen.emplace_back(type, arg);
    return answer;
  }
  std::vector<std::pair<int, intptr_t>> seen;
  int answer = 1;
};

TEST(Exchange, NamesOfTheExchangeObjects) {
  EXPECT_EQ(hostexport::EventName(4660), "TVUExpPropEvent4660");
  platform::Guid g{0x1ACACAB9, 0x8A75, 0x474D, {0xAC, 0, 0x09, 0x7C, 0x28, 0x14, 0xE1, 0xC1}};
  // The braced text is 38 characters: 32 hex digits, four hyphens and two braces. With its ending
  // zero it needs 39 bytes, so the 38-byte buffer is refused with 0 and the 39-byte one is filled.
  char small[38], exact[39];
  EXPECT_EQ(hostexport::FormatGuid(g, small, sizeof small), 0);
  ASSERT_EQ(hostexport::FormatGuid(g, exact, sizeof exact), 1);
  EXPECT_STREQ(exact, "{1ACACAB9-8A75-474D-AC00-097C2814E1C1}");
  // The program looks the block up under the same private name.
  for (const char* n : {"VNTExpApp{X}", "a/b\\c"})
    EXPECT_EQ(hostexport::SystemObjectName(n), tv3app::HostBlockObjectName(n)) << n;
}

TEST(Exchange, TheBlockAndTheEventOfANewLoader) {
  CVNTInternalLoader loader;
  const uint8_t* b = loader.Block().bytes;
  // The block is read by byte offset and through memcpy, as the program on the other side sees it.
  // A kind of -1 marks a format slot that has not been filled; the slots start at 0 and 120.
  int32_t kind;
  std::memcpy(&kind, b + 0, 4);
  EXPECT_EQ(kind, -1);
  std::memcpy(&kind, b + 120, 4);
  EXPECT_EQ(kind, -1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 508)),
            "TVUExpPropEvent" + std::to_string(getpid()));
  // "VNTExpApp" gives 9 characters and a braced GUID 38, so a name of any other length means one
  // of the two parts is missing or cut.
  const std::string memory(reinterpret_cast<const char*>(b + 768));
  ASSERT_EQ(memory.size(), 9u + 38u);
  EXPECT_EQ(memory.rfind("VNTExpApp{", 0), 0u);
  ASSERT_TRUE(loader.HasEvent());
  // Without O_CREAT, sem_open finds a semaphore that exists and makes none, so success here shows
  // that the loader created it.
  sem_t* s = sem_open(loader.EventObject().c_str(), 0);
  ASSERT_NE(s, SEM_FAILED) << "the event is there under its private name";
  sem_close(s);

  // The kind picks the slot: kind 1 lands at offset 120 and fills 120 bytes, while the slot at 0
  // keeps its -1. Kind 5 has no slot and is answered 0.
  TPIStreamFormat audio;
  audio.Init(1);
  audio.audio.sample_rate = 44100;
  EXPECT_EQ(loader.SetStreamDesc(&audio), 1);
  TPIStreamFormat odd;
  odd.kind = 5;
  EXPECT_EQ(loader.SetStreamDesc(&odd), 0) << "no slot for another kind";
  EXPECT_EQ(std::memcmp(b + 120, &audio, 120), 0);
  std::memcpy(&kind, b + 0, 4);
  EXPECT_EQ(kind, -1);
  // The title starts at 248 and the event name at 508, which leaves 260 bytes: 259 characters and
  // the ending zero. The 400 characters given here must be cut to that length.
  const std::string long_title(400, 't');
  loader.SetTitle(long_title.c_str());
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(b + 248)), 259u) << "kept within its field";
  EXPECT_EQ(b[768], 'V') << "the next field untouched";
  // The two values sit directly behind the format slots, 2 x 120 = 240, as 32-bit numbers at 240
  // and 244.
  loader.SetSharedValues(0x11223344, 5);
  uint32_t v;
  std::memcpy(&v, b + 240, 4);
  EXPECT_EQ(v, 0x11223344u);
  std::memcpy(&v, b + 244, 4);
  EXPECT_EQ(v, 5u);
}

// An event left behind by a process that died with this one's id is replaced, not shared.
TEST(Exchange, AStaleEventIsMadeAnew) {
  // This is the name the loader will build for itself, since both sides use this process's id;
  // that is what makes the two collide.
  const std::string object = hostexport::SystemObjectName(hostexport::EventName(long(getpid())));
  sem_unlink(object.c_str());
  // The earlier unlink clears the name so that O_EXCL can succeed. The count of 3 is a marker: a
  // loader that merely opened this semaphore would show 3 below, a newly made one shows 0.
  sem_t* stale = sem_open(object.c_str(), O_CREAT | O_EXCL, 0600, 3);
  ASSERT_NE(stale, SEM_FAILED);
  {
    // The inner scope ends the loader's life before the name is looked up again, so the last check
    // sees what its destructor did.
    CVNTInternalLoader loader;
    ASSERT_TRUE(loader.HasEvent());
    sem_t* s = sem_open(object.c_str(), 0);
    ASSERT_NE(s, SEM_FAILED);
    int value = -1;
    sem_getvalue(s, &value);
    EXPECT_EQ(value, 0) << "a fresh event, not signalled";
    sem_close(s);
  }
  // The handle to the old semaphore stays valid although its name was unlinked and given to a new
  // one. Closing it frees the handle and does not touch the name.
  sem_close(stale);
  sem_t* gone = sem_open(object.c_str(), 0);
  EXPECT_EQ(gone, SEM_FAILED) << "the loader removes its event";
  if (gone != SEM_FAILED) sem_close(gone);
}

TEST(Exchange, ProgramPathComesFromDestDir) {
  tv3test::ScopedRegistry registry;
  std::string path;
  EXPECT_FALSE(hostexport::GetProgramPath(&path, 0)) << "no DestDir";
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                            "SOFTWARE\\Veltrane\\Transvue 3\\Common", "DestDir",
                                            "bin"));
  EXPECT_FALSE(hostexport::GetProgramPath(&path, 0)) << "a relative DestDir";
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                            "SOFTWARE\\Veltrane\\Transvue 3\\Common", "DestDir",
                                            "/opt/tv3/bin"));
  // The number picks the program under DestDir: 0 is Transvue3, 1 is Transvue3Wizard, and 2 names
  // none, so the call fails even with a good DestDir.
  ASSERT_TRUE(hostexport::GetProgramPath(&path, 0));
  EXPECT_EQ(path, "/opt/tv3/bin/Transvue3");
  ASSERT_TRUE(hostexport::GetProgramPath(&path, 1));
  EXPECT_EQ(path, "/opt/tv3/bin/Transvue3Wizard");
  EXPECT_FALSE(hostexport::GetProgramPath(&path, 2));
  CVNTInternalLoader loader;
  // An unknown program number and a program file that cannot be started give the same result, 1.
  // Result 2 is kept for a program that ran but left nothing.
  EXPECT_EQ(loader.RunSettingsProgram(2), 1);
  // A program that is not there cannot be started.
  EXPECT_EQ(loader.RunSettingsProgram(0), 1);
}

TEST(Exchange, AProgramThatLeavesNoSettingsGivesTwo) {
  tv3test::ScopedRegistry registry;
  tv3test::TempDir dir;
  // The script starts and ends normally without touching the block, so a clean exit status alone
  // must not be taken as settings handed back.
  const std::string script = "#!/bin/sh\nexit 0\n";
  const std::string program = dir.File("Transvue3");
  ASSERT_TRUE(tv3test::WriteFile(program, script.data(), script.size()));
  // The loader starts this file as a program, so it needs its execute bit; without it the run
  // would test a failed start instead.
  chmod(program.c_str(), 0755);
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                            "SOFTWARE\\Veltrane\\Transvue 3\\Common", "DestDir",
                                            dir.path()));
  CVNTInternalLoader loader;
  EXPECT_EQ(loader.RunSettingsProgram(0), 2);
  EXPECT_EQ(loader.ResultText(), nullptr);
}

// A stand-in settings program that writes what the test asks into the block it is named.
class SettingsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script takes the block's name from the /ParamExMMF: argument and opens it as a file in
    // /dev/shm. It copies the text to offset 32 (one 32-byte block skipped), then writes 3 at
    // offset 24 and, last, 1 at offset 0, both as little-endian 32-bit numbers. conv=notrunc keeps
    // the block at its full size. With TVEX_TEXT empty or unset it leaves the block alone.
    const std::string script =
        "#!/bin/sh\n"
        "for a; do case \"$a\" in /ParamExMMF:*) n=\"${a#/ParamExMMF:}\";; esac; done\n"
        "f=\"/dev/shm/tv3-$(id -u)-$n\"\n"
        "[ -n \"$TVEX_TEXT\" ] || exit 0\n"
        "dd if=\"$TVEX_TEXT\" of=\"$f\" bs=32 seek=1 conv=notrunc 2>/dev/null\n"
        "printf '\\003\\000\\000\\000' | dd of=\"$f\" bs=1 seek=24 conv=notrunc 2>/dev/null\n"
        "printf '\\001\\000\\000\\000' | dd of=\"$f\" conv=notrunc 2>/dev/null\n";
    const std::string program = dir_.File("Transvue3");
    ASSERT_TRUE(tv3test::WriteFile(program, script.data(), script.size()));
    chmod(program.c_str(), 0755);
    ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                              "SOFTWARE\\Veltrane\\Transvue 3\\Common", "DestDir",
                                              dir_.path()));
  }
  // The environment belongs to the whole test process and is inherited by the programs it starts,
  // so a path left here would reach later tests.
  void TearDown() override { unsetenv("TVEX_TEXT"); }
  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
};

TEST_F(SettingsProgram, TheTextComesBackOnlyWhenItEndsInsideTheBlock) {
  // Text starts at byte 32 of a 1048576-byte block, leaving 1048544 bytes. A length of 1048543
  // plus its zero fills that exactly; 1048544 characters fill it with no zero, and the loader must
  // refuse the text rather than read past the end.
  struct Case {
    const char* name;
    size_t length;
    int result;
  } cases[] = {
      {"a short text", 5, 0},
      {"the longest text that fits", 1048576 - 33, 0},
      {"one more character: no end inside the block", 1048576 - 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With its zero as the program writes it, where the block has room for one.
    std::string text(c.length, 'p');
    // The failing case is written without a zero, as one more byte would make the block's file
    // longer than the mapping under test.
    if (c.result == 0) text.push_back(0);
    const std::string file = dir_.File("text");
    ASSERT_TRUE(tv3test::WriteFile(file, text.data(), text.size()));
    setenv("TVEX_TEXT", file.c_str(), 1);
    // A new loader for each case starts with a new block, so text from the round before cannot
    // pass for this one's.
    CVNTInternalLoader loader;
    EXPECT_EQ(loader.RunSettingsProgram(0), c.result);
    if (c.result == 0) {
      ASSERT_NE(loader.ResultText(), nullptr);
      EXPECT_EQ(std::strlen(loader.ResultText()), c.length);
      // This is the 3 that the script put at offset 24. The start argument stays 0 because the
      // script writes nothing for it.
      EXPECT_EQ(loader.BurnRequest(), 3);
      EXPECT_EQ(loader.StartArgument(), 0);
    } else {
      EXPECT_EQ(loader.ResultText(), nullptr);
    }
    // The block is gone once the exchange is over.
    const std::string name(reinterpret_cast<const char*>(loader.Block().bytes + 768));
    // The object name brings its own leading slash, so it can follow "/dev/shm" directly. The name
    // is still readable in the loader's own copy after the shared object is removed.
    EXPECT_NE(access(("/dev/shm" + hostexport::SystemObjectName(name)).c_str(), F_OK), 0);
  }
}

TEST(Exchange, EngineNotificationsReachTheCompile) {
  CVNTInternalLoader loader;
  Recorded r;
  loader.SetMsgHandler(&r);
  const char* text = "a text for the user";
  struct Case {
    int code;
    intptr_t param;
    int result;
    // What the handler should have received; an empty list means the loader dealt with the code
    // itself. Finish and stop with error both arrive as type 0, told apart by the argument: 0 for
    // a finish, the error code otherwise. Message boxes and warnings share type 3 with the
    // parameter passed through unchanged.
    std::vector<std::pair<int, intptr_t>> seen;
  } cases[] = {
      {VNT_MSG_CNV_FINISHED, 0, 1, {{0, 0}}},
      {VNT_MSG_CNV_USERSTOP, 0, 1, {}},
      {VNT_MSG_CNV_PASS_START, 0x20000, 1, {}},
      {VNT_MSG_CNV_STOPWITHERROR, 0x40003, 1, {{0, 0x40003}}},
      {VNT_MSG_MESSAGEBOX,
       reinterpret_cast<intptr_t>(text),
       1,
       {{3, reinterpret_cast<intptr_t>(text)}}},
      {VNT_MSG_CONVERSION_WARNING, 0x1234, 1, {{3, 0x1234}}},
      {VNT_MSG_CNV_PROGRESS, 0x100, 0, {}},
  };
  for (const Case& c : cases) {
    // Cleared for each case, as the handler keeps adding to one list.
    r.seen.clear();
    EXPECT_EQ(loader.OnEngineMessage(c.code, c.param), c.result) << std::hex << c.code;
    EXPECT_EQ(r.seen, c.seen) << std::hex << c.code;
  }
  // Without a source nothing is asked at a pass start; a pass the compile turns down is 0.
  r.seen.clear();
  // Code 0 asks the handler with type 2 and hands its answer back, so 1 becomes 0 once `answer` is
  // changed.
  EXPECT_EQ(loader.OnSourceMessage(0, 0), 1);
  EXPECT_EQ(r.seen, (std::vector<std::pair<int, intptr_t>>{{2, 0}}));
  r.answer = 0;
  EXPECT_EQ(loader.OnSourceMessage(0, 0), 0);
  r.seen.clear();
  // `answer` is still 0 here, so a result of 1 shows that code 1 did not take it from the handler.
  EXPECT_EQ(loader.OnSourceMessage(1, 0), 1);
  EXPECT_TRUE(r.seen.empty()) << "no stop was asked for";
  EXPECT_EQ(loader.StopJob(), FALSE) << "no job manager";
}

TEST(Exchange, LoaderWithoutAnEngineIsNotMade) {
  tv3test::ScopedRegistry registry;
  // A non-null start value, never dereferenced, shows that a failed call sets the pointer to null
  // itself.
  hostexport::CVNTLoader* loader = reinterpret_cast<hostexport::CVNTLoader*>(1);
  EXPECT_EQ(hostexport::CreateVNTLoader(&loader, VNT_CLIENT_EXPORT), 0);
  EXPECT_EQ(loader, nullptr);
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                            "SOFTWARE\\Veltrane\\Transvue 3\\Common", "KernelDLL",
                                            "/nowhere/VNTKRNL.dll"));
  EXPECT_EQ(hostexport::CreateVNTLoader(&loader, VNT_CLIENT_EXPORT), 0);
}

}  // namespace

#ifdef TVEX_ENGINE
namespace {

// The formats the chosen targets want, from the job text the program handed back, with the
// real engine and the DVD target.
TEST_F(SettingsProgram, TheTargetsFormatsFromTheHandedBackJob) {
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                            "SOFTWARE\\Veltrane\\Transvue 3\\Common", "KernelDLL",
                                            TVEX_ENGINE));
  std::string text;
  {
    // The job is declared after the engine module and so is destroyed before it, while the code
    // behind its destructor is still loaded. The scope also ends both before the loader brings up
    // the engine for itself.
    std::string why;
    auto engine = platform::LoadedModule::Load(TVEX_ENGINE, &why);
    ASSERT_NE(engine, nullptr) << why;
    JobManager* jm = nullptr;
    ASSERT_EQ(engine->Function<VNTCreateJobMgrFn>("CreateJobMgr")(&jm, nullptr, nullptr,
                                                                  VNT_CLIENT_EXPORT),
              0);
    std::unique_ptr<JobManager> job(jm);
    job->SetSilent(TRUE);
    bool added = false;
    // A DVD template that cannot be added does not end the search; the loop goes on until one is
    // added or the list runs out.
    for (int i = 0; i < job->GetTemplateCount() && !added; ++i) {
      VNTPresetInfo t{};
      if (job->GetTemplate(i, &t) == 0 && std::strstr(t.name, "DVD"))
        added = job->AddTargetsFromTemplate(&t, nullptr) == 0;
    }
    if (!added) GTEST_SKIP() << "the DVD target is not installed";
    char* out = nullptr;
    ASSERT_EQ(job->ExportProject(&out, 0, 0), 0);
    // Copied before the free, since the exported text is a heap buffer that the caller must
    // release.
    text = out;
    free(out);
  }
  const std::string file = dir_.File("job.txt");
  // The extra byte is the ending zero, which the loader needs to accept the text.
  ASSERT_TRUE(tv3test::WriteFile(file, text.c_str(), text.size() + 1));
  setenv("TVEX_TEXT", file.c_str(), 1);

  hostexport::CVNTLoader* loader = nullptr;
  ASSERT_EQ(hostexport::CreateVNTLoader(&loader, VNT_CLIENT_EXPORT), 1);
  std::unique_ptr<hostexport::CVNTLoader> owned(loader);
  ASSERT_EQ(loader->RunSettingsProgram(0), 0);
  TPIStreamFormat f;
  ASSERT_TRUE(loader->GetRequiredFormats(0, &f));
  EXPECT_EQ(f.kind, 0);
  EXPECT_EQ(f.video.width, 720);
  EXPECT_EQ(f.video.height, 480);
  EXPECT_TRUE(f.video.duration.IsSet());
  EXPECT_NE(f.video.flags & TPI_VF_FRAME_DURATION, 0u);
  ASSERT_TRUE(loader->GetRequiredFormats(1, &f));
  EXPECT_EQ(f.kind, 1);
  EXPECT_EQ(uint32_t{f.audio.sample_rate}, 48000u);
  EXPECT_GE(uint32_t{f.audio.channels}, 1u);
  // There are formats for 0 (video) and 1 (audio). Any leftover from the audio call must go: a
  // refused index sets the kind back to -1.
  EXPECT_FALSE(loader->GetRequiredFormats(2, &f));
  EXPECT_EQ(f.kind, -1);
  // Nothing to burn: the target is not a disc target and no output was written.
  loader->CollectBurnItems();
  EXPECT_FALSE(loader->BuildBurnArguments());
}

}  // namespace
#endif
