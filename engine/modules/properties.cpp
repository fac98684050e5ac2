// Engine properties over the settings items of a plug-in instance.
#include "properties.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/strings.h"

namespace vntkrnl::detail {

namespace {
// Lets the getters hand out optional item texts without null checks in their callers: a missing
// text reads as empty.
const char* Text(const char* p) {
  return p ? p : "";
}

// How many bytes must be saved to undo a write. Numbers have the fixed size of their kind; the
// other kinds use the size the item states.
size_t ValueBytes(const TPIConfigItem* item) {
  switch (item->value_kind) {
    case TPI_VALUE_BOOL:
    case TPI_VALUE_INT:
      return sizeof(int32_t);
    case TPI_VALUE_FLOAT:
      return sizeof(float);
    case TPI_VALUE_DOUBLE:
      return sizeof(double);
    default:
      return item->value_size;
  }
}

// Puts the item's key before the reason, so the error text names the setting that turned the
// change down.
int Refused(const TPIConfigItem* item, const char* why) {
  return SetError(VNT_FAILED, platform::Format("%s: %s", item->key, why));
}
}  // namespace

// Works through the property interface alone, so the wording follows what GetChoices, GetValueType
// and the limit getters report. Choices win over the value kind: a list item is described by its
// entries even though its value is a whole number.
std::string AllowedValues(CVNTProperty* p) {
  const std::string choices = p->GetChoices();
  if (!choices.empty()) {
    std::string out = "one of";
    size_t start = 0;
    // The choices are split at line breaks, and entry i is paired with GetChoiceValue(i).
    // "Off\nOn" with the values 0 and 1 gives "one of 0 (Off), 1 (On)". The last entry has no
    // break after it, so its end is the end of the string; start then lands one past the size and
    // ends the loop.
    for (int i = 0; start <= choices.size(); ++i) {
      size_t end = choices.find('\n', start);
      if (end == std::string::npos) end = choices.size();
      out += platform::Format("%s %d (%s)", i ? "," : "", p->GetChoiceValue(i),
                              choices.substr(start, end - start).c_str());
      start = end + 1;
    }
    return out;
  }
  switch (p->GetValueType()) {
    case 1:
      return "0 or 1";
    case 2:
      return "a text";
    case 4: {
      // The limit getters leave their output alone when they fail, so both start from a defined
      // value.
      int32_t lo = 0, hi = 0;
      p->GetMinLong(&lo);
      p->GetMaxLong(&hi);
      return platform::Format("a whole number from %d to %d", lo, hi);
    }
    case 5:
    case 6: {
      double lo = 0, hi = 0;
      p->GetMinDouble(&lo);
      p->GetMaxDouble(&hi);
      return platform::Format("a number from %g to %g", lo, hi);
    }
    default:
      return "no value from a project";
  }
}

// Both pointers are borrowed. The property holds no copy of the value: reads and writes go
// straight to the item's variable.
Property::Property(const PropertySet* owner, TPIConfigItem* item) : owner_(owner), item_(item) {}

const char* Property::GetName() {
  return Text(item_->label);
}
const char* Property::GetLabel() {
  return Text(item_->category);
}
const char* Property::GetHelpText() {
  return Text(item_->help);
}
const char* Property::GetKey() {
  return item_->key;
}
const char* Property::GetPathText() {
  // A file item's folder, a dialog trigger's button text.
  if ((item_->control_type == TPI_CTRL_FILE_NAME ||
       item_->control_type == TPI_CTRL_DIALOG_TRIGGER) &&
      item_->dialog_target)
    return static_cast<const char*>(item_->dialog_target);
  return "";
}
int Property::GetControlType() {
  return item_->control_type;
}
// Translates the item's kind to the numbers AllowedValues switches on. Data items and unknown
// kinds report 0.
int Property::GetValueType() {
  switch (item_->value_kind) {
    case TPI_VALUE_BOOL:
      return 1;
    case TPI_VALUE_TEXT:
      return 2;
    case TPI_VALUE_INT:
      return 4;
    case TPI_VALUE_FLOAT:
      return 5;
    case TPI_VALUE_DOUBLE:
      return 6;
    default:
      return 0;
  }
}
int Property::GetFlags() {
  return static_cast<int>(item_->state);
}
const char* Property::GetChoices() {
  return Text(item_->list_texts);
}
const char* Property::GetFileExtensions() {
  return "";
}
// Without a value table the index itself is the value. With a table holding 10 and 20, index 1
// gives 20, and index 2 lies past the end and gives 0, as does a negative index.
int Property::GetChoiceValue(int index) {
  if (index < 0) return 0;
  if (!item_->list_values) return index;
  return index < item_->ListCount() ? item_->list_values[index] : 0;
}

// Second half of each checked write: the new value is already in the item's variable when this
// runs, because the notice passes only the item and the instance reads the value from there.
// `before` holds the bytes to put back if the instance refuses.
int Property::Changed(const std::vector<uint8_t>& before) {
  if (!owner_->GetPlugin()) return 0;  // the engine's own setting: read when it is used
  // The item's address travels as the command's argument, which tells the instance which setting
  // changed.
  int r = owner_->GetPlugin()->Execute(owner_->Instance(), TPI_CMD_CONFIG_CHANGED, 0,
                                       reinterpret_cast<uintptr_t>(item_));
  // These four answers all mean the value was taken. The answer is returned unaltered so the
  // caller can tell how much of its page to read again.
  if (r == 0 || r == VNT_PROP_REREAD_ROW || r == VNT_PROP_REREAD_ALL || r == VNT_PROP_REBUILD) {
    // The edit is noted before the callback runs, so a callback that asks Edited() already gets
    // true.
    owner_->NoteEdit();
    owner_->Changed();
    return r;
  }
  // The instance refused the value: the old one stands. A list value it does not offer is
  // said so, with the values it does.
  bool listed = item_->control_type != TPI_CTRL_LIST_BOX || item_->value_kind != TPI_VALUE_INT ||
                !*Text(item_->list_texts);
  // Must be read before the old bytes are copied back, since the message names the refused value.
  // It is needed only for a whole-number list box that has entry texts; otherwise `listed` is true
  // and the plain message is used.
  const int32_t value = listed ? 0 : *static_cast<const int32_t*>(item_->value);
  for (int i = 0, n = item_->ListCount(); !listed && i < n; ++i)
    listed = GetChoiceValue(i) == value;
  // From here on the setting holds its old value again, and neither the edit mark nor the callback
  // has been touched.
  std::memcpy(item_->value, before.data(), before.size());
  if (!listed)
    return Refused(item_, platform::Format("%d is not offered; it takes %s.", value,
                                           AllowedValues(this).c_str())
                              .c_str());
  return Refused(item_, "the value was not accepted.");
}

// Shared path of the numeric setters: check that the setting may change, save the old bytes,
// convert to the item's own kind, check the range, write, then let Changed tell the instance. A
// refusal before the write returns at once, as there is nothing to undo.
template <class T>
int Property::SetNumber(T value) {
  if (!IsEnabled() || (item_->state & TPI_STATE_READ_ONLY))
    return Refused(item_, "the setting cannot be changed.");
  // Saved before the switch because each numeric case overwrites the variable, and Changed can
  // restore only what was kept here.
  std::vector<uint8_t> before(ValueBytes(item_));
  std::memcpy(before.data(), item_->value, before.size());
  switch (item_->value_kind) {
    // Each non-zero input is stored as 1, so 0.5 and -3 both switch the setting on.
    case TPI_VALUE_BOOL:
      *static_cast<int32_t*>(item_->value) = value != T{} ? 1 : 0;
      break;
    case TPI_VALUE_INT: {
      // The range is checked in 64 bits, before narrowing, so a large input cannot wrap into the
      // allowed range. Fractions are cut off first: 2.9 is checked and stored as 2.
      auto v = static_cast<int64_t>(value);
      // A list box skips the limits because its entries define what is valid; the instance judges
      // the value when Changed notifies it.
      if (item_->control_type != TPI_CTRL_LIST_BOX && (v < item_->min.i || v > item_->max.i))
        return Refused(item_, platform::Format("the value must lie between %d and %d.",
                                               item_->min.i, item_->max.i)
                                  .c_str());
      *static_cast<int32_t*>(item_->value) = static_cast<int32_t>(v);
      break;
    }
    case TPI_VALUE_FLOAT: {
      // A NaN lies in no range: it is refused, not stored.
      auto v = static_cast<float>(value);
      if (!(v >= item_->min.f && v <= item_->max.f))
        return Refused(item_, "the value is out of range.");
      *static_cast<float*>(item_->value) = v;
      break;
    }
    case TPI_VALUE_DOUBLE: {
      auto v = static_cast<double>(value);
      if (!(v >= item_->min.d && v <= item_->max.d))
        return Refused(item_, "the value is out of range.");
      *static_cast<double*>(item_->value) = v;
      break;
    }
    default:
      return Refused(item_, "the setting is not a number.");
  }
  return Changed(before);
}

// Follows the same order as SetNumber, but for text: the checks come first, then the old buffer is
// saved, the new text written and the instance told.
int Property::SetString(const char* value) {
  if (item_->value_kind != TPI_VALUE_TEXT) return Refused(item_, "the setting is not a text.");
  if (!IsEnabled() || (item_->state & TPI_STATE_READ_ONLY))
    return Refused(item_, "the setting cannot be changed.");
  // The closing zero needs a byte as well: a buffer of 8 takes at most 7 characters. A null
  // pointer is refused here too, before strlen could read it.
  if (!value || std::strlen(value) >= item_->value_size)
    return Refused(item_, "the text is too long.");
  // The whole buffer is saved, not just the old text, so a refused change brings back each byte.
  std::vector<uint8_t> before(item_->value_size);
  std::memcpy(before.data(), item_->value, before.size());
  std::memcpy(item_->value, value, std::strlen(value) + 1);
  return Changed(before);
}
int Property::SetDouble(double value) {
  return SetNumber(value);
}
int Property::SetFloat(float value) {
  return SetNumber(value);
}
int Property::SetLong(int32_t value) {
  return SetNumber(value);
}
int Property::SetBool(win::BOOL value) {
  return SetNumber(value);
}
int Property::SetDword(uint32_t value) {
  // Widened rather than cast to a signed 32-bit value: 4294967295 stays a large positive number
  // for the range check instead of becoming -1.
  return SetNumber(static_cast<int64_t>(value));
}
int Property::Browse() {
  // A dialog trigger's press is its change notice: the plug-in shows its own dialog.
  if (item_->control_type == TPI_CTRL_DIALOG_TRIGGER && owner_->GetPlugin()) {
    if (!IsEnabled()) return Refused(item_, "the setting cannot be changed.");
    int r = owner_->GetPlugin()->Execute(owner_->Instance(), TPI_CMD_CONFIG_CHANGED, 0,
                                         reinterpret_cast<uintptr_t>(item_));
    // A press writes no value itself, so unlike in Changed there are no old bytes to restore on
    // refusal.
    if (r == 0 || r == VNT_PROP_REREAD_ROW || r == VNT_PROP_REREAD_ALL || r == VNT_PROP_REBUILD)
      return r;
    return Refused(item_, "the dialog could not be shown.");
  }
  // The engine opens no dialogs of its own; the page's file control takes the path.
  return Refused(item_, "the engine has no file dialog: enter the path in the setting.");
}

// Returns a copy, so later writes to the item do not alter it. Other kinds and items of size zero
// give an empty vector.
std::vector<uint8_t> Property::GetData() const {
  if (item_->value_kind != TPI_VALUE_DATA || item_->value_size == 0) return {};
  const auto* p = static_cast<const uint8_t*>(item_->value);
  return std::vector<uint8_t>(p, p + item_->value_size);
}

int Property::SetData(const std::vector<uint8_t>& data) {
  if (item_->value_kind != TPI_VALUE_DATA) return Refused(item_, "the setting holds no data.");
  // Shorter data is accepted: it replaces the front of the buffer and leaves the bytes after it as
  // they were.
  if (data.size() > item_->value_size)
    return Refused(item_, platform::Format("the data must not exceed %u bytes.",
                                           static_cast<unsigned>(item_->value_size))
                              .c_str());
  // No notice: the bytes are a restored state the plug-in takes when the settings are applied.
  std::memcpy(item_->value, data.data(), data.size());
  return 0;
}

// The caller's buffer has no size argument; it must have room for TPI_MAX_PATH characters, the
// most a text can fill with its closing zero.
int Property::GetString(char* out) {
  if (!out) return VNT_FAILED;
  if (item_->value_kind == TPI_VALUE_TEXT) {
    const char* v = static_cast<const char*>(item_->value);
    // The search for the end stops at the item's size, so a text that fills its buffer without a
    // closing zero is not read beyond it. Longer texts are cut to fit the caller's buffer.
    size_t n = strnlen(v, std::min<size_t>(item_->value_size, TPI_MAX_PATH - 1));
    std::memcpy(out, v, n);
    out[n] = 0;
    return 0;
  }
  double d = 0;
  if (GetDouble(&d) != 0) return VNT_FAILED;
  // Whole numbers print in full, while the other kinds use %g with six significant digits: 1234567
  // as a double comes out as 1.23457e+06.
  std::string s = platform::Format(item_->value_kind == TPI_VALUE_INT ? "%.0f" : "%g", d);
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}
// The base of the other numeric getters. A double holds each 32-bit integer exactly, so GetLong
// loses nothing on the way through.
int Property::GetDouble(double* out) {
  if (!out) return VNT_FAILED;
  switch (item_->value_kind) {
    case TPI_VALUE_BOOL:
    case TPI_VALUE_INT:
      *out = *static_cast<const int32_t*>(item_->value);
      return 0;
    case TPI_VALUE_FLOAT:
      *out = *static_cast<const float*>(item_->value);
      return 0;
    case TPI_VALUE_DOUBLE:
      *out = *static_cast<const double*>(item_->value);
      return 0;
    default:
      return Refused(item_, "the setting is not a number.");
  }
}
int Property::GetFloat(float* out) {
  double d;
  if (!out || GetDouble(&d) != 0) return VNT_FAILED;
  *out = static_cast<float>(d);
  return 0;
}
// A fraction is cut towards zero: a setting of 2.7 reads as 2.
int Property::GetLong(int32_t* out) {
  double d;
  if (!out || GetDouble(&d) != 0) return VNT_FAILED;
  *out = static_cast<int32_t>(d);
  return 0;
}
int Property::GetBool(win::BOOL* out) {
  double d;
  if (!out || GetDouble(&d) != 0) return VNT_FAILED;
  *out = d != 0 ? TRUE : FALSE;
  return 0;
}
int Property::GetDword(uint32_t* out) {
  int32_t v;
  // Goes through GetLong, so a stored -1 reads as 4294967295.
  if (!out || GetLong(&v) != 0) return VNT_FAILED;
  *out = static_cast<uint32_t>(v);
  return 0;
}

// Generates the eight limit getters, which differ only in output type and in whether they read
// `min` or `max`. The item's kind picks the member to read. Kinds without limits, on/off settings
// included, fail without setting an error text and leave the output untouched.
#define VNT_LIMIT(Name, T, which)              \
  int Property::Name(T* out) {                 \
    if (!out) return VNT_FAILED;               \
    switch (item_->value_kind) {               \
      case TPI_VALUE_INT:                      \
        *out = static_cast<T>(item_->which.i); \
        return 0;                              \
      case TPI_VALUE_FLOAT:                    \
        *out = static_cast<T>(item_->which.f); \
        return 0;                              \
      case TPI_VALUE_DOUBLE:                   \
        *out = static_cast<T>(item_->which.d); \
        return 0;                              \
      default:                                 \
        return VNT_FAILED;                     \
    }                                          \
  }
VNT_LIMIT(GetMinDouble, double, min)
VNT_LIMIT(GetMinFloat, float, min)
VNT_LIMIT(GetMinLong, int32_t, min)
VNT_LIMIT(GetMinDword, uint32_t, min)
VNT_LIMIT(GetMaxDouble, double, max)
VNT_LIMIT(GetMaxFloat, float, max)
VNT_LIMIT(GetMaxLong, int32_t, max)
VNT_LIMIT(GetMaxDword, uint32_t, max)
#undef VNT_LIMIT

win::BOOL Property::IsBasic() {
  return (item_->attributes & 0x1) ? TRUE : FALSE;
}
win::BOOL Property::IsAdvanced() {
  return (item_->attributes & 0x1000000) ? TRUE : FALSE;
}
win::BOOL Property::IsEnabled() {
  return (item_->state & TPI_STATE_DISABLED) ? FALSE : TRUE;
}
CVNTProperty* Property::GetGroup() {
  return nullptr;
}
int Property::GetStep() {
  // A missing or negative step becomes 1, so callers always get a positive one.
  return item_->step > 0 ? item_->step : 1;
}
int Property::GetPrecision() {
  return item_->value_kind == TPI_VALUE_INT ? 0 : 2;
}

namespace {
// The sets alive, so a list handed out can be traced back to its set. Recursive: a rebuild
// asks the plug-in, whose answer may make and drop sets of its own.
std::recursive_mutex& SetsMutex() {
  // Created on first use, so a set constructed during static initialisation already finds the
  // lock.
  static std::recursive_mutex m;
  return m;
}
std::set<PropertySet*>& Sets() {
  static std::set<PropertySet*> sets;
  return sets;
}
}  // namespace

PropertySet::PropertySet(const Plugin* plugin, uintptr_t instance)
    : plugin_(plugin), instance_(instance) {
  // Registered for its whole life, which lets WithListOwner find it from the list address alone.
  std::lock_guard<std::recursive_mutex> lock(SetsMutex());
  Sets().insert(this);
}

PropertySet::~PropertySet() {
  // Waits while another thread is inside WithListOwner, so a set does not disappear under a
  // running `use`.
  std::lock_guard<std::recursive_mutex> lock(SetsMutex());
  Sets().erase(this);
}

// The list pointer is only compared with the address of each living set's own list, never
// followed. The lock is held through the call to `use`, and `result` is written only on a match.
bool PropertySet::WithListOwner(const CVNTPropertyList* list, int (*use)(PropertySet&, void*),
                                void* context, int* result) {
  std::lock_guard<std::recursive_mutex> lock(SetsMutex());
  for (PropertySet* set : Sets())
    if (&set->list_ == list) {
      *result = use(*set, context);
      // Leaves the loop at once: `use` may have created or dropped sets, so the iterator must not
      // be advanced after it.
      return true;
    }
  return false;
}

int PropertySet::Build(bool with_hidden) {
  TPIConfigList* config = nullptr;
  int r =
      plugin_->Execute(instance_, TPI_CMD_GET_CONFIG_LIST, 0, reinterpret_cast<uintptr_t>(&config));
  // If the instance reports an error, the set becomes empty rather than keeping entries from the
  // earlier list.
  BuildFrom(r == 0 ? config : nullptr, with_hidden);
  // BuildFrom has just stored the pointer, but an instance is asked for its list again on each
  // rebuild, so it is not kept.
  config_ = nullptr;
  return r;
}

int PropertySet::Rebuild() {
  if (plugin_ && instance_) return Build(with_hidden_);
  BuildFrom(config_, with_hidden_);
  return 0;
}

CVNTPropertyList* PropertySet::HandOut() {
  // Every caller gets the same list address, so a rebuild shows through lists already handed out.
  // The count only decides when retired properties may go.
  ++handed_out_;
  return &list_;
}

void PropertySet::GiveBack() {
  // After two HandOut calls the first return leaves the count at 1 and keeps the retired
  // properties; the second frees them. A surplus call does nothing.
  if (handed_out_ > 0 && --handed_out_ == 0) retired_.clear();
}

void PropertySet::BuildFrom(TPIConfigList* config, bool with_hidden) {
  config_ = config;
  with_hidden_ = with_hidden;
  // The old properties are set aside, not destroyed, so that `reuse` can pick from them below.
  std::vector<std::unique_ptr<Property>> before = std::move(properties_);
  properties_.clear();
  pointers_.clear();
  // The property of an item the list still holds is taken again, so a row built on it stays
  // on its item.
  auto reuse = [&](TPIConfigItem* item) -> std::unique_ptr<Property> {
    // Retired properties are searched too, so an item that left in one rebuild and came back in a
    // later one gets its old property again. Taking one leaves a null in its slot, which is why p
    // is tested first.
    for (auto* from : {&before, &retired_})
      for (auto& p : *from)
        if (p && p->Item() == item) return std::move(p);
    return std::make_unique<Property>(this, item);
  };
  if (config) {
    for (int i = 0; i < config->Count(); ++i) {
      TPIConfigItem* item = config->Item(i);
      // Hidden data rides in projects, not in the lists the pages show; dialog triggers and
      // other data items are shown.
      if (!item || !item->value) continue;
      if (item->control_type == TPI_CTRL_HIDDEN && !with_hidden) continue;
      properties_.push_back(reuse(item));
      // Points at the property object itself, which stays in place when the vector of owners
      // grows.
      pointers_.push_back(properties_.back().get());
    }
  }
  // Drops the empty slots left by properties that `reuse` took back into the list.
  retired_.erase(std::remove(retired_.begin(), retired_.end(), nullptr), retired_.end());
  // While a list is out, rows may still point at the properties whose items went.
  if (handed_out_ == 0)
    retired_.clear();
  else
    for (auto& p : before)
      if (p) retired_.push_back(std::move(p));
  // Set last, because pointers_ may move its storage while it grows and list_.items must refer to
  // the final place.
  list_.count = static_cast<int32_t>(pointers_.size());
  list_.items = pointers_.empty() ? nullptr : pointers_.data();
}

}  // namespace vntkrnl::detail
