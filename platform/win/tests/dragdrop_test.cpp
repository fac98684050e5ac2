// Drag and drop inside the program: the target under the pointer hears of the drag, and the
// drop, Escape or a refusing target decide the outcome.
#include "win/dragdrop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "win/backend.h"
#include "win/controls.h"
#include "win/window.h"

using namespace win;

namespace {

struct Recorder : DropTarget {
  std::vector<std::string> events;
  DWORD answer = DROPEFFECT_MOVE;
  UINT format = 0;
  DWORD OnDragEnter(HWND, const DataObject& d, DWORD, POINT) override {
    events.push_back(d.Has(format) ? "enter" : "enter?");
    return answer;
  }
  DWORD OnDragOver(HWND, const DataObject&, DWORD, POINT) override {
    events.push_back("over");
    return answer;
  }
  void OnDragLeave(HWND) override { events.push_back("leave"); }
  DWORD OnDrop(HWND, const DataObject& d, DWORD effect, POINT) override {
    const std::string* bytes = d.Get(format);
    events.push_back("drop " + std::to_string(bytes ? bytes->size() : 0) + " " +
                     std::to_string(effect));
    return effect;
  }
};

// The script runs one step per timer tick while the drag loop waits for input.
std::vector<std::function<void()>>* g_steps = nullptr;
size_t g_step = 0;
void StepProc(HWND, UINT, UINT_PTR id, DWORD) {
  if (!g_steps || g_step >= g_steps->size()) {
    KillTimer(nullptr, id);
    return;
  }
  (*g_steps)[g_step++]();
}

class DragDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = CreateWindowEx(0, WC_STATIC, "", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                          nullptr, nullptr);
    target_ = CreateWindowEx(0, WC_STATIC, "", WS_CHILD | WS_VISIBLE | SS_NOTIFY, 100, 0, 100, 100,
                             top_, nullptr, nullptr, nullptr);
    rec_.format = RegisterClipboardFormat("Veltrane Filter Object");
    ASSERT_TRUE(RegisterDragDrop(target_, &rec_));
    EXPECT_FALSE(RegisterDragDrop(target_, &rec_));
    data_.Set(rec_.format, std::string(5, '\0'));
  }
  void TearDown() override {
    RevokeDragDrop(target_);
    DestroyWindow(top_);
    g_steps = nullptr;
  }
  DWORD Run(std::vector<std::function<void()>> steps, HRESULT* result) {
    g_steps = &steps;
    g_step = 0;
    SetTimer(nullptr, 0, 2, StepProc);
    DWORD effect = 99;
    *result = DoDragDrop(data_, nullptr, DROPEFFECT_COPY | DROPEFFECT_MOVE, &effect);
    g_steps = nullptr;
    return effect;
  }
  HWND top_ = nullptr, target_ = nullptr;
  Recorder rec_;
  DataObject data_;
};

TEST_F(DragDropTest, DropOnTheTargetAfterLeavingAndComingBack) {
  HRESULT r;
  DWORD effect =
      Run({[&] { input::MouseMove(top_, 150, 50); }, [&] { input::MouseMove(top_, 160, 50); },
           [&] { input::MouseMove(top_, 20, 50); }, [&] { input::MouseMove(top_, 150, 40); },
           [&] { input::MouseUp(top_, 150, 40); }},
          &r);
  EXPECT_EQ(r, DRAGDROP_S_DROP);
  EXPECT_EQ(effect, DROPEFFECT_MOVE);
  EXPECT_EQ(rec_.events,
            (std::vector<std::string>{"enter", "over", "leave", "enter", "over", "drop 5 2"}));
  EXPECT_EQ(GetCapture(), nullptr);
}

// A drag begun late, when the pointer's next moves and its release were read already and went
// to the window under it, still drops there. Escape, a while later, ends a drag that missed them.
TEST_F(DragDropTest, InputReadBeforeTheDragBeganIsTheDrags) {
  input::MouseMove(top_, 140, 50);
  input::MouseMove(top_, 150, 40);
  input::MouseUp(top_, 150, 40);
  HRESULT r;
  std::vector<std::function<void()>> later(50, [] {});
  later.push_back([&] { input::Key(top_, VK_ESCAPE); });
  const DWORD effect = Run(later, &r);
  EXPECT_EQ(r, DRAGDROP_S_DROP);
  EXPECT_EQ(effect, DROPEFFECT_MOVE);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"enter", "over", "over", "drop 5 2"}));
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(DragDropTest, EscapeCancelsAndTheTargetHearsItLeave) {
  HRESULT r;
  DWORD effect =
      Run({[&] { input::MouseMove(top_, 150, 50); }, [&] { input::Key(top_, VK_ESCAPE); }}, &r);
  EXPECT_EQ(r, DRAGDROP_S_CANCEL);
  EXPECT_EQ(effect, DROPEFFECT_NONE);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"enter", "leave"}));
}

TEST_F(DragDropTest, RefusingTargetGetsNoDrop) {
  rec_.answer = DROPEFFECT_NONE;
  HRESULT r;
  DWORD effect =
      Run({[&] { input::MouseMove(top_, 150, 50); }, [&] { input::MouseUp(top_, 150, 50); }}, &r);
  EXPECT_EQ(effect, DROPEFFECT_NONE);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"enter", "over", "leave"}));
  // A format name gives one number, shared with the registered messages.
  EXPECT_EQ(RegisterClipboardFormat("veltrane filter object"), rec_.format);
}

TEST(DroppedFiles, FileUrisBecomeLocalPaths) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///m/a.ts\r\nfile:///m/b.ts\r\n", {"/m/a.ts", "/m/b.ts"}},
      // Escapes are decoded to the path's own bytes, UTF-8 included.
      {"file:///m/my%20clip%25.ts\r\n", {"/m/my clip%.ts"}},
      {"file:///m/caf%C3%A9.mpg", {"/m/caf\xC3\xA9.mpg"}},
      {"file://localhost/m/a.ts\n", {"/m/a.ts"}},
      {"FILE:/m/a.ts", {"/m/a.ts"}},
      // Comments, other schemes, other hosts and bad or NUL escapes are skipped.
      {"# from a file manager\r\nhttp://x/a.ts\r\nfile://elsewhere.example/a.ts\r\n"
       "file:///m/bad%2.ts\r\nfile:///m/nul%00.ts\r\nfile:///m/ok.ts",
       {"/m/ok.ts"}},
      {"file:relative.ts\r\n\r\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(PathsFromUriList(c.list), c.paths) << c.list;
  const std::vector<std::string> two = {"/m/a.ts", "/m/b c.ts"};
  EXPECT_EQ(FileListPaths(FileListBytes(two)), two);
  EXPECT_TRUE(FileListPaths(FileListBytes({})).empty());
}

// Files given to other programs: escaped where a URI needs it, read back to the same paths.
TEST(DroppedFiles, PathsBecomeFileUrisAndBack) {
  EXPECT_EQ(UriListOfPaths({"/m/a.ts", "/m/my clip%#?.ts"}),
            "file:///m/a.ts\r\nfile:///m/my%20clip%25%23%3F.ts\r\n");
  const std::vector<std::string> paths = {"/m/caf\xC3\xA9 [1].mpg", "/m/new\nline.ts",
                                          "/m/a+b=c,d;e@f.ts"};
  EXPECT_EQ(PathsFromUriList(UriListOfPaths(paths)), paths);
  // Only absolute paths can be given.
  EXPECT_EQ(UriListOfPaths({"relative.ts", ""}), "");
}

// Files from outside go to the registered target under the point, else as WM_DROPFILES to the
// nearest window that takes them.
TEST(DroppedFiles, RegisteredTargetComesBeforeAWindowThatTakesFiles) {
  HWND top = CreateWindowEx(0, WC_STATIC, "", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                            nullptr, nullptr, nullptr);
  CreateWindowEx(0, WC_STATIC, "", WS_CHILD | WS_VISIBLE | SS_NOTIFY, 0, 0, 100, 100, top, nullptr,
                 nullptr, nullptr);
  HWND right = CreateWindowEx(0, WC_STATIC, "", WS_CHILD | WS_VISIBLE | SS_NOTIFY, 100, 0, 100, 100,
                              top, nullptr, nullptr, nullptr);
  Recorder rec;
  rec.format = CF_HDROP;
  rec.answer = DROPEFFECT_COPY;
  ASSERT_TRUE(RegisterDragDrop(right, &rec));
  DragAcceptFiles(top, TRUE);
  input::DropFiles(top, {"/m/a.ts", "/m/b.ts"}, 150, 50);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"enter", "drop 17 1"}));
  input::DropFiles(top, {"/m/c.ts"}, 50, 50);
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, top, WM_DROPFILES, WM_DROPFILES, PM_REMOVE));
  auto drop = reinterpret_cast<HDROP>(m.wParam);
  char name[64];
  EXPECT_EQ(DragQueryFile(drop, 0xFFFFFFFF, nullptr, 0), 1u);
  DragQueryFile(drop, 0, name, sizeof name);
  EXPECT_STREQ(name, "/m/c.ts");
  POINT pt;
  DragQueryPoint(drop, &pt);
  EXPECT_EQ(pt.x, 50);
  DragFinish(drop);
  // Behind a modal dialog nothing is taken.
  EnableWindow(top, FALSE);
  input::DropFiles(top, {"/m/d.ts"}, 150, 50);
  EXPECT_EQ(rec.events.size(), 2u);
  RevokeDragDrop(right);
  DestroyWindow(top);
}

}  // namespace
