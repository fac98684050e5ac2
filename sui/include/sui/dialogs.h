// The program's skinned dialogs: a dialog base that runs through the skin when it is active
// and as a plain dialog otherwise, and the tab sheets and wizards built entirely at run time
// from pages, each made from its own template.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win/mfc.h"

namespace sui {

class CSUIDialog : public win::mfc::CDialog {
 public:
  explicit CSUIDialog(win::UINT template_id = 0, win::mfc::CWnd* parent = nullptr,
                      win::HINSTANCE instance = win::ThisModule());
  CSUIDialog(const win::DialogTemplate* tmpl, win::mfc::CWnd* parent,
             win::HINSTANCE instance = win::ThisModule());
  win::INT_PTR DoModal() override;
  using win::mfc::CDialog::Create;
  // A modeless child from a template of the program (or the given module).
  win::BOOL Create(win::UINT template_id, win::mfc::CWnd* parent) override;
  win::BOOL CreateIndirect(const win::DialogTemplate* tmpl, win::mfc::CWnd* parent);
  void InitStyle(win::DWORD style) { style_[2] = style; }
  const win::DWORD* StyleRecord() const { return style_; }

 protected:
  // The template a skinned run patches (a copy); null when none is found.
  const win::DialogTemplate* FindTemplate() const;
  win::DWORD style_[3] = {12, 0x00007F7F, 0};
};

class CSUITabDialog;

// A page link: an index and how it counts (0 absolute, 1 from the current page, 2 from the
// end). A next link of 10000 means the next page depends on the answers.
struct PageLink {
  int index = 0;
  int mode = 1;
};
inline constexpr int kNextDependsOnAnswers = 10000;

class CSUITabPage : public CSUIDialog {
 public:
  explicit CSUITabPage(win::UINT template_id = 0, win::UINT title_id = 0);
  void Init(win::UINT template_id, win::UINT title_id, int third);
  virtual win::BOOL OnSheetCommand(win::UINT id, win::BOOL is_current) {
    (void)id, (void)is_current;
    return TRUE;
  }
  virtual win::BOOL OnKillActive() { return TRUE; }
  virtual win::BOOL OnSetActive() { return TRUE; }
  void EnableSheetButton(win::UINT id, win::BOOL enable);
  std::string Title() const;

  win::UINT templateId = 0;
  win::UINT titleId = 0;
  int third = 0;
  double progress = -1;
  CSUITabDialog* sheet = nullptr;
  PageLink back{-1, 1};
  PageLink next{1, 1};
  // A page may bring its template along instead of naming one of the program's.
  const win::DialogTemplate* pageTemplate = nullptr;
};

class CSUITabDialog : public CSUIDialog {
 public:
  enum Flags : win::UINT {
    kWizard = 0x1,
    kSunken = 0x2,
    kPageEdge = 0x4,
    kSizePages = 0x8,
    kSeparator = 0x10,
    kProgress = 0x20,
    kSidePanel = 0x40,
    kSidePicture = 0x80,
    kHeader = 0x100,
  };
  enum : win::UINT {
    kTabId = 4000,
    kProgressId = 4001,
    kPanelId = 4002,
    kPictureId = 4003,
    kHeaderId = 4004,
    kOk = 1,
    kCancel = 2,
    kBack = 100,
    kNext = 101,
    kHelp = 57670,
  };

  CSUITabDialog(const char* title, win::mfc::CWnd* parent, int first_page);
  ~CSUITabDialog() override;
  win::BOOL AddPage(CSUITabPage* page);
  win::BOOL AddButton(win::UINT id, win::UINT string_id, win::UINT flags);
  // Where the last page is remembered (a DWORD under the user's tree).
  void SetRegistryPlace(const std::string& sub_key, const std::string& value_name);
  virtual win::INT_PTR RunSheet(win::UINT flags);
  virtual void OnSheetButton(win::UINT id);
  win::BOOL SelectPage(int index, int mode);
  int ResolvePageIndex(int index, int mode) const;

  int CurrentPage() const { return current_; }
  int PageCount() const { return int(pages_.size()); }
  CSUITabPage* Page(int i) const { return i >= 0 && i < PageCount() ? pages_[size_t(i)] : nullptr; }
  win::mfc::CWnd* SheetControl(win::UINT id) const;
  win::UINT SheetFlags() const { return flags_; }

  // 0xFF000000: none. The page list's panel takes the background (skin colour 3 without one).
  win::COLORREF background = 0xFF000000, textColour = 0xFF000000, panelText = 0xFF000000;
  // The side picture and the page list's background, owned by the caller.
  win::HBITMAP picture = nullptr;
  win::HBITMAP panelBitmap = nullptr;
  win::COLORREF PanelColour() const;
  win::COLORREF PanelTextColour() const;
  // The pages in the order their next links lead from the first.
  std::vector<int> PageChain() const;

  win::BOOL OnInitDialog() override;
  void OnCancel() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  win::HBRUSH OnCtlColor(win::HDC hdc, win::HWND control, win::UINT ctlcolor) override;
  // The header line: the current page's title.
  void DrawHeader(win::DRAWITEMSTRUCT* dis);
  // The side panel (the page list) or the side picture.
  void DrawSide(win::DRAWITEMSTRUCT* dis);

 private:
  struct SheetHeader : win::mfc::CStatic {
    CSUITabDialog* sheet = nullptr;
    void DrawItem(win::DRAWITEMSTRUCT* dis) override { sheet->DrawHeader(dis); }
  };
  struct Button {
    win::UINT id, string_id, flags;
  };
  bool IsSheetButton(win::UINT id) const;
  void UpdateProgress();
  std::vector<CSUITabPage*> pages_;
  std::vector<Button> buttons_;
  std::string caption_;
  std::string reg_key_, reg_value_;
  int first_ = -1;
  int current_ = -1;
  win::UINT flags_ = 0;
  win::HBRUSH brush_ = nullptr;
  win::DialogTemplate sheet_template_;
  win::mfc::CTabCtrl tab_;
  win::mfc::CProgressCtrl progress_;
  SheetHeader header_;
  struct SheetSide : win::mfc::CStatic {
    CSUITabDialog* sheet = nullptr;
    void DrawItem(win::DRAWITEMSTRUCT* dis) override { sheet->DrawSide(dis); }
  };
  SheetSide side_;
  win::HBITMAP panel_tinted_ = nullptr;
  win::mfc::CStatic separator_;
  win::HFONT header_font_ = nullptr;
  std::vector<std::unique_ptr<win::mfc::CButton>> button_windows_;
};

}  // namespace sui
