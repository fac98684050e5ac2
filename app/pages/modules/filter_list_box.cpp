// The preset list box: items carry heap copies of their preset records.
#include "tv3pages/filter_list_box.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace win;
using namespace win::mfc;

namespace tv3pages {

// The copies hang on the window's rows, so they can be freed here just while the window still
// exists; OnDestroy covers the case where it goes first.
CFilterListBox::~CFilterListBox() {
  if (m_hWnd) Clear();
}

DWORD CFilterListBox::AdjustStyle(DWORD style) const {
  if (multiSelect == 1) return style | LBS_EXTENDEDSEL;
  return style & ~(LBS_EXTENDEDSEL | LBS_MULTIPLESEL);
}

BOOL CFilterListBox::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CWnd::Create(WC_LISTBOX, "", AdjustStyle(style), rect, parent, id);
}

void CFilterListBox::PreSubclassWindow() {
  DWORD style = GetStyle();
  DWORD wanted = AdjustStyle(style);
  // ModifyStyle takes the bits to drop, then the bits to add, so each mask holds just what differs
  // from the present style.
  if (wanted != style) ModifyStyle(style & ~wanted, wanted & ~style);
}

bool CFilterListBox::Extended() const {
  return (GetStyle() & LBS_EXTENDEDSEL) != 0;
}

BOOL CFilterListBox::AddPreset(const VNTPresetInfo* record) {
  if (!record || !m_hWnd) return FALSE;
  auto copy = std::make_unique<VNTPresetInfo>();
  std::memset(copy.get(), 0, sizeof(VNTPresetInfo));
  std::memcpy(copy.get(), record, sizeof(VNTPresetInfo));
  // The name is read only within its field, terminated or not.
  char name[sizeof(copy->name) + 1] = {};
  std::memcpy(name, copy->name, sizeof(copy->name));
  int at = AddString(name);
  if (at < 0) return FALSE;
  if (SetItemData(at, reinterpret_cast<uintptr_t>(copy.get())) == LB_ERR) {
    DeleteString(at);
    return FALSE;
  }
  // Until SetItemData succeeds the unique_ptr owns the copy, and a failed call takes its row out
  // again. From here the row owns it and Clear frees it.
  copy.release();
  return TRUE;
}

// With a null out in extended mode this returns the selection count, so a caller can size its
// array for a second call. A row without a record leaves its slot in out untouched.
int CFilterListBox::GetSelectedPresets(VNTPresetInfo* out) {
  if (!m_hWnd) return 0;
  auto record = [this](int i) {
    auto d = GetItemData(i);
    return d == uintptr_t(LB_ERR) ? nullptr : reinterpret_cast<const VNTPresetInfo*>(d);
  };
  if (Extended()) {
    int count = GetSelCount();
    if (count <= 0 || !out) return std::max(count, 0);
    std::vector<int> items(static_cast<size_t>(count));
    int got = GetSelItems(count, items.data());
    for (int i = 0; i < got; ++i)
      if (const VNTPresetInfo* r = record(items[size_t(i)]))
        std::memcpy(&out[i], r, sizeof(VNTPresetInfo));
    return count;
  }
  int sel = GetCurSel();
  if (sel < 0) return 0;
  if (out)
    if (const VNTPresetInfo* r = record(sel)) std::memcpy(out, r, sizeof(VNTPresetInfo));
  return 1;
}

void CFilterListBox::SelectItem(int index) {
  if (Extended())
    SetSel(index, TRUE);
  else
    SetCurSel(index);
}

void CFilterListBox::Clear() {
  if (!m_hWnd) return;
  for (int i = 0;; ++i) {
    auto d = GetItemData(i);
    if (d == uintptr_t(LB_ERR)) break;
    auto* r = reinterpret_cast<VNTPresetInfo*>(d);
    delete r;
    // Zeroing the data keeps the row from pointing at the freed record until it is deleted.
    SetItemData(i, 0);
  }
  // Deleting from the last row down leaves the remaining indices valid.
  for (int i = GetCount() - 1; i >= 0; --i) DeleteString(i);
}

void CFilterListBox::OnDestroy() {
  // The row data must be read before the list box is gone.
  Clear();
  CListBox::OnDestroy();
}

}  // namespace tv3pages
