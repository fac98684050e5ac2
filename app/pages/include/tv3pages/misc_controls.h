// The window's furnishings: a button drawn from two bitmaps, a progress bar filled with a
// moving picture pattern, a bar between two panes that the operator drags to resize them, the
// picture window through which an engine player shows a source, and a dialog tool bar made of
// one bitmap per button.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vntkrnl/objects.h"
#include "win/mfc.h"

namespace tv3pages {

class CBmpButton : public win::mfc::CWnd {
 public:
  static constexpr const char* kClassName = "Stlm.VantirBmpBtn.1";
  static win::BOOL RegisterClass();
  ~CBmpButton() override;
  using win::mfc::CWnd::Create;
  win::BOOL Create(const char* text, win::DWORD style, const win::RECT& rect,
                   win::mfc::CWnd* parent, win::UINT id);
  win::BOOL LoadBitmaps(win::HBITMAP normal, win::HBITMAP pressed);
  void SizeToContent();
  bool Pressed() const;

  win::HBITMAP normal = nullptr;
  win::HBITMAP pressed = nullptr;
  std::string caption;

  int OnCreate(win::CREATESTRUCT* cs) override;
  void PreSubclassWindow() override;
  void OnPaint() override;
  void OnLButtonDown(win::UINT flags, win::POINT pt) override;
  void OnLButtonUp(win::UINT flags, win::POINT pt) override;
  void OnRButtonDown(win::UINT flags, win::POINT pt) override;
  void OnMouseMove(win::UINT flags, win::POINT pt) override;
  void OnKillFocus(win::HWND next) override;
  win::BOOL PreTranslateMessage(win::MSG* msg) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  void Release();
};

class CProgressCtrlEx : public win::mfc::CProgressCtrl {
 public:
  static constexpr win::UINT_PTR kAnimationTimer = 1024;
  static constexpr int kPatternBitmap = 171;
  CProgressCtrlEx();
  ~CProgressCtrlEx() override;
  void SetAnimation(int interval);
  void SetBkColor(win::COLORREF colour);
  // The width of the filled part for the current position.
  int FilledWidth() const;

  int offset = 0;
  win::HBITMAP pattern = nullptr;
  win::UINT_PTR animationTimer = 0;
  int interval = 100;
  win::COLORREF backColour;
  int lastPos = -1;
  win::HRGN clipRegion = nullptr;

  int OnCreate(win::CREATESTRUCT* cs) override;
  void PreSubclassWindow() override;
  void OnPaint() override;
  void OnTimer(win::UINT_PTR id) override;
  win::BOOL OnEraseBkgnd(win::HDC hdc) override;
  void OnDestroy() override;

 private:
  void SetUp();
};

class CSplitterCtrl : public win::mfc::CWnd {
 public:
  enum : win::UINT { kDragBegin = 1001, kDragEnd = 1002, kDragCancel = 1003 };
  explicit CSplitterCtrl(int orientation) : orientation(orientation) {}
  using win::mfc::CWnd::Create;
  win::BOOL Create(win::DWORD style, win::mfc::CWnd* parent, win::UINT id, win::mfc::CWnd* pane1,
                   win::mfc::CWnd* pane2, int orientation, int position);
  void AttachLeftRight(win::mfc::CWnd* left, win::mfc::CWnd* right);
  void AttachTopBottom(win::mfc::CWnd* top, win::mfc::CWnd* bottom);
  int GetPosition() const;
  win::BOOL SetPosition(int position);

  int orientation;
  win::POINT dragStart{};
  win::BOOL dragging = FALSE;
  win::RECT startRect{}, lastRect{};
  win::mfc::CWnd *leftPane = nullptr, *rightPane = nullptr, *topPane = nullptr,
                 *bottomPane = nullptr;
  int minNear = 50, minFar = 50;
  win::RECT bounds{};

  void OnLButtonDown(win::UINT flags, win::POINT pt) override;
  void OnMouseMove(win::UINT flags, win::POINT pt) override;
  void OnLButtonUp(win::UINT flags, win::POINT pt) override;
  void OnRButtonDown(win::UINT flags, win::POINT pt) override;
  void OnKillFocus(win::HWND next) override;
  void OnPaint() override;
  win::BOOL PreTranslateMessage(win::MSG* msg) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  win::RECT BarInParent() const;
  void Move(int x, int y, bool apply);
  void Cancel();
  void End(win::POINT pt);
  void NotifyParent(win::UINT code, intptr_t value);
  void FollowPanes();
};

class CScreenStatic : public win::mfc::CStatic {
 public:
  // Commands the window sends when the player wants to start again.
  enum : win::UINT { kStop = 1005, kToStart = 1919, kPlay = 1004 };
  void SetHook(VNTPlayerHook hook, void* context);
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  std::mutex lock_;
  VNTPlayerHook hook_ = nullptr;
  void* context_ = nullptr;
};

class CDialogToolBarCtrl : public win::mfc::CWnd {
 public:
  CDialogToolBarCtrl() = default;
  ~CDialogToolBarCtrl() override;
  using win::mfc::CWnd::Create;
  win::BOOL Create(win::DWORD style, const win::RECT& rect, win::mfc::CWnd* parent, win::UINT id);
  void AddButton(int command, win::UINT bitmap, win::BYTE state, win::BYTE style);
  int AddBitmap(int count, win::UINT bitmap);
  win::SIZE GetIdealSize() const;
  void SizeToButtons();
  int ButtonCount() const;
  void PreSubclassWindow() override;

 private:
  int next_bitmap_ = 0;
  // The mapped pictures handed to the bar: the bar draws them, the control owns them.
  std::vector<win::HBITMAP> bitmaps_;
};

// The player buttons' pictures (bitmap resources of this module), drawn in code: black shapes
// on the button grey, which the tool bar maps to the button colours.
enum : win::UINT {
  kPlayPicture = 178,
  kStopPicture = 179,
  kNextPicture = 180,
  kPreviousPicture = 181,
  kJumpBackPicture = 182,
  kJumpForwardPicture = 183,
  kShuttleBackPicture = 222,
  kShuttleForwardPicture = 223,
};
inline constexpr int kPictureWidth = 29, kPictureHeight = 28, kButtonWidth = 34, kButtonHeight = 32;

void RegisterTransportPictures();
// The zoom buttons' pictures of the video filter pages: zoom in, zoom out, the whole picture,
// one to one.
enum : win::UINT {
  kZoomInPicture = 184,
  kZoomOutPicture = 185,
  kZoomFitPicture = 186,
  kZoomOnePicture = 187,
  kLayoutPicture = 189,  // the preview window's layout: side by side or one above the other
};
inline constexpr int kZoomPictureWidth = 16, kZoomPictureHeight = 15;
void RegisterZoomPictures();
// Makes a page's tool bar of pictures on the place of its hidden frame, which it takes over
// (id and rectangle): flat, with tool tips, no divider, no resizing, the buttons in order
// (command 0 is a separator) and sized to them.
bool MakePictureBar(CDialogToolBarCtrl& bar, win::mfc::CWnd* page, win::UINT place,
                    const std::vector<std::pair<win::UINT, win::UINT>>& buttons,
                    win::SIZE picture = {kPictureWidth, kPictureHeight},
                    win::SIZE button = {kButtonWidth, kButtonHeight});

}  // namespace tv3pages
