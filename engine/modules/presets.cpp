// The preset store in the per-user registry tree:
//   HKCU "SOFTWARE\Veltrane\Transvue 3\Presets\{id}": "Info" (the 1596-byte record), "Order"
//   (when it was first stored), and one sub-key "Part<n>" per target or object with "Class",
//   "OutputPath" and a sub-key "Settings" of one text value per property key.
#include "presets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "tpi/config_list.h"

namespace vntkrnl::detail {

namespace reg = platform::registry;

namespace {

constexpr const char* kPresetsKey = "SOFTWARE\\Veltrane\\Transvue 3\\Presets";

// Save, Find, Delete and the two updates all reach a preset through this path, so the text form of
// an id must stay the same or stored presets are no longer found.
std::string KeyOf(const TPIGuid& id) {
  return std::string(kPresetsKey) + "\\" + GuidText(id);
}

// Only ASCII letters are folded: "Web" and "WEB" are one name, while accented letters must match
// byte for byte.
bool SameName(const char* a, const char* b) {
  return platform::ToLowerAscii(a) == platform::ToLowerAscii(b);
}

// Presets of one kind that share a name space: all templates; target presets of one target
// class; filter presets of one filter class.
bool Rivals(const VNTPresetInfo& a, const VNTPresetInfo& b) {
  if (a.kind != b.kind) return false;
  // Templates skip the class test, so two templates of one name are rivals whatever their
  // target_class holds.
  if (a.kind != VNT_PRESET_KIND_TEMPLATE && !SameGuid(a.target_class, b.target_class)) return false;
  return SameName(a.name, b.name);
}

// Builds the preset in a local and moves it to `out` at the very end, so a failed read leaves the
// caller's preset untouched.
bool ReadPreset(const std::string& key, Preset* out) {
  auto info = reg::GetBinary(reg::Root::CurrentUser, key, "Info");
  // The size must match exactly before the raw copy below; a record of another layout makes the
  // whole preset unreadable.
  if (!info || info->size() != sizeof(VNTPresetInfo)) return false;
  Preset p;
  std::memcpy(&p.info, info->data(), sizeof p.info);
  // Parts are numbered from 0 without gaps, and the first missing number ends the list: with
  // Part0, Part1 and Part3 stored, two parts are read.
  for (int i = 0;; ++i) {
    const std::string part_key = key + "\\" + platform::Format("Part%d", i);
    if (!reg::KeyExists(reg::Root::CurrentUser, part_key)) break;
    PresetPart part;
    auto cls = reg::GetBinary(reg::Root::CurrentUser, part_key, "Class");
    // A part without a valid class fails the whole preset, whereas a missing output path merely
    // reads as empty.
    if (!cls || cls->size() != sizeof(TPIGuid)) return false;
    std::memcpy(&part.cls, cls->data(), sizeof part.cls);
    part.output_path =
        reg::GetString(reg::Root::CurrentUser, part_key, "OutputPath").value_or(std::string());
    const std::string settings_key = part_key + "\\Settings";
    // The settings come back in the order the registry lists them; nothing stored records the
    // order they were written in.
    for (const std::string& name : reg::EnumValueNames(reg::Root::CurrentUser, settings_key))
      part.settings.emplace_back(
          name, reg::GetString(reg::Root::CurrentUser, settings_key, name).value_or(std::string()));
    p.parts.push_back(std::move(part));
  }
  *out = std::move(p);
  return true;
}

// Stores a preset as a whole, never as a change to what is there, so the caller must pass every
// part and the order number to keep.
bool WritePreset(const Preset& p, uint32_t order) {
  const std::string key = KeyOf(p.info.template_id);
  // Old sub-keys have to go first: if two parts replaced three, a leftover Part2 would be read
  // back as part of the new preset. The result is ignored because a new preset has no key yet.
  reg::DeleteKey(reg::Root::CurrentUser, key);
  if (!reg::CreateKey(reg::Root::CurrentUser, key)) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&p.info);
  bool ok = reg::SetBinary(reg::Root::CurrentUser, key, "Info",
                           std::vector<uint8_t>(bytes, bytes + sizeof p.info)) &&
            reg::SetDword(reg::Root::CurrentUser, key, "Order", order);
  // Once a write fails, `ok` stops this loop and the setting writes inside it, and the clean-up
  // below runs.
  for (size_t i = 0; ok && i < p.parts.size(); ++i) {
    const PresetPart& part = p.parts[i];
    const std::string part_key = key + "\\" + platform::Format("Part%d", static_cast<int>(i));
    const auto* c = reinterpret_cast<const uint8_t*>(&part.cls);
    ok = reg::CreateKey(reg::Root::CurrentUser, part_key) &&
         reg::SetBinary(reg::Root::CurrentUser, part_key, "Class",
                        std::vector<uint8_t>(c, c + sizeof part.cls)) &&
         reg::SetString(reg::Root::CurrentUser, part_key, "OutputPath", part.output_path) &&
         reg::CreateKey(reg::Root::CurrentUser, part_key + "\\Settings");
    for (const auto& [name, value] : part.settings)
      ok = ok && reg::SetString(reg::Root::CurrentUser, part_key + "\\Settings", name, value);
  }
  if (!ok) reg::DeleteKey(reg::Root::CurrentUser, key);  // nothing half-written stays
  return ok;
}

// Carries the "Order" value beside the preset, since Preset has no field for it and Save needs it
// when it replaces one.
struct Listed {
  uint32_t order;
  Preset preset;
};

// Reads the whole store afresh on each call; nothing is cached, so a caller sees what the last
// write left.
std::vector<Listed> All() {
  std::vector<Listed> out;
  for (const std::string& name : reg::EnumSubKeys(reg::Root::CurrentUser, kPresetsKey)) {
    const std::string key = std::string(kPresetsKey) + "\\" + name;
    Listed l;
    if (!ReadPreset(key, &l.preset)) continue;  // damaged entries are skipped, not fatal
    // A preset without the value counts as 0 and sorts before those numbered by Save, which starts
    // at 1.
    l.order = reg::GetDword(reg::Root::CurrentUser, key, "Order").value_or(0);
    out.push_back(std::move(l));
  }
  // The sort is stable so that presets with equal numbers keep the order in which the registry
  // listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Listed& a, const Listed& b) { return a.order < b.order; });
  return out;
}

// Returns the status from SetError, so callers can return this call directly. The name is cut at
// 259 bytes in the message, which also bounds the read if a stored name lacks its terminator.
int ReadOnly(const VNTPresetInfo& info) {
  return SetError(VNT_E_PRESET_READ_ONLY,
                  platform::Format("The preset \"%.259s\" is protected: it cannot be changed, "
                                   "replaced or deleted.",
                                   info.name));
}

// The result points into the caller's vector and is valid only while that vector is unchanged;
// null means no shipped preset claims the name.
const VNTPresetInfo* FactoryRival(const VNTPresetInfo& info,
                                  const std::vector<VNTPresetInfo>& factory) {
  for (const VNTPresetInfo& f : factory)
    if (Rivals(f, info)) return &f;
  return nullptr;
}

}  // namespace

std::string GuidText(const TPIGuid& g) {
  platform::Guid p;
  p.data1 = g.Data1;
  p.data2 = g.Data2;
  p.data3 = g.Data3;
  std::memcpy(p.data4, g.Data4, sizeof p.data4);
  return platform::GuidToString(p);
}

// A null list gives no settings. Items with an empty key, or whose text cannot be fetched, are
// dropped without an error.
Settings ReadSettings(CVNTPropertyList* list) {
  Settings out;
  for (int i = 0; list && i < list->count; ++i) {
    CVNTProperty* p = list->items[i];
    char value[TPI_MAX_PATH] = {};
    // Read-only items only show a state (a name preview, a warning): no setting to keep.
    if (p && p->GetKey()[0] && !(p->GetFlags() & TPI_STATE_READ_ONLY) && p->GetString(value) == 0)
      out.emplace_back(p->GetKey(), value);
  }
  return out;
}

// Values go in one by one in the order given. A refused value ends the call, and those set before
// it stay set.
int ApplySettings(const std::function<CVNTPropertyList*()>& list, const Settings& settings,
                  const std::string& what) {
  for (const auto& [key, text] : settings) {
    CVNTPropertyList* props = list();
    CVNTProperty* p = nullptr;
    // The first item whose key matches, ignoring ASCII case, is taken.
    for (int j = 0; props && j < props->count && !p; ++j)
      if (props->items[j] &&
          platform::ToLowerAscii(props->items[j]->GetKey()) == platform::ToLowerAscii(key))
        p = props->items[j];
    // A setting the object no longer has, or one it shows only now and then, is left out.
    if (!p || !p->IsEnabled() || (p->GetFlags() & TPI_STATE_READ_ONLY)) continue;
    int r;
    // The stored text is turned back into what the item's setter takes. The number parsers stop at
    // the first character that does not fit, so "12abc" sets 12 and "abc" sets 0.
    switch (p->GetValueType()) {
      case 2:
        r = p->SetString(text.c_str());
        break;
      case 5:
      case 6:
        r = p->SetDouble(std::strtod(text.c_str(), nullptr));
        break;
      default:
        r = p->SetLong(static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)));
        break;
    }
    // The three VNT_PROP codes count as success: they ask for rows to be read again, which the
    // fresh `list()` call of the next round already does.
    if (r != 0 && r != VNT_PROP_REREAD_ROW && r != VNT_PROP_REREAD_ALL && r != VNT_PROP_REBUILD)
      return SetError(VNT_FAILED, platform::Format("%s holds a value of %s that is refused.",
                                                   what.c_str(), key.c_str()));
  }
  return 0;
}

std::vector<Preset> PresetStore::List(uint32_t kind) {
  std::vector<Preset> out;
  for (Listed& l : All())
    if (l.preset.info.kind == kind) out.push_back(std::move(l.preset));
  return out;
}

bool PresetStore::Find(const TPIGuid& id, Preset* out) {
  // An all-zero id stands for no preset and is turned away before the registry is read.
  if (SameGuid(id, TPIGuid{})) return false;
  return ReadPreset(KeyOf(id), out);
}

// A null category or description is not checked, which lets each update pass only the texts it
// changes; the name is required.
int PresetStore::CheckTexts(const char* category, const char* name, const char* description) {
  if (!name || !*name) return SetError(VNT_E_BAD_ARGUMENT, "The preset needs a name.");
  // Cut texts would make two presets of one name, or a category that is not the one chosen.
  if (strnlen(name, 260) >= 260)
    return SetError(VNT_E_BAD_ARGUMENT, "The preset's name is longer than 259 characters.");
  if (category && strnlen(category, 260) >= 260)
    return SetError(VNT_E_BAD_ARGUMENT, "The preset's category is longer than 259 characters.");
  if (description && strnlen(description, 1024) >= 1024)
    return SetError(VNT_E_BAD_ARGUMENT, "The preset's description is longer than 1023 characters.");
  return 0;
}

// On success `p` carries the id it was stored under. Names are compared as C strings, so they must
// be terminated before this call.
int PresetStore::Save(Preset* p, bool overwrite, const std::vector<VNTPresetInfo>& factory) {
  // Shipped presets are tested first, so `overwrite` has no effect on them.
  if (const VNTPresetInfo* f = FactoryRival(p->info, factory)) return ReadOnly(*f);
  std::vector<Listed> all = All();
  uint32_t order = 1;
  // Ends one above the highest number in use: 1, 2 and 5 give 6, and an empty store gives 1.
  for (const Listed& l : all) order = std::max(order, l.order + 1);
  bool replaced = false;
  for (const Listed& l : all) {
    if (!Rivals(l.preset.info, p->info)) continue;
    if (l.preset.info.flags & VNT_PRESET_FACTORY) return ReadOnly(l.preset.info);
    if (!overwrite)
      return SetError(VNT_E_PRESET_EXISTS,
                      platform::Format("A preset named \"%s\" exists already.", p->info.name));
    // Replaced in place: droplets that name it go on finding it.
    p->info.template_id = l.preset.info.template_id;
    // Keeping the old number leaves the replaced preset at its place in List.
    order = l.order;
    replaced = true;
    break;
  }
  if (!replaced) {
    // Draws identifiers until one finds no readable preset.
    bool taken = true;
    while (taken) {
      platform::Guid g;
      if (!platform::NewGuid(&g))
        return SetError(VNT_FAILED, "No identifier could be made for the preset.");
      std::memcpy(&p->info.template_id.Data1, &g.data1, 4);
      p->info.template_id.Data2 = g.data2;
      p->info.template_id.Data3 = g.data3;
      std::memcpy(p->info.template_id.Data4, g.data4, 8);
      Preset existing;
      taken = Find(p->info.template_id, &existing);
    }
  }
  if (!WritePreset(*p, order))
    return SetError(VNT_FAILED, platform::Format("The preset could not be stored in %s.",
                                                 reg::StorePath(reg::Root::CurrentUser).c_str()));
  return 0;
}

int PresetStore::Delete(const TPIGuid& id) {
  Preset p;
  if (!Find(id, &p)) return SetError(VNT_E_BAD_ARGUMENT, "The preset does not exist.");
  // The flag is taken from the stored record, not from the caller.
  if (p.info.flags & VNT_PRESET_FACTORY) return ReadOnly(p.info);
  if (!reg::DeleteKey(reg::Root::CurrentUser, KeyOf(id)))
    return SetError(VNT_FAILED, "The preset could not be deleted.");
  return 0;
}

// Takes only the id and category from `info`; all else is kept from the stored record.
int PresetStore::UpdateCategory(const VNTPresetInfo& info) {
  Preset p;
  if (!Find(info.template_id, &p))
    return SetError(VNT_E_BAD_ARGUMENT, "The preset does not exist.");
  if (p.info.flags & VNT_PRESET_FACTORY) return ReadOnly(p.info);
  // The stored name is passed merely to satisfy the check that a name is present.
  if (int r = CheckTexts(info.category, p.info.name, nullptr); r != 0) return r;
  std::memcpy(p.info.category, info.category, sizeof p.info.category);
  // The number must be read before WritePreset, which deletes the key that holds it.
  auto order = reg::GetDword(reg::Root::CurrentUser, KeyOf(p.info.template_id), "Order");
  if (!WritePreset(p, order.value_or(0)))
    return SetError(VNT_FAILED, "The preset could not be stored.");
  return 0;
}

int PresetStore::UpdateNames(const VNTPresetInfo& info, const std::vector<VNTPresetInfo>& factory) {
  Preset p;
  if (!Find(info.template_id, &p))
    return SetError(VNT_E_BAD_ARGUMENT, "The preset does not exist.");
  if (p.info.flags & VNT_PRESET_FACTORY) return ReadOnly(p.info);
  if (int r = CheckTexts(nullptr, info.name, info.description); r != 0) return r;
  // The checks run on a copy that has the stored kind and class, so a caller cannot move a preset
  // into another name space.
  VNTPresetInfo renamed = p.info;
  std::memcpy(renamed.name, info.name, sizeof renamed.name);
  std::memcpy(renamed.description, info.description, sizeof renamed.description);
  if (const VNTPresetInfo* f = FactoryRival(renamed, factory)) return ReadOnly(*f);
  // The preset itself is left out of the comparison, so changing just the description, or "web" to
  // "Web", is allowed.
  for (const Listed& l : All())
    if (!SameGuid(l.preset.info.template_id, renamed.template_id) && Rivals(l.preset.info, renamed))
      return SetError(VNT_E_PRESET_EXISTS,
                      platform::Format("A preset named \"%s\" exists already.", renamed.name));
  p.info = renamed;
  auto order = reg::GetDword(reg::Root::CurrentUser, KeyOf(p.info.template_id), "Order");
  if (!WritePreset(p, order.value_or(0)))
    return SetError(VNT_FAILED, "The preset could not be stored.");
  return 0;
}

}  // namespace vntkrnl::detail
