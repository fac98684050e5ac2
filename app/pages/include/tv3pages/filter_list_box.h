// A list box of preset records (filter and target presets, target templates): each item shows
// the record's name and keeps its own copy of the whole record, so the caller gets the chosen
// records back without a second lookup.
#pragma once

#include "vntkrnl/records.h"
#include "win/mfc.h"

namespace tv3pages {

class CFilterListBox : public win::mfc::CListBox {
 public:
  explicit CFilterListBox(int multi_select) : multiSelect(multi_select) {}
  using win::mfc::CListBox::Create;
  ~CFilterListBox() override;
  win::BOOL Create(win::DWORD style, const win::RECT& rect, win::mfc::CWnd* parent, win::UINT id);
  win::BOOL AddPreset(const VNTPresetInfo* record);
  int GetSelectedPresets(VNTPresetInfo* out);
  void SelectItem(int index);
  void Clear();
  // The style the flag asks for.
  win::DWORD AdjustStyle(win::DWORD style) const;

  int multiSelect;

  void PreSubclassWindow() override;
  void OnDestroy() override;

 private:
  bool Extended() const;
};

}  // namespace tv3pages
