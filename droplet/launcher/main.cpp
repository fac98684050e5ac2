// stlmDroplet: the launcher written out as each droplet. It reads the settings record at its
// own end and starts the program it names, with the stored arguments and then the files it was
// given, as a detached process; it does not wait for it. It opens no window of its own: its
// two messages go to standard error (and to a message box where a display is there).
#include <spawn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "droplet/droplet_file.h"

extern char** environ;

namespace {

constexpr char kCaption[] = "Stelmar Droplet";
constexpr char kInvalidConfiguration[] = "Invalid Configuration!";
constexpr char kLaunchFailed[] = "Failed to launch application!";

// Where a display is there, the standard message tool shows the box (started like any
// program, without a shell); the text always reaches standard error as well.
void ShowStop(const char* text) {
  fprintf(stderr, "%s\n", text);
  const char* display_name = getenv("DISPLAY");
  if (!display_name || !*display_name) return;
  const char* argv[] = {"xmessage", "-center", "-title", kCaption, "-buttons", "OK", text, nullptr};
  pid_t pid;
  posix_spawnp(&pid, "xmessage", nullptr, nullptr, const_cast<char**>(argv), environ);
}

std::string OwnPath() {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), size_t(n));
}

}  // namespace

int main(int argc, char** argv) {
  droplet::DropletRecord record;
  const std::string self = OwnPath();
  if (self.empty() || droplet::ReadSettingsTrailer(self.c_str(), droplet::kDropletRecordKind,
                                                   &record, sizeof record) != sizeof record) {
    ShowStop(kInvalidConfiguration);
    return 1;
  }
  std::vector<std::string> dropped(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  std::string folder;
  if (!droplet::BuildLaunchArguments(record, dropped, &args, &folder)) {
    ShowStop(kInvalidConfiguration);
    return 1;
  }
  std::vector<char*> child_argv;
  for (std::string& a : args) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // Its own session, so it outlives the launcher; no descriptor of ours goes with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid;
  // A program without a folder is looked up as a shell would, but no shell is involved.
  const bool bare = args[0].find('/') == std::string::npos;
  const int rc =
      bare ? posix_spawnp(&pid, args[0].c_str(), &actions, &attr, child_argv.data(), environ)
           : posix_spawn(&pid, args[0].c_str(), &actions, &attr, child_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ShowStop(kLaunchFailed);
    return 1;
  }
  return 0;
}
