// One row of a property list: the control (or controls) that suit an engine property's
// control type, filled from the property and writing the user's edits back through the
// property's setters at once. The row keeps no copy of the value: the engine's property is
// the only store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vntkrnl/objects.h"
#include "win/mfc.h"

namespace tv3pages {

class CStaticExSp;

// The list's notifications to its parent (WM_NOTIFY from the list's own id).
enum : win::UINT {
  CTRLLIST_NOTIFY_REBUILD = 1,
  CTRLLIST_NOTIFY_REFRESH_ROW = 2,
  CTRLLIST_NOTIFY_REFRESH_ALL = 3,
  CTRLLIST_NOTIFY_CHANGED = 4,
  CTRLLIST_NOTIFY_SELECTED = 5,
};
// The value is wide enough for the help text's pointer that code 5 carries.
struct CTRLLIST_NOTIFY {
  win::NMHDR hdr;
  intptr_t value = 0;
};

// Setter statuses the list turns into notifications.
inline constexpr int kStatusRefused = 2;
inline constexpr int kStatusReReadRow = 0x10F02;
inline constexpr int kStatusReReadAll = 0x10F03;
inline constexpr int kStatusRebuild = 0x10F04;

class CCtrlListItem {
 public:
  CCtrlListItem(win::mfc::CWnd* list, CVNTProperty* property, int label_width);
  ~CCtrlListItem();
  CCtrlListItem(const CCtrlListItem&) = delete;
  CCtrlListItem& operator=(const CCtrlListItem&) = delete;

  void DestroyControls();
  win::BOOL CreateControl(const win::RECT* row, win::mfc::CWnd* parent, win::UINT id, int index);
  win::BOOL Refresh();
  int OnCommand(win::WPARAM wParam, win::LPARAM lParam);
  int OnNotify(win::WPARAM wParam, win::NMHDR* hdr, win::LRESULT* result);
  int OnHScroll(win::UINT code, win::UINT pos, win::HWND bar);

  // The value conversions (scaled integers: real values times 1000).
  static int64_t ReadValue(CVNTProperty* p);
  static std::string GetValueText(CVNTProperty* p);
  int WriteValue(CVNTProperty* p, int64_t scaled);
  int WriteText(CVNTProperty* p, const char* text);
  static int64_t GetMinValue(CVNTProperty* p);
  static int64_t GetMaxValue(CVNTProperty* p);
  void NotifyParent(win::UINT code, intptr_t value);

  CVNTProperty* property = nullptr;
  std::unique_ptr<win::mfc::CWnd> control;
  std::unique_ptr<CStaticExSp> pathStatic;
  std::unique_ptr<win::mfc::CWnd> spin;
  win::UINT id = 0;
  int index = -1;
  win::RECT rect{};
  win::mfc::CWnd* list = nullptr;
  int labelWidth = 200;

  int ControlType() const;

 private:
  void SetUpSlider();
  void FillListBox();
  void FillComboBox();
  void FillDropList();
  int CommitNumberEdit();
  int OpenFileButton();
  int SaveFileButton();
  int FolderButton();
};

}  // namespace tv3pages
