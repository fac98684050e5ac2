// The conversion page over the program's conversion control.
#include <algorithm>

#include "tv3app/conversion_control.h"
#include "tv3app/convert_estimator.h"
#include "tv3app/frame_logic.h"
#include "tv3pages/main_pages.h"
#include "win/controls.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
constexpr const char* kPressStart = "Press Start to convert.";
constexpr const char* kConverting = "Converting...";
constexpr const char* kNoOutputs = "The files of the conversion are listed here.";
}  // namespace

CMainConvert::CMainConvert(const PageContext& context, CWnd* parent)
    : CMainDialog(0, parent), ctx_(context) {
  template_.style = WS_CHILD | WS_VISIBLE | DS_CONTROL | WS_CLIPCHILDREN;
  template_.cx = 420;
  template_.cy = 280;
  const DWORD text = SS_LEFT;
  template_.items = {
      {WC_STATIC, "Convert", int(IDC_TITLE), SS_LEFT, 0, 0, 0, 420, 14},
      {WC_BUTTON, "Start", int(IDC_CONVERT), BS_PUSHBUTTON | WS_TABSTOP, 0, 8, 20, 50, 14},
      {WC_BUTTON, "Pause", int(IDC_PAUSE), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 62, 20, 50,
       14},
      {WC_BUTTON, "Stop", int(IDC_STOP), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 116, 20, 50,
       14},
      {PROGRESS_CLASS, "", int(IDC_BAR), 0, 0, 8, 40, 404, 10},
      {WC_STATIC, "Elapsed", -1, text, 0, 8, 54, 50, 10},
      {WC_STATIC, "--:--:--", int(IDC_ELAPSED), text, 0, 60, 54, 50, 10},
      {WC_STATIC, "Remaining", -1, text, 0, 114, 54, 50, 10},
      {WC_STATIC, "--:--:--", int(IDC_REMAINING), text, 0, 166, 54, 50, 10},
      {WC_STATIC, "Total", -1, text, 0, 220, 54, 40, 10},
      {WC_STATIC, "--:--:--", int(IDC_TOTAL), text, 0, 262, 54, 50, 10},
      {WC_STATIC, "", int(IDC_SPEED), text, 0, 316, 54, 96, 10},
      {WC_LISTBOX, "", int(IDC_OUTPUTS), LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER,
       0, 8, 70, 404, 170},
      {WC_EDIT, "", int(IDC_MESSAGE), ES_MULTILINE | ES_READONLY | WS_BORDER, 0, 8, 246, 404, 28},
  };
}

BOOL CMainConvert::CreatePage(CWnd* parent) {
  return CreateIndirect(&template_, parent);
}

tv3app::ConversionControl* CMainConvert::Conversion() const {
  // Asked each time: the program's conversion may go before the page does.
  return ctx_.frame ? ctx_.frame->Conversion() : ctx_.conversion;
}

BOOL CMainConvert::OnInitDialog() {
  CMainDialog::OnInitDialog();
  if (!outputs.SubclassDlgItem(IDC_OUTPUTS, this)) {
    EndDialog(-1);
    return FALSE;
  }
  outputs.emptyText = kNoOutputs;
  win::SendDlgItemMessage(m_hWnd, int(IDC_BAR), PBM_SETRANGE32, 0, 255);
  Refresh();
  if (Conversion() && !Conversion()->Converting() && Conversion()->Message().empty())
    SetDlgItemText(IDC_MESSAGE, kPressStart);
  return TRUE;
}

void CMainConvert::Refresh() {
  tv3app::ConversionControl* c = Conversion();
  list_page::EnableButtons(this, {IDC_CONVERT}, c && c->ConvertEnabled());
  list_page::EnableButtons(this, {IDC_PAUSE}, c && c->PauseEnabled());
  list_page::EnableButtons(this, {IDC_STOP}, c && c->StopEnabled());
  if (!c) return;
  auto or_dashes = [](const std::string& t) { return t.empty() ? std::string("--:--:--") : t; };
  SetDlgItemText(IDC_ELAPSED, or_dashes(c->ElapsedText()));
  SetDlgItemText(IDC_REMAINING, or_dashes(c->RemainingText()));
  SetDlgItemText(IDC_TOTAL, or_dashes(c->TotalText()));
  SetDlgItemText(IDC_SPEED, c->SpeedText());
  win::SendDlgItemMessage(m_hWnd, int(IDC_BAR), PBM_SETPOS, WPARAM(std::clamp(c->Bar(), 0, 255)),
                          0);
  if (!c->Message().empty()) SetDlgItemText(IDC_MESSAGE, c->Message());
  // A new run lists its files afresh.
  if (c->Outputs().empty() && c->Converting()) outputs.Clear();
  for (const tv3app::ConversionControl::Output& o : c->Outputs()) {
    if (CProgListItem* row = outputs.FindItem(o.item.path.c_str())) {
      if (row->done != int(o.complete)) {
        row->done = o.complete ? 1 : 0;
        row->target = nullptr;
        // The row's text follows: the file's format once it is written.
        for (int i = 0; i < outputs.GetCount(); ++i) {
          if (outputs.GetItemData(i) != reinterpret_cast<uintptr_t>(row)) continue;
          const int sel = outputs.GetCurSel();
          outputs.DeleteString(i);
          const std::string& below = row->done ? row->detail : row->status;
          outputs.InsertString(i,
                               (below.empty() ? row->title : row->title + " - " + below).c_str());
          outputs.SetItemData(i, reinterpret_cast<uintptr_t>(row));
          outputs.SetCurSel(sel);
        }
        outputs.Invalidate(FALSE);
      }
      continue;
    }
    const int row = outputs.AddItem(nullptr, o.item.path.c_str(), o.description.c_str(),
                                    kConverting, o.complete ? 1 : 0);
    if (row >= 0) outputs.SetCurSel(row);
  }
}

void CMainConvert::OnEngineNotice() {
  Refresh();
}

void CMainConvert::OnResize(int cx, int cy) {
  if (!m_hWnd) return;
  MoveWindow(0, 0, cx, cy, TRUE);
  if (CWnd* t = GetDlgItem(IDC_TITLE)) t->MoveWindow(0, 0, cx, 22, TRUE);
  if (CWnd* b = GetDlgItem(IDC_BAR)) b->MoveWindow(10, 60, std::max(40, cx - 20), 14, TRUE);
  const int top = 110, msg_h = 50;
  if (outputs.m_hWnd)
    outputs.MoveWindow(10, top, std::max(40, cx - 20), std::max(60, cy - top - msg_h - 20), TRUE);
  if (CWnd* m = GetDlgItem(IDC_MESSAGE))
    m->MoveWindow(10, std::max(top + 70, cy - msg_h - 10), std::max(40, cx - 20), msg_h, TRUE);
}

BOOL CMainConvert::OnCommand(WPARAM wParam, LPARAM lParam) {
  tv3app::ConversionControl* c = Conversion();
  switch (LOWORD(wParam)) {
    case IDC_CONVERT:
      if (c && c->ConvertEnabled()) {
        if (!c->Converting()) outputs.Clear();
        c->Start(tv3app::CConvertEstimator::NowTick());
      }
      Refresh();
      return TRUE;
    case IDC_PAUSE:
      if (c && c->PauseEnabled()) c->Pause();
      Refresh();
      return TRUE;
    case IDC_STOP:
      if (c && c->StopEnabled()) c->Stop();
      Refresh();
      return TRUE;
    default:
      break;
  }
  return CMainDialog::OnCommand(wParam, lParam);
}

BOOL CMainConvert::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  return CMainDialog::OnNotify(wParam, lParam, result);
}

void CMainConvert::OnDocumentUpdate(int hint, void* object) {
  (void)object;
  if (hint == tv3app::HINT_CONVERSION_STARTED || hint == tv3app::HINT_CONVERSION_ENDED) Refresh();
}

}  // namespace tv3pages
