// The editing controls of the property rows and pages: a slider with its limits and value
// written under it, a check box and combo boxes in the pages' colours, a combo that opens a
// file or folder chooser instead of a list, a coloured label and a read-only text box.
#pragma once

#include <string>

#include "win/mfc.h"

namespace tv3pages {

inline constexpr win::COLORREF kNoColour = 0xFFFFFFFF;

class CSlider : public win::mfc::CSliderCtrl {
 public:
  explicit CSlider(win::BOOL real_display) : realDisplay(real_display) {}
  ~CSlider() override;
  // The three label texts under the slider for its range and position.
  static void LabelTexts(bool real_display, int min, int max, int pos, std::string* min_text,
                         std::string* max_text, std::string* value_text);
  win::COLORREF textColour = 0;
  win::COLORREF backColour = 0xFFFFFF;
  win::BOOL realDisplay;
  win::HBRUSH BackBrush() const { return backBrush_; }
  // The channel's three lines and the thumb in the pages' colours.
  void DrawChannelAndThumb(win::HDC dc);

  void OnPaint() override;
  void OnKillFocus(win::HWND next) override;
  win::BOOL OnChildNotify(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam,
                          win::LRESULT* result) override;

 private:
  win::HBRUSH backBrush_ = win::CreateSolidBrush(0xFFFFFF);
};

class CCheckBoxEx : public win::mfc::CButton {
 public:
  ~CCheckBoxEx() override;
  win::COLORREF backColour = 0xFFFFFF;
  win::COLORREF textColour = 0;
  int OnCreate(win::CREATESTRUCT* cs) override;
  void PreSubclassWindow() override;
  win::BOOL OnChildNotify(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam,
                          win::LRESULT* result) override;

 private:
  void MakeBrush();
  win::HBRUSH backBrush_ = nullptr;
};

class CDropDownCombo : public win::mfc::CComboBox {
 public:
  ~CDropDownCombo() override;
  // 0 draws the drop button raised, anything else sunken (the list keeps the combo's
  // notification code here).
  int dropState = 0;
  win::COLORREF buttonFill = 0x00937952;
  win::COLORREF textEnabled = 0;
  win::COLORREF backEnabled = 0xFFFFFF;
  win::COLORREF textDisabled = 0;
  win::COLORREF backDisabled = 0xC0C0C0;
  win::BOOL OnChildNotify(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam,
                          win::LRESULT* result) override;
  // The drop button's rectangle in client coordinates.
  win::RECT DropButtonRect() const;

 private:
  win::HBRUSH backBrush_ = win::CreateSolidBrush(0xFFFFFF);
};

class CFileOpenCombo : public win::mfc::CComboBox {
 public:
  enum Mode { kOpenFile = 1, kSaveFile = 2, kChooseFolder = 3 };
  CFileOpenCombo(int mode, std::string extension) : mode(mode), extension(std::move(extension)) {}
  int mode;
  std::string folder;
  std::string extension;
  // Set by an owner that passes the drop notifications on itself (the property rows): the
  // combo then leaves them to the owner and acts when the owner sends them back.
  bool ownerForwardsDrops = false;

  void OnPaint() override;
  win::BOOL OnEraseBkgnd(win::HDC hdc) override;
  win::BOOL OnChildNotify(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam,
                          win::LRESULT* result) override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL PreTranslateMessage(win::MSG* msg) override;
  // The list's drop and close-up: the chooser opens on close-up.
  void OnDropNotify(win::UINT code);

 private:
  bool setting_text_ = false;
};

class CStaticExSp : public win::mfc::CStatic {
 public:
  explicit CStaticExSp(int weight) : weight(weight) {}
  using win::mfc::CStatic::Create;
  ~CStaticExSp() override;
  static win::BOOL RegisterClass();
  static constexpr const char* kClassName = "Stlm.VantirStatic.1";
  win::BOOL Create(const char* text, win::DWORD style, const win::RECT& rect,
                   win::mfc::CWnd* parent, win::UINT id);
  win::BOOL SetBkColor(win::COLORREF colour);
  int weight;
  win::COLORREF textColour = kNoColour;
  win::COLORREF backColour = kNoColour;

  int OnCreate(win::CREATESTRUCT* cs) override;
  void PreSubclassWindow() override;
  void OnPaint() override;
  win::BOOL OnEraseBkgnd(win::HDC hdc) override;
  void OnDestroy() override;
  win::BOOL OnChildNotify(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam,
                          win::LRESULT* result) override;
  win::HFONT Font() const { return font_; }

 private:
  bool SetUp();
  win::HFONT font_ = nullptr;
  win::HBRUSH backBrush_ = nullptr;
};

class CReadonlyEdit : public win::mfc::CEdit {
 public:
  ~CReadonlyEdit() override;
  void SetText(const char* text);
  win::COLORREF textColour = 0;
  win::COLORREF backColour = 0x00E1FFFF;
  int lineHeight = 0;
  // Whether the vertical scroll bar is shown now.
  bool ScrollBarShown() const { return scrollShown_; }

  int OnCreate(win::CREATESTRUCT* cs) override;
  void PreSubclassWindow() override;
  void OnSize(win::UINT type, int cx, int cy) override;
  void OnSetFocus(win::HWND old) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnChildNotify(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam,
                          win::LRESULT* result) override;

 private:
  void SetUp(win::HDC measure_dc);
  void UpdateScrollBar();
  win::HBRUSH backBrush_ = nullptr;
  bool scrollShown_ = false;
};

}  // namespace tv3pages
