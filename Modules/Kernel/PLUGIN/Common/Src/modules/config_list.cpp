// Settings lists: builders that fill items from the module's string table, and the list's own
// bookkeeping (at most 199 items, the entry after the last always null).
#include "tpi/config_list.h"

#include <cstdlib>
#include <cstring>

#include "framework_strings.h"
#include "tpi/text.h"

namespace {

// Builds heap-allocated setting items and keeps them in a null-terminated array in the order they
// were added. An Add method gets a zeroed item from NewItem, which loads three texts from the
// string table, or directly from NewTextItem. It then fills in the value pointer, default and
// limits and passes the item to Append, which owns it from that moment. An item keeps the address
// of the caller's variable and never owns it, so the variable must live as long as the item is
// used. Clear frees the items, which ends the validity of the pointers the Add methods returned.
char* HeapCopy(const char* s) {
  // Null stays null here; callers that need an empty text instead pass "" themselves.
  if (!s) return nullptr;
  size_t n = std::strlen(s);
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (c) std::memcpy(c, s, n + 1);
  return c;
}

// One value per text: the given values when their count matches, 0, 1, 2 ... without an
// array; no array at all when the counts differ.
int32_t* BuildListValues(const char* texts, const int32_t* values, int count) {
  // Counts newline-separated entries: "A\nB\nC" has two line breaks and gives 3. A null or empty
  // text still counts as one entry, so the array below has at least one element.
  int n = 1;
  for (const char* p = texts ? texts : ""; *p; ++p)
    if (*p == '\n') ++n;
  // Stops before the copy loop, which would otherwise run past a shorter array: three texts with
  // two values give null.
  if (values && count != n) return nullptr;
  int32_t* out = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
  if (!out) return nullptr;
  for (int i = 0; i < n; ++i) out[i] = values ? values[i] : i;
  return out;
}

}  // namespace

// Replaces the texts, the values and the default together, so it also works on an item that
// already has a list. The texts argument must not be the item's own list_texts, because that block
// is freed before the copy is taken.
void TPIConfigItem::SetListItems(const char* texts, const int32_t* values, int count,
                                 int32_t new_value) {
  // new_value is the stored value, not a position in the list. With values 10, 20, 30 and
  // new_value 20, the default and the variable both become 20.
  def.i = new_value;
  if (value) *static_cast<int32_t*>(value) = new_value;
  std::free(list_texts);
  std::free(list_values);
  list_texts = HeapCopy(texts ? texts : "");
  // May leave list_values null when the counts differ; the texts are kept in that case.
  list_values = BuildListValues(texts, values, count);
}

// Null arguments become empty texts. As with the list texts, the arguments must not point at the
// item's present strings, since those are freed first.
void TPIConfigItem::SetTexts(const char* cat, const char* lab, const char* hlp) {
  std::free(category);
  std::free(label);
  std::free(help);
  category = HeapCopy(cat ? cat : "");
  label = HeapCopy(lab ? lab : "");
  help = HeapCopy(hlp ? hlp : "");
}

// Frees what the item owns: the copied strings, the list arrays and the item block itself, which
// came from calloc. The memory behind value and dialog_target belongs to the caller and is left
// alone.
void TPIFreeConfigItem(TPIConfigItem* item) {
  if (!item) return;
  std::free(item->category);
  std::free(item->help);
  std::free(item->label);
  std::free(item->list_values);
  std::free(item->list_texts);
  // Only a text item keeps a heap copy in def; for other kinds def holds a number that must not be
  // freed. Static texts never set it, so the zeroed pointer makes this call do nothing.
  if (item->value_kind == TPI_VALUE_TEXT) std::free(item->def.text);
  std::free(item);
}

// The zeroed array is already a valid empty list, because its first entry is null. A null module
// is accepted; NewItem then loads from TPIModuleHandle().
TPIConfigList::TPIConfigList(platform::resources::ModuleHandle module)
    : items_{}, count_(0), label_{}, category_{}, help_{}, module_(module) {}

TPIConfigList::~TPIConfigList() {
  Clear();
}

void TPIConfigList::Clear() {
  for (uint32_t i = 0; i < count_; ++i) {
    TPIFreeConfigItem(items_[i]);
    items_[i] = nullptr;
  }
  count_ = 0;
  // Keeps the terminator in place for a list that was already empty, where the loop does not run.
  items_[0] = nullptr;
}

TPIConfigItem* TPIConfigList::NewTextItem(const char* category, const char* label, const char* help,
                                          const char* key, int32_t kind, int32_t control,
                                          int32_t group, uint32_t attributes) {
  // Zeroed memory gives every field not set below a defined start: null pointers, zero limits and
  // no state bits. The item can therefore be freed or appended at any stage.
  auto* item = static_cast<TPIConfigItem*>(std::calloc(1, sizeof(TPIConfigItem)));
  if (!item) return nullptr;
  item->category = HeapCopy(category);
  item->label = HeapCopy(label);
  item->help = HeapCopy(help);
  // A key too long for the field is cut, and FindKey will then match the cut form but not the full
  // key.
  StrCopyN(item->key, key ? key : "", sizeof item->key);
  item->value_kind = kind;
  item->control_type = control;
  item->group = group;
  item->attributes = attributes;
  return item;
}

TPIConfigItem* TPIConfigList::NewItem(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                                      int32_t kind, int32_t control, int32_t group,
                                      uint32_t attributes) {
  TPIEnsureFrameworkStrings();
  const auto module = module_ ? module_ : TPIModuleHandle();
  // The three buffers are members reused by every call, so their texts last only until the next
  // NewItem. NewTextItem copies them at once, which keeps earlier items unaffected.
  platform::resources::LoadStringA(module, cat, category_, sizeof category_);
  platform::resources::LoadStringA(module, label, label_, sizeof label_);
  platform::resources::LoadStringA(module, help, help_, sizeof help_);
  return NewTextItem(category_, label_, help_, key, kind, control, group, attributes);
}

// Takes over the item in both outcomes: it is stored, or freed when the list is full. Callers must
// go on with the returned pointer, not the one they passed in.
TPIConfigItem* TPIConfigList::Append(TPIConfigItem* item) {
  if (!item) return nullptr;
  if (count_ >= kMaxItems) {
    TPIFreeConfigItem(item);
    return nullptr;
  }
  items_[count_++] = item;
  // The entry after the last is rewritten with every append. With 198 items the new one goes to
  // index 198 and the null to index 199, so the array needs one entry more than kMaxItems.
  items_[count_] = nullptr;
  return item;
}

// The default is written to the caller's variable before Append decides, so the variable is
// initialized even when a full list makes the method return null.
TPIConfigItem* TPIConfigList::AddNumber(uint32_t cat, uint32_t label, uint32_t help,
                                        const char* key, int32_t* value, int32_t def, int32_t min,
                                        int32_t max, int32_t group, uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_INT, TPI_CTRL_NUMBER, group, attributes);
  if (!item) return nullptr;
  item->value = value;
  item->value_size = 4;
  item->def.i = def;
  item->min.i = min;
  item->max.i = max;
  if (value) *value = def;
  return Append(item);
}

TPIConfigItem* TPIConfigList::AddSpinLong(uint32_t cat, uint32_t label, uint32_t help,
                                          const char* key, int32_t* value, int32_t def, int32_t min,
                                          int32_t max, int32_t step, int32_t group,
                                          uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_INT, TPI_CTRL_SPIN_LONG, group, attributes);
  if (!item) return nullptr;
  item->value = value;
  item->value_size = 4;
  item->def.i = def;
  item->min.i = min;
  item->max.i = max;
  // A step of 0 becomes 1, as a zero step could not move the value. AddSpinDouble passes its step
  // on unchanged.
  item->step = step == 0 ? 1 : step;
  if (value) *value = def;
  return Append(item);
}

// Meant for items of kind TPI_VALUE_TEXT: the default is a heap copy, and TPIFreeConfigItem
// releases it for that kind alone.
static TPIConfigItem* FillText(TPIConfigItem* item, char* buffer, const char* def, uint32_t size) {
  item->value = buffer;
  item->value_size = size;
  item->def.text = HeapCopy(def ? def : "");
  // When the caller passes its own buffer as the default, the text is already in place and copying
  // it onto itself is skipped. A null default leaves the buffer's content alone, while the item's
  // default becomes an empty text.
  if (buffer && size && def && def != buffer) StrCopyN(buffer, def, size);
  return item;
}

TPIConfigItem* TPIConfigList::AddEditText(uint32_t cat, uint32_t label, uint32_t help,
                                          const char* key, char* buffer, const char* def,
                                          uint32_t size, int32_t group, uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_TEXT, TPI_CTRL_EDIT_TEXT, group, attributes);
  if (!item) return nullptr;
  return Append(FillText(item, buffer, def, size));
}

TPIConfigItem* TPIConfigList::AddFileName(uint32_t cat, uint32_t label, uint32_t help,
                                          const char* key, char* buffer, const char* def,
                                          uint32_t size, char* folder, int32_t group,
                                          uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_TEXT, TPI_CTRL_FILE_NAME, group, attributes);
  if (!item) return nullptr;
  // Keeps the address of the caller's folder buffer, not a copy of its text.
  item->dialog_target = folder;
  return Append(FillText(item, buffer, def, size));
}

TPIConfigItem* TPIConfigList::AddFolder(uint32_t cat, uint32_t label, uint32_t help,
                                        const char* key, char* buffer, const char* def,
                                        uint32_t size, int32_t group, uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_TEXT, TPI_CTRL_FOLDER, group, attributes);
  if (!item) return nullptr;
  return Append(FillText(item, buffer, def, size));
}

TPIConfigItem* TPIConfigList::AddCheckBox(uint32_t cat, uint32_t label, uint32_t help,
                                          const char* key, int32_t* value, int32_t def,
                                          int32_t group, uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_BOOL, TPI_CTRL_CHECK_BOX, group, attributes);
  if (!item) return nullptr;
  item->value = value;
  // The flag is held in an int32_t, so the size is 4 although the kind is TPI_VALUE_BOOL.
  item->value_size = 4;
  item->def.i = def;
  if (value) *value = def;
  return Append(item);
}

TPIConfigItem* TPIConfigList::AddListBox(uint32_t cat, uint32_t label, uint32_t help,
                                         const char* key, int32_t* value, const char* texts,
                                         const int32_t* values, int count, int32_t def,
                                         int32_t group, uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_INT, TPI_CTRL_LIST_BOX, group, attributes);
  if (!item) return nullptr;
  item->value = value;
  item->value_size = 4;
  // Sets the default and the caller's variable as well, which is why neither is assigned here.
  item->SetListItems(texts, values, count, def);
  return Append(item);
}

TPIConfigItem* TPIConfigList::AddStaticText(uint32_t cat, uint32_t label, uint32_t help,
                                            const char* key, char* buffer, uint32_t size,
                                            int32_t group, uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_TEXT, TPI_CTRL_STATIC_TEXT, group, attributes);
  if (!item) return nullptr;
  item->value = buffer;
  item->value_size = size;
  // A static text has no default argument, and the buffer is left as the caller filled it. The
  // state bit is added to a state that starts at zero.
  item->state |= TPI_STATE_READ_ONLY;
  return Append(item);
}

// Shows an integer through the static text control: the kind stays TPI_VALUE_INT, the variable is
// not written and the default stays 0.
TPIConfigItem* TPIConfigList::AddStaticNumber(uint32_t cat, uint32_t label, uint32_t help,
                                              const char* key, int32_t* value, int32_t group,
                                              uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_INT, TPI_CTRL_STATIC_TEXT, group, attributes);
  if (!item) return nullptr;
  item->value = value;
  item->value_size = 4;
  item->state |= TPI_STATE_READ_ONLY;
  return Append(item);
}

TPIConfigItem* TPIConfigList::AddFloat(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                                       float* value, float def, float min, float max, int32_t group,
                                       uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_FLOAT, TPI_CTRL_FLOAT, group, attributes);
  if (!item) return nullptr;
  item->value = value;
  item->value_size = 4;
  item->def.f = def;
  item->min.f = min;
  item->max.f = max;
  if (value) *value = def;
  return Append(item);
}

TPIConfigItem* TPIConfigList::AddSpinDouble(uint32_t cat, uint32_t label, uint32_t help,
                                            const char* key, double* value, double def, double min,
                                            double max, int32_t step, int32_t group,
                                            uint32_t attributes) {
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_DOUBLE, TPI_CTRL_SPIN_DOUBLE, group, attributes);
  if (!item) return nullptr;
  item->value = value;
  item->value_size = 8;
  item->def.d = def;
  item->min.d = min;
  item->max.d = max;
  item->step = step;
  if (value) *value = def;
  return Append(item);
}

// Uses fixed texts and skips NewItem, so no string table is read. The data block is not written;
// whatever it holds on entry remains its starting value.
TPIConfigItem* TPIConfigList::AddHiddenData(const char* key, void* data, uint32_t size) {
  // Tested before the item is built, so a full list costs no allocation; Append would refuse it as
  // well.
  if (count_ >= kMaxItems) return nullptr;
  TPIConfigItem* item = NewTextItem("SSKey", "SSName", "SSDesc", key, TPI_VALUE_DATA,
                                    TPI_CTRL_HIDDEN, 0, TPI_ATTR_DEFAULT);
  if (!item) return nullptr;
  item->value = data;
  item->value_size = size;
  item->state |= TPI_STATE_DISABLED;
  return Append(item);
}

// Neither the value nor the target is written here; the item only records both addresses and the
// size.
TPIConfigItem* TPIConfigList::AddDialogTrigger(uint32_t cat, uint32_t label, uint32_t help,
                                               const char* key, void* value, uint32_t size,
                                               void* target, int32_t group, uint32_t attributes) {
  if (count_ >= kMaxItems) return nullptr;
  TPIConfigItem* item =
      NewItem(cat, label, help, key, TPI_VALUE_DATA, TPI_CTRL_DIALOG_TRIGGER, group, attributes);
  if (!item) return nullptr;
  item->value = value;
  item->value_size = size;
  item->dialog_target = target;
  return Append(item);
}

// Identifies an item by the address of its variable. If several items share an address, the one
// added first is returned.
TPIConfigItem* TPIConfigList::FindItem(const void* address) const {
  for (uint32_t i = 0; i < count_; ++i)
    if (items_[i]->value == address) return items_[i];
  return nullptr;
}

// The comparison ends at the size of the key field and is case-sensitive. With duplicate keys the
// item added first wins.
TPIConfigItem* TPIConfigList::FindKey(const char* key) const {
  if (!key) return nullptr;
  for (uint32_t i = 0; i < count_; ++i)
    if (std::strncmp(items_[i]->key, key, sizeof items_[i]->key) == 0) return items_[i];
  return nullptr;
}
