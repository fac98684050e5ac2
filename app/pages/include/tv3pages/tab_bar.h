// Two owner-drawn strips: a row of slanted tabs (the settings pages' Setup / Video filters /
// Audio filters, the wizard's template categories) and a column of large picture buttons (the
// main window's page buttons). Both take their items from their window text, one per line,
// and tell their owner of a selection with WM_NOTIFY.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win/mfc.h"

namespace tv3pages {

// The owner-drawn controls' notification: {sending window, control id, code, value}.
struct CtrlNotify {
  win::NMHDR hdr;
  intptr_t value = 0;
};

// A region of the pixels a polygon covers (its rows as rectangles).
win::HRGN CreatePolygonRegion(const win::POINT* points, int count);

class CVantirTabCtrl;

class CVantirTabItem {
 public:
  ~CVantirTabItem();
  int Layout(win::HDC dc, int left, int height);
  int Draw(win::HDC dc, CVantirTabCtrl* owner, win::HFONT font, win::BOOL selected);
  std::string text;
  win::RECT rect{};
  win::HRGN region = nullptr;
};

class CVantirTabCtrl : public win::mfc::CWnd {
 public:
  static constexpr const char* kClassName = "Stlm.VantiroTab.1";
  static win::BOOL RegisterClass();

  explicit CVantirTabCtrl(const char* face_name);
  using win::mfc::CWnd::Create;
  ~CVantirTabCtrl() override;
  win::BOOL Create(const char* text, win::DWORD style, const win::RECT& rect,
                   win::mfc::CWnd* parent, win::UINT id);
  void InitFonts();
  void SetItems(const char* text);
  void Layout();
  void SetItemHeight(int height);
  int SelectTab(int index, win::BOOL notify);
  CVantirTabItem* GetItemText(int index) const;
  void PaintTabs(win::HDC dc);
  int ItemCount() const { return int(items.size()); }

  std::vector<std::unique_ptr<CVantirTabItem>> items;
  win::HFONT normalFont = nullptr, boldFont = nullptr;
  int selected = 0;
  int stripWidth = 0;
  win::mfc::CWnd* notifyWindow = nullptr;
  win::COLORREF fillNormal, fillSelected, textNormal, textSelected, background;
  std::string faceName;
  int extent = 22;

  int OnCreate(win::CREATESTRUCT* cs) override;
  void PreSubclassWindow() override;
  void OnPaint() override;
  win::BOOL OnEraseBkgnd(win::HDC hdc) override;
  void OnLButtonDown(win::UINT flags, win::POINT pt) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  void Notify(int index);
};

class CVantirBtnItem {
 public:
  ~CVantirBtnItem();
  void Draw(win::HDC dc, win::HFONT font, win::BOOL selected, win::COLORREF fill_normal,
            win::COLORREF fill_selected, win::COLORREF text_disabled);
  win::HBITMAP frameNormal = nullptr, frameSelected = nullptr, frameDisabled = nullptr;
  win::HBITMAP image = nullptr;
  std::string text;
  win::RECT rect{};
  win::HRGN region = nullptr;
  win::BOOL enabled = TRUE;
  long command = 0;  // the command the owner gives the button, its name in the window dump

 private:
  void LoadFrames();
  bool frames_tried_ = false;
};

class CVantirBtnCtrl : public win::mfc::CWnd {
 public:
  static constexpr const char* kClassName = "Stlm.VantiroBtn.1";
  static win::BOOL RegisterClass();

  explicit CVantirBtnCtrl(const char* face_name);
  using win::mfc::CWnd::Create;
  ~CVantirBtnCtrl() override;
  win::BOOL Create(const char* text, win::DWORD style, const win::RECT& rect,
                   win::mfc::CWnd* parent, win::UINT id);
  void InitFonts();
  void SetItems(const char* text);
  void Layout();
  int SelectItem(int index, win::BOOL notify);
  void EnableItem(int index, win::BOOL enable);
  CVantirBtnItem* GetItem(int index) const;
  win::BOOL GetSelectedItemRect(win::RECT* out) const;
  win::BOOL SetItemImage(int index, win::HBITMAP picture);
  int ItemCount() const { return int(items.size()); }

  std::vector<std::unique_ptr<CVantirBtnItem>> items;
  win::HFONT normalFont = nullptr, boldFont = nullptr;
  int selected = 0;
  win::mfc::CWnd* notifyWindow = nullptr;
  win::COLORREF fillNormal, fillSelected, textNormal, textSelected, background;
  std::string faceName;
  int extent = 120;

  int OnCreate(win::CREATESTRUCT* cs) override;
  void PreSubclassWindow() override;
  void OnPaint() override;
  win::BOOL OnEraseBkgnd(win::HDC hdc) override;
  void OnLButtonDown(win::UINT flags, win::POINT pt) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  void Notify(int index);
};

// The frames of the button bar's buttons (normal, selected, disabled), made once per process.
inline constexpr win::UINT kButtonFrameNormal = 195, kButtonFrameSelected = 191,
                           kButtonFrameDisabled = 196;
void RegisterButtonFrames();

// Copies a bitmap pixel for pixel into a new one of the same size; null on failure.
win::HBITMAP CopyBitmap(win::HBITMAP source);

}  // namespace tv3pages
