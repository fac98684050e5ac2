// Widget evaluation and the dependency walk.
#include "vntdstdvd/tvud_ui.h"

#include <algorithm>
#include <cstring>

#include "tpi/text.h"

namespace {

// Puts one entry on each line without a trailing newline, so that line i belongs to values[i] of
// the same query.
std::string JoinTexts(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += "\n";
    joined += texts[i];
  }
  return joined;
}

}  // namespace

// ---- managers --------------------------------------------------------------------------

UIManager::UIManager() : deps_(std::make_unique<DepManager>(nullptr)) {}

UIManager::~UIManager() {
  // Destroys the widgets while the dependency manager still exists, whatever the order of the
  // members.
  widgets_.clear();
  deps_.reset();
}

void TvudUIManager::AddWidget(std::unique_ptr<Widget> widget) {
  if (widget) widgets_.push_back(std::move(widget));
}

TvudUIManager::TvudUIManager() {
  // The base creates the DepManager with a null owner. Until the owner is set, GetItem returns
  // null and AddDependency drops its request.
  deps_->SetOwner(this);
}

void TvudUIManager::AddDependency(int32_t* dependent, int32_t* depends_on, bool force) {
  deps_->AddDependency(dependent, depends_on, force);
}

void TvudUIManager::Refresh(int32_t* value) {
  if (value) {
    deps_->Propagate(value);
    return;
  }
  deps_->BeginFullPass();
  // Widgets are never added during a refresh; index keeps the walk valid anyway.
  for (size_t i = 0; i < widgets_.size(); ++i) deps_->Propagate(widgets_[i]->GetValuePtr());
  deps_->EndFullPass();
}

// A widget is identified by the address of its value, not by its name. Null means that no widget
// shows this value.
Widget* TvudUIManager::FindWidget(const int32_t* value) const {
  for (const auto& w : widgets_)
    if (w->GetValuePtr() == value) return w.get();
  return nullptr;
}

// ---- widgets ---------------------------------------------------------------------------

Widget::Widget(TvudUIManager* manager, int32_t* value, const char* name)
    : value_(value), manager_(manager) {
  StrCopyN(name_, name ? name : "", sizeof name_);
}

void Widget::Refresh(bool force) {
  // Cleared before Update, because Enable sets it during the update and ReportStatus passes on the
  // outcome.
  changed_ = false;
  Update(force);
  manager_->ReportStatus(value_, changed_);
}

void Widget::Enable(bool enabled) {
  if (enabled != enabled_) {
    enabled_ = enabled;
    changed_ = true;
  }
  // Called even without a change, so the item's state bit is written each time.
  SetEnabled(enabled);
}

// The state bits are negative: bit 0 set means disabled, and in SetVisible bit 2 set means hidden.
void TvudWidget::SetEnabled(bool enabled) {
  if (TPIConfigItem* item = Item())
    item->state = enabled ? (item->state & ~1u) : (item->state | 1u);
}

void TvudWidget::SetVisible(bool visible) {
  if (TPIConfigItem* item = Item())
    item->state = visible ? (item->state & ~4u) : (item->state | 4u);
}

ListBoxInt::ListBoxInt(TvudUIManager* manager, int32_t* value, const char* name,
                       TPIConfigList* list)
    : TvudWidget(manager, value, name, list) {
  WidgetTextsQuery t;
  ui_->QueryTexts(value_, t);
  ListBoxQuery q;
  ui_->QueryListBox(value_, q);
  const std::string joined = JoinTexts(q.texts);
  list_->AddListBox(t.category, t.label, t.help, name_, value_, joined.c_str(), q.values.data(),
                    static_cast<int>(q.values.size()), q.def, t.group,
                    static_cast<uint32_t>(t.flags));
  // Comes after the item is added: SetEnabled and SetVisible write into the item and do nothing
  // while there is none.
  Show(q.visible);
  Enable(q.enabled);
}

void ListBoxInt::Update(bool force) {
  ListBoxQuery q;
  ui_->QueryListBox(value_, q);
  // Saved before the list is replaced, because the value may be the new default afterwards.
  // Without force it is put back if the new list still offers it: 384 survives a change to {256,
  // 384}, but not one to {192, 256}.
  const int32_t old = *value_;
  const std::string joined = JoinTexts(q.texts);
  if (TPIConfigItem* item = Item())
    item->SetListItems(joined.c_str(), q.values.data(), static_cast<int>(q.values.size()), q.def);
  else
    *value_ = q.def;
  if (!force && std::find(q.values.begin(), q.values.end(), old) != q.values.end()) *value_ = old;
  Show(q.visible);
  Enable(q.enabled);
}

EditBoxInt::EditBoxInt(TvudUIManager* manager, int32_t* value, const char* name,
                       TPIConfigList* list)
    : TvudWidget(manager, value, name, list) {
  WidgetTextsQuery t;
  ui_->QueryTexts(value_, t);
  EditBoxQuery q;
  ui_->QueryEditBox(value_, q);
  list_->AddNumber(t.category, t.label, t.help, name_, value_, static_cast<int32_t>(q.def),
                   static_cast<int32_t>(q.minimum), static_cast<int32_t>(q.maximum), t.group,
                   static_cast<uint32_t>(t.flags));
  Show(q.visible);
  Enable(q.enabled);
}

void EditBoxInt::Update(bool force) {
  EditBoxQuery q;
  ui_->QueryEditBox(value_, q);
  // Reset mode 1 resets on each update and mode 2 ignores force. A value out of range takes the
  // default in either mode.
  bool effective = force;
  if (q.reset_mode == 1) effective = true;
  if (q.reset_mode == 2) effective = false;
  if (TPIConfigItem* item = Item()) {
    item->max.i = static_cast<int32_t>(q.maximum);
    item->min.i = static_cast<int32_t>(q.minimum);
    item->def.i = static_cast<int32_t>(q.def);
  }
  // The comparison is unsigned, so -1 counts as 4294967295 and fails any smaller maximum.
  uint32_t v = static_cast<uint32_t>(*value_);
  if (v < q.minimum || v > q.maximum || effective) v = q.def;
  const uint32_t step = q.step ? q.step : 1;  // a zero step would divide by zero
  // Rounds down to the grid that starts at the minimum: with minimum 100 and step 50, 270 becomes
  // 100 + 3 * 50 = 250. The first test keeps the subtraction from wrapping when the default lies
  // below the minimum.
  if (v >= q.minimum && (v - q.minimum) % step != 0)
    v = q.minimum + ((v - q.minimum) / step) * step;
  *value_ = static_cast<int32_t>(v);
  Show(q.visible);
  Enable(q.enabled);
}

CheckBox::CheckBox(TvudUIManager* manager, int32_t* value, const char* name, TPIConfigList* list)
    : TvudWidget(manager, value, name, list) {
  WidgetTextsQuery t;
  ui_->QueryTexts(value_, t);
  CheckBoxQuery q;
  ui_->QueryCheckBox(value_, q);
  list_->AddCheckBox(t.category, t.label, t.help, name_, value_, q.def ? 1 : 0, t.group,
                     static_cast<uint32_t>(t.flags));
  Show(q.visible);
  Enable(q.enabled);
}

void CheckBox::Update(bool force) {
  CheckBoxQuery q;
  ui_->QueryCheckBox(value_, q);
  // A hidden box goes back to its default, so a choice the user can no longer see does not stay in
  // force.
  if (force || !q.visible) *value_ = q.def ? 1 : 0;
  Show(q.visible);
  Enable(q.enabled);
}

// ---- dependencies ----------------------------------------------------------------------

DepManager::~DepManager() = default;

DepManager::DepItem* DepManager::GetItem(int32_t* value) {
  if (!owner_ || !value) return nullptr;
  for (auto& i : items_)
    if (i->value == value) return i.get();
  // Items are held by pointer, so the raw pointers in the edges stay valid when the vector grows.
  items_.push_back(std::make_unique<DepItem>());
  items_.back()->value = value;
  return items_.back().get();
}

void DepManager::AddDependency(int32_t* dependent, int32_t* depends_on, bool force) {
  DepItem* on = GetItem(depends_on);
  DepItem* d = GetItem(dependent);
  if (!on || !d) return;
  // The edge is stored with the dependent and points to what it depends on; Mark follows it in
  // that direction.
  d->edges.push_back({on, force});
}

void DepManager::Propagate(int32_t* value) {
  // The marks of an earlier walk have to go first, or its changes would count again in this one.
  for (auto& i : items_) i->updated = false;
  DepItem* src = GetItem(value);
  if (!src) return;
  Mark(src, true);
  // Index: Mark never adds items.
  for (size_t i = 0; i < items_.size(); ++i) Mark(items_[i].get(), false);
}

void DepManager::Mark(DepItem* item, bool source) {
  // A cycle of dependencies would otherwise recurse for ever: an item already being marked
  // further up this walk is not entered again.
  if (item->on_path) return;
  item->on_path = true;
  bool any = false, force = false;
  for (const auto& e : item->edges) {
    // Dependencies are brought up to date first, so the refresh below sees their new values. If C
    // depends on B and B on a changed A, marking C refreshes B before C.
    Mark(e.on, false);
    if (e.on->updated) {
      any = true;
      // During a full pass a forced edge resets nothing, so refreshing all widgets keeps the
      // values already chosen.
      if (e.force && !full_pass_) force = true;
    }
  }
  item->on_path = false;
  if (any || source) {
    // Without a widget the item is not marked as updated, so a change does not pass through such a
    // value to its dependents.
    if (Widget* w = owner_->FindWidget(item->value)) {
      w->Refresh(force);
      item->updated = true;
    }
  }
}
