// The aspect dialog of the pixel-aspect option: pixel aspect and display aspect picked from
// presets or typed in, each kept in step with the other; "User Defined" stands at the top of a
// list while its value matches no preset.
#include <cstdio>
#include <cstring>

#include "platform/resources.h"
#include "qvtransvue/pixel_aspect_option.h"
#include "sui/sui.h"
#include "tpi/formats.h"
#include "tpi/plugin.h"
#include "win/controls.h"
#include "win/window.h"

namespace {

using namespace win;

// Keeps two views of one setting in step, the pixel aspect in pair_ and the display aspect in
// aspect_, while the user edits either. A control's notification goes through the procedure to a
// handler, which stores the value, syncs its own list, converts, and then writes the fields and
// list of the other side. updating_ is raised while a handler or a field write runs, so the
// notifications those writes cause are dropped. InitDialog has to run first, because it sets
// window_ and fills the lists. Edits go straight into pair_, and ShowDialog puts the old pair back
// unless the dialog ended with OK.
struct Preset {
  const char* text;
  int32_t x, y;
};
// Entries are in lowest terms because SyncList compares both numbers exactly. Some pairs occur
// twice: 9:10 and 6:5 each have a DV and a D1 entry, and the search stops at the first, so the DV
// entry is the one selected.
constexpr Preset kPixelPresets[] = {
    {"Square Pixel", 1, 1},         {"DV NTSC 4:3", 9, 10},    {"DV NTSC 16:9", 6, 5},
    {"D1 NTSC (ITU-R-601)", 9, 10}, {"D1 NTSC 16:9", 6, 5},    {"D1/DV PAL 4:3", 16, 15},
    {"D1/DV PAL 16:9", 64, 45},     {"SVCD NTSC 4:3", 4, 3},   {"SVCD NTSC 16:9", 16, 9},
    {"SVCD PAL 4:3", 8, 5},         {"SVCD PAL 16:9", 32, 15}, {"VCD NTSC 4:3", 10, 11},
    {"VCD NTSC 16:9", 40, 33},      {"VCD PAL 4:3", 12, 11},   {"VCD PAL 16:9", 16, 11},
    {"Anamorphic 2:1", 2, 1},
};
constexpr Preset kAspectPresets[] = {{"4:3", 4, 3}, {"16:9", 16, 9}};
constexpr const char* kUserDefined = "User Defined";

// MakeTemplate creates the controls under these ids, and the procedure and the sync code address
// them by the same ids. OK and Cancel use the plain ids 1 and 2.
enum : int {
  kDefault = 3,
  kPixelX = 1002,
  kPixelY = 1003,
  kPixelList = 1004,
  kWidth = 1006,
  kHeight = 1007,
  kAspectX = 1008,
  kAspectY = 1009,
  kAspectList = 1010,
  kPixelGroup = 1011,
  kPixelCaption = 1012,
  kAspectGroup = 1013,
  kAspectCaption = 1014,
};

// Packs a ratio into the one value a list entry can carry, y in the upper and x in the lower 16
// bits: 9:10 becomes 0x000A0009. The preset handlers unpack it the same way, so both numbers have
// to fit in 16 bits.
LPARAM Key(int32_t x, int32_t y) {
  return LPARAM((uint32_t(y) << 16) | (uint32_t(x) & 0xFFFF));
}

// A string that cannot be loaded gives an empty caption instead of an error.
std::string LoadCaption(uint32_t id) {
  return platform::resources::LoadString(CTPIPlugin::ModuleHandle(), id).value_or("");
}

// Selects the entry whose data is the key, or shows the value as "User Defined" at the top.
void SyncList(HWND dialog, int list, LPARAM key, bool& user_defined) {
  const int count = int(SendDlgItemMessage(dialog, list, CB_GETCOUNT, 0, 0));
  // While "User Defined" is shown it occupies index 0 and carries the key of the last unlisted
  // value, so the search starts behind it and finds presets only.
  for (int i = user_defined ? 1 : 0; i < count; ++i) {
    if (SendDlgItemMessage(dialog, list, CB_GETITEMDATA, WPARAM(i), 0) != key) continue;
    if (user_defined) {
      // Removing entry 0 moves every preset up by one, so the index has to follow before it is
      // selected: a match found at 4 is selected as 3.
      SendDlgItemMessage(dialog, list, CB_DELETESTRING, 0, 0);
      user_defined = false;
      --i;
    }
    SendDlgItemMessage(dialog, list, CB_SETCURSEL, WPARAM(i), 0);
    return;
  }
  // The entry is inserted once. Further unlisted values reuse it and only replace its key below.
  if (!user_defined) {
    SendDlgItemMessage(dialog, list, CB_INSERTSTRING, 0, reinterpret_cast<LPARAM>(kUserDefined));
    user_defined = true;
  }
  SendDlgItemMessage(dialog, list, CB_SETCURSEL, 0, 0);
  SendDlgItemMessage(dialog, list, CB_SETITEMDATA, 0, key);
}

// Returns false without touching out when a field is empty, unreadable or zero, so a half-typed
// number leaves the stored ratio alone. Rewriting a field that is too large raises EN_CHANGE
// again, which the procedure drops because updating_ is set while the edit handlers run.
bool ReadPair(HWND dialog, int first, int second, int32_t out[2]) {
  BOOL ok_x = FALSE, ok_y = FALSE;
  UINT x = GetDlgItemInt(dialog, first, &ok_x, FALSE);
  UINT y = GetDlgItemInt(dialog, second, &ok_y, FALSE);
  if (!ok_x || !ok_y) return false;
  // Values are held to 32000 and shown as held.
  if (x > 32000) SetDlgItemInt(dialog, first, x = 32000, FALSE);
  if (y > 32000) SetDlgItemInt(dialog, second, y = 32000, FALSE);
  if (x == 0 || y == 0) return false;
  out[0] = int32_t(x);
  out[1] = int32_t(y);
  return true;
}

DialogTemplate MakeTemplate() {
  DialogTemplate t;
  // Positions and sizes below are dialog units, which scale with the font that DS_SETFONT puts
  // into effect.
  t.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  t.cx = 312;
  t.cy = 135;
  t.caption = "长宽比配置";
  t.font_face = "Tahoma";
  t.point_size = 8;
  auto add = [&t](const char* cls, const char* text, int id, DWORD style, int x, int y, int cx,
                  int cy) {
    t.items.push_back({cls, text, id, style, 0, x, y, cx, cy, true});
  };
  add("Button", "确定", 1, BS_DEFPUSHBUTTON | WS_TABSTOP, 255, 7, 50, 14);
  add("Button", "取消", 2, WS_TABSTOP, 255, 24, 50, 14);
  add("Button", "默认", kDefault, WS_TABSTOP, 255, 41, 50, 14);
  add("Button", "", kAspectGroup, BS_GROUPBOX, 7, 7, 240, 58);
  add("Static", "", kAspectCaption, 0, 14, 18, 120, 8);
  add("Static", "预置:", IDC_STATIC, 0, 14, 32, 30, 8);
  // Neither list has CBS_SORT, so entries keep the order of the preset tables. The height includes
  // the dropped-down part.
  add("ComboBox", "", kAspectList, CBS_DROPDOWNLIST | WS_TABSTOP, 46, 30, 90, 80);
  add("Static", "视频大小:", IDC_STATIC, 0, 14, 48, 40, 8);
  add("Edit", "", kWidth, ES_NUMBER | ES_READONLY, 56, 46, 36, 12);
  add("Static", ":", IDC_STATIC, 0, 94, 48, 4, 8);
  add("Edit", "", kHeight, ES_NUMBER | ES_READONLY, 100, 46, 36, 12);
  add("Edit", "", kAspectX, ES_NUMBER | WS_TABSTOP, 150, 30, 36, 12);
  add("Static", ":", IDC_STATIC, 0, 188, 32, 4, 8);
  add("Edit", "", kAspectY, ES_NUMBER | WS_TABSTOP, 194, 30, 36, 12);
  add("Button", "", kPixelGroup, BS_GROUPBOX, 7, 70, 240, 58);
  add("Static", "", kPixelCaption, 0, 14, 81, 120, 8);
  add("Static", "预置:", IDC_STATIC, 0, 14, 95, 30, 8);
  add("ComboBox", "", kPixelList, CBS_DROPDOWNLIST | WS_TABSTOP, 46, 93, 90, 120);
  add("Edit", "", kPixelX, ES_NUMBER | WS_TABSTOP, 150, 93, 36, 12);
  add("Static", ":", IDC_STATIC, 0, 188, 95, 4, 8);
  add("Edit", "", kPixelY, ES_NUMBER | WS_TABSTOP, 194, 93, 36, 12);
  return t;
}

}  // namespace

const DialogTemplate& PixelAspectOption::DialogTemplate() {
  // Built on the first call and kept, so the returned reference stays valid. The type needs its
  // win:: prefix here because the member function of the same name hides it.
  static const win::DialogTemplate t = MakeTemplate();
  return t;
}

void PixelAspectOption::ShowDialog() {
  if (!pair_) return;
  // The handlers change pair_ while the dialog is still open, so the old values are saved up
  // front.
  const int32_t kept[2] = {pair_[0], pair_[1]};
  CTPIPlugin* plugin = CTPIPlugin::Get();
  HWND parent =
      plugin ? reinterpret_cast<HWND>(plugin->Notify(TPI_HOST_PARENT_WINDOW, 0)) : nullptr;
  const INT_PTR r = SUIDialogBoxIndirectParam(
      reinterpret_cast<HINSTANCE>(CTPIPlugin::ModuleHandle()), &DialogTemplate(), parent,
      &PixelAspectOption::PixelAspectDialogProc, reinterpret_cast<LPARAM>(this));
  // Every result but 1 restores the pair: 9:10 edited to 6:5 and then cancelled is 9:10 again.
  // aspect_ is not restored here; Change recomputes it from the pair after this call.
  if (r != 1) {
    pair_[0] = kept[0];
    pair_[1] = kept[1];
  }
  FollowPair();
}

INT_PTR PixelAspectOption::PixelAspectDialogProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_INITDIALOG) {
    // Later messages carry no object pointer, so it is kept with the window. Until it is set, self
    // is null and messages are left to the default handling.
    SetWindowLongPtr(window, GWLP_USERDATA, lp);
    auto* self = reinterpret_cast<PixelAspectOption*>(lp);
    if (self) self->InitDialog(window, true);
    return 1;
  }
  auto* self = reinterpret_cast<PixelAspectOption*>(GetWindowLongPtr(window, GWLP_USERDATA));
  if (message != WM_COMMAND || !self) return 0;
  const int id = LOWORD(wp), code = HIWORD(wp);
  if (id == 1 || id == 2) {
    EndDialog(window, id == 1 ? 1 : 0);
    return 0;
  }
  if (id == kDefault) {
    // Default recomputes the values in the open dialog; passing false keeps the lists from being
    // filled a second time.
    self->InitDialog(window, false);
    return 0;
  }
  // Only real changes select a handler: EN_CHANGE from the editable fields and CBN_SELCHANGE from
  // the lists. Other notifications leave it null.
  void (PixelAspectOption::*handler)() = nullptr;
  if ((id == kPixelX || id == kPixelY) && code == EN_CHANGE)
    handler = &PixelAspectOption::OnPixelAspectEdit;
  if (id == kPixelList && code == CBN_SELCHANGE) handler = &PixelAspectOption::OnPixelAspectPreset;
  if ((id == kAspectX || id == kAspectY) && code == EN_CHANGE)
    handler = &PixelAspectOption::OnAspectEdit;
  if (id == kAspectList && code == CBN_SELCHANGE) handler = &PixelAspectOption::OnAspectPreset;
  // The dialog's own writes into its fields raise the same notifications: they are not input.
  if (handler && !self->updating_) {
    self->updating_ = true;
    (self->*handler)();
    self->updating_ = false;
  }
  return 0;
}

void PixelAspectOption::InitDialog(HWND window, bool first) {
  updating_ = false;
  window_ = window;
  const std::string aspect_caption = LoadCaption(mode_ != 0 ? 6051 : 6052);
  const std::string pixel_caption = LoadCaption(mode_ != 0 ? 6053 : 6054);
  SetDlgItemText(window, kAspectGroup, aspect_caption.c_str());
  SetDlgItemText(window, kAspectCaption, aspect_caption.c_str());
  SetDlgItemText(window, kPixelGroup, pixel_caption.c_str());
  SetDlgItemText(window, kPixelCaption, pixel_caption.c_str());
  updating_ = true;
  SetDlgItemInt(window, kWidth, UINT(width_), FALSE);
  SetDlgItemInt(window, kHeight, UINT(height_), FALSE);
  if (first) {
    // The same object can open the dialog again, and the new window's lists hold no "User Defined"
    // entry yet. A flag left over from the last run would make SyncList skip, and later delete, a
    // real preset.
    user_defined_pixel_ = user_defined_aspect_ = false;
    for (const Preset& p : kPixelPresets) {
      const int i = int(SendDlgItemMessage(window, kPixelList, CB_ADDSTRING, 0,
                                           reinterpret_cast<LPARAM>(p.text)));
      SendDlgItemMessage(window, kPixelList, CB_SETITEMDATA, WPARAM(i), Key(p.x, p.y));
    }
    for (const Preset& p : kAspectPresets) {
      const int i = int(SendDlgItemMessage(window, kAspectList, CB_ADDSTRING, 0,
                                           reinterpret_cast<LPARAM>(p.text)));
      SendDlgItemMessage(window, kAspectList, CB_SETITEMDATA, WPARAM(i), Key(p.x, p.y));
    }
  } else {
    // The default pair comes from the raster alone, through GetPixelAspectRatio with a frame
    // duration set to 1, 1. aspect_ is derived from the new pair further down.
    FrameDuration one;
    one.Clear();
    one.Set(1, 1);
    int32_t area[4], aspect[2];
    GetPixelAspectRatio(width_, height_, one, area, aspect);
    pair_[0] = aspect[0];
    pair_[1] = aspect[1];
    FollowPair();
  }
  updating_ = false;
  // The order matters: the pair is final here, the display aspect is computed from it, and only
  // then can the aspect fields and list show it.
  SyncPixelAspectPreset(true);
  PixelAspectToAspect();
  SyncAspectPreset(true);
  FollowPair();
}

// write_fields is false while the user types into these fields, since rewriting them would disturb
// the input. The list is matched on the reduced ratio, so a typed 18:20 stays as typed but selects
// the 9:10 entry.
void PixelAspectOption::SyncPixelAspectPreset(bool write_fields) {
  if (write_fields) {
    // The old state is restored instead of cleared, because this runs both inside a handler, where
    // updating_ is already set, and from InitDialog, where it is not.
    const bool was = updating_;
    updating_ = true;
    SetDlgItemInt(window_, kPixelX, UINT(pair_[0]), FALSE);
    SetDlgItemInt(window_, kPixelY, UINT(pair_[1]), FALSE);
    updating_ = was;
  }
  int32_t f[2];
  RatioToFraction(float(pair_[0]), float(pair_[1]), f);
  SyncList(window_, kPixelList, Key(f[0], f[1]), user_defined_pixel_);
}

void PixelAspectOption::SyncAspectPreset(bool write_fields) {
  if (write_fields) {
    const bool was = updating_;
    updating_ = true;
    SetDlgItemInt(window_, kAspectX, UINT(aspect_[0]), FALSE);
    SetDlgItemInt(window_, kAspectY, UINT(aspect_[1]), FALSE);
    updating_ = was;
  }
  int32_t f[2];
  RatioToFraction(float(aspect_[0]), float(aspect_[1]), f);
  SyncList(window_, kAspectList, Key(f[0], f[1]), user_defined_aspect_);
}

void PixelAspectOption::OnPixelAspectPreset() {
  const int i = int(SendDlgItemMessage(window_, kPixelList, CB_GETCURSEL, 0, 0));
  // CB_GETCURSEL gives a negative index when nothing is selected.
  if (i < 0) return;
  const LPARAM data = SendDlgItemMessage(window_, kPixelList, CB_GETITEMDATA, WPARAM(i), 0);
  pair_[0] = int32_t(data & 0xFFFF);
  pair_[1] = int32_t((data >> 16) & 0xFFFF);
  SyncPixelAspectPreset(true);
  PixelAspectToAspect();
  SyncAspectPreset(true);
  FollowPair();
}

// The opposite direction to OnPixelAspectPreset: the display aspect is given and the pair follows.
// For 720 x 480, picking 16:9 sets the pair to 6:5. AspectToPixelAspect ends with FollowPair, so
// no call is needed here.
void PixelAspectOption::OnAspectPreset() {
  const int i = int(SendDlgItemMessage(window_, kAspectList, CB_GETCURSEL, 0, 0));
  if (i < 0) return;
  const LPARAM data = SendDlgItemMessage(window_, kAspectList, CB_GETITEMDATA, WPARAM(i), 0);
  aspect_[0] = int32_t(data & 0xFFFF);
  aspect_[1] = int32_t((data >> 16) & 0xFFFF);
  SyncAspectPreset(true);
  AspectToPixelAspect();
  SyncPixelAspectPreset(true);
}

void PixelAspectOption::OnPixelAspectEdit() {
  int32_t v[2];
  if (!ReadPair(window_, kPixelX, kPixelY, v)) return;
  pair_[0] = v[0];
  pair_[1] = v[1];
  SyncPixelAspectPreset(false);
  PixelAspectToAspect();
  SyncAspectPreset(true);
  FollowPair();
}

// Only the pixel fields are rewritten; the aspect fields being typed into are left as they are.
void PixelAspectOption::OnAspectEdit() {
  int32_t v[2];
  if (!ReadPair(window_, kAspectX, kAspectY, v)) return;
  aspect_[0] = v[0];
  aspect_[1] = v[1];
  SyncAspectPreset(false);
  AspectToPixelAspect();
  SyncPixelAspectPreset(true);
}
