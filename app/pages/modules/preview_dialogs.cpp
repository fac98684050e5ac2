// The test-encode dialog and the error list.
#include "tv3pages/preview_dialogs.h"

#include <algorithm>
#include <filesystem>

#include "platform/strings.h"
#include "tv3app/message_output.h"
#include "tv3app/registry_key.h"
#include "win/controls.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

// Runs the dialog that picks a source, a length and a start for a test encode, and the list that
// shows collected errors. In CTestEncodeDlg control flows one way: the source fills the lengths,
// the length bounds the start slider, and the slider's place is shown as a time. Those choices go
// to the settings as they change, which is where the next dialog finds them. CErrorList gathers
// file and text pairs until ShowAndClear passes them to CErrorListDlg or to a replacement
// callback.
std::string FormatTicksAsTime(int64_t ticks) {
  if (ticks == -1) return "--:--:--";
  // Ticks run at 27 MHz, so 27000 make a millisecond: 2430000000 ticks are 90000 ms and read
  // 00:01:30.
  int64_t ms = ticks / 27000;
  if (ms > 172800000 || ms < 0) ms = 0;
  const int64_t s = ms / 1000;
  return platform::Format("%02d:%02d:%02d", int(s / 3600), int(s / 60 % 60), int(s % 60));
}

std::vector<DurationChoice> TestDurations(int64_t seconds) {
  std::vector<DurationChoice> out;
  // The strict comparisons keep the source's own length from appearing twice: 20 seconds offer 5,
  // 15 and 20, while 15 seconds offer 5 and 15.
  if (seconds < 30) {
    if (seconds > 5) out.push_back({"5", 5});
    if (seconds > 15) out.push_back({"15", 15});
    out.push_back({platform::Format("%lld", static_cast<long long>(seconds)), int(seconds)});
  } else {
    out = {{"5", 5}, {"15", 15}, {"30", 30}};
  }
  return out;
}

// ---- test encode

const DialogTemplate& CTestEncodeDlg::Template() {
  static const DialogTemplate t = [] {
    DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    d.caption = "Test encode";
    d.cx = 240;
    d.cy = 110;
    d.items = {
        {WC_STATIC, "Source:", 1, SS_LEFT, 0, 6, 8, 50, 10},
        {WC_COMBOBOX, "", int(IDC_SOURCES), CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 60, 6,
         170, 80},
        {WC_STATIC, "Duration (s):", 2, SS_LEFT, 0, 6, 26, 50, 10},
        {WC_COMBOBOX, "", int(IDC_DURATIONS), CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 60, 24,
         60, 80},
        {WC_STATIC, "Start:", 3, SS_LEFT, 0, 6, 46, 50, 10},
        {TRACKBAR_CLASS, "", int(IDC_START), TBS_AUTOTICKS | WS_TABSTOP, 0, 60, 44, 120, 16},
        {WC_STATIC, "", int(IDC_START_TEXT), SS_LEFT, 0, 184, 46, 50, 10},
        {WC_BUTTON, "Encode and play", 1959, BS_PUSHBUTTON | WS_TABSTOP, 0, 60, 88, 80, 14},
        {WC_BUTTON, "Exit", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 170, 88, 60, 14},
    };
    return d;
  }();
  return t;
}

CTestEncodeDlg::CTestEncodeDlg(tv3app::CVantiroDoc* doc, CWnd* parent, int last_source)
    : CSUIDialog(&Template(), parent), doc_(doc), last_source_(last_source) {}

BOOL CTestEncodeDlg::OnInitDialog() {
  CSUIDialog::OnInitDialog();
  sources.SubclassDlgItem(IDC_SOURCES, this);
  durations.SubclassDlgItem(IDC_DURATIONS, this);
  start.SubclassDlgItem(IDC_START, this);
  if (doc_) {
    for (const auto& item : doc_->Sources()) {
      // Skipped entries make row numbers differ from source indexes, which is why SourceSeconds
      // reads the row's item data.
      if (!item.source) continue;
      char name[260] = {};
      item.source->GetName(name, sizeof name);
      const int row = sources.AddString(std::filesystem::path(name).filename().string().c_str());
      // The row points at the document's own entry, so the entries must stay in place while the
      // dialog is open.
      sources.SetItemData(row, reinterpret_cast<DWORD_PTR>(&item));
    }
  }
  const int chosen =
      int(tv3app::CVantiroCfgMgr::GetValue(kSourceSetting, uint32_t(std::max(0, last_source_))));
  if (chosen >= 0 && chosen < sources.GetCount()) sources.SetCurSel(chosen);
  FillDurations();
  return TRUE;
}

int64_t CTestEncodeDlg::SourceSeconds() const {
  const int sel = sources.GetCurSel();
  if (sel < 0) return 0;
  auto* item = reinterpret_cast<const tv3app::CSrcDocModule*>(sources.GetItemData(sel));
  if (!item || !item->source || !item->source->HasDuration()) return 0;
  // Whole seconds, with the fraction dropped: 94500000 ticks give 3.
  return item->source->GetDuration() / 27000000;
}

void CTestEncodeDlg::FillDurations() {
  durations.ResetContent();
  if (sources.GetCurSel() >= 0) {
    for (const DurationChoice& c : TestDurations(SourceSeconds())) {
      const int row = durations.AddString(c.text.c_str());
      durations.SetItemData(row, DWORD_PTR(c.seconds));
    }
  }
  // The setting is a row number, not seconds. Row 1 means 15 for a source of 30 seconds or more,
  // but 10 for one of 10 seconds; a one-row list falls back to row 0.
  const int chosen = int(tv3app::CVantiroCfgMgr::GetValue(kDurationSetting, 1));
  durations.SetCurSel(chosen >= 0 && chosen < durations.GetCount() ? chosen : 0);
  UpdateStartRange();
}

void CTestEncodeDlg::UpdateStartRange() {
  const int sel = durations.GetCurSel();
  const int64_t length = sel >= 0 ? int64_t(durations.GetItemData(sel)) : 0;
  // The latest start that still leaves the full length: 100 seconds of source and a length of 30
  // allow 0 to 70. At 33 seconds the range is 3, below the limit of 4, so the slider is disabled
  // at 0.
  const int64_t range = SourceSeconds() - length;
  if (range < 4) {
    start.EnableWindow(FALSE);
    start.SetPos(0);
  } else {
    start.EnableWindow(TRUE);
    // The limits come before the position because a trackbar clamps its position to the limits it
    // has at that moment.
    start.SendMessage(TBM_SETRANGEMIN, FALSE, 0);
    start.SendMessage(TBM_SETRANGEMAX, TRUE, LPARAM(range));
    const int64_t stored = tv3app::CVantiroCfgMgr::GetValue(kStartSetting, 0);
    start.SetPos(int(stored > range ? 0 : stored));
  }
  ShowStart();
}

void CTestEncodeDlg::ShowStart() {
  const int at = start.GetPos();
  SetDlgItemText(IDC_START_TEXT, FormatTicksAsTime(int64_t{at} * 27000000).c_str());
  // Saves as well as shows, so a disabled slider also replaces the stored start with 0.
  tv3app::CVantiroCfgMgr::SetValue(kStartSetting, uint32_t(std::max(0, at)));
}

BOOL CTestEncodeDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (HIWORD(wParam) == CBN_SELCHANGE) {
    if (LOWORD(wParam) == IDC_SOURCES) {
      tv3app::CVantiroCfgMgr::SetValue(kSourceSetting, uint32_t(std::max(0, sources.GetCurSel())));
      FillDurations();
      return TRUE;
    }
    if (LOWORD(wParam) == IDC_DURATIONS) {
      tv3app::CVantiroCfgMgr::SetValue(kDurationSetting,
                                       uint32_t(std::max(0, durations.GetCurSel())));
      UpdateStartRange();
      return TRUE;
    }
  }
  return CSUIDialog::OnCommand(wParam, lParam);
}

void CTestEncodeDlg::OnHScroll(UINT, UINT, HWND bar) {
  if (bar == start.m_hWnd) ShowStart();
}

void CTestEncodeDlg::OnDestroy() {
  // The window test covers a dialog destroyed before the slider was attached. The position can be
  // read here because child windows still exist while their parent handles WM_DESTROY.
  if (start.m_hWnd)
    tv3app::CVantiroCfgMgr::SetValue(kStartSetting, uint32_t(std::max(0, start.GetPos())));
  CSUIDialog::OnDestroy();
}

// ---- error list

void CErrorList::Add(const char* file, const char* text) {
  if (!collecting) return;
  try {
    entries_.push_back({file ? file : "", text ? text : ""});
  } catch (const std::bad_alloc&) {
    // Out of memory ends the collecting: later calls to Add return at once and ShowAndClear shows
    // nothing.
    collecting = false;
  }
}

void CErrorList::ShowAndClear() {
  if (collecting && !entries_.empty()) {
    try {
      if (shower) {
        shower(entries_);
      } else {
        CErrorListDlg dialog(entries_);
        dialog.DoModal();
      }
    } catch (const std::bad_alloc&) {
      tv3app::Messages().ShowMessage("There is not enough memory.", MB_ICONSTOP);
    } catch (...) {
      tv3app::Messages().ShowMessage("An unexpected error occurred.", MB_ICONSTOP);
    }
  }
  entries_.clear();
}

std::string ShortenFromStart(const std::string& text, int width,
                             const std::function<int(const std::string&)>& measure) {
  if (measure(text) <= width) return text;
  // Dots take the place of whole characters at the start until the rest fits.
  size_t cut = 0;
  // UTF-8 continuation bytes have the top bits 10; stepping over them keeps the cut at the start
  // of a character.
  auto next_char = [&](size_t at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  // At least three bytes go, one for each dot. If one character measures 1 and the width is 8,
  // /home/a/b.ts loses seven characters and becomes .../b.ts.
  cut = next_char(0);
  while (cut < 3 && cut < text.size()) cut = next_char(cut);
  while (cut < text.size() && measure("..." + text.substr(cut)) > width) cut = next_char(cut);
  // When not even the last character fits beside the dots, the full text comes back instead of
  // bare dots.
  if (cut >= text.size()) return text;
  return "..." + text.substr(cut);
}

const DialogTemplate& CErrorListDlg::Template() {
  static const DialogTemplate t = [] {
    DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    d.caption = "Errors";
    d.cx = 300;
    d.cy = 180;
    d.items = {
        {WC_LISTBOX, "", int(IDC_LIST), LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 6, 6,
         288, 90},
        {WC_EDIT, "", int(IDC_MESSAGE), ES_MULTILINE | ES_READONLY | WS_BORDER | WS_VSCROLL, 0, 6,
         100, 288, 54},
        {WC_BUTTON, "Close", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 234, 160, 60, 14},
    };
    return d;
  }();
  return t;
}

CErrorListDlg::CErrorListDlg(const std::vector<CErrorList::Entry>& entries, CWnd* parent)
    : CSUIDialog(&Template(), parent), entries_(entries) {}

BOOL CErrorListDlg::OnInitDialog() {
  CSUIDialog::OnInitDialog();
  list.SubclassDlgItem(IDC_LIST, this);
  CWnd* message = GetDlgItem(IDC_MESSAGE);
  // The splitter takes both controls it divides, so the list has to be attached first. A failure
  // ends the dialog with -1.
  if (!splitter.Create(WS_CHILD | WS_VISIBLE, this, IDC_SPLITTER, &list, message, 2, -1)) {
    EndDialog(-1);
    return FALSE;
  }
  RECT r;
  list.GetClientRect(&r);
  const int width = r.right - 50;
  HDC dc = win::GetDC(list.m_hWnd);
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  auto measure = [dc](const std::string& s) {
    SIZE size{0, 0};
    GetTextExtentPoint32(dc, s, &size);
    return int(size.cx);
  };
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Entries without a file get no row, so the row number cannot stand for the entry; the item
    // data holds the index.
    if (entries_[i].file.empty()) continue;
    const int row = list.AddString(ShortenFromStart(entries_[i].file, width, measure).c_str());
    list.SetItemData(row, i);
  }
  SelectObject(dc, old);
  win::ReleaseDC(list.m_hWnd, dc);
  if (list.GetCount() > 0) {
    list.SetCurSel(0);
    // SetCurSel sends no LBN_SELCHANGE, so the first message has to be filled in by hand.
    OnSelection();
  }
  return TRUE;
}

void CErrorListDlg::OnSelection() {
  const int sel = list.GetCurSel();
  if (sel < 0) return;
  const size_t i = list.GetItemData(sel);
  if (i < entries_.size()) SetDlgItemText(IDC_MESSAGE, entries_[i].text.c_str());
}

BOOL CErrorListDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (LOWORD(wParam) == IDC_LIST && HIWORD(wParam) == LBN_SELCHANGE) {
    OnSelection();
    return TRUE;
  }
  return CSUIDialog::OnCommand(wParam, lParam);
}

}  // namespace tv3pages
