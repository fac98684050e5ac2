// The target and conversion lists.
#include "tv3pages/dest_lists.h"

#include <algorithm>
#include <cstring>

#include "sui/sui.h"
#include "win/controls.h"
#include "win/gdi.h"

using namespace win;

namespace tv3pages {

namespace {
// The row's text as the list shows it: the title with the text under it.
std::string RowText(const std::string& title, const std::string& below) {
  return below.empty() ? title : title + " - " + below;
}
}  // namespace

CDestListBox::~CDestListBox() = default;

// Appends a row and returns its index, or -1 for a null item, a missing window, an item already
// listed or a failed insert. The list box holds only a raw pointer to the record as item data,
// while records_ owns the record.
int CDestListBox::AddItem(tv3app::CDstDocModule* item, int flag) {
  if (!item || !m_hWnd) return -1;
  for (auto& r : records_)
    if (r->item == item) return -1;
  auto record = std::make_unique<CDestListItem>();
  record->item = item;
  record->flag = flag;
  const int row = InsertString(GetCount(), RowText(item->name, item->description).c_str());
  if (row < 0) return -1;
  // Moving the unique_ptr into records_ below doesn't move the record itself, so the address
  // stored here stays good until the record is erased.
  SetItemData(row, reinterpret_cast<uintptr_t>(record.get()));
  SendMessage(LB_SETITEMHEIGHT, WPARAM(row), kListRowHeight);
  records_.push_back(std::move(record));
  // The first row to arrive is selected, so a filled list starts with a selection.
  if (GetCount() == 1) SetCurSel(0);
  Invalidate();
  return row;
}

CDestListItem* CDestListBox::GetItem(int row) const {
  // The range check comes first because a failed GetItemData returns an error value that would
  // otherwise be cast to a pointer.
  if (row < 0 || row >= GetCount()) return nullptr;
  return reinterpret_cast<CDestListItem*>(GetItemData(row));
}

// The pointer belongs to the item's name, so it is good only while that string lives unchanged. A
// row out of range gives null.
const char* CDestListBox::GetTitle(int row) const {
  CDestListItem* r = GetItem(row);
  return r && r->item ? r->item->name.c_str() : nullptr;
}

void CDestListBox::DeleteRow(int row) {
  CDestListItem* r = GetItem(row);
  if (!r) return;
  // The row goes before its record, so no row is left pointing at freed memory. The record is then
  // found by address, and the rows below move up by one.
  DeleteString(row);
  records_.erase(
      std::remove_if(records_.begin(), records_.end(), [&](const auto& p) { return p.get() == r; }),
      records_.end());
}

void CDestListBox::Clear() {
  // Rows are emptied before the records they point to are freed. Without a window there are no
  // rows, and only the records go.
  if (m_hWnd) ResetContent();
  records_.clear();
}

void CDestListBox::OnDestroy() {
  // Runs before the base handler, while the window can still be told to drop its rows.
  Clear();
  CListBox::OnDestroy();
}

CProgListBox::~CProgListBox() = default;

int CProgListBox::AddItem(CVNTDstModule* target, const char* title, const char* detail,
                          const char* status, int done) {
  // The title is the key of a row: a second row with the same title is refused with -1, as are a
  // null title and a missing window.
  if (!m_hWnd || !title || FindItem(title)) return -1;
  auto record = std::make_unique<CProgListItem>();
  record->title = title;
  record->detail = detail ? detail : "";
  record->status = status ? status : "";
  record->done = done;
  // A finished row keeps no target, even if the caller passed one.
  record->target = done ? nullptr : target;
  const int row = InsertString(
      GetCount(), RowText(record->title, done ? record->detail : record->status).c_str());
  if (row < 0) return -1;
  SetItemData(row, reinterpret_cast<uintptr_t>(record.get()));
  SendMessage(LB_SETITEMHEIGHT, WPARAM(row), kListRowHeight);
  records_.push_back(std::move(record));
  if (GetCount() == 1) SetCurSel(0);
  Invalidate();
  return row;
}

CProgListItem* CProgListBox::FindItem(const char* title) const {
  if (!title) return nullptr;
  // The comparison is exact, including case. The record returned stays owned by records_ and is
  // gone after Clear.
  for (auto& r : records_)
    if (r->title == title) return r.get();
  return nullptr;
}

void CProgListBox::Clear() {
  if (m_hWnd) ResetContent();
  records_.clear();
}

void CProgListBox::OnDestroy() {
  Clear();
  CListBox::OnDestroy();
}

// ---- drawing

CRowListBox::~CRowListBox() {
  if (ground_) DeleteObject(ground_);
}

int CRowListBox::RowWidth() const {
  if (!m_hWnd) return 256;
  RECT rc;
  GetClientRect(&rc);
  // A client area 300 wide gives 298, and one narrower than 2 gives 0 instead of a negative width.
  // MeasureItem adds the 2 back.
  return std::max(0, int(rc.right - rc.left) - 2);
}

void CRowListBox::MeasureItem(MEASUREITEMSTRUCT* mis) {
  mis->itemHeight = kListRowHeight;
  mis->itemWidth = UINT(RowWidth() + 2);
}

BOOL CRowListBox::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (msg == WM_CTLCOLORLISTBOX) {
    *result = list_look::GroundBrush(&ground_);
    return TRUE;
  }
  return CListBox::OnChildNotify(msg, wParam, lParam, result);
}

LRESULT CRowListBox::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT: {
      // The base paints first, since the text drawn for an empty list would otherwise be covered
      // by it.
      const LRESULT r = CListBox::WindowProc(msg, wParam, lParam);
      list_look::DrawEmptyText(m_hWnd, emptyText);
      return r;
    }
    case WM_LBUTTONDBLCLK: {
      // The list box handles the double click first, so its selection is up to date when the click
      // is passed on.
      const LRESULT r = CListBox::WindowProc(msg, wParam, lParam);
      list_look::PassDoubleClick(this, wParam, lParam);
      return r;
    }
    default:
      return CListBox::WindowProc(msg, wParam, lParam);
  }
}

namespace {
void DrawParentIcon(mfc::CWnd* list, void* row, HDC hdc, int x, int y) {
  if (HICON icon = list_look::AskIcon(list, row)) {
    DrawIcon(hdc, x, y, icon);
    // The icon is destroyed after each drawing, so whoever answers AskIcon must hand over a fresh
    // one each time, not a shared one.
    DestroyIcon(icon);
  }
}
}  // namespace

void CDestListBox::DrawItem(DRAWITEMSTRUCT* dis) {
  auto* record = reinterpret_cast<CDestListItem*>(dis->itemData);
  if (!record || !record->item) return;
  // Must come before the layout below, which reads bold_height, and before either font is
  // selected.
  fonts_.Make();
  HDC hdc = dis->hDC;
  const RECT row = dis->rcItem;
  const bool selected = dis->itemState & ODS_SELECTED;
  const bool enabled = IsWindowEnabled();
  SetBkMode(hdc, TRANSPARENT);
  FillSolidRect(hdc, row, selected ? list_look::kSelectedFill : RGB(255, 255, 255));
  SetTextColor(hdc, RGB(0, 0, 0));
  SetBkColor(hdc, enabled ? RGB(255, 255, 255) : SUIGetSysColor(18, 4));
  HGDIOBJ old = SelectObject(hdc, fonts_.normal);
  // The description starts below the title: with bold_height 14 the title takes 4 to 18 and the
  // description starts at 21. The 44 on the left keeps the text clear of the icon.
  RECT text{row.left + 44, row.top + fonts_.bold_height + 7, row.right, row.bottom};
  DrawText(hdc, record->item->description, &text,
           DT_WORDBREAK | DT_EDITCONTROL | DT_WORD_ELLIPSIS | DT_NOPREFIX);
  SelectObject(hdc, fonts_.bold);
  RECT title{row.left + 42, row.top + 4, row.right, row.bottom};
  DrawText(hdc, record->item->name, &title, DT_END_ELLIPSIS | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(hdc, old);
  DrawParentIcon(this, record, hdc, row.left, row.top + 9);
  Draw3dRect(hdc, row, GetSysColor(COLOR_BTNSHADOW), SUIGetSysColor(COLOR_BTNSHADOW, 4));
  // The frames come last so that neither the fill nor the text covers them.
  list_look::SelectionFrames(hdc, row, dis->itemState, GetFocus() == m_hWnd, 2);
}

void CProgListBox::DrawItem(DRAWITEMSTRUCT* dis) {
  auto* record = reinterpret_cast<CProgListItem*>(dis->itemData);
  if (!record) return;
  fonts_.Make();
  HDC hdc = dis->hDC;
  const RECT row = dis->rcItem;
  const bool selected = dis->itemState & ODS_SELECTED;
  // An unfinished row has the same fill whether selected or not, so only the frames show its
  // selection. A disabled list overrides both fills on the next line.
  COLORREF fill = record->done ? (selected ? list_look::kSelectedFill : RGB(255, 255, 255))
                               : list_look::kUnfinishedFill;
  if (!IsWindowEnabled()) fill = SUIGetSysColor(COLOR_BTNFACE, 4);
  FillSolidRect(hdc, row, fill);
  SetBkColor(hdc, fill);
  SetTextColor(hdc, RGB(0, 0, 0));
  SetBkMode(hdc, TRANSPARENT);
  const int width = RowWidth();
  // Centres one bold and two normal lines in the row: for a row height of 50 and fonts 14 and 13
  // high, (50 - 14 - 26) / 2 = 5. Fonts too tall for the row give 0, not a negative margin.
  const int margin =
      std::max(0, (kListRowHeight - fonts_.bold_height - 2 * fonts_.normal_height) / 2);
  std::string block = record->detail;
  // A finished row shows its detail alone, and an unfinished one adds its status on a second line.
  if (!record->done) block += "\n" + record->status;
  HGDIOBJ old = SelectObject(hdc, fonts_.normal);
  RECT text{row.left + 44, row.top + margin + fonts_.bold_height, row.left + width,
            row.top + kListRowHeight};
  DrawText(hdc, block, &text, DT_END_ELLIPSIS | DT_NOPREFIX);
  SelectObject(hdc, fonts_.bold);
  RECT title{row.left + 42, row.top + 4, row.left + width - 4, row.top + kListRowHeight};
  DrawText(hdc, record->title, &title, DT_PATH_ELLIPSIS | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(hdc, old);
  DrawParentIcon(this, record, hdc, row.left, row.top + 9);
  const COLORREF edge = SUIGetSysColor(COLOR_BTNSHADOW, 4);
  Draw3dRect(hdc, row, edge, edge);
  list_look::SelectionFrames(hdc, row, dis->itemState, GetFocus() == m_hWnd, 2);
}

}  // namespace tv3pages
