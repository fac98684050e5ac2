// Skinned dialogs and the run-time tab sheets and wizards.
#include "sui/dialogs.h"

#include <algorithm>

#include "platform/registry.h"
#include "sui/skinned.h"
#include "sui/sui.h"
#include "win/resources.h"

using namespace win;
using namespace win::mfc;

namespace sui {

// ---- CSUIDialog ---------------------------------------------------------------------------

CSUIDialog::CSUIDialog(UINT template_id, CWnd* parent, HINSTANCE instance)
    : CDialog(template_id, parent, instance) {}

CSUIDialog::CSUIDialog(const DialogTemplate* tmpl, CWnd* parent, HINSTANCE instance)
    : CDialog(tmpl, parent, instance) {}

// Looks first at a template set in memory, then in the dialog's own module, then in this module. A
// template in m_lpTemplate therefore wins over m_nIDTemplate.
const DialogTemplate* CSUIDialog::FindTemplate() const {
  if (m_lpTemplate) return m_lpTemplate;
  if (const DialogTemplate* t =
          FindDialogTemplate(m_hInstance, MAKEINTRESOURCE(int(m_nIDTemplate))))
    return t;
  return FindDialogTemplate(ThisModule(), MAKEINTRESOURCE(int(m_nIDTemplate)));
}

// Returns -1 without opening anything when no template is found.
INT_PTR CSUIDialog::DoModal() {
  const DialogTemplate* t = FindTemplate();
  if (!t) return -1;
  if (!IsSkinActive(style_[2])) {
    const DialogTemplate* saved = m_lpTemplate;
    m_lpTemplate = t;
    INT_PTR r = CDialog::DoModal();
    m_lpTemplate = saved;
    return r;
  }
  // The skin sizes, then patches a copy of the template; the dialog runs on the copy.
  size_t size = _SUIPatchDialog(t, nullptr, style_);
  // The copy starts out complete, so if the skin reports size 0 the dialog still runs, on an
  // unpatched template.
  DialogTemplate patched = *t;
  if (size) _SUIPatchDialog(t, &patched, style_);
  const DialogTemplate* saved = m_lpTemplate;
  // The copy lives on this stack frame, so the old pointer must be put back before returning or
  // m_lpTemplate would dangle.
  m_lpTemplate = &patched;
  INT_PTR r = CDialog::DoModal();
  m_lpTemplate = saved;
  return r;
}

BOOL CSUIDialog::Create(UINT template_id, CWnd* parent) {
  // Must be set before FindTemplate, which looks the template up by this id. The skin patch is not
  // applied on this path.
  m_nIDTemplate = template_id;
  const DialogTemplate* t = FindTemplate();
  if (!t) return FALSE;
  const DialogTemplate* saved = m_lpTemplate;
  m_lpTemplate = t;
  BOOL ok = CDialog::Create(template_id, parent);
  m_lpTemplate = saved;
  return ok;
}

// Unlike DoModal, this fails when the skin is active but cannot size the template. Without the
// skin the window is made from a plain copy.
BOOL CSUIDialog::CreateIndirect(const DialogTemplate* tmpl, CWnd* parent) {
  if (!tmpl) return FALSE;
  const DialogTemplate* saved = m_lpTemplate;
  DialogTemplate patched = *tmpl;
  if (IsSkinActive(style_[2])) {
    size_t size = _SUIPatchDialog(tmpl, nullptr, style_);
    if (!size) return FALSE;
    _SUIPatchDialog(tmpl, &patched, style_);
  }
  m_lpTemplate = &patched;
  if (!parent) parent = AfxGetMainWnd();
  BOOL ok = CDialog::Create(0, parent);
  m_lpTemplate = saved;
  return ok;
}

// ---- CSUITabPage --------------------------------------------------------------------------

CSUITabPage::CSUITabPage(UINT template_id, UINT title_id)
    : CSUIDialog(template_id, nullptr), templateId(template_id), titleId(title_id) {}

// Puts both links back to their defaults, one page back and one page on, so custom links have to
// be set after this call. pageTemplate is left alone and still takes precedence when the sheet
// creates the page.
void CSUITabPage::Init(UINT template_id, UINT title_id, int third_value) {
  templateId = template_id;
  m_nIDTemplate = template_id;
  titleId = title_id;
  third = third_value;
  progress = -1;
  back = PageLink{-1, 1};
  next = PageLink{1, 1};
}

// Without a title string the page's own caption serves, which exists only once its window does.
// OnInitDialog therefore creates the pages before it fills the tabs.
std::string CSUITabPage::Title() const {
  if (titleId) return LoadString(ThisModule(), titleId);
  return m_hWnd ? GetWindowText() : std::string();
}

// Does nothing until AddPage has set the sheet, or when no control has this id. SelectPage sets
// Back and Next before it calls OnSetActive, so a state a page sets there through this call stays
// in force.
void CSUITabPage::EnableSheetButton(UINT id, BOOL enable) {
  if (!sheet) return;
  if (CWnd* w = sheet->SheetControl(id)) w->EnableWindow(enable);
}

// ---- CSUITabDialog ------------------------------------------------------------------------

CSUITabDialog::CSUITabDialog(const char* title, CWnd* parent, int first_page)
    : CSUIDialog(UINT(0), parent), caption_(title ? title : ""), first_(first_page) {}

CSUITabDialog::~CSUITabDialog() {
  if (brush_) DeleteObject(brush_);
}

// Keeps only the pointer, so the page must stay alive while the sheet uses it. The order of the
// calls gives the page index that links, tabs and the remembered page all use.
BOOL CSUITabDialog::AddPage(CSUITabPage* page) {
  if (!page) return FALSE;
  if (pages_.size() == pages_.capacity()) pages_.reserve(pages_.size() + 10);
  page->sheet = this;
  pages_.push_back(page);
  return TRUE;
}

// Only records the button; OnInitDialog makes the window, so buttons must be added before
// RunSheet. Bit 1 of the flags asks for extra space beside the button.
BOOL CSUITabDialog::AddButton(UINT id, UINT string_id, UINT flags) {
  buttons_.push_back(Button{id, string_id, flags});
  return TRUE;
}

void CSUITabDialog::SetRegistryPlace(const std::string& sub_key, const std::string& value_name) {
  reg_key_ = sub_key;
  reg_value_ = value_name;
}

// Runs the sheet on an empty template held in a member; OnInitDialog then builds the contents. The
// result is DoModal's: with the stock handlers, 1 for OK and 0 for Cancel.
INT_PTR CSUITabDialog::RunSheet(UINT flags) {
  flags_ = flags;
  if (background != 0xFF000000) brush_ = CreateSolidBrush(background);
  sheet_template_ = DialogTemplate{};
  sheet_template_.style = 0x90C80A80;
  sheet_template_.ex_style = (flags & kSunken) ? 0x10200 : 0x10000;
  // Only a starting size: OnInitDialog resizes the window to fit its pages and buttons.
  sheet_template_.cx = 200;
  sheet_template_.cy = 100;
  sheet_template_.caption = caption_;
  m_lpTemplate = &sheet_template_;
  INT_PTR r = DoModal();
  m_lpTemplate = nullptr;
  if (brush_) DeleteObject(brush_);
  brush_ = nullptr;
  if (header_font_) DeleteObject(header_font_);
  header_font_ = nullptr;
  // The tinted bitmap is the sheet's to delete, unless it is the same handle as panelBitmap, which
  // belongs to the caller.
  if (panel_tinted_ && panel_tinted_ != panelBitmap) DeleteObject(panel_tinted_);
  panel_tinted_ = nullptr;
  // The page is remembered whichever button closed the sheet, but only if a page was selected and
  // both registry names are set.
  if (!reg_key_.empty() && !reg_value_.empty() && current_ >= 0)
    platform::registry::SetDword(platform::registry::Root::CurrentUser, reg_key_, reg_value_,
                                 uint32_t(current_));
  button_windows_.clear();
  return r;
}

void CSUITabDialog::OnCancel() {
  EndDialog(0);
}

// Searches the run-time buttons first, then the sheet's other child controls. Null before the
// window exists.
CWnd* CSUITabDialog::SheetControl(UINT id) const {
  for (auto& b : button_windows_)
    if (b->m_hWnd && UINT(b->GetDlgCtrlID()) == id) return b.get();
  return m_hWnd ? GetDlgItem(int(id)) : nullptr;
}

bool CSUITabDialog::IsSheetButton(UINT id) const {
  for (auto& b : buttons_)
    if (b.id == id) return true;
  return false;
}

// The order matters: pages are created first because their sizes fix the page area, then the side
// area, tabs, buttons and frame are laid out around it. The first page is selected last, when the
// controls that SelectPage updates exist.
BOOL CSUITabDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // An explicit first page wins over the remembered one. A stored value that no longer fits is
  // corrected by the clamp further down.
  if (first_ < 0 && !reg_key_.empty() && !reg_value_.empty()) {
    if (auto v = platform::registry::GetDword(platform::registry::Root::CurrentUser, reg_key_,
                                              reg_value_))
      first_ = int(*v);
  }
  SetWindowText(caption_);
  // Four by eight dialog units map to one average character cell, so hb and vb are its width and
  // height in pixels. With hb 6 the margin m is 6 * 5 / 4 = 7 and a button is 60 wide.
  RECT unit{0, 0, 4, 8};
  MapDialogRect(m_hWnd, &unit);
  const int hb = std::max<int>(1, unit.right), vb = std::max<int>(1, unit.bottom);
  const int m = hb * 5 / 4;
  const bool wizard = flags_ & kWizard;
  // Pages become hidden children of the sheet; the page area holds the largest.
  int page_w = 0, page_h = 0;
  for (size_t i = 0; i < pages_.size(); ++i) {
    CSUITabPage* p = pages_[i];
    if (p->pageTemplate) {
      p->CreateIndirect(p->pageTemplate, this);
    } else {
      p->Create(p->templateId, this);
    }
    // A page whose window could not be made is left out of the layout but keeps its place in
    // pages_, so the other indexes do not shift.
    if (!p->m_hWnd) continue;
    // Strips the frame and caption a standalone dialog has and makes the page a child. This comes
    // before measuring, so the size is read with the new styles in place.
    p->ModifyStyle(WS_POPUP | WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | DS_MODALFRAME,
                   WS_CHILD | DS_CONTROL | ((flags_ & kPageEdge) ? WS_DLGFRAME : 0));
    p->ShowWindow(SW_HIDE);
    RECT r;
    p->GetWindowRect(&r);
    page_w = std::max<int>(page_w, r.Width());
    page_h = std::max<int>(page_h, r.Height());
  }
  int header = (flags_ & kHeader) ? 2 * vb : 0;
  int top = m + header;
  int tab_h = wizard ? 0 : vb * 3;
  // The side area: the picture's own size, or a fixed one for the page list.
  int side_w = 0, side_h = 0;
  // A picture sets the size of the side area even if its flag was not passed. If kSidePanel is set
  // too, DrawSide still paints the page list there.
  if (picture) {
    flags_ |= kSidePicture;
    BITMAP bm;
    GetObject(picture, sizeof(bm), &bm);
    side_w = bm.bmWidth + 4;
    side_h = bm.bmHeight + 4;
  } else if (flags_ & (kSidePanel | kSidePicture)) {
    side_w = 20 * hb;
    side_h = 100 * vb / 8;
  }
  const int left = m + (side_w ? side_w + m : 0);
  // Tab strip and pages together are at least as tall as the side area. With vb 13 the fixed side
  // is 162 high and the strip 39, so the pages get at least 123.
  page_h = std::max(page_h, side_h - tab_h);
  RECT area{left, top + tab_h, left + page_w, top + tab_h + page_h};
  if (side_w) {
    const char* cls = IsSkinActive() ? "SUIStatic" : WC_STATIC;
    // Set before Create, because the owner-draw handler uses this pointer without checking it.
    side_.sheet = this;
    side_.Create(cls, "", WS_CHILD | WS_VISIBLE | SS_OWNERDRAW,
                 RECT{m, top, m + side_w, top + std::max(side_h, int(area.bottom - top))}, this,
                 (flags_ & kSidePanel) ? kPanelId : kPictureId);
    side_.ModifyStyleEx(0, WS_EX_CLIENTEDGE);
    if ((flags_ & kSidePanel) && panelBitmap) {
      if (HBITMAP tinted = _SUITintBitmap(panelBitmap, PanelColour())) panel_tinted_ = tinted;
    }
  }
  if (!wizard) {
    const char* cls = IsSkinActive() ? "SUITab" : WC_TABCONTROL;
    tab_.Create(cls, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP,
                RECT{left, top, left + page_w, area.bottom}, this, kTabId);
    for (size_t i = 0; i < pages_.size(); ++i) {
      std::string title = pages_[i]->Title();
      // The page index travels as the item's data; OnNotify reads it back to choose the page.
      tab_.InsertItem(int(i), title.c_str(), LPARAM(i));
    }
  }
  for (CSUITabPage* p : pages_) {
    if (!p->m_hWnd) continue;
    RECT r;
    p->GetWindowRect(&r);
    // With kSizePages each page is stretched to the whole area; otherwise it keeps its own size at
    // the area's top left corner.
    int w = (flags_ & kSizePages) ? area.Width() : r.Width();
    int h = (flags_ & kSizePages) ? area.Height() : r.Height();
    p->MoveWindow(area.left, area.top, w, h, FALSE);
  }
  // The buttons, right to left in the order they were added.
  const int bw = 10 * hb, bh = vb * 12 / 8;
  int y = area.bottom + m + ((flags_ & kSeparator) ? 2 * m : 0);
  // The sheet must hold the wider of the page area and the button row. With m 7 and bw 60, three
  // buttons take 201, one flagged gap adds 14 and a progress bar 88, giving 303 plus 14 for the
  // outer margins.
  int row_w = int(buttons_.size()) * (bw + m);
  for (auto& b : buttons_) row_w += (b.flags & 1) ? 2 * m : 0;
  if (flags_ & kProgress) row_w += 4 * m + 10 * hb;
  int width = std::max<int>(area.right + m, row_w + 2 * m);
  int x = width - m;
  if (flags_ & kHeader) {
    // The current page's title over the pages, in the caption font.
    LOGFONT lf;
    GetObject(GetStockObject(DEFAULT_GUI_FONT), sizeof(lf), &lf);
    // A negative height asks for the character height rather than the cell height: vb 13 gives 22
    // pixels, and never less than 6.
    lf.lfHeight = -std::max(6, 2 * vb - 4);
    lf.lfWeight = FW_BOLD;
    header_font_ = CreateFontIndirect(lf);
    const char* cls = IsSkinActive() ? "SUIStatic" : WC_STATIC;
    header_.sheet = this;
    header_.Create(cls, "Header", WS_CHILD | WS_VISIBLE | SS_OWNERDRAW,
                   RECT{m, m, width - m, m + 2 * vb - 2}, this, kHeaderId);
  }
  if (flags_ & kSeparator) {
    const char* cls = IsSkinActive() ? "SUIStatic" : WC_STATIC;
    separator_.Create(cls, "", WS_CHILD | WS_VISIBLE | SS_ETCHEDHORZ,
                      RECT{m, y - m - 3, width - m, y - m}, this, 0xFFFF);
  }
  const char* button_class = IsSkinActive() ? "SUIButton" : WC_BUTTON;
  for (auto& b : buttons_) {
    // x moves leftwards, so the extra gap falls to the right of the flagged button, between it and
    // the one added before.
    if (b.flags & 1) x -= 2 * m;
    x -= bw;
    auto w = std::make_unique<CButton>();
    std::string text = LoadString(ThisModule(), b.string_id);
    w->Create(button_class, text.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP,
              RECT{x, y, x + bw, y + bh}, this, b.id);
    // This button starts greyed; a page can enable it through EnableSheetButton.
    if (b.id == 6) w->EnableWindow(FALSE);
    // Held by pointer so that each CButton stays at the same address while the vector grows.
    button_windows_.push_back(std::move(w));
    x -= m;
  }
  if (flags_ & kProgress) {
    const char* cls = IsSkinActive() ? "SUIProgress" : PROGRESS_CLASS;
    // The bar takes whatever is left between the left margin and the last button placed.
    progress_.Create(cls, "", WS_CHILD | WS_VISIBLE, RECT{m, y, x - m, y + bh}, this, kProgressId);
    progress_.SetRange32(0, 100);
  }
  RECT frame{0, 0, width, y + (buttons_.empty() ? 0 : bh) + m};
  // Grown to its pages, the sheet is centred again over its owner (or the screen), and kept
  // on the screen.
  const int cx = int(frame.right), cy = int(frame.bottom);
  const int sx = GetSystemMetrics(SM_CXSCREEN), sy = GetSystemMetrics(SM_CYSCREEN);
  RECT over{0, 0, sx, sy};
  HWND owner = win::GetWindow(m_hWnd, GW_OWNER);
  if (!owner) owner = win::GetParent(m_hWnd);
  // A hidden owner is ignored and the sheet is centred on the screen instead.
  if (owner && win::IsWindowVisible(owner)) win::GetWindowRect(owner, &over);
  // An owner spanning 100 to 500 and a sheet 300 wide give 100 + (400 - 300) / 2 = 150. The inner
  // max keeps the upper bound from going below 0, so a sheet larger than the screen starts at 0.
  const int at_x = std::clamp(int(over.left + (over.right - over.left - cx) / 2), 0,
                              std::max(0, sx - cx)),
            at_y = std::clamp(int(over.top + (over.bottom - over.top - cy) / 2), 0,
                              std::max(0, sy - cy));
  SetWindowPos(nullptr, at_x, at_y, frame.right, frame.bottom, SWP_NOZORDER);
  // With four pages, a remembered 9 becomes 3 and a negative value 0. A sheet without pages
  // selects nothing.
  int first = pages_.empty() ? -1 : std::clamp(first_ < 0 ? 0 : first_, 0, PageCount() - 1);
  if (first >= 0) SelectPage(first, 0);
  return TRUE;
}

// On page 2 of five, index 1 with mode 1 gives 3, and index -1 with mode 2 gives 4. A result
// outside the pages, or an unknown mode, gives -1.
int CSUITabDialog::ResolvePageIndex(int index, int mode) const {
  int resolved = mode == 0 ? index : mode == 1 ? current_ + index : PageCount() + index;
  if (mode < 0 || mode > 2 || resolved < 0 || resolved >= PageCount()) return -1;
  return resolved;
}

// The old page can refuse in OnKillActive before anything has changed. The new page can refuse in
// OnSetActive, and then the old page is shown again. Both cases return FALSE.
BOOL CSUITabDialog::SelectPage(int index, int mode) {
  int target = ResolvePageIndex(index, mode);
  if (target < 0) return FALSE;
  const bool wizard = flags_ & kWizard;
  int previous = current_;
  if (CSUITabPage* old = Page(current_)) {
    if (!old->OnKillActive()) return FALSE;
    old->ShowWindow(SW_HIDE);
  }
  CSUITabPage* page = Page(target);
  if (wizard) {
    // This compares the link's raw index, not the resolved page, so a link of
    // kNextDependsOnAnswers greys the button. A page that fills in the link later must enable the
    // button itself.
    if (CWnd* back = SheetControl(kBack))
      back->EnableWindow(target > 0 && page->back.index < PageCount());
    if (CWnd* next = SheetControl(kNext)) next->EnableWindow(page->next.index < PageCount());
  }
  // Set before OnSetActive so that the page already finds itself current when it asks the sheet.
  current_ = target;
  if (!page->OnSetActive()) {
    // The page will not be shown: back to where the sheet was.
    current_ = -1;
    // On the very first selection there is no previous page, and the sheet stays without a current
    // one. The restored page is shown without another OnSetActive call.
    if (CSUITabPage* p = Page(previous)) {
      current_ = previous;
      p->ShowWindow(SW_SHOW);
      if (wizard) {
        if (CWnd* back = SheetControl(kBack))
          back->EnableWindow(previous > 0 && p->back.index < PageCount());
        if (CWnd* next = SheetControl(kNext)) next->EnableWindow(p->next.index < PageCount());
      }
    }
    return FALSE;
  }
  if (page->m_hWnd) page->ShowWindow(SW_SHOW);
  UpdateProgress();
  // The header shows the current page's title and the side list marks its line, so both must be
  // repainted.
  if (header_.m_hWnd) header_.Invalidate(TRUE);
  if (side_.m_hWnd) side_.Invalidate(TRUE);
  if (!wizard && tab_.m_hWnd) tab_.SetCurSel(target);
  // The Help button sends this id, so help follows the page being shown.
  m_nIDHelp = page->templateId;
  return TRUE;
}

// A page may give its own progress as a fraction from 0 to 1; a negative value means by position.
// The second of five pages gives 1 / 4, shown as 25, and a single page shows 100.
void CSUITabDialog::UpdateProgress() {
  if (!progress_.m_hWnd) return;
  CSUITabPage* page = Page(current_);
  if (!page) return;
  double value = page->progress;
  if (value < 0) value = PageCount() > 1 ? double(current_) / double(PageCount() - 1) : 1.0;
  progress_.SetPos(int(value * 100));
}

// Called after the pages have allowed the click. Ids not handled here do nothing unless a derived
// sheet overrides this.
void CSUITabDialog::OnSheetButton(UINT id) {
  CSUITabPage* page = Page(current_);
  switch (id) {
    case kOk:
      EndDialog(1);
      break;
    case kCancel:
      EndDialog(0);
      break;
    case kBack:
      if (page) SelectPage(page->back.index, page->back.mode);
      break;
    case kNext:
      if (page) {
        int next = ResolvePageIndex(page->next.index, page->next.mode);
        // The next page is told where the user came from, so Back retraces a branching path: going
        // from page 1 to page 3 sets page 3's back link to absolute 1. It is done before
        // SelectPage, which changes current_ and reads the back link to set the Back button.
        if (CSUITabPage* n = Page(next)) n->back = PageLink{current_, 0};
        SelectPage(page->next.index, page->next.mode);
      }
      break;
    case kHelp: {
      HELPINFO info;
      info.iContextType = HELPINFO_WINDOW;
      info.dwContextId = m_nIDHelp;
      SendMessage(WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
      break;
    }
  }
}

// In a wizard only the current page is asked about a sheet button; in a tab sheet the pages are
// asked in order until one refuses. A refused click still counts as handled.
BOOL CSUITabDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
  UINT id = LOWORD(wParam);
  if (IsSheetButton(id) && HIWORD(wParam) == BN_CLICKED) {
    bool allowed = true;
    if (flags_ & kWizard) {
      if (CSUITabPage* p = Page(current_)) allowed = p->OnSheetCommand(id, TRUE);
    } else {
      for (int i = 0; i < PageCount() && allowed; ++i)
        allowed = pages_[size_t(i)]->OnSheetCommand(id, i == current_);
    }
    if (allowed) OnSheetButton(id);
    return TRUE;
  }
  // Other commands are the current page's, but OK and Cancel stay the dialog's.
  CSUITabPage* p = Page(current_);
  if (p && p->m_hWnd && id != IDOK && id != IDCANCEL &&
      reinterpret_cast<HWND>(lParam) != p->m_hWnd) {
    p->SendMessage(WM_COMMAND, wParam, lParam);
    return TRUE;
  }
  return FALSE;
}

BOOL CSUITabDialog::OnNotify(WPARAM, LPARAM lParam, LRESULT* result) {
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (hdr && hdr->idFrom == kTabId && hdr->code == TCN_SELCHANGE && tab_.m_hWnd) {
    int sel = tab_.GetCurSel();
    if (sel >= 0) SelectPage(int(tab_.GetItemData(sel)), 0);
    *result = 0;
    return TRUE;
  }
  return FALSE;
}

// Used both to tint the panel bitmap and to fill the side area when there is no bitmap.
COLORREF CSUITabDialog::PanelColour() const {
  return background != 0xFF000000 ? background : SUIGetColor(3, 4);
}

COLORREF CSUITabDialog::PanelTextColour() const {
  if (panelText != 0xFF000000) return panelText;
  // Dark panels get white text: the average of ten sample points of the background.
  int sum = 0;
  HBITMAP b = panel_tinted_ ? panel_tinted_ : panelBitmap;
  int cx = 0, cy = 0;
  std::basic_string<uint32_t> px;
  if (b && GetBitmapPixels(b, &cx, &cy, &px) && cx > 0 && cy > 0) {
    for (int i = 0; i < 10; ++i) {
      // The samples run down the diagonal: in a 100 by 50 bitmap, i = 3 reads row 15, column 30,
      // which is pixel 1530.
      uint32_t p = px[size_t((cy * i / 10) * cx + cx * i / 10)];
      sum += int((p >> 16) & 0xFF) + int((p >> 8) & 0xFF) + int(p & 0xFF);
    }
    sum /= 10;
  } else {
    COLORREF c = PanelColour();
    sum = GetRValue(c) + GetGValue(c) + GetBValue(c);
  }
  // Both branches give the sum of three channels, 0 to 765, so 384 is about the middle. Grey
  // 0x7F7F7F sums to 381 and gets white text; 0x808080 sums to 384 and gets black.
  return sum < 384 ? 0xFFFFFF : 0x000000;
}

// Relative links count from the page being visited, not from current_. The seen list ends the walk
// when links lead back to an earlier page, and an index outside the pages ends it too.
std::vector<int> CSUITabDialog::PageChain() const {
  std::vector<int> chain;
  std::vector<bool> seen(pages_.size(), false);
  for (int i = PageCount() ? 0 : -1; i >= 0 && i < PageCount() && !seen[size_t(i)];) {
    seen[size_t(i)] = true;
    chain.push_back(i);
    const PageLink& next = pages_[size_t(i)]->next;
    if (next.index == kNextDependsOnAnswers) break;
    i = next.mode == 0 ? next.index : next.mode == 1 ? i + next.index : PageCount() + next.index;
  }
  return chain;
}

void CSUITabDialog::DrawSide(DRAWITEMSTRUCT* dis) {
  if (!dis) return;
  HDC dc = dis->hDC;
  RECT r = dis->rcItem;
  auto stretch = [&](HBITMAP b) {
    BITMAP bm;
    GetObject(b, sizeof(bm), &bm);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, b);
    StretchBlt(dc, r.left, r.top, r.Width(), r.Height(), mem, 0, 0, bm.bmWidth, bm.bmHeight,
               SRCCOPY);
    // The bitmap is taken out of the memory DC before the DC goes, since GDI lets a bitmap be
    // selected into only one DC at a time.
    SelectObject(mem, old);
    DeleteDC(mem);
  };
  if (!(flags_ & kSidePanel)) {
    if (picture)
      stretch(picture);
    else
      FillSolidRect(dc, r, PanelColour());
    return;
  }
  if (HBITMAP b = panel_tinted_ ? panel_tinted_ : panelBitmap)
    stretch(b);
  else
    FillSolidRect(dc, r, PanelColour());
  // One line per page in the order the pages follow each other, with its mark.
  const COLORREF text = PanelTextColour();
  HGDIOBJ of = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, text);
  HPEN pen = CreatePen(PS_SOLID, 2, text);
  HGDIOBJ op = SelectObject(dc, pen);
  HBRUSH brush = CreateSolidBrush(text);
  HGDIOBJ ob = SelectObject(dc, brush);
  const std::vector<int> chain = PageChain();
  int y = r.top + 4;
  // Marks go by place in the chain, not by page index: with the chain 0, 2, 3 and page 2 current,
  // the first line gets a check and the second the arrow.
  const int current_at = int(std::find(chain.begin(), chain.end(), current_) - chain.begin());
  for (size_t k = 0; k < chain.size(); ++k, y += 20) {
    const int x = r.left + 4;
    if (int(k) < current_at) {
      MoveToEx(dc, x + 2, y + 8, nullptr);  // a check
      LineTo(dc, x + 6, y + 12);
      LineTo(dc, x + 13, y + 3);
    } else if (int(k) == current_at) {
      POINT arrow[3] = {{x + 3, y + 2}, {x + 3, y + 14}, {x + 12, y + 8}};
      Polygon(dc, arrow, 3);
    }
    RECT t{x + 20, y, r.right - 2, y + 16};
    win::DrawText(dc, pages_[size_t(chain[k])]->Title(), &t,
                  DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    // The chain stops at such a page, so this is the last entry and the dots can take the free
    // line below it.
    if (pages_[size_t(chain[k])]->next.index == kNextDependsOnAnswers) {
      RECT more{x + 20, y + 20, r.right - 2, y + 36};
      win::DrawText(dc, "...", &more, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    }
  }
  // The old objects go back into the DC first, because GDI objects must not be deleted while still
  // selected.
  SelectObject(dc, ob);
  DeleteObject(brush);
  SelectObject(dc, op);
  DeleteObject(pen);
  SelectObject(dc, of);
}

void CSUITabDialog::DrawHeader(DRAWITEMSTRUCT* dis) {
  if (!dis) return;
  HDC dc = dis->hDC;
  RECT r = dis->rcItem;
  const COLORREF fore = SUIGetColor(7, 4), back = SUIGetColor(0, 4);
  FillSolidRect(dc, r, back);
  std::string title = Page(current_) ? Page(current_)->Title() : std::string();
  HGDIOBJ of = SelectObject(dc, header_font_ ? header_font_ : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, fore);
  // Leaves the bottom two pixels free, so the text stays clear of the one-pixel line drawn there
  // last.
  RECT t{r.left, r.top, r.right, r.bottom - 2};
  win::DrawText(dc, title, &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
  SelectObject(dc, of);
  FillSolidRect(dc, RECT{r.left, r.bottom - 1, r.right, r.bottom}, fore);
}

HBRUSH CSUITabDialog::OnCtlColor(HDC hdc, HWND control, UINT ctlcolor) {
  // brush_ exists only when a background colour was set. It covers just the dialog surface; the
  // base class answers for the controls. The sheet keeps ownership and RunSheet deletes the brush
  // after the dialog closes.
  if (ctlcolor == WM_CTLCOLORDLG && brush_) return brush_;
  return CSUIDialog::OnCtlColor(hdc, control, ctlcolor);
}

}  // namespace sui
