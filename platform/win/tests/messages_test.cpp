// Message delivery: order, threads, re-entrancy, registered messages, timers, destruction.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "win/dialogs.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;

namespace {

// posted keeps the value and the thread on which each test message was handled, so both order and
// delivery thread can be checked.
struct Log {
  std::vector<UINT> msgs;
  std::vector<std::pair<WPARAM, std::thread::id>> posted;
};
Log* g_log = nullptr;

// Numbers from WM_APP up are set aside for an application's private messages and can't clash with
// the system's.
constexpr UINT kTestMsg = WM_APP + 1;
constexpr UINT kSendBack = WM_APP + 2;
constexpr UINT kRecurse = WM_APP + 3;
constexpr UINT kAsk = WM_APP + 4;

HWND g_other = nullptr;  // window that the recursive sends bounce to

LRESULT RecordingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kTestMsg:
      g_log->posted.push_back({wp, std::this_thread::get_id()});
      return 0;
    case kAsk:
      // The extra 1000 shows in the result that the message came from another thread: 21 gives 42
      // within a thread and 1042 across threads.
      return LRESULT(wp * 2 + (InSendMessage() ? 1000 : 0));
    case kSendBack:
      // Answer by asking the sender's window something first.
      return SendMessage(g_other, kAsk, wp, 0) + 1;
    case kRecurse:
      if (wp == 0) return 0;
      // Each level adds one on the way back, so the result equals the starting depth.
      return SendMessage(h, kRecurse, wp - 1, 0) + 1;
    case WM_TIMER:
    case WM_PAINT:
    case WM_DESTROY:
    case WM_NCDESTROY:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      if (g_log) g_log->msgs.push_back(msg);
      // A paint has to reach the default handling, which marks the window as painted; otherwise
      // the queue would go on producing WM_PAINT.
      if (msg == WM_PAINT) return DefWindowProc(h, msg, wp, lp);
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

const char* Class() {
  // Worker threads create windows too. C++ runs a static initializer once even when threads arrive
  // together, so the class is registered a single time.
  static bool done = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "MsgTestWindow";
    wc.hbrBackground = GetSysColorBrush(5);
    return RegisterClass(wc) != 0;
  }();
  (void)done;
  return "MsgTestWindow";
}

// The calling thread becomes the owner of the window and handles its messages. Without a parent
// the window starts hidden.
HWND MakeWindow(HWND parent = nullptr) {
  return CreateWindowEx(0, Class(), "test", parent ? WS_CHILD | WS_VISIBLE : WS_OVERLAPPED, 0, 0,
                        50, 40, parent, nullptr, nullptr, nullptr);
}

// Runs the loop until pred holds or the time runs out.
bool PumpUntil(const std::function<bool()>& pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The wait is short so that pred is also checked again when it changes without a message
    // arriving.
    WaitMessage(20);
    PumpMessages();
  }
  return true;
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log = &log_; }
  void TearDown() override { g_log = nullptr; }
  Log log_;
};

TEST_F(MessagesTest, PostsFromWorkersArriveInOrderOnTheUiThread) {
  HWND w = MakeWindow();
  ASSERT_TRUE(w);
  constexpr int kPerWorker = 2000;
  std::vector<std::thread> workers;
  for (int k = 0; k < 3; ++k)
    workers.emplace_back([w, k] {
      // The value carries both worker and counter: 200005 is message 5 of worker 2. Counters stay
      // below 2000, so the ranges can't overlap.
      for (int i = 0; i < kPerWorker; ++i)
        ASSERT_TRUE(PostMessage(w, kTestMsg, WPARAM(k * 100000 + i), 0));
    });
  ASSERT_TRUE(PumpUntil([&] { return log_.posted.size() == 3 * kPerWorker; }));
  for (auto& t : workers) t.join();
  // Order is only promised within one worker. Their messages may interleave, so each worker has
  // its own expected counter.
  std::vector<int> next(3, 0);
  for (auto& [v, tid] : log_.posted) {
    EXPECT_EQ(tid, std::this_thread::get_id());
    int k = int(v / 100000), i = int(v % 100000);
    ASSERT_LT(k, 3);
    EXPECT_EQ(i, next[size_t(k)]) << "worker " << k << " out of order";
    next[size_t(k)] = i + 1;
  }
  DestroyWindow(w);
}

TEST_F(MessagesTest, SendAcrossThreadsRunsOnTheOwnerAndMayCallBack) {
  HWND ui = MakeWindow();
  std::atomic<HWND> worker_window{nullptr};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    // The window is created on this thread so that its messages are handled here. The atomic
    // handle then tells the UI thread that it exists.
    worker_window = MakeWindow();
    while (!stop) {
      WaitMessage(10);
      PumpMessages();
    }
    DestroyWindow(worker_window);
  });
  while (!worker_window) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The worker's procedure reads this, so it is set before the send. While blocked in that send
  // the UI thread must still answer incoming sends, or both threads would wait for each other
  // forever.
  g_other = ui;
  // The worker's procedure asks the UI window while the UI thread waits for its answer.
  LRESULT r = SendMessage(worker_window, kSendBack, 21, 0);
  // Answered on the UI thread while it waited, flagged as sent from another thread.
  EXPECT_EQ(r, 21 * 2 + 1000 + 1);
  // A plain question answered on the worker, flagged as coming from another thread.
  EXPECT_EQ(SendMessage(worker_window, kAsk, 5, 0), 1010);
  stop = true;
  worker.join();
  // The worker's queue is gone: its window is gone with it, and posting fails.
  EXPECT_FALSE(IsWindow(worker_window));
  EXPECT_FALSE(PostMessage(worker_window, kTestMsg, 0, 0));
  // Sending to a window that is gone returns 0 at once instead of waiting for an answer.
  EXPECT_EQ(SendMessage(worker_window, kAsk, 5, 0), 0);
  DestroyWindow(ui);
}

TEST_F(MessagesTest, SendOnTheSameThreadIsReentrant) {
  HWND w = MakeWindow();
  // A send within the thread calls the procedure directly. If it went through the queue, the
  // nested calls would wait for a loop that can't run.
  EXPECT_EQ(SendMessage(w, kRecurse, 50, 0), 50);
  DestroyWindow(w);
}

TEST_F(MessagesTest, RegisteredNamesGiveOneNumberAcrossModules) {
  UINT a = RegisterWindowMessage("TV3STLMWMJN");
  EXPECT_GE(a, WM_REGISTERED_FIRST);
  // Names are compared without regard to case.
  EXPECT_EQ(RegisterWindowMessage("tv3stlmwmjn"), a);
  EXPECT_NE(RegisterWindowMessage("SomethingElse"), a);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
  for (const char* mod : {"tv3win_test_module_a.so", "tv3win_test_module_b.so"}) {
    std::string path = std::string(TV3WIN_TEST_MODULE_DIR) + "/" + mod;
    // RTLD_LOCAL keeps the modules' symbols apart, so equal numbers show that they share one table
    // of names with the test.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(h) << dlerror();
    auto reg = reinterpret_cast<unsigned (*)(const char*)>(dlsym(h, "ModuleRegister"));
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg("TV3STLMWMJN"), a) << mod;
    EXPECT_EQ(reg("ModuleOnlyName"), RegisterWindowMessage("ModuleOnlyName")) << mod;
    dlclose(h);
  }
}

std::atomic<int> g_timer_proc_calls{0};
void CountingTimerProc(HWND, UINT, UINT_PTR, DWORD) {
  ++g_timer_proc_calls;
}

TEST_F(MessagesTest, TimersTickUntilKilledAndYieldToPostedMessages) {
  HWND w = MakeWindow();
  ASSERT_EQ(SetTimer(w, 7, 5, nullptr), 7u);
  ASSERT_TRUE(
      PumpUntil([&] { return std::count(log_.msgs.begin(), log_.msgs.end(), WM_TIMER) >= 3; }));
  ASSERT_TRUE(KillTimer(w, 7));
  EXPECT_FALSE(KillTimer(w, 7));
  size_t ticks = log_.msgs.size();
  // Thirty milliseconds are six periods of the killed timer, enough for a surviving one to show
  // up.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  PumpMessages();
  EXPECT_EQ(log_.msgs.size(), ticks);

  // A due timer waits behind posted messages.
  log_.msgs.clear();
  SetTimer(w, 8, 1, nullptr);
  // The timer is already due when the message is posted, yet the posted message must come out
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  PostMessage(w, kTestMsg, 1, 0);
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, kTestMsg);
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, 8u);
  KillTimer(w, 8);

  // A timer with a procedure calls it instead of the window.
  UINT_PTR id = SetTimer(nullptr, 0, 2, CountingTimerProc);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(PumpUntil([] { return g_timer_proc_calls >= 2; }));
  KillTimer(nullptr, id);
  // Destroying a window ends its timers.
  SetTimer(w, 9, 1, nullptr);
  DestroyWindow(w);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The filter lets only WM_TIMER through, so other leftovers in the queue don't disturb the
  // check.
  EXPECT_FALSE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
}

TEST_F(MessagesTest, QueueOrderIsPostedThenQuitThenPaint) {
  HWND w = MakeWindow();
  ShowWindow(w, SW_SHOW);  // leaves a paint pending
  PostMessage(w, kTestMsg, 1, 0);
  PostQuitMessage(3);
  MSG m;
  ASSERT_TRUE(GetMessage(&m, nullptr));
  EXPECT_EQ(m.message, kTestMsg);
  // GetMessage returns false for WM_QUIT, with the exit code in wParam. The quit is used up by
  // this, so the next call works normally again.
  EXPECT_FALSE(GetMessage(&m, nullptr));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  ASSERT_TRUE(GetMessage(&m, nullptr));
  EXPECT_EQ(m.message, WM_PAINT);
  DispatchMessage(&m);
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(w);
}

TEST_F(MessagesTest, DestructionOrderAndFocus) {
  HWND parent = MakeWindow();
  HWND child = MakeWindow(parent);
  HWND other = MakeWindow(parent);
  SetFocus(child);
  SetFocus(other);
  EXPECT_EQ(GetFocus(), other);
  // The first call gives one WM_SETFOCUS; moving the focus takes it from child before it is given
  // to other.
  ASSERT_EQ(log_.msgs, (std::vector<UINT>{WM_SETFOCUS, WM_KILLFOCUS, WM_SETFOCUS}));
  log_.msgs.clear();
  DestroyWindow(parent);
  // WM_DESTROY goes down from the parent, WM_NCDESTROY comes up from the children.
  EXPECT_EQ(log_.msgs, (std::vector<UINT>{WM_DESTROY, WM_DESTROY, WM_DESTROY, WM_NCDESTROY,
                                          WM_NCDESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_EQ(GetFocus(), nullptr);
  EXPECT_FALSE(PostMessage(child, kTestMsg, 0, 0));
}

// A minimized window and its children are off the screen until it is restored or shown.
TEST_F(MessagesTest, MinimizedWindowIsShownAgainOnRestore) {
  HWND top = MakeWindow();
  HWND child = MakeWindow(top);
  for (int restore : {SW_RESTORE, SW_SHOW}) {
    SCOPED_TRACE(restore);
    ShowWindow(top, SW_SHOWMINIMIZED);
    EXPECT_TRUE(IsIconic(top));
    // WS_VISIBLE alone isn't enough: a window counts as visible only if its parents are too, so
    // the child disappears along with top.
    EXPECT_FALSE(IsWindowVisible(top));
    EXPECT_FALSE(IsWindowVisible(child));
    EXPECT_FALSE(IsIconic(child));
    ShowWindow(top, restore);
    EXPECT_FALSE(IsIconic(top));
    EXPECT_TRUE(IsWindowVisible(top));
    EXPECT_TRUE(IsWindowVisible(child));
  }
  DestroyWindow(top);
}

TEST_F(MessagesTest, GeometryMapsBetweenWindows) {
  HWND top = CreateWindowEx(0, Class(), "t", WS_OVERLAPPED, 100, 50, 300, 200, nullptr, nullptr,
                            nullptr, nullptr);
  HWND a = CreateWindowEx(WS_EX_CLIENTEDGE, Class(), "", WS_CHILD | WS_VISIBLE | WS_VSCROLL, 10, 20,
                          100, 80, top, reinterpret_cast<HMENU>(42), nullptr, nullptr);
  RECT cr;
  GetClientRect(a, &cr);
  // The client edge takes 2 pixels on each side and the scroll bar 16, which leaves a client area
  // of 80 by 76.
  EXPECT_EQ(cr.right, 100 - 4 - 16);
  EXPECT_EQ(cr.bottom, 80 - 4);
  POINT p{0, 0};
  ClientToScreen(a, &p);
  // The window's origin, the child's position and its 2 pixel edge add up to (112, 72).
  EXPECT_EQ(p.x, 100 + 10 + 2);
  EXPECT_EQ(p.y, 50 + 20 + 2);
  EXPECT_EQ(GetDlgItem(top, 42), a);
  EXPECT_EQ(GetDlgCtrlID(a), 42);
  EXPECT_EQ(WindowFromPoint(POINT{115, 75}), nullptr);  // not shown yet
  ShowWindow(top, SW_SHOW);
  EXPECT_EQ(WindowFromPoint(POINT{115, 75}), a);
  // The child starts at (110, 70) on the screen, so this point falls on the parent beside it.
  EXPECT_EQ(WindowFromPoint(POINT{105, 55}), top);
  DestroyWindow(top);
}

}  // namespace
