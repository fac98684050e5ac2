// The setup page of one source, laid over the source page.
#include <algorithm>

#include "tv3pages/main_pages.h"
#include "vntkrnl/objects.h"
#include "win/controls.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

CSetupSrc::CSetupSrc(const PageContext& context, tv3app::CSrcDocModule* item, CMainSrc* page)
    : CBaseDialog(0, page), ctx_(context), item_(item), page_(page) {
  template_.style = WS_CHILD | DS_CONTROL | WS_CLIPCHILDREN;
  template_.cx = 400;
  template_.cy = 260;
  template_.items = {
      {WC_STATIC, "Setup\nVideo filters\nAudio filters", int(kTabId), SS_LEFT, 0, 0, 0, 400, 12},
      {WC_STATIC, "Source settings", int(IDC_HEADER), SS_LEFT, 0, 0, 14, 400, 12},
      {WC_EDIT, "", int(IDC_HELP_BOX), ES_MULTILINE | ES_READONLY | WS_BORDER, 0, 4, 200, 392, 40},
      {WC_BUTTON, "Close...", int(kCloseId), BS_PUSHBUTTON | WS_TABSTOP, 0, 340, 244, 56, 14},
      {WC_BUTTON, "x", IDCANCEL, BS_PUSHBUTTON, 0, 386, 14, 12, 12},
  };
}

BOOL CSetupSrc::CreatePage(CWnd* parent) {
  return CreateIndirect(&template_, parent);
}

BOOL CSetupSrc::OnInitDialog() {
  CBaseDialog::OnInitDialog();
  RECT r{0, 0, 10, 10};
  if (!properties.Create(WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_BORDER | WS_TABSTOP, r, this,
                         IDC_PROPERTIES)) {
    EndDialog(-1);
    return FALSE;
  }
  properties.emptyText = "No parameters.";
  tabs.SelectTab(0, FALSE);
  // Every property of the source, not only the basic ones.
  if (item_ && item_->source) properties.Load(item_->source, -1, nullptr, TRUE);
  return TRUE;
}

void CSetupSrc::OnResize(int cx, int cy) {
  if (!m_hWnd) return;
  const int top = 50, help_h = 70;
  if (CWnd* h = GetDlgItem(IDC_HEADER)) h->MoveWindow(0, 26, cx, 20, TRUE);
  if (properties.m_hWnd)
    properties.MoveWindow(6, top, std::max(80, cx - 12), std::max(40, cy - top - help_h - 46),
                          TRUE);
  if (CWnd* b = GetDlgItem(IDC_HELP_BOX))
    b->MoveWindow(6, std::max(top + 40, cy - help_h - 40), std::max(80, cx - 12), help_h, TRUE);
  if (CWnd* b = GetDlgItem(kCloseId)) b->MoveWindow(cx - 90, cy - 30, 84, 24, TRUE);
  if (CWnd* b = GetDlgItem(IDCANCEL)) b->MoveWindow(cx - 24, 26, 18, 18, TRUE);
}

BOOL CSetupSrc::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* n = reinterpret_cast<CTRLLIST_NOTIFY*>(lParam);
  if (n && n->hdr.idFrom == IDC_PROPERTIES) {
    list_page::PropertyNotice(
        properties, *n,
        [this] {
          if (!item_ || !item_->source) return;
          const POINT keep = properties.GetScrollPosition();
          properties.Load(item_->source, -1, nullptr, TRUE);
          properties.ScrollToPosition(keep);
        },
        [this](const char* help) { SetDlgItemText(IDC_HELP_BOX, help); });
    *result = 0;
    return TRUE;
  }
  return CBaseDialog::OnNotify(wParam, lParam, result);
}

void CSetupSrc::OnCancel() {
  properties.Clear();
  CMainSrc* page = page_;
  CBaseDialog::OnCancel();
  // Also without a view that hands the hint on, the page takes its area back.
  if (page) page->PageReturned();
}

}  // namespace tv3pages
