// The page bases and the registration of the controls' window classes.
#include "tv3pages/page_dialogs.h"

#include <algorithm>

#include "tv3pages/edit_controls.h"
#include "tv3pages/misc_controls.h"
#include "tv3pages/page_services.h"
#include "tv3pages/tab_bar.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

CMainDialog::CMainDialog(UINT template_id, CWnd* parent) : CSUIDialog(template_id, parent) {}

BOOL CMainDialog::OnInitDialog() {
  CSUIDialog::OnInitDialog();
  // Ten dialog units in this dialog's font: the row unit of every property list.
  RECT unit{0, 0, 10, 10};
  // MapDialogRect turns vertical dialog units into pixels as units times the font's base height
  // divided by 8. With a base height of 16, the 10 units become 20 pixels.
  MapDialogRect(m_hWnd, &unit);
  SetRowUnit(unit.bottom - unit.top);
  return TRUE;
}

CBaseDialog::CBaseDialog(UINT template_id, CWnd* parent) : CSUIDialog(template_id, parent) {
  // The templates name the tab bar's class (control 1542).
  CVantirTabCtrl::RegisterClass();
}

// Binds the tab bar and records where the two buttons sit relative to the dialog's edges; OnSize
// later works from these numbers.
BOOL CBaseDialog::OnInitDialog() {
  MeasureLayout();
  CSUIDialog::OnInitDialog();
  RECT rc;
  GetClientRect(&rc);
  if (HWND t = win::GetDlgItem(m_hWnd, int(kTabId))) {
    tabs.SubclassWindow(t);
    tabs.notifyWindow = GetParent();
    tabs.MoveWindow(0, 0, rc.Width(), tabs.extent + 1, TRUE);
  }
  // Stores the distance from a control's left edge to the right side of the client area, plus
  // either its top or the distance from its top to the lower edge. In a client area 300 high, a
  // Close button with its top at 270 gives closeBottom = 30. A missing control leaves the fields
  // as they were.
  auto measure = [&](int id, int* from_right, int* other, bool top) {
    if (CWnd* w = GetDlgItem(id)) {
      RECT r;
      w->GetWindowRect(&r);
      ScreenToClient(&r);
      *from_right = rc.right - r.left;
      *other = top ? r.top : rc.bottom - r.top;
    }
  };
  measure(IDCANCEL, &cancelRight, &cancelTop, true);
  measure(int(kCloseId), &closeRight, &closeBottom, false);
  LoadColors();
  return TRUE;
}

void CBaseDialog::LoadColors() {
  const int order[5] = {14, 13, 6, 5, 8};
  // Slot i receives the service colour numbered order[i], so colours[0] holds number 14, which
  // also fills the tab bar. Without a colour service each slot becomes 0.
  for (int i = 0; i < 5; ++i) colours[i] = Services().color ? Services().color(order[i]) : 0;
  tabs.fillSelected = tabs.background = colours[0];
}

void CBaseDialog::OnSize(UINT type, int cx, int cy) {
  CSUIDialog::OnSize(type, cx, cy);
  // The derived page arranges its own controls first; the tab bar and the two buttons are placed
  // after that.
  OnResize(cx, cy);
  if (tabs.m_hWnd) {
    tabs.MoveWindow(0, 0, cx, tabs.extent + 1, TRUE);
    tabs.Invalidate(TRUE);
  }
  auto place = [&](int id, int x, int y) {
    if (CWnd* w = GetDlgItem(id)) {
      RECT r;
      w->GetWindowRect(&r);
      w->MoveWindow(x, y, r.Width(), r.Height(), TRUE);
    }
  };
  // Zero means the button was not measured, either because it is absent or because OnInitDialog
  // has not got that far, and it is then left alone. The Cancel button follows the right edge at a
  // fixed top.
  if (cancelRight) place(IDCANCEL, cx - cancelRight, cancelTop);
  if (closeBottom) {
    RECT r{};
    if (CWnd* w = GetDlgItem(int(kCloseId))) {
      w->GetWindowRect(&r);
      ScreenToClient(&r);
    }
    // The Close button keeps its left position and follows only the bottom edge.
    place(int(kCloseId), r.left, cy - closeBottom);
  }
}

BOOL CBaseDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (LOWORD(wParam) == kCloseId && HIWORD(wParam) == BN_CLICKED) {
    OnCancel();
    return TRUE;
  }
  return CSUIDialog::OnCommand(wParam, lParam);
}

void CBaseDialog::OnCancel() {
  // Document and handle are fetched first, because GetDocument may ask the parent window, and
  // neither the parent nor m_hWnd can be relied on once the window is destroyed.
  CDocument* doc = GetDocument();
  // Closed as a modeless child: the page under it takes its area back.
  HWND self = m_hWnd;
  CSUIDialog::OnCancel();
  // Ending a dialog that was not opened modally only hides it, so the window is destroyed here if
  // it still exists. The views are told afterwards, when the area is already free.
  if (win::IsWindow(self)) win::DestroyWindow(self);
  if (doc) doc->UpdateAllViews(nullptr, VIEWHINT_PAGE_RETURN, nullptr);
}

BOOL CBaseDialog::PreTranslateMessage(MSG* msg) {
  // Shortcuts get the message before the dialog's own keyboard handling, which could otherwise use
  // up the key.
  if (Services().translate_shortcut && Services().translate_shortcut(msg)) return TRUE;
  return CSUIDialog::PreTranslateMessage(msg);
}

CDocument* CBaseDialog::GetDocument() const {
  // A document set on the page itself comes first, then that of a CMainDialog parent. The result
  // can be null, so callers have to check it.
  if (document) return document;
  if (auto* page = dynamic_cast<CMainDialog*>(GetParent())) return page->document;
  return nullptr;
}

int CBaseView::OnCreate(CREATESTRUCT* cs) {
  int r = CView::OnCreate(cs);
  // The client size at creation is taken as the form's natural size and serves as the lower limit
  // in OnSize.
  GetClientRect(&formRect);
  return r;
}

// A window smaller than the form does not squeeze the layout: with a form 200 wide and a window
// 150 wide, OnLayout gets 199.
void CBaseView::OnSize(UINT type, int cx, int cy) {
  CView::OnSize(type, cx, cy);
  // The panel lays itself out for at least its form's own size.
  OnLayout(std::max<int>(cx, formRect.Width() - 1), std::max<int>(cy, formRect.Height() - 1));
}

void CBaseView::OnInitialUpdate() {
  // A main window assigned earlier is kept; the application's is only the default. It is set
  // before the two hooks run, so they can use it.
  if (!mainWindow) mainWindow = AfxGetMainWnd();
  OnPreLayout();
  OnPostInit();
}

void CBaseView::OnUpdate(CView*, LPARAM hint, void*) {
  if (hint != VIEWHINT_COLORS_CHANGED) return;
  OnRefresh();
  Invalidate(TRUE);
  if (CWnd* frame = GetParent()) frame->Invalidate(TRUE);
}

void CBaseView::OnSetFocus(HWND old) {
  CView::OnSetFocus(old);
  // A null sender means that no view is skipped, so this view receives the hint too.
  if (m_pDocument) m_pDocument->UpdateAllViews(nullptr, VIEWHINT_VIEW_ACTIVATED, nullptr);
}

BOOL RegisterTabCtrlClass() {
  return CVantirTabCtrl::RegisterClass();
}
BOOL RegisterBtnCtrlClass() {
  return CVantirBtnCtrl::RegisterClass();
}
BOOL RegisterStaticExClass() {
  return CStaticExSp::RegisterClass();
}
BOOL RegisterBmpButtonClass() {
  return CBmpButton::RegisterClass();
}
namespace {
// The left tool view's page buttons as a button bar.
class PageBar : public tv3app::PageButtonBar {
 public:
  PageBar() : bar_("MS Sans Serif") {}
  bool Create(CWnd* view, UINT id, const std::string& captions, const std::vector<long>& commands) {
    if (!bar_.Create(captions.c_str(), WS_CHILD | WS_VISIBLE, RECT{0, 0, 120, 10}, view, id))
      return false;
    // Commands are matched to buttons by position. A command without a button is skipped, and a
    // button without a command keeps the one it has.
    for (size_t i = 0; i < commands.size(); ++i)
      if (CVantirBtnItem* item = bar_.GetItem(int(i))) item->command = commands[i];
    return true;
  }
  CWnd* Window() override { return &bar_; }
  void Select(int index) override { bar_.SelectItem(index, FALSE); }
  void Enable(int index, bool on) override {
    // The bar is touched only when the state really changes. Comparing with FALSE first turns the
    // BOOL into a bool, so any nonzero value counts as enabled.
    if (CVantirBtnItem* item = bar_.GetItem(index); item && (item->enabled != FALSE) != on)
      bar_.EnableItem(index, on ? TRUE : FALSE);
  }
  void SetImage(int index, HBITMAP strip) override { bar_.SetItemImage(index, strip); }
  int Height() const override { return bar_.extent; }

 private:
  CVantirBtnCtrl bar_;
};
}  // namespace

// The caller owns the returned bar. On failure the half-made object is destroyed and the result is
// null.
std::unique_ptr<tv3app::PageButtonBar> MakePageButtonBar(CWnd* view, UINT id,
                                                         const std::string& captions,
                                                         const std::vector<long>& commands) {
  auto bar = std::make_unique<PageBar>();
  if (!bar->Create(view, id, captions, commands)) return nullptr;
  return bar;
}

std::unique_ptr<CWnd> MakeToolButton(CWnd* view, UINT id, const std::string& caption,
                                     HBITMAP normal, HBITMAP pressed) {
  auto button = std::make_unique<CBmpButton>();
  // The window has to exist before the bitmaps are loaded, and the || keeps that order. If either
  // step fails, the button is destroyed and the caller gets null.
  if (!button->Create(caption.c_str(), WS_CHILD | WS_VISIBLE, RECT{0, 0, 10, 10}, view, id) ||
      !button->LoadBitmaps(normal, pressed))
    return nullptr;
  button->caption = caption;
  // Sizing comes last, when both the bitmaps and the caption are in place; the 10 by 10 rectangle
  // above is only a start value.
  button->SizeToContent();
  return button;
}

BOOL RegisterControlClasses() {
  BOOL ok = RegisterTabCtrlClass();
  // The call stands to the left of &&, so each class is registered even after an earlier failure.
  // With ok on the left, the first failure would skip the rest.
  ok = RegisterBtnCtrlClass() && ok;
  ok = RegisterStaticExClass() && ok;
  ok = RegisterBmpButtonClass() && ok;
  return ok;
}

}  // namespace tv3pages
