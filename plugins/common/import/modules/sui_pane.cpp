// Widgets over the host's property items, and the pane base.
#include "tpiimport/sui_pane.h"

#include <algorithm>
#include <cstring>

#include "tpi/protocol.h"

namespace tpiimport {

// The line feed stands between texts and not after the last, so text i lines up with entry i of
// the values passed alongside.
std::string JoinListTexts(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += "\n";
    joined += texts[i];
  }
  return joined;
}

// --- CWidget

CWidget::CWidget(void* value, SUIPane* pane, const char* key)
    : value_(value), pane_(pane), key_(key ? std::string(key).substr(0, 31) : std::string()) {}

// The pane recognises a setting by the address of its value, so value_ is the key here and each
// widget needs an address of its own.
CWidget::Texts CWidget::AskTexts() {
  SUIPane::ItemInfo info;
  pane_->GetItemInfo(value_, info);
  Texts t;
  t.category = info.category;
  t.label = info.label;
  t.help = info.help;
  t.known = info.known;
  t.flags = info.flags;
  return t;
}

// Looked up at each use; null while the pane has no property list, and callers then leave the item
// alone.
TPIConfigItem* CWidget::FindProperty() const {
  TPIConfigList* list = pane_ ? pane_->GetPropertyList() : nullptr;
  return list ? list->FindItem(value_) : nullptr;
}

// enabled_ records the widget's own state even while the pane is disabled, but the item is touched
// only when the pane is enabled. SetPaneEnabled(true) applies the recorded state later, so a
// widget switched off in the meantime stays off when the pane comes back.
void CWidget::SetEnabled(bool enabled) {
  if (enabled != enabled_ && pane_ && pane_->GetHost())
    pane_->GetHost()->RaiseResult(TPI_CONFIG_CHANGED);
  enabled_ = enabled;
  if (pane_ && pane_->IsEnabled())
    if (TPIConfigItem* item = FindProperty()) {
      if (enabled)
        item->state &= ~kItemDisabled;
      else
        item->state |= kItemDisabled;
    }
}

void CWidget::SetPaneEnabled(bool enabled) {
  TPIConfigItem* item = FindProperty();
  if (!item) return;
  if (!enabled)
    item->state |= kItemDisabled;
  else if (enabled_)
    item->state &= ~kItemDisabled;
}

// Uses a bit of its own, so the pane's answer to a query and the kItemDisabled state set through
// SetEnabled do not overwrite each other.
void CWidget::SetPaneAnswer(bool enabled) {
  if (TPIConfigItem* item = FindProperty()) {
    if (enabled)
      item->state &= ~kItemPaneDisabled;
    else
      item->state |= kItemPaneDisabled;
  }
}

// --- CStaticText

CStaticText::CStaticText(char* buffer, uint32_t size, SUIPane* pane, const char* key)
    : CWidget(buffer, pane, key), size_(size) {
  const Texts t = AskTexts();
  if (TPIConfigList* list = pane->GetPropertyList())
    list->AddStaticText(t.category, t.label, t.help, key_.c_str(), buffer, size, 0, t.flags);
}

void CStaticText::Update(const void*, uint32_t code) {
  bool enabled = true;
  pane_->GetText(value_, static_cast<char*>(value_), size_, enabled, code);
  // The pane may fill all size_ bytes, so the last one is forced to zero to keep the text
  // terminated.
  if (size_) static_cast<char*>(value_)[size_ - 1] = 0;
  SetEnabled(enabled);
}

// --- CEditText

CEditText::CEditText(char* buffer, uint32_t size, SUIPane* pane, const char* key)
    : CWidget(buffer, pane, key), size_(size) {
  const Texts t = AskTexts();
  bool enabled = true;
  // The pane fills the buffer before the item is added, because AddEditText is given that same
  // buffer.
  pane->GetText(buffer, buffer, size, enabled, kUpdateOpen);
  if (size) buffer[size - 1] = 0;
  last_ = buffer;
  if (TPIConfigList* list = pane->GetPropertyList())
    list->AddEditText(t.category, t.label, t.help, key_.c_str(), buffer, buffer, size, 0, t.flags);
  // Comes after the item is added, because SetEnabled looks the item up in the list.
  SetEnabled(enabled);
}

void CEditText::Update(const void*, uint32_t code) {
  char* buffer = static_cast<char*>(value_);
  if (last_ != buffer) code |= kUpdateValueChanged;
  bool enabled = true;
  pane_->GetText(value_, buffer, size_, enabled, code);
  if (size_) buffer[size_ - 1] = 0;
  SetEnabled(enabled);
  last_ = buffer;
}

// --- CDropdownListBox

CDropdownListBox::CDropdownListBox(int32_t* value, SUIPane* pane, const char* key)
    : CWidget(value, pane, key) {
  const Texts t = AskTexts();
  SUIPane::Choices c;
  pane->GetChoices(value, c, kUpdateOpen);
  last_ = c.selected;
  const std::string joined = JoinListTexts(c.texts);
  if (TPIConfigList* list = pane->GetPropertyList())
    list->AddListBox(t.category, t.label, t.help, key_.c_str(), value, joined.c_str(),
                     c.values.data(), int(c.values.size()), c.selected, 0, t.flags);
  else
    *value = c.selected;
  SetPaneAnswer(c.enabled);
}

void CDropdownListBox::Update(const void*, uint32_t code) {
  int32_t* value = static_cast<int32_t*>(value_);
  // An edit shows as a difference from the value the last update left behind; the pane learns of
  // it through the code.
  if (*value != last_) code |= kUpdateValueChanged;
  SUIPane::Choices c;
  pane_->GetChoices(value_, c, code);
  // The present value is kept while it is still among the choices. With choices 1 and 2, a
  // selected 1 and a value of 3, the selection becomes 1; a value of 2 stays unless
  // kUpdateTakeDefault is set.
  const int32_t wanted = (code & kUpdateTakeDefault) ? c.selected : *value;
  const bool offered = std::find(c.values.begin(), c.values.end(), wanted) != c.values.end();
  const int32_t selection = offered ? wanted : c.selected;
  const std::string joined = JoinListTexts(c.texts);
  if (TPIConfigItem* item = FindProperty())
    item->SetListItems(joined.c_str(), c.values.data(), int(c.values.size()), selection);
  else
    *value = selection;
  SetPaneAnswer(c.enabled);
  // Read back after the selection is applied, so a correction made here is not taken for an edit
  // next time.
  last_ = *value;
}

// --- CCheckBox

CCheckBox::CCheckBox(int32_t* value, SUIPane* pane, const char* key) : CWidget(value, pane, key) {
  const Texts t = AskTexts();
  int32_t state = 0;
  bool enabled = true;
  pane->GetCheck(value, state, enabled, kUpdateOpen);
  if (TPIConfigList* list = pane->GetPropertyList())
    list->AddCheckBox(t.category, t.label, t.help, key_.c_str(), value, state, 0, t.flags);
  *value = state;
  last_ = state;
  SetPaneAnswer(enabled);
}

void CCheckBox::Update(const void*, uint32_t code) {
  int32_t* value = static_cast<int32_t*>(value_);
  if (*value != last_) code |= kUpdateValueChanged;
  int32_t state = 0;
  bool enabled = true;
  pane_->GetCheck(value_, state, enabled, code);
  // An enabled box keeps its value unless the default is asked for; a disabled one is set to the
  // pane's state, whatever it held before.
  if (enabled) {
    SetPaneAnswer(true);
    if (code & kUpdateTakeDefault) *value = state;
  } else {
    *value = state;
    SetPaneAnswer(false);
  }
  last_ = *value;
}

// --- CDialogTrigger

CDialogTrigger::CDialogTrigger(char* buffer, uint32_t size, SUIPane* pane, const char* key)
    : CWidget(buffer, pane, key), size_(size) {
  const Texts t = AskTexts();
  bool enabled = true;
  pane->GetTrigger(buffer, buffer, size, enabled, false, kUpdateOpen);
  if (size) buffer[size - 1] = 0;
  if (TPIConfigList* list = pane->GetPropertyList())
    list->AddDialogTrigger(t.category, t.label, t.help, key_.c_str(), buffer, size, buffer, 0,
                           t.flags);
  SetPaneAnswer(enabled);
}

void CDialogTrigger::Update(const void* item, uint32_t code) {
  bool enabled = true;
  // The comparison tells the pane whether this update is about this very trigger; other triggers
  // updated in the same pass get false, as does the query in the constructor.
  pane_->GetTrigger(value_, static_cast<char*>(value_), size_, enabled, item == value_, code);
  if (size_) static_cast<char*>(value_)[size_ - 1] = 0;
  SetPaneAnswer(enabled);
}

// --- CSpinLong

CSpinLong::CSpinLong(int32_t* value, SUIPane* pane, const char* key) : CWidget(value, pane, key) {
  const Texts t = AskTexts();
  int32_t lo = 0, hi = 0, current = 0, step = 1;
  bool enabled = true;
  pane->GetSpinRange(value, lo, hi, current, step, enabled, kUpdateOpen);
  last_ = current;
  if (TPIConfigList* list = pane->GetPropertyList())
    list->AddSpinLong(t.category, t.label, t.help, key_.c_str(), value, current, lo, hi, step, 0,
                      t.flags);
  *value = current;
  SetPaneAnswer(enabled);
}

void CSpinLong::Update(const void*, uint32_t code) {
  int32_t* value = static_cast<int32_t*>(value_);
  if (*value != last_) code |= kUpdateValueChanged;
  int32_t lo = 0, hi = 0, current = 0, step = 1;
  bool enabled = true;
  pane_->GetSpinRange(value_, lo, hi, current, step, enabled, code);
  // New limits alone do not change the value; it takes the pane's number just when the default is
  // asked for.
  if (code & kUpdateTakeDefault) *value = current;
  if (TPIConfigItem* item = FindProperty()) {
    item->def.i = current;
    item->min.i = lo;
    item->max.i = hi;
    item->step = step;
  }
  SetPaneAnswer(enabled);
  last_ = *value;
}

// --- SUIPane

void SUIPane::GetItemInfo(const void*, ItemInfo&) {}
// The base answers leave their arguments untouched, so the caller's starting values stand: a spin
// the pane does not answer for gets the range 0 to 0 with step 1 and stays enabled.
void SUIPane::GetChoices(const void*, Choices&, uint32_t) {}
void SUIPane::GetText(const void*, char*, uint32_t, bool&, uint32_t) {}
void SUIPane::GetCheck(const void*, int32_t&, bool&, uint32_t) {}
void SUIPane::GetTrigger(const void*, char*, uint32_t, bool&, bool, uint32_t) {}
void SUIPane::GetSpinRange(const void*, int32_t&, int32_t&, int32_t&, int32_t&, bool&, uint32_t) {}

void SUIPane::Start() {
  CreateWidgets();
  Update(nullptr, kUpdateOpen);
}

// Each widget combines the new pane state with its own, so enabling the pane does not switch on a
// widget that was disabled by itself.
void SUIPane::SetEnabled(bool enabled) {
  if (enabled != enabled_ && host_) host_->RaiseResult(TPI_CONFIG_CHANGED);
  for (auto& w : widgets_) w->SetPaneEnabled(enabled);
  enabled_ = enabled;
}

void SUIPane::SetWidgetEnabled(const void* value, bool enabled) {
  if (CWidget* w = FindWidget(value)) w->SetEnabled(enabled);
}

// Gives the first widget with that address. Null is an ordinary answer, and SetWidgetEnabled then
// does nothing.
CWidget* SUIPane::FindWidget(const void* value) const {
  for (auto& w : widgets_)
    if (w->GetValueAddress() == value) return w.get();
  return nullptr;
}

void SUIPane::UpdateWidgets(const void* item, uint32_t code) {
  for (auto& w : widgets_) w->Update(item, code);
}

}  // namespace tpiimport
