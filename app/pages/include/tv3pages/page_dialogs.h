// The bases of the main window's pages: the list pages (which measure the row unit of the
// property lists) and the settings pages a list page lays over its list area, with their tab
// bar, Close and Cancel buttons and colours.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sui/dialogs.h"
#include "tv3app/main_frame.h"
#include "tv3pages/tab_bar.h"
#include "win/mfc.h"

namespace tv3pages {

// View hint the list page receives when a settings page over it closes.
inline constexpr int VIEWHINT_PAGE_RETURN = 4104;

class CMainDialog : public sui::CSUIDialog {
 public:
  CMainDialog(win::UINT template_id, win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  virtual void OnResize(int cx, int cy) = 0;
  virtual void MeasureLayout() = 0;
  virtual void OnDocumentUpdate(int hint, void* object) = 0;
  virtual void SetOption1(int) {}
  virtual void SetOption2(int) {}
  win::mfc::CDocument* document = nullptr;
};

class CBaseDialog : public sui::CSUIDialog {
 public:
  enum : win::UINT { kTabId = 1542, kCloseId = 1894 };
  CBaseDialog(win::UINT template_id, win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnSize(win::UINT type, int cx, int cy) override;
  void OnCancel() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL PreTranslateMessage(win::MSG* msg) override;
  virtual void LoadColors();
  virtual void OnResize(int cx, int cy) {
    (void)cx;
    (void)cy;
  }
  virtual void MeasureLayout() {}
  win::mfc::CDocument* GetDocument() const;

  CVantirTabCtrl tabs{"MS Sans Serif"};
  win::mfc::CDocument* document = nullptr;
  win::COLORREF colours[5] = {};
  // The cancel button's distances from the right and top edges, the close button's from the
  // right and bottom edges.
  int cancelRight = 0, cancelTop = 0, closeRight = 0, closeBottom = 0;
};

// View hints a main panel answers and sends.
inline constexpr int VIEWHINT_COLORS_CHANGED = 4112;
inline constexpr int VIEWHINT_VIEW_ACTIVATED = 4113;

// The form-view base of the main panels: layout on every size change (never below the form's
// own size), set-up once on the first update, a refresh when the colours change.
class CBaseView : public win::mfc::CView {
 public:
  // The layout hook with the client size; the others are called in the order named.
  virtual int OnLayout(int cx, int cy) {
    (void)cx;
    (void)cy;
    return 0;
  }
  virtual bool OnPreLayout() { return true; }
  virtual void OnPostInit() {}
  virtual void OnRefresh() {}

  int OnCreate(win::CREATESTRUCT* cs) override;
  void OnSize(win::UINT type, int cx, int cy) override;
  void OnInitialUpdate() override;
  void OnUpdate(win::mfc::CView* sender, win::LPARAM hint, void* object) override;
  void OnSetFocus(win::HWND old) override;

  win::RECT formRect{};
  win::mfc::CWnd* mainWindow = nullptr;
};

// The controls' window classes, each registered once: true when it exists or was made. The
// program registers them in this order at start-up so that templates can name them.
win::BOOL RegisterTabCtrlClass();
win::BOOL RegisterBtnCtrlClass();
win::BOOL RegisterStaticExClass();
win::BOOL RegisterBmpButtonClass();
win::BOOL RegisterControlClasses();
// The main window's page buttons as one column of picture buttons (a CVantirBtnCtrl).
std::unique_ptr<tv3app::PageButtonBar> MakePageButtonBar(win::mfc::CWnd* view, win::UINT id,
                                                         const std::string& captions,
                                                         const std::vector<long>& commands);
// The left tool view's queue, farm and help buttons: bitmap buttons with the caption over
// their pictures, sized to them.
std::unique_ptr<win::mfc::CWnd> MakeToolButton(win::mfc::CWnd* view, win::UINT id,
                                               const std::string& caption, win::HBITMAP normal,
                                               win::HBITMAP pressed);

}  // namespace tv3pages
