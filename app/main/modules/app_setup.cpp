// Settings record: defaults, colours from the skin, load and save, recent projects.
#include "tv3app/app_setup.h"

#include <strings.h>

#include <cstring>

#include "sui/sui.h"
#include "tv3app/registry_key.h"

namespace tv3app {

namespace {

uint32_t SkinColor(int index) {
  return uint32_t(SUIGetColor(index, 4));
}
SkinColorSource g_skin_color = &SkinColor;

}  // namespace

// Null brings back the skin's own colours. Colours already in a record stay until FillColors runs
// on it again.
void SetSkinColorSource(SkinColorSource source) {
  g_skin_color = source ? source : &SkinColor;
}

// Cuts the text to size - 1 bytes and zeroes the rest, so the field is always terminated and no
// old bytes remain: a 260-byte field keeps at most 259.
void CopyField(char* field, size_t size, const std::string& text) {
  if (size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  memcpy(field, text.data(), n);
  memset(field + n, 0, size - n);
}

void FillColors(AppSetup* s) {
  // Stored colours are never used: the skin decides.
  static constexpr int kSkinIndex[kColorCount] = {-1, 25, -1, 25, 24, 25, 0, 25,
                                                  32, 23, 22, 5,  20, 6,  10};
  s->colors[0] = 0;
  // Index 2 has a fixed colour and index 0 is set above, so their -1 entries in the table are
  // never passed to the source.
  for (int i = 1; i < kColorCount; ++i)
    s->colors[i] = (i == 2) ? 7500402u : g_skin_color(kSkinIndex[i]);
}

AppSetup DefaultSetup() {
  AppSetup s;
  // The record is saved as raw bytes, so it is cleared whole first; this also leaves the recent
  // list empty and loaded at 0.
  memset(&s, 0, sizeof(s));
  s.size = kSetupSize;
  s.version = kSetupVersion;
  s.window = {0, 0, 720, 480};
  s.page_rect = {50, 50, 690, 370};
  s.animate_pages = 1;
  s.ask_save_on_exit = 1;
  s.page_setting2 = 116;
  CopyField(s.text1, sizeof(s.text1), "default");
  static constexpr int32_t kViews[kViewSettingCount] = {150, 350, 100, 150, 350, 100, 150, 400, 100,
                                                        300, 100, 100, 200, 100, 100, 150, -1};
  memcpy(s.view_settings, kViews, sizeof(kViews));
  s.page_setting3 = 1;
  FillColors(&s);
  return s;
}

AppSetup LoadSetup() {
  AppSetup s = DefaultSetup();
  CRegistryKey key;
  if (!key.Open(platform::registry::Root::CurrentUser, kAppKey, CRegistryKey::kRead)) return s;
  // Read into a separate record, so that a short or foreign value cannot spoil the defaults
  // returned instead.
  AppSetup stored;
  size_t got = key.ReadBinary("Setup", &stored, sizeof(stored));
  // Another size or version is ignored, not repaired; it is overwritten at exit.
  if (got != sizeof(stored) || stored.size != kSetupSize || stored.version != kSetupVersion)
    return s;
  stored.loaded = 1;
  FillColors(&stored);
  return stored;
}

bool SaveSetup(const AppSetup& s) {
  CRegistryKey key;
  return key.Open(platform::registry::Root::CurrentUser, kAppKey) &&
         key.WriteBinary("Setup", &s, sizeof(s));
}

int FindRecent(const AppSetup& s, const std::string& path) {
  // Unused slots are empty strings, so an empty path would match one of them.
  if (path.empty()) return -1;
  for (int i = 0; i < kRecentCount; ++i) {
    std::string entry(s.recent[i], strnlen(s.recent[i], sizeof(s.recent[i])));
    if (strcasecmp(entry.c_str(), path.c_str()) == 0) return i;
  }
  return -1;
}

void RemoveRecent(AppSetup* s, int index) {
  if (index < 0 || index >= kRecentCount) return;
  for (int i = index; i + 1 < kRecentCount; ++i) memcpy(s->recent[i], s->recent[i + 1], 260);
  // After the shift the last two slots hold the same entry, so the last is emptied.
  memset(s->recent[kRecentCount - 1], 0, 260);
}

void AddRecent(AppSetup* s, const std::string& path) {
  if (path.empty()) return;
  int found = FindRecent(*s, path);
  // Removing the old entry first keeps the list free of duplicates and moves the path to the
  // front: A, B, C with C added becomes C, A, B. A new path pushes the last slot out when the list
  // is full.
  if (found >= 0) RemoveRecent(s, found);
  // Runs from the end so that each slot is copied before it is overwritten.
  for (int i = kRecentCount - 1; i > 0; --i) memcpy(s->recent[i], s->recent[i - 1], 260);
  CopyField(s->recent[0], 260, path);
}

std::string GetRecent(const AppSetup& s, int index) {
  if (index < 0 || index >= kRecentCount) return {};
  return std::string(s.recent[index], strnlen(s.recent[index], 260));
}

int32_t GetViewSetting(const AppSetup& s, int index) {
  return (index >= 0 && index < kViewSettingCount) ? s.view_settings[index] : -1;
}

void SetViewSetting(AppSetup* s, int index, int32_t value) {
  if (index >= 0 && index < kViewSettingCount) s->view_settings[index] = value;
}

uint32_t GetColor(const AppSetup& s, int index) {
  // Index 0 is treated as out of range and gives 0, the same value FillColors stores there.
  return (index >= 1 && index < kColorCount) ? s.colors[index] : 0;
}

}  // namespace tv3app
