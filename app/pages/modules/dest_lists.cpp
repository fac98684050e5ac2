// The target and conversion lists.
#include "tv3pages/dest_lists.h"

#include <algorithm>
#include <cstring>

#include "win/controls.h"

using namespace win;

namespace tv3pages {

namespace {
// The row's text as the list shows it: the title with the text under it.
std::string RowText(const std::string& title, const std::string& below) {
  return below.empty() ? title : title + " - " + below;
}
}  // namespace

CDestListBox::~CDestListBox() = default;

int CDestListBox::AddItem(tv3app::CDstDocModule* item, int flag) {
  if (!item || !m_hWnd) return -1;
  for (auto& r : records_)
    if (r->item == item) return -1;
  auto record = std::make_unique<CDestListItem>();
  record->item = item;
  record->flag = flag;
  const int row = InsertString(GetCount(), RowText(item->name, item->description).c_str());
  if (row < 0) return -1;
  SetItemData(row, reinterpret_cast<uintptr_t>(record.get()));
  SendMessage(LB_SETITEMHEIGHT, WPARAM(row), kListRowHeight);
  records_.push_back(std::move(record));
  if (GetCount() == 1) SetCurSel(0);
  Invalidate();
  return row;
}

CDestListItem* CDestListBox::GetItem(int row) const {
  if (row < 0 || row >= GetCount()) return nullptr;
  return reinterpret_cast<CDestListItem*>(GetItemData(row));
}

const char* CDestListBox::GetTitle(int row) const {
  CDestListItem* r = GetItem(row);
  return r && r->item ? r->item->name.c_str() : nullptr;
}

void CDestListBox::DeleteRow(int row) {
  CDestListItem* r = GetItem(row);
  if (!r) return;
  DeleteString(row);
  records_.erase(
      std::remove_if(records_.begin(), records_.end(), [&](const auto& p) { return p.get() == r; }),
      records_.end());
}

void CDestListBox::Clear() {
  if (m_hWnd) ResetContent();
  records_.clear();
}

void CDestListBox::OnDestroy() {
  Clear();
  CListBox::OnDestroy();
}

CProgListBox::~CProgListBox() = default;

int CProgListBox::AddItem(CVNTDstModule* target, const char* title, const char* detail,
                          const char* status, int done) {
  if (!m_hWnd || !title || FindItem(title)) return -1;
  auto record = std::make_unique<CProgListItem>();
  record->title = title;
  record->detail = detail ? detail : "";
  record->status = status ? status : "";
  record->done = done;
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

}  // namespace tv3pages
