// The preset dialog's texts, by number.
#include <string>

#include "platform/resources.h"
#include "tv3presets/preset_dialog.h"

namespace tv3presets {

namespace {

using platform::resources::StringEntry;

// PresetText looks these up by number. Three of them carry a format field that FormatPresetText
// fills in: 61289 and 61290 a "%s", 61318 a "%d". A text that loses its field still loads and
// prints, just without the argument.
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
// The second language's texts, the same format fields in the same order.
const StringEntry kStringsJapanese[] = {
    {61207, "プリセットを適用できませんでした。"},
    {61226, "ターゲット テンプレート"},
    {61248, "メモリが足りません。"},
    {61251, "プリセットを適用できませんでした: 予期しないエラーが発生しました。"},
    {61272, "このカテゴリには同じ名前のプリセットがあります。置き換えますか?"},
    {61289, "%s に保存"},
    {61290, "%s から選択"},
    {61294, "ここにはサブカテゴリを作成できません: カテゴリのパスが長すぎます。"},
    {61295, "この名前ではカテゴリのパスが長すぎます (最大 258 文字)。"},
    {61296, "この階層には同じ名前のカテゴリがあります。別の名前を選んでください。"},
    {61300, "カテゴリにはプリセットがあります。一緒に削除しますか?"},
    {61301, "カテゴリは削除されませんでした: 一部のプリセットを削除できませんでした。"},
    {61302, "保存"},
    {61303, "ビデオ フィルタ プリセット"},
    {61304, "オーディオ フィルタ プリセット"},
    {61305, "ターゲット プリセット"},
    {61316, "このプリセットは書き込み禁止のため置き換えられません。"},
    {61317, "選択したプリセットを削除しますか?"},
    {61318, "カテゴリには %d 個のプリセットがあります。すべて削除しますか?"},
    {61445, "カテゴリ名には \"\\\" を使えません。"},
};
// Beneath the program's own table: a text the program defines itself wins.
const bool kRegistered = [] {
  // ModuleOf(kStrings) is the key shared by both registrations and by the lookup in PresetText.
  // The three must keep naming the same module, or texts registered here could be missed.
  platform::resources::RegisterStringTable(platform::resources::ModuleOf(kStrings),
                                           platform::resources::kLanguageDefault, kStrings,
                                           sizeof kStrings / sizeof kStrings[0], false);
  platform::resources::RegisterStringTable(
      platform::resources::ModuleOf(kStrings), platform::resources::kLanguageJapanese,
      kStringsJapanese, sizeof kStringsJapanese / sizeof kStringsJapanese[0], false);
  // The value carries nothing. The lambda is an initializer so that both tables get registered
  // when this module's globals are initialized, without a call from elsewhere.
  return true;
}();

}  // namespace

// An id without a text gives an empty string, so a caller cannot tell a missing entry from an
// empty one.
std::string PresetText(uint32_t id) {
  (void)kRegistered;
  return platform::resources::LoadString(platform::resources::ModuleOf(kStrings), id).value_or("");
}

// Walks the text once and appends to a new string, so a "%" inside s is copied and not read as a
// field. In the default language 61290 with s "Target templates" gives "Choose from Target
// templates", and 61318 with n 2 begins "The category holds 2 presets." An argument without a
// field is ignored.
std::string FormatPresetText(uint32_t id, const std::string& s, int n) {
  const std::string text = PresetText(id);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The length test keeps a lone "%" at the very end out of this branch; it is copied as it
    // stands.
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
