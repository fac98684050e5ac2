// The preset dialog's texts, by number.
#include <string>

#include "platform/resources.h"
#include "tv3presets/preset_dialog.h"

namespace tv3presets {

namespace {

using platform::resources::StringEntry;

const StringEntry kStrings[] = {
    {61207, "The preset could not be applied."},
    {61226, "Target templates"},
    {61248, "Not enough memory."},
    {61251, "The preset could not be applied: an unexpected error occurred."},
    {61272, "A preset of this name exists in this category. Do you want to replace it?"},
    {61289, "Save to %s"},
    {61290, "Choose from %s"},
    {61294, "No sub-category can be made here: the category's path is too long."},
    {61295, "This name makes the category's path too long (at most 258 characters)."},
    {61296, "A category of this name exists at this level. Choose another name."},
    {61300, "The category holds presets. Do you want to delete them with it?"},
    {61301, "The category was not deleted: not all of its presets could be deleted."},
    {61302, "Store"},
    {61303, "Video filter presets"},
    {61304, "Audio filter presets"},
    {61305, "Target presets"},
    {61316, "This preset is write-protected and cannot be replaced."},
    {61317, "Do you want to delete the chosen preset?"},
    {61318, "The category holds %d presets. Do you want to delete all of them?"},
    {61445, "A category needs a name without \"\\\"."},
};
// Beneath the program's own table: a text the program defines itself wins.
const bool kRegistered = [] {
  platform::resources::RegisterStringTable(platform::resources::ModuleOf(kStrings),
                                           platform::resources::kLanguageDefault, kStrings,
                                           sizeof kStrings / sizeof kStrings[0], false);
  return true;
}();

}  // namespace

std::string PresetText(uint32_t id) {
  (void)kRegistered;
  return platform::resources::LoadString(platform::resources::ModuleOf(kStrings), id).value_or("");
}

std::string FormatPresetText(uint32_t id, const std::string& s, int n) {
  const std::string text = PresetText(id);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      const char c = text[++i];
      if (c == 's')
        out += s;
      else if (c == 'd')
        out += std::to_string(n);
      else
        out += c;  // "%%" and the unknown
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace tv3presets
