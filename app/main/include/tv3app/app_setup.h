// The settings record, stored whole as the binary value "Setup" under the App key: window
// placement, list column widths, recent projects, last folders and page settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv3app {

struct SetupRect {
  int32_t left, top, right, bottom;
};

inline constexpr uint32_t kSetupSize = 6528;
inline constexpr uint32_t kSetupVersion = 280;
inline constexpr int kRecentCount = 5;
inline constexpr int kViewSettingCount = 17;
inline constexpr int kColorCount = 15;  // index 0 holds no colour

struct AppSetup {
  uint32_t size;
  uint32_t version;
  SetupRect window;
  int32_t loaded;
  int32_t maximized;
  SetupRect page_rect;
  int32_t page_setting1;
  int32_t animate_pages;
  int32_t ask_save_on_exit;
  int32_t page_setting2;
  char text1[52];
  uint32_t colors[kColorCount];
  char page_texts[5][260];
  char recent[kRecentCount][260];
  int32_t view_settings[kViewSettingCount];
  uint8_t reserved[12];
  int32_t page_setting3;
  SetupRect page_rect2;
  char page_text2[260];
  char last_source[260];
  int32_t no_confirm_delete[3];  // filter, source, target
  char last_template_category[1040];
  char page_text3[1040];
  char page_text4[1040];
};
static_assert(sizeof(AppSetup) == kSetupSize);
static_assert(offsetof(AppSetup, window) == 8);
static_assert(offsetof(AppSetup, loaded) == 24);
static_assert(offsetof(AppSetup, maximized) == 28);
static_assert(offsetof(AppSetup, page_rect) == 32);
static_assert(offsetof(AppSetup, animate_pages) == 52);
static_assert(offsetof(AppSetup, ask_save_on_exit) == 56);
static_assert(offsetof(AppSetup, text1) == 64);
static_assert(offsetof(AppSetup, colors) == 116);
static_assert(offsetof(AppSetup, page_texts) == 176);
static_assert(offsetof(AppSetup, recent) == 1476);
static_assert(offsetof(AppSetup, view_settings) == 2776);
static_assert(offsetof(AppSetup, reserved) == 2844);
static_assert(offsetof(AppSetup, page_setting3) == 2856);
static_assert(offsetof(AppSetup, page_rect2) == 2860);
static_assert(offsetof(AppSetup, page_text2) == 2876);
static_assert(offsetof(AppSetup, last_source) == 3136);
static_assert(offsetof(AppSetup, no_confirm_delete) == 3396);
static_assert(offsetof(AppSetup, last_template_category) == 3408);
static_assert(offsetof(AppSetup, page_text3) == 4448);
static_assert(offsetof(AppSetup, page_text4) == 5488);

// Where the colour table's entries come from; the skin's colours by default.
using SkinColorSource = uint32_t (*)(int index);
void SetSkinColorSource(SkinColorSource source);  // null: the skin library

// Defaults with the colour table filled from the skin.
AppSetup DefaultSetup();
void FillColors(AppSetup* setup);
// The stored record when its size and version match, with `loaded` set; defaults otherwise.
AppSetup LoadSetup();
bool SaveSetup(const AppSetup& setup);

// Recent projects, most recent first.
int FindRecent(const AppSetup& s, const std::string& path);  // -1 when absent
void RemoveRecent(AppSetup* s, int index);
void AddRecent(AppSetup* s, const std::string& path);
std::string GetRecent(const AppSetup& s, int index);

int32_t GetViewSetting(const AppSetup& s, int index);  // -1 past the end
void SetViewSetting(AppSetup* s, int index, int32_t value);
uint32_t GetColor(const AppSetup& s, int index);  // 0 outside 1..14

// Copies a text into a fixed field, cut and terminated.
void CopyField(char* field, size_t size, const std::string& text);

}  // namespace tv3app
