// The engine's conversion settings dialog: the settings the plug-ins are told (time-code
// display, decoders, stream handling, preferred DVD languages), read from and written to the
// user's settings key. Cancel leaves them as they were.
#include <string>

#include "engine_internal.h"
#include "platform/registry.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/window.h"

namespace vntkrnl::detail {

namespace {

using namespace win;

// Load reads and Store writes under this key in the current user's part of the registry, so each
// user has settings of their own.
constexpr const char* kSettingsKey = "SOFTWARE\\Veltrane\\Transvue 3\\Settings";

// A check box and the DWORD value behind it. The id ties the template's control to Load and Store,
// so it must differ from the other control ids; the default counts only while the value is absent.
struct Switch {
  int id;
  const char* name;
  uint32_t default_value;
  const char* text;
};
constexpr Switch kSwitches[] = {
    {1001, "DropFrame", 1, "Show 29.97 fps time codes as drop frame"},
    {1002, "OwnAc3Decoder", 1, "Offer the built-in AC-3 decoder"},
    {1003, "CombineAudioStreams", 1, "Let the MPEG import combine sound streams"},
    {1004, "RememberPixelAspect", 0, "Remember the pixel aspect chosen for each codec"},
    {1005, "QuickTimeShortExtensions", 1, "QuickTime import: offer only its usual extensions"},
};
struct Text {
  int id;
  const char* name;
  const char* label;
};
constexpr Text kTexts[] = {
    {1011, "DvdAudioLanguage", "Preferred DVD sound language (two letters):"},
    {1012, "DvdSubpictureLanguage", "Preferred DVD subtitle language (two letters):"},
};
constexpr size_t kLanguageSize = 3;  // two letters and the end

// Rows are stacked by a running y: five switches take it from 8 to 78, the gap to 82 and two texts
// to 114. The buttons then span 120 to 134 of the 150 units, so about one more row fits before cy
// must grow.
DialogTemplate MakeTemplate() {
  DialogTemplate t;
  t.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_CAPTION | WS_SYSMENU;
  t.cx = 260;
  t.cy = 150;
  t.caption = "Conversion settings";
  int y = 8;
  for (const Switch& s : kSwitches) {
    t.items.push_back({"Button", s.text, s.id, BS_AUTOCHECKBOX | WS_TABSTOP, 0, 8, y, 244, 10});
    y += 14;
  }
  y += 4;
  for (const Text& x : kTexts) {
    t.items.push_back({"Static", x.label, IDC_STATIC, 0, 0, 8, y + 2, 190, 8});
    t.items.push_back(
        {"Edit", "", x.id, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 200, y, 30, 12});
    y += 16;
  }
  t.items.push_back({"Button", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 144, y + 6, 50, 14});
  t.items.push_back(
      {"Button", "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 202, y + 6, 50, 14});
  return t;
}

// A stored 0 is a value of its own and wins over a default of 1; Load shows any other number as
// checked.
uint32_t Read(const Switch& s) {
  return platform::registry::GetDword(platform::registry::Root::CurrentUser, kSettingsKey, s.name)
      .value_or(s.default_value);
}

void Load(HWND dialog) {
  for (const Switch& s : kSwitches)
    CheckDlgButton(dialog, s.id, Read(s) != 0 ? BST_CHECKED : BST_UNCHECKED);
  for (const Text& x : kTexts) {
    // The limit is 3 - 1 = 2 characters, as the end is not counted. Store checks the length again
    // itself.
    SendDlgItemMessage(dialog, x.id, EM_LIMITTEXT, kLanguageSize - 1, 0);
    SetDlgItemText(
        dialog, x.id,
        platform::registry::GetString(platform::registry::Root::CurrentUser, kSettingsKey, x.name)
            .value_or(std::string())
            .c_str());
  }
}

// The dialog's choices into the settings; a language is two letters or nothing.
bool Store(HWND dialog) {
  // All languages are read and checked before the first write, so a refused one leaves every
  // setting, the switches included, as it was.
  std::string languages[std::size(kTexts)];
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    languages[i] = GetDlgItemText(dialog, kTexts[i].id);
    const std::string& l = languages[i];
    // The casts matter: std::isalpha is undefined for a negative char, which a typed accented
    // letter can be. "en" passes, while "e" and "e1" are refused; the case is kept as typed.
    const bool letters = l.size() == 2 && std::isalpha(static_cast<unsigned char>(l[0])) &&
                         std::isalpha(static_cast<unsigned char>(l[1]));
    if (!l.empty() && !letters) {
      MessageBox(dialog,
                 "A language is given by its two letters (such as en or de), or left empty.",
                 "Conversion settings", MB_OK | MB_ICONWARNING);
      SetFocus(GetDlgItem(dialog, kTexts[i].id));
      return false;
    }
  }
  for (const Switch& s : kSwitches)
    platform::registry::SetDword(platform::registry::Root::CurrentUser, kSettingsKey, s.name,
                                 IsDlgButtonChecked(dialog, s.id) == BST_CHECKED ? 1 : 0);
  // An empty language is written too, which clears an earlier choice.
  for (size_t i = 0; i < std::size(kTexts); ++i)
    platform::registry::SetString(platform::registry::Root::CurrentUser, kSettingsKey,
                                  kTexts[i].name, languages[i]);
  return true;
}

INT_PTR Procedure(HWND dialog, UINT message, WPARAM wp, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      Load(dialog);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) {
        // When Store refuses, the dialog stays open with the user's entries in it.
        if (Store(dialog)) EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

// Gives 1 only when the dialog ended through OK, after Store accepted the entries, and 0 for any
// other result. The template is built on the first call and kept for later ones.
int ShowSettingsDialog(win::HWND parent) {
  static const DialogTemplate t = MakeTemplate();
  return DialogBoxIndirectParam(nullptr, &t, parent, &Procedure, 0) == IDOK ? 1 : 0;
}

}  // namespace vntkrnl::detail
