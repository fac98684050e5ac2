// The desktop's services as the program asks them: the desktop folder, shortcuts, the file
// manager's properties over a private session bus, and the help pop-up.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/resources.h"
#include "tv3farm/shell_utils.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/window.h"

// Checks the desktop calls against surroundings each test builds for itself: environment
// variables, temporary folders with links and .desktop files, a private dbus-daemon and headless
// windows. ScopedEnv points the process at these surroundings and undoes the change at the end of
// its scope, so nested values come back in reverse order. PrivateBus starts the daemon in its
// constructor; StartFileManager then runs a GLib loop on a second thread, which answers calls and
// records the URIs under a mutex. The test thread calls ShowShellProperties and reads that record
// through Shown.
extern char** environ;

namespace tv3farm {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value removes the variable, which is not the same as setting it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, because the pointer from getenv may
    // not survive them. The comma keeps both assignments under the one if.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  // Tells a variable that was unset from one that was set but empty, so the destructor restores
  // the right state.
  bool had_ = false;
};

TEST(DesktopServices, DesktopFolderFollowsTheUserFolders) {
  tv3test::TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv config("XDG_CONFIG_HOME", dir.File("config").c_str());
  ScopedEnv desktop_env("XDG_DESKTOP_DIR", nullptr);
  char out[260];
  // Without user folders: ~/Desktop when there is one, else home.
  ASSERT_TRUE(GetShellFolderPath(CSIDL_DESKTOPDIRECTORY, out));
  // The temporary home has neither a Desktop folder nor a config folder yet, so the answer is home
  // itself.
  EXPECT_EQ(std::string(out), dir.path());
  mkdir(dir.File("config").c_str(), 0700);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next call reads it.
  std::ofstream(dir.File("config/user-dirs.dirs"))
      << "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
      << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  ASSERT_TRUE(GetShellFolderPath(CSIDL_DESKTOP, out));
  // $HOME is expanded to the temporary folder. The test never creates Schreibtisch, so the
  // configured path is returned without the folder having to exist.
  EXPECT_EQ(std::string(out), dir.File("Schreibtisch"));
  {
    // The file still names Schreibtisch here, so this shows that the environment variable wins
    // over it.
    ScopedEnv set("XDG_DESKTOP_DIR", "/srv/desk");
    ASSERT_TRUE(GetShellFolderPath(CSIDL_DESKTOPDIRECTORY, out));
    EXPECT_STREQ(out, "/srv/desk");
  }
  // No other special folder is known.
  EXPECT_FALSE(GetShellFolderPath(0x0005, out));
  // The buffer still held /srv/desk from the call before, so a failure has to clear it.
  EXPECT_STREQ(out, "");
}

TEST(DesktopServices, ShortcutsLeadToTheirTargets) {
  tv3test::TempDir dir;
  tv3test::WriteFile(dir.File("clip 1.ts"), "x", 1);
  char real[4096];
  // The temporary folder may itself lie behind a link, so the expected target is the fully
  // resolved path.
  ASSERT_TRUE(realpath(dir.File("clip 1.ts").c_str(), real));
  ASSERT_EQ(symlink(dir.File("clip 1.ts").c_str(), dir.File("clip.lnk").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("clip.lnk").c_str(), dir.File("chain.lnk").c_str()), 0);
  // symlink does not check its target, so a link to a file that was never created can be made.
  ASSERT_EQ(symlink(dir.File("gone.ts").c_str(), dir.File("broken.lnk").c_str()), 0);
  // Writes a .desktop file and returns its path, so that the table below can create its files
  // while it is being initialised.
  auto entry = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir.File(name)) << body;
    return dir.File(name);
  };
  // The space is written as %20, so a match with the real path proves that the URL is decoded.
  const std::string uri = "file://" + dir.path() + "/clip%201.ts";
  struct Case {
    std::string shortcut;
    std::string target;  // empty: fails
  } cases[] = {
      {dir.File("clip.lnk"), real},
      {dir.File("chain.lnk"), real},
      {entry("clip.desktop", "[Desktop Entry]\r\nType=Link\r\nName=Clip\r\nURL=" + uri + "\r\n"),
       real},
      {entry("plain.desktop", "[Desktop Entry]\nType=Link\nURL=" + dir.File("clip 1.ts") + "\n"),
       real},
      {dir.File("broken.lnk"), ""},
      {entry("app.desktop", "[Desktop Entry]\nType=Application\nExec=true\n"), ""},
      {entry("web.desktop", "[Desktop Entry]\nType=Link\nURL=https://example.com/a.ts\n"), ""},
      {entry("other.desktop", "[Other Group]\nType=Link\nURL=" + uri + "\n"), ""},
      {dir.File("clip 1.ts"), ""},
      {dir.File("missing.lnk"), ""},
      {dir.path(), ""},
  };
  for (const Case& c : cases) {
    // Filled anew in each round, so a failing case passes only if the call itself empties the
    // buffer.
    char target[260] = "junk";
    const int32_t r = ResolveShortcut(nullptr, c.shortcut.c_str(), target);
    // Zero means success, and it must occur exactly when the case names a target.
    EXPECT_EQ(r == 0, !c.target.empty()) << c.shortcut;
    EXPECT_EQ(std::string(target), c.target) << c.shortcut;
  }
  char target[260] = "junk";
  EXPECT_NE(ResolveShortcut(nullptr, nullptr, target), 0);
  EXPECT_STREQ(target, "");
}

// A session bus of the test's own, and on it a stand-in file manager that records the items
// it was asked to show.
class PrivateBus {
 public:
  // Starts dbus-daemon with its standard output on a pipe and takes the first line it prints as
  // the bus address. If the pipe or the spawn fails, pid_ stays or becomes -1 and ok() is false,
  // so callers must check ok() first.
  PrivateBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 in the child becomes the pipe, matching --print-address=1 below.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address=1"};
    // These pointers lead into the strings of args, so args must stay alive and unchanged until
    // the spawn. The list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write end, or the read below would never see end of file if
    // the daemon exits without printing a line.
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
  }
  // The service thread is joined while the daemon still runs, so it can close its connection in
  // order. waitpid then collects the child so that no zombie is left.
  ~PrivateBus() {
    StopFileManager();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

  // Owns org.freedesktop.FileManager1 on the bus until stopped.
  bool StartFileManager() {
    // get() blocks until Serve has reported whether it owns the name, so after a true result the
    // next request finds an owner.
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { Serve(ready); });
    return started.get();
  }
  // Does nothing when no thread is running, so the destructor may call it again after a test
  // already has. The flag is set before the wakeup because the loop tests it as soon as its
  // blocking iteration returns.
  void StopFileManager() {
    if (!thread_.joinable()) return;
    stop_ = true;
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }
  // Returns a copy made under the lock, since OnCall appends from the service thread.
  std::vector<std::string> Shown() {
    std::lock_guard lock(m_);
    return shown_;
  }

 private:
  // Runs on the service thread, inside the loop in Serve. The last argument is the PrivateBus
  // passed when the object was registered.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer self) {
    auto* bus = static_cast<PrivateBus*>(self);
    if (std::string(method) == "ShowItemProperties") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // The array comes out as a new iterator that has to be freed, while &s only borrows the
      // string from params.
      g_variant_get(params, "(as&s)", &uris, &startup);
      const gchar* uri;
      std::lock_guard lock(bus->m_);
      while (g_variant_iter_loop(uris, "&s", &uri)) bus->shown_.push_back(uri);
      g_variant_iter_free(uris);
    }
    // The URIs are recorded before the reply is sent, so a caller that waits for the reply finds
    // them in Shown.
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  void Serve(std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread default at registration, so
    // this must come before the object is registered.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItemProperties'><arg type='as' direction='in'/>"
        "<arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
    guint object = 0;
    bool owned = false;
    if (bus && node) {
      // The object is registered before the name is requested, so a caller that sees the name
      // owned also finds the object.
      object =
          g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        // Only the answer 1 counts as owning the name; another answer or a failed call leaves
        // owned false and the loop is skipped.
        owned = answer == 1;
        g_variant_unref(r);
      }
    }
    // Set on failure too, or StartFileManager would wait forever. After that each iteration sleeps
    // until a call arrives or StopFileManager wakes the context.
    ready.set_value(owned);
    while (owned && !stop_) g_main_context_iteration(context_, TRUE);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      // Closing the connection makes the bus release the name, so later requests find no owner.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    context_ = nullptr;
  }

  pid_t pid_ = -1;
  std::string address_;
  std::thread thread_;
  // Written by the test thread and read by the service thread. It is never set back to false, so
  // one PrivateBus serves a single start.
  std::atomic<bool> stop_{false};
  GMainContext* context_ = nullptr;
  std::mutex m_;
  std::vector<std::string> shown_;
};

TEST(DesktopServices, FileManagerIsAskedForTheFilesProperties) {
  PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon could be started";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  tv3test::TempDir dir;
  // The space and the # both need escaping in a URI; a bare # would begin a fragment and cut the
  // name short.
  const std::string file = dir.File("my clip#1.ts");
  tv3test::WriteFile(file, "x", 1);

  // Nobody owns the name: no wait for an answer that cannot come.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ShowShellProperties(nullptr, file));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  ASSERT_TRUE(bus.StartFileManager());
  EXPECT_TRUE(ShowShellProperties(nullptr, file));
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  // Exactly one entry: the request made before the service started left nothing behind.
  EXPECT_EQ(bus.Shown(), std::vector<std::string>{uri});
  EXPECT_NE(std::string(uri).find("my%20clip%231.ts"), std::string::npos) << uri;
  g_free(uri);
  // The service is still running here, so the refusal comes from the empty path.
  EXPECT_FALSE(ShowShellProperties(nullptr, ""));
  bus.StopFileManager();
  EXPECT_FALSE(ShowShellProperties(nullptr, file));
  {
    // Without any session bus, none is started.
    ScopedEnv gone("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    EXPECT_FALSE(ShowShellProperties(nullptr, file));
    ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // With no address set, GLib would look for a socket named bus in this folder, so it is pointed
    // at one that has none.
    ScopedEnv run("XDG_RUNTIME_DIR", dir.path().c_str());
    EXPECT_FALSE(ShowShellProperties(nullptr, file));
  }
}

constexpr unsigned kHelpString = 64123;
const platform::resources::StringEntry kHelpStrings[] = {
    {kHelpString, "Drop source files here or use Add to choose them."}};

TEST(DesktopServices, HelpPopupShowsTheStringAtThePointUntilAClickOrAKey) {
  win::UseHeadless();
  // The string is registered under the module that contains ShowHelpPopup, found from the
  // function's own address.
  const auto module = platform::resources::ModuleOf(reinterpret_cast<const void*>(&ShowHelpPopup));
  platform::resources::RegisterStringTable(module, platform::resources::kLanguageDefault,
                                           kHelpStrings, 1);
  win::HWND owner = win::CreateWindowEx(0, "#32770", "", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 400,
                                        300, nullptr, nullptr, nullptr, nullptr);
  // Each round opens a new pop-up and closes it in another way: 0 by a click, 1 by Escape.
  for (int close_by : {0, 1}) {
    SCOPED_TRACE(close_by);
    win::HWND popup = ShowHelpPopup(owner, "help.chm", kHelpString, 120, 80);
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(win::IsWindowVisible(popup));
    EXPECT_EQ(win::GetWindowText(popup), kHelpStrings[0].text);
    win::RECT r;
    win::GetWindowRect(popup, &r);
    EXPECT_EQ(r.left, 120);
    EXPECT_EQ(r.top, 80);
    EXPECT_GT(r.bottom - r.top, 10);
    win::PumpMessages();
    // The point 10,10 lies outside the pop-up, whose corner is at 120,80, yet the click on the
    // owner must still close it.
    if (close_by == 0)
      win::input::Click(owner, 10, 10);  // elsewhere: the pop-up holds the mouse
    else
      win::input::Key(owner, win::VK_ESCAPE);
    win::PumpMessages();
    EXPECT_FALSE(win::IsWindow(popup));
  }
  // A string the program does not have shows nothing.
  EXPECT_EQ(ShowHelpPopup(owner, "help.chm", 64999, 0, 0), nullptr);
  win::DestroyWindow(owner);
}

}  // namespace
}  // namespace tv3farm
