#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tv3test/support.h"

namespace reg = platform::registry;
using reg::Root;

TEST(Registry, TypedValuesRoundTripAndTypesDoNotMix) {
  tv3test::ScopedRegistry scoped;
  EXPECT_FALSE(reg::GetDword(Root::LocalMachine, "SOFTWARE\\Debug\\qvstream", "level"));
  ASSERT_TRUE(reg::SetDword(Root::LocalMachine, "SOFTWARE\\Debug\\qvstream", "level", 0xdeadbeef));
  ASSERT_TRUE(reg::SetString(Root::LocalMachine, "SOFTWARE\\Debug\\qvstream", "graphviz",
                             "/tmp/a \"quoted\"\\path\nline"));
  ASSERT_TRUE(reg::SetBinary(Root::CurrentUser, "Software/Veltrane/Transvue 3/App", "Setup",
                             {0, 1, 0xff, 0x7f}));
  EXPECT_EQ(*reg::GetDword(Root::LocalMachine, "software\\debug\\QVSTREAM", "LEVEL"), 0xdeadbeefu);
  EXPECT_EQ(*reg::GetString(Root::LocalMachine, "SOFTWARE\\Debug\\qvstream", "graphviz"),
            "/tmp/a \"quoted\"\\path\nline");
  EXPECT_EQ(*reg::GetBinary(Root::CurrentUser, "Software\\Veltrane\\Transvue 3\\App", "Setup"),
            (std::vector<uint8_t>{0, 1, 0xff, 0x7f}));
  // Another type reads as missing; the trees are separate.
  EXPECT_FALSE(reg::GetString(Root::LocalMachine, "SOFTWARE\\Debug\\qvstream", "level"));
  EXPECT_FALSE(reg::GetBinary(Root::LocalMachine, "Software\\Veltrane\\Transvue 3\\App", "Setup"));
  // Parents exist once a child is written.
  EXPECT_TRUE(reg::KeyExists(Root::CurrentUser, "Software\\Veltrane"));
  EXPECT_EQ(reg::EnumSubKeys(Root::CurrentUser, "Software\\Veltrane"),
            (std::vector<std::string>{"Transvue 3"}));
}

// A value set again as it stands leaves the store file alone; any change of it is written.
TEST(Registry, SettingAValueItAlreadyHasLeavesTheStoreUntouched) {
  tv3test::ScopedRegistry scoped;
  const std::string key = "Software\\Veltrane\\Transvue 3\\Plugins";
  ASSERT_TRUE(reg::SetString(Root::CurrentUser, key, "Path", "/opt/a"));
  const auto inode = [] {
    struct stat st {};
    return ::stat(reg::StorePath(Root::CurrentUser).c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  const ino_t first = inode();
  ASSERT_NE(first, ino_t(0));
  EXPECT_TRUE(reg::SetString(Root::CurrentUser, key, "path", "/opt/a"));
  EXPECT_EQ(inode(), first) << "an unchanged value rewrote the store";
  struct Change {
    const char* what;
    bool (*set)(const std::string&);
  };
  const Change changes[] = {
      {"new text",
       [](const std::string& k) { return reg::SetString(Root::CurrentUser, k, "Path", "/opt/b"); }},
      {"same bytes, other type",
       [](const std::string& k) {
         return reg::SetBinary(Root::CurrentUser, k, "Path", {'/', 'o', 'p', 't', '/', 'b'});
       }},
      {"new name",
       [](const std::string& k) { return reg::SetDword(Root::CurrentUser, k, "N", 0); }},
  };
  for (const Change& c : changes) {
    const ino_t before = inode();
    EXPECT_TRUE(c.set(key)) << c.what;
    EXPECT_NE(inode(), before) << c.what << " was not written";
  }
  EXPECT_EQ(*reg::GetBinary(Root::CurrentUser, key, "Path"),
            (std::vector<uint8_t>{'/', 'o', 'p', 't', '/', 'b'}));
  EXPECT_EQ(*reg::GetDword(Root::CurrentUser, key, "N"), 0u);
}

TEST(Registry, DeleteKeyRemovesSubKeysOnly) {
  tv3test::ScopedRegistry scoped;
  reg::SetDword(Root::CurrentUser, "A\\B\\C", "x", 1);
  reg::SetDword(Root::CurrentUser, "A\\BB", "y", 2);
  ASSERT_TRUE(reg::DeleteKey(Root::CurrentUser, "A\\B"));
  EXPECT_FALSE(reg::KeyExists(Root::CurrentUser, "A\\B\\C"));
  EXPECT_EQ(*reg::GetDword(Root::CurrentUser, "A\\BB", "y"), 2u);
  EXPECT_TRUE(reg::DeleteValue(Root::CurrentUser, "A\\BB", "Y"));
  EXPECT_FALSE(reg::DeleteValue(Root::CurrentUser, "A\\BB", "y"));
}

TEST(Registry, ConcurrentWritersFromSeveralProcessesKeepEveryValue) {
  tv3test::ScopedRegistry scoped;
  constexpr int kProcs = 4, kEach = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // Appended rather than "v" + string: GCC's -O3 warns (-Wrestrict) on the latter.
        std::string name = "v";
        name += std::to_string(p * 100 + i);
        reg::SetDword(Root::CurrentUser, "Concurrent", name, static_cast<uint32_t>(i));
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  EXPECT_EQ(reg::EnumValueNames(Root::CurrentUser, "Concurrent").size(),
            static_cast<size_t>(kProcs * kEach));
}

// Reads keep the tree they parsed while the file stays the same one. Here the store has
// settled (so it is kept), then another process rewrites it in place: the same inode and the
// same size, only the bytes and the file's times change. The next read must see the new value.
// Another process rewrites the store in place (same file, same size): `from` becomes `to`.
static void RewriteInAnotherProcess(const std::string& path, const std::string& from,
                                    const std::string& to) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const size_t at = text.find(from);
    if (at == std::string::npos) _exit(2);
    text.replace(at, from.size(), to);
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    _exit(out.fail() ? 3 : 0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
}

// Both while the store was written just now (its stamp not yet trusted, the same bytes not
// parsed again) and once it has settled (kept by its stamp).
TEST(Registry, AReadSeesTheStoreRewrittenByAnotherProcess) {
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled" : "written just now");
    tv3test::ScopedRegistry scoped;
    ASSERT_TRUE(reg::SetString(Root::CurrentUser, "Seen", "v", "aaaa"));
    ASSERT_TRUE(reg::SetString(Root::CurrentUser, "Other", "w", "kept"));
    const std::string path = reg::StorePath(Root::CurrentUser);
    if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(reg::GetString(Root::CurrentUser, "Seen", "v"), "aaaa");
    EXPECT_EQ(reg::GetString(Root::CurrentUser, "Seen", "v"), "aaaa");
    RewriteInAnotherProcess(path, "aaaa", "bbbb");
    EXPECT_EQ(reg::GetString(Root::CurrentUser, "Seen", "v"), "bbbb");
    EXPECT_EQ(reg::GetString(Root::CurrentUser, "Seen", "v"), "bbbb");
    RewriteInAnotherProcess(path, "bbbb", "dddd");
    EXPECT_EQ(reg::GetString(Root::CurrentUser, "Seen", "v"), "dddd");
    // Our own write is seen at once too, and keeps what the other process wrote beside it.
    ASSERT_TRUE(reg::SetString(Root::CurrentUser, "Seen", "v", "cccc"));
    EXPECT_EQ(reg::GetString(Root::CurrentUser, "Seen", "v"), "cccc");
    EXPECT_EQ(reg::GetString(Root::CurrentUser, "Other", "w"), "kept");
    ASSERT_TRUE(reg::DeleteValue(Root::CurrentUser, "Seen", "v"));
    EXPECT_EQ(reg::GetString(Root::CurrentUser, "Seen", "v"), std::nullopt);
  }
}

// Without TRANSVUE_SYSTEM_DIR the machine tree is the one of the running program's own tree:
// <tree>/bin/<program> reads <tree>/etc/transvue3, so the build tree and an installed prefix
// each find the store written for them.
TEST(Registry, MachineTreeLivesBesideTheProgramsBinFolder) {
  const char* old = std::getenv("TRANSVUE_SYSTEM_DIR");
  const std::string saved = old ? old : "";
  unsetenv("TRANSVUE_SYSTEM_DIR");
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string program(exe, size_t(n));
  const std::string bin = program.substr(0, program.rfind('/'));
  const std::string tree = bin.substr(0, bin.rfind('/'));
  EXPECT_EQ(reg::StorePath(reg::Root::LocalMachine), tree + "/etc/transvue3/registry-machine.reg");
  setenv("TRANSVUE_SYSTEM_DIR", "/elsewhere", 1);
  EXPECT_EQ(reg::StorePath(reg::Root::LocalMachine), "/elsewhere/registry-machine.reg");
  if (old)
    setenv("TRANSVUE_SYSTEM_DIR", saved.c_str(), 1);
  else
    unsetenv("TRANSVUE_SYSTEM_DIR");
}
