// One row of a property list: builds the row's controls from the property's control type,
// shows the property's value in them and writes the user's edits back through its setters.
#include "tv3pages/ctrl_list_item.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "sui/skinned.h"
#include "sui/sui.h"
#include "tv3pages/edit_controls.h"
#include "tv3pages/page_services.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {

// Spin control style bits. Thousands separators must stay out of the edit text, because ParseInt64
// stops at the first character that is not a digit.
constexpr DWORD kUdsNoThousands = 0x80;
constexpr DWORD kUdsWrap = 0x1;
// Bit of the property's GetFlags(). CreateControl turns it into the spin's wrap style and OnNotify
// uses it to jump from one limit to the other.
constexpr int kFlagWrap = 0x8;

// Real values cross as their thousandfold, cut toward zero, kept within 64 bits.
int64_t Scaled(double v) {
  // NaN would pass both range tests below and reach the integer cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // 1.2345 becomes 1234 and -1.2345 becomes -1234, so digits past the third decimal are lost.
  double s = std::trunc(v * 1000.0);
  // 9.2e18 lies just below 2^63, so whatever gets past these two tests fits the cast. Infinities
  // end here too.
  if (s >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (s <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(s);
}

// Lenient parse: leading blanks are skipped and reading stops at the first non-digit, so "12abc"
// gives 12 and "abc" gives 0. Numbers too large for 64 bits stop at the nearest limit.
int64_t ParseInt64(const std::string& text) {
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return int64_t(v);
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
int32_t ToInt32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

std::string Decimal(int64_t v) {
  char b[32];
  std::snprintf(b, sizeof(b), "%lld", static_cast<long long>(v));
  return b;
}

// Formats with a fixed number of decimals. A negative count means the printf default of six:
// Real(2.5) gives "2.500000" and Real(2.5, 2) gives "2.50".
std::string Real(double v, int decimals = -1) {
  char fmt[16];
  if (decimals < 0)
    std::snprintf(fmt, sizeof(fmt), "%%lf");
  else
    std::snprintf(fmt, sizeof(fmt), "%%.%dlf", std::clamp(decimals, 0, 20));
  // The longest result is a sign, 309 digits, the point and 20 decimals, which fits with room to
  // spare.
  char b[512];
  std::snprintf(b, sizeof(b), fmt, v);
  return b;
}

// GetString writes without a length: a buffer well beyond what the engine writes.
std::string ReadString(CVNTProperty* p) {
  std::vector<char> buffer(2048, 0);
  p->GetString(buffer.data());
  buffer.back() = 0;
  return buffer.data();
}

// Keeps empty parts: "a|b|" gives "a", "b" and "", and an empty text gives one empty part, while
// null gives none. The Fill methods depend on this, since a part's position is the index passed to
// GetChoiceValue.
std::vector<std::string> Split(const char* text, char sep) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string s = text;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// Value types 5 (float) and 6 (double) are the ones ReadValue and the limits carry as thousandfold
// integers.
bool IsReal(int value_type) {
  return value_type == 5 || value_type == 6;
}

bool CreateChild(CWnd* w, const char* cls, const char* text, DWORD style, const RECT& r,
                 CWnd* parent, UINT id) {
  return w->Create(cls, text, style, r, parent, id) != FALSE;
}

// Uses the skinned spin class if it is registered and the common up-down control otherwise.
// OnNotify handles UDN_DELTAPOS the same way for both.
const char* SpinClass() {
  WNDCLASS wc;
  return GetClassInfo(nullptr, "SUISpin", &wc) ? "SUISpin" : UPDOWN_CLASS;
}

}  // namespace

// Only stores the pointers; no window exists until CreateControl runs. The property may be null,
// and the methods that act on the row test for that.
CCtrlListItem::CCtrlListItem(CWnd* list, CVNTProperty* property, int label_width)
    : property(property), list(list), labelWidth(label_width) {}

CCtrlListItem::~CCtrlListItem() {
  DestroyControls();
}

// Works on any partly built row, since each window is tested on its own. That lets the destructor,
// a rebuild and a failed CreateControl share it. Each window is destroyed while its wrapper object
// still exists.
void CCtrlListItem::DestroyControls() {
  if (control) {
    control->DestroyWindow();
    control.reset();
  }
  if (pathStatic) {
    pathStatic->DestroyWindow();
    pathStatic.reset();
  }
  if (spin) {
    spin->DestroyWindow();
    spin.reset();
  }
}

int CCtrlListItem::ControlType() const {
  return property ? property->GetControlType() : 0;
}

// ---- Values -----------------------------------------------------------------------------

int64_t CCtrlListItem::ReadValue(CVNTProperty* p) {
  // Brings every value type to one int64 so that limits, choices and positions compare directly: a
  // bool is 0 or 1, a string is parsed as decimal, and a real is thousandfold (0.5 gives 500).
  // WriteValue takes the same unit back.
  switch (p->GetValueType()) {
    case 1: {
      BOOL b = FALSE;
      p->GetBool(&b);
      return b != 0;
    }
    case 2:
      return ParseInt64(ReadString(p));
    case 3: {
      uint32_t v = 0;
      p->GetDword(&v);
      return v;
    }
    case 4: {
      int32_t v = 0;
      p->GetLong(&v);
      return v;
    }
    case 5: {
      float v = 0;
      p->GetFloat(&v);
      return Scaled(v);
    }
    case 6: {
      double v = 0;
      p->GetDouble(&v);
      return Scaled(v);
    }
  }
  // Unknown value type. A signed property can hold -1 as well, so callers cannot use it as an
  // error sign.
  return -1;
}

// Reals pass through the thousandfold form, so the text holds at most three meaningful decimals:
// 1.23456 is shown as "1.234000". Strings come back exactly as stored, and an unknown type gives
// an empty text.
std::string CCtrlListItem::GetValueText(CVNTProperty* p) {
  switch (p->GetValueType()) {
    case 1:
      return ReadValue(p) ? "true" : "false";
    case 2:
      return ReadString(p);
    case 3:
    case 4:
      return Decimal(ReadValue(p));
    case 5:
    case 6:
      return Real(double(ReadValue(p)) * 0.001);
  }
  return {};
}

// Takes v in ReadValue's unit, so 1500 stores 1.5 in a real and 1500 in an integer. The property's
// own limits are not applied here, only those of the storage type; range checks belong to the
// callers.
int CCtrlListItem::WriteValue(CVNTProperty* p, int64_t v) {
  int status = kStatusRefused;
  switch (p->GetValueType()) {
    case 1:
      status = p->SetBool(v != 0);
      break;
    case 2:
      status = p->SetString(Decimal(v).c_str());
      break;
    case 3:
      // Clamped before the cast, which would otherwise wrap: -5 stores 0 rather than 4294967291.
      status = p->SetDword(uint32_t(std::clamp<int64_t>(v, 0, 0xFFFFFFFFll)));
      break;
    case 4:
      status = p->SetLong(ToInt32(v));
      break;
    case 5:
      status = p->SetFloat(float(double(v) * 0.001));
      break;
    case 6:
      status = p->SetDouble(double(v) * 0.001);
      break;
    default:
      return kStatusRefused;
  }
  // Sent after the setter, so a handler that reads the property meets its state after the write. A
  // status other than kStatusRefused counts as a change, even if the new value equals the old one.
  if (status != kStatusRefused) NotifyParent(CTRLLIST_NOTIFY_CHANGED, 0);
  return status;
}

// Stores text in the property's own type. Unlike WriteValue it does not pass reals through the
// thousandfold form, so "1.23456" keeps its digits as far as the type can hold them. A null text
// is treated as empty.
int CCtrlListItem::WriteText(CVNTProperty* p, const char* text) {
  if (!text) text = "";
  int status = kStatusRefused;
  switch (p->GetValueType()) {
    case 1:
      // Only the exact lower-case word counts as true; "1" or "True" stores FALSE.
      // CommitNumberEdit therefore handles bools itself and does not come here.
      status = p->SetBool(std::strcmp(text, "true") == 0);
      break;
    case 2:
      status = p->SetString(text);
      break;
    case 3:
      status = p->SetDword(uint32_t(std::clamp<int64_t>(ParseInt64(text), 0, 0xFFFFFFFFll)));
      break;
    case 4:
      status = p->SetLong(ToInt32(ParseInt64(text)));
      break;
    case 5:
      status = p->SetFloat(float(std::atof(text)));
      break;
    case 6:
      status = p->SetDouble(std::atof(text));
      break;
    default:
      return kStatusRefused;
  }
  if (status != kStatusRefused) NotifyParent(CTRLLIST_NOTIFY_CHANGED, 0);
  return status;
}

// Gives the lower limit in ReadValue's unit, thousandfold for reals, so it can be compared with a
// scaled value without conversion.
int64_t CCtrlListItem::GetMinValue(CVNTProperty* p) {
  switch (p->GetValueType()) {
    case 1:
      return 0;
    case 3: {
      uint32_t v = 0;
      p->GetMinDword(&v);
      return v;
    }
    case 4: {
      int32_t v = 0;
      p->GetMinLong(&v);
      return v;
    }
    case 5: {
      float v = 0;
      p->GetMinFloat(&v);
      return Scaled(v);
    }
    case 6: {
      double v = 0;
      p->GetMinDouble(&v);
      return Scaled(v);
    }
  }
  // Strings and unknown types have no limit of their own and get the 32-bit range, here and in
  // GetMaxValue.
  return std::numeric_limits<int32_t>::min();
}

int64_t CCtrlListItem::GetMaxValue(CVNTProperty* p) {
  switch (p->GetValueType()) {
    case 1:
      return 1;
    case 3: {
      uint32_t v = 0;
      p->GetMaxDword(&v);
      return v;
    }
    case 4: {
      int32_t v = 0;
      p->GetMaxLong(&v);
      return v;
    }
    case 5: {
      float v = 0;
      p->GetMaxFloat(&v);
      return Scaled(v);
    }
    case 6: {
      double v = 0;
      p->GetMaxDouble(&v);
      return Scaled(v);
    }
  }
  return std::numeric_limits<int32_t>::max();
}

// Tells the parent of the list window, not the list itself, with the list as sender. Does nothing
// once the list has no window or no parent.
void CCtrlListItem::NotifyParent(UINT code, intptr_t value) {
  if (!list || !list->m_hWnd) return;
  HWND parent = win::GetParent(list->m_hWnd);
  if (!parent) return;
  CTRLLIST_NOTIFY n;
  n.hdr.hwndFrom = list->m_hWnd;
  n.hdr.idFrom = UINT_PTR(list->GetDlgCtrlID());
  n.hdr.code = code;
  n.value = value;
  // The structure lives on this stack frame, so the message must be sent, not posted. The parent's
  // handler therefore runs to its end before WriteValue or WriteText returns.
  win::SendMessage(parent, WM_NOTIFY, WPARAM(list->GetDlgCtrlID()), reinterpret_cast<LPARAM>(&n));
}

// ---- Building ---------------------------------------------------------------------------

BOOL CCtrlListItem::CreateControl(const RECT* row, CWnd* parent, UINT new_id, int new_index) {
  if (!property || !row) return FALSE;
  DestroyControls();
  id = new_id;
  index = new_index;
  const int type = property->GetControlType();
  const int value_type = property->GetValueType();
  const RECT R = *row;
  const int L = labelWidth;
  // Type 12 spans the full width; the others start to the right of the label column.
  RECT C{type == 12 ? R.left : R.left + L, R.top, R.right, R.bottom};
  const int unit = RowUnit();
  const int vscroll = GetSystemMetrics(SM_CYVSCROLL);
  switch (type) {
    case 1:
      // With a row unit of 20 the slider is 60 high; without one, a scroll bar arrow height of 17
      // gives 42. Types missing from this switch keep the height of the given row.
      C.bottom = R.top + (unit > 0 ? 3 * unit : vscroll * 5 / 2);
      break;
    case 3:
    case 4:
    case 8:
    case 9:
    case 10:
    case 11:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
      C.bottom = R.top + (unit > 0 ? unit + 6 : vscroll + 2 * GetSystemMetrics(SM_CYBORDER) + 6);
      break;
  }
  // A list box takes four times the height just worked out: 26 becomes 104.
  if (type == 8) C.bottom = C.top + 4 * (C.bottom - C.top);
  const DWORD B = WS_CHILD | WS_VISIBLE | (property->IsEnabled() ? 0 : WS_DISABLED);
  bool ok = true;
  bool has_control = true;
  switch (type) {
    case 1: {
      auto s = std::make_unique<CSlider>(value_type == 5);
      ok =
          CreateChild(s.get(), TRACKBAR_CLASS, "", (B & ~WS_BORDER) | TBS_AUTOTICKS, C, parent, id);
      // Handed over even if creation failed, so that DestroyControls can clean up below. It must
      // also come before SetUpSlider, which reaches the slider through control.
      control = std::move(s);
      if (ok) SetUpSlider();
      break;
    }
    case 2: {
      auto c = std::make_unique<CCheckBoxEx>();
      // BS_CHECKBOX does not toggle by itself; OnCommand flips the mark on each click.
      ok = CreateChild(c.get(), WC_BUTTON, property->GetName(), B | BS_CHECKBOX, C, parent, id);
      control = std::move(c);
      break;
    }
    case 3:
    case 11:
    case 4: {
      auto e = std::make_unique<CEdit>();
      // ES_NUMBER lets only digits be typed, so a type 4 row takes no minus sign or decimal point
      // from the keyboard.
      DWORD style = B | ES_AUTOHSCROLL | (type == 4 ? ES_NUMBER : 0);
      ok = CreateChild(e.get(), WC_EDIT, "", style, C, parent, id);
      control = std::move(e);
      break;
    }
    case 8: {
      auto l = std::make_unique<CListBox>();
      // LBS_NOTIFY is what makes the box report selection changes to OnCommand.
      // LBS_NOINTEGRALHEIGHT keeps the height set above instead of cutting it to whole lines.
      ok = CreateChild(l.get(), WC_LISTBOX, "", B | WS_VSCROLL | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY,
                       C, parent, id);
      control = std::move(l);
      break;
    }
    case 9:
    case 10: {
      auto c = std::make_unique<CDropDownCombo>();
      RECT drop = C;
      // A combo box's creation height includes its drop-down list. The extra 100 pixels go to the
      // list only; C, which the row's rect is made from, stays as it is.
      drop.bottom += 100;
      ok = CreateChild(c.get(), WC_COMBOBOX, "",
                       B | WS_VSCROLL | (type == 9 ? CBS_DROPDOWN : CBS_DROPDOWNLIST), drop, parent,
                       id);
      if (ok) c->ModifyStyle(WS_BORDER | WS_THICKFRAME, 0);
      control = std::move(c);
      break;
    }
    case 13: {
      auto s = std::make_unique<CStaticExSp>(0);
      s->textColour = 0;
      s->backColour = RGB(183, 201, 205);
      ok = s->Create(property->GetHelpText() ? property->GetHelpText() : "",
                     B | SS_PATHELLIPSIS | SS_CENTERIMAGE | SS_LEFTNOWORDWRAP, C, parent, id);
      control = std::move(s);
      break;
    }
    case 14:
    case 15:
    case 16:
    case 19: {
      auto field = std::make_unique<CStaticExSp>(0);
      field->textColour = 0;
      field->backColour = RGB(255, 255, 255);
      // Leaves room for the button and a one-pixel gap: with a right edge of 300 and a width of
      // 17, the field ends at 282 and the button starts at 283.
      RECT fr{C.left, C.top, C.right - vscroll - 1, C.bottom};
      const char* text = "";
      if (type == 16 && property->GetPathText()) text = property->GetPathText();
      ok = field->Create(text, B | SS_PATHELLIPSIS | SS_CENTERIMAGE, fr, parent, UINT(-1));
      // For these types control is the button and pathStatic the text field, so Refresh and
      // FolderButton put the text into pathStatic. If the button fails, the shared failure path
      // removes the field as well.
      pathStatic = std::move(field);
      if (ok) {
        auto button = std::make_unique<sui::CSUIButton>();
        RECT br{C.right - vscroll, C.top, C.right, C.bottom};
        ok = sui::CreateSkinnedButton(button.get(), "...", B, &br, parent, id);
        control = std::move(button);
      }
      break;
    }
    case 17: {
      auto c = std::make_unique<CFileOpenCombo>(CFileOpenCombo::kSaveFile, std::string());
      c->ownerForwardsDrops = true;
      ok = CreateChild(c.get(), WC_COMBOBOX, "", B | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, C,
                       parent, id);
      control = std::move(c);
      break;
    }
    case 18: {
      auto e = std::make_unique<CEdit>();
      RECT er{C.left, C.top, C.right - vscroll, C.bottom};
      ok = CreateChild(e.get(), WC_EDIT, "", B, er, parent, id);
      control = std::move(e);
      if (ok) {
        auto s = std::make_unique<CSpinButtonCtrl>();
        // UDS_AUTOBUDDY attaches the spin to the window before it in z-order, so the edit must be
        // created first. UDS_SETBUDDYINT is left out: the spin does not write the number, OnNotify
        // does.
        DWORD style = B | WS_VISIBLE | UDS_AUTOBUDDY | UDS_ARROWKEYS | kUdsNoThousands |
                      ((property->GetFlags() & kFlagWrap) ? kUdsWrap : 0);
        RECT sr{C.right - vscroll, C.top, C.right, C.bottom};
        ok = CreateChild(s.get(), SpinClass(), "", style, sr, parent, id + 1);
        spin = std::move(s);
      }
      break;
    }
    default:
      has_control = false;  // 5, 6, 7, 12: the row shows its label only
      break;
  }
  // All or nothing: windows already made, such as an edit whose spin failed, are removed before
  // returning.
  if (!ok) {
    DestroyControls();
    return FALSE;
  }
  if (has_control && control)
    control->SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                         TRUE);
  // The label is as tall as the finished control, not the given row, so the union covers the
  // height chosen above.
  RECT label{R.left, R.top, R.left + L - 2, C.bottom};
  UnionRect(&rect, &label, &C);
  Refresh();
  return TRUE;
}

// Slider positions are a tenth of ReadValue's unit, which makes them hundredths for reals: limits
// of 0 and 10.0 arrive as 0 and 10000 and give positions 0 to 1000. Refresh and OnHScroll use the
// same factor of ten, so the three must change together.
void CCtrlListItem::SetUpSlider() {
  auto* s = static_cast<CSlider*>(control.get());
  int64_t min = GetMinValue(property), max = GetMaxValue(property);
  int64_t d = (max - min) / 10;
  s->SetRange(ToInt32(min / 10), ToInt32(max / 10), FALSE);
  s->SetTicFreq(ToInt32(d));
  s->SetPageSize(ToInt32(d));
  if (property->GetValueType() == 5 && max == 10000 && (min == 0 || min == 1000)) {
    if (min == 1000) s->SetPageSize(1000);
    s->SetLineSize(1000);
  } else {
    // Replaces the page size set above, so a page step moves one position, or 0.01 for a real.
    s->SetPageSize(1);
  }
  s->Invalidate(TRUE);
}

// ---- Showing ----------------------------------------------------------------------------

void CCtrlListItem::FillListBox() {
  auto* l = static_cast<CListBox*>(control.get());
  l->ResetContent();
  auto choices = Split(property->GetChoices(), '\n');
  int64_t value = ReadValue(property);
  int selected = -1;
  for (size_t i = 0; i < choices.size(); ++i) {
    int at = l->AddString(choices[i].c_str());
    if (at < 0) continue;
    int data = property->GetChoiceValue(int(i));
    // Going through intptr_t keeps the sign, so OnCommand's cast back to 32 bits restores negative
    // choice values.
    l->SetItemData(at, uintptr_t(intptr_t(data)));
    if (selected < 0 && data == value) selected = at;
  }
  // With no match the first entry is shown, but the property is not written: setting the selection
  // from code sends no change notification.
  l->SetCurSel(selected >= 0 ? selected : 0);
}

// Selects by text, not by item data, because a type 9 row is also written back as text and its
// value need not be one of the choices.
void CCtrlListItem::FillComboBox() {
  auto* c = static_cast<CComboBox*>(control.get());
  c->ResetContent();
  auto choices = Split(property->GetChoices(), '\n');
  for (size_t i = 0; i < choices.size(); ++i) {
    int at = c->AddString(choices[i].c_str());
    if (at >= 0) c->SetItemData(at, uintptr_t(intptr_t(property->GetChoiceValue(int(i)))));
  }
  std::string text = GetValueText(property);
  int found =
      int(c->SendMessage(CB_FINDSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(text.c_str())));
  c->SetCurSel(found >= 0 ? found : -1);
}

// Follows FillListBox's rules for a drop-down list: the first equal value wins, the first entry is
// the fallback, and the item data is what OnCommand writes back.
void CCtrlListItem::FillDropList() {
  auto* c = static_cast<CComboBox*>(control.get());
  c->ResetContent();
  auto choices = Split(property->GetChoices(), '\n');
  int64_t value = ReadValue(property);
  int selected = -1;
  for (size_t i = 0; i < choices.size(); ++i) {
    int at = c->AddString(choices[i].c_str());
    if (at < 0) continue;
    int data = property->GetChoiceValue(int(i));
    c->SetItemData(at, uintptr_t(intptr_t(data)));
    if (selected < 0 && data == value) selected = at;
  }
  c->SetCurSel(selected >= 0 ? selected : 0);
}

// Copies the property's state into the windows and writes nothing back. With no control it
// succeeds only for the label-only types; for the rest a missing control means CreateControl has
// not succeeded.
BOOL CCtrlListItem::Refresh() {
  if (!property) return FALSE;
  const int type = property->GetControlType();
  if (!control) return type == 5 || type == 6 || type == 7 || type == 12;
  control->EnableWindow(TRUE);
  if (pathStatic) pathStatic->EnableWindow(TRUE);
  if (spin) spin->EnableWindow(TRUE);
  switch (type) {
    case 1:
      // A real value of 1.25 is read as 1250 and shown at position 125.
      control->SendMessage(TBM_SETPOS, TRUE, LPARAM(ToInt32(ReadValue(property) / 10)));
      break;
    case 2:
      control->SendMessage(BM_SETCHECK, ReadValue(property) != 0 ? BST_CHECKED : BST_UNCHECKED);
      break;
    case 3:
    case 4:
    case 17: {
      std::string text = GetValueText(property);
      // Equal text is left alone, because setting it again would reset the caret and selection in
      // the edit.
      if (control->GetWindowText() != text) control->SetWindowText(text);
      break;
    }
    case 8:
      FillListBox();
      break;
    case 9:
      FillComboBox();
      break;
    case 10:
      FillDropList();
      break;
    case 11:
      // The property chooses the decimals: a real of 1.234 with precision 2 shows "1.23". A
      // negative precision gives six decimals and anything above 20 is cut to 20.
      control->SetWindowText(Real(double(ReadValue(property)) * 0.001, property->GetPrecision()));
      break;
    case 13:
    case 18:
      control->SetWindowText(GetValueText(property));
      break;
    case 14:
    case 15:
    case 19: {
      std::string text = GetValueText(property);
      if (pathStatic && pathStatic->GetWindowText() != text) pathStatic->SetWindowText(text);
      break;
    }
    case 16:
      if (pathStatic)
        pathStatic->SetWindowText(property->GetPathText() ? property->GetPathText() : "");
      break;
  }
  BOOL enabled = property->IsEnabled();
  // The windows were all enabled for the update above; the property's real state is put back only
  // once they are filled.
  control->EnableWindow(enabled);
  if (pathStatic) pathStatic->EnableWindow(enabled);
  if (spin) spin->EnableWindow(enabled);
  if (type == 1) {
    // A resize there and back makes the slider lay itself out again.
    RECT r;
    control->GetWindowRect(&r);
    // GetWindowRect answers in screen coordinates, while MoveWindow on a child expects the
    // parent's.
    if (CWnd* parent = control->GetParent()) parent->ScreenToClient(&r);
    control->MoveWindow(r.left, r.top, r.Width() + 1, r.Height(), FALSE);
    control->MoveWindow(r.left, r.top, r.Width(), r.Height(), TRUE);
  }
  return TRUE;
}

// ---- Writing back -----------------------------------------------------------------------

int CCtrlListItem::CommitNumberEdit() {
  std::string text = control->GetWindowText();
  const int value_type = property->GetValueType();
  // Strings are stored as typed; the number limits do not apply to them.
  if (value_type == 2) return WriteText(property, text.c_str());
  const int64_t min = GetMinValue(property), max = GetMaxValue(property);
  if (value_type == 1) {
    // A bool takes "true" or a number; its text form would otherwise always store FALSE.
    int64_t v = text == "true" ? 1 : std::clamp<int64_t>(ParseInt64(text), min, max);
    return WriteValue(property, v);
  }
  if (IsReal(value_type)) {
    // The limits are thousandfold: the typed value is compared in the same unit.
    int64_t v = Scaled(std::atof(text.c_str()));
    if (text.size() > 10 || v > max) {
      text = Real(double(max) * 0.001);
      control->SetWindowText(text);
    } else if (v < min) {
      text = Real(double(min) * 0.001);
      control->SetWindowText(text);
    }
    return WriteText(property, text.c_str());
  }
  if (text.size() > 10) {
    text = Decimal(max);
    control->SetWindowText(text);
  }
  // Parsed only after the step above, so a text just replaced by the maximum passes both tests.
  // With limits 0 to 255, a typed 300 is shown and stored as 255.
  int64_t v = ParseInt64(text);
  if (v < min) {
    text = Decimal(min);
    control->SetWindowText(text);
  } else if (v > max) {
    text = Decimal(max);
    control->SetWindowText(text);
  }
  return WriteText(property, text.c_str());
}

int CCtrlListItem::OpenFileButton() {
  auto exts = Split(property->GetFileExtensions(), '|');
  // Empty parts would otherwise turn into bare "*." patterns. If nothing is left, the dialog gets
  // no filter at all.
  exts.erase(std::remove(exts.begin(), exts.end(), std::string()), exts.end());
  std::string filter;
  if (!exts.empty()) {
    std::string all;
    // For "txt|log" the finished filter is "All Files
    // (*.txt;*.log)|*.txt;*.log|*.txt|*.txt|*.log|*.log||": first one entry for all of them, then
    // one for each.
    for (const auto& e : exts) all += (all.empty() ? "" : ";") + std::string("*.") + e;
    filter = "All Files (" + all + ")|" + all + "|";
    for (const auto& e : exts) filter += "*." + e + "|*." + e + "|";
    filter += "|";
  }
  CMultiFileDialog dlg(TRUE, "txt", nullptr,
                       OFN_ENABLESIZING | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST |
                           OFN_NOCHANGEDIR | OFN_HIDEREADONLY,
                       filter.empty() ? nullptr : filter.c_str(), control->m_hWnd);
  // Cancelling leaves the property alone and sends no notification. On OK only the first chosen
  // path is stored.
  if (dlg.DoModal() != 1) return kStatusRefused;
  return WriteText(property, dlg.Paths().front().c_str());
}

// Treats the extension text as a single extension and does not split it at '|' as OpenFileButton
// does: "log" gives "log files (*.log)|*.log|" and is also the default extension.
int CCtrlListItem::SaveFileButton() {
  std::string ext = property->GetFileExtensions() ? property->GetFileExtensions() : "";
  std::string filter;
  if (!ext.empty()) filter = ext + " files (*." + ext + ")|*." + ext + "|";
  CMultiFileDialog dlg(FALSE, ext.empty() ? nullptr : ext.c_str(), nullptr,
                       OFN_ENABLESIZING | OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR |
                           OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                       filter.empty() ? nullptr : filter.c_str(), control->m_hWnd);
  if (dlg.DoModal() != 1) return kStatusRefused;
  return WriteText(property, dlg.Paths().front().c_str());
}

int CCtrlListItem::FolderButton() {
  if (!pathStatic) return 0;
  std::string current = pathStatic->GetWindowText();
  std::string folder = BrowseForFolder(pathStatic->m_hWnd, current.c_str());
  // A cancelled or unchanged choice returns 0, not kStatusRefused, and the property is not
  // written.
  if (folder.empty() || folder == current) return 0;
  pathStatic->SetWindowText(folder);
  return WriteText(property, folder.c_str());
}

// Turns a control's notification code into a write to the property. It returns 0 for codes it
// ignores, otherwise kStatusRefused or the status of the write. The id in wParam is not checked,
// so the caller must pass on only commands that belong to this row.
int CCtrlListItem::OnCommand(WPARAM wParam, LPARAM) {
  if (!property || !control) return kStatusRefused;
  const UINT code = HIWORD(wParam);
  switch (property->GetControlType()) {
    case 2: {
      if (code != BN_CLICKED) return 0;
      // Reads the mark before the click, shows the opposite and stores the opposite.
      bool checked = control->SendMessage(BM_GETCHECK) == BST_CHECKED;
      control->SendMessage(BM_SETCHECK, checked ? BST_UNCHECKED : BST_CHECKED);
      return WriteValue(property, checked ? 0 : 1);
    }
    case 3:
    case 4:
    case 18:
      if (code != EN_KILLFOCUS) return 0;
      return CommitNumberEdit();
    case 11: {
      if (code != EN_KILLFOCUS) return 0;
      int64_t v = Scaled(std::atof(control->GetWindowText().c_str()));
      // Unlike CommitNumberEdit, type 11 refuses a value outside the limits: the property keeps
      // its value and the edit keeps the typed text. An accepted real is stored with three
      // decimals, so 1.2345 becomes 1.234.
      if (v < GetMinValue(property) || v > GetMaxValue(property)) return kStatusRefused;
      return WriteValue(property, v);
    }
    case 8: {
      if (code != LBN_SELCHANGE) return 0;
      auto* l = static_cast<CListBox*>(control.get());
      int sel = l->GetCurSel();
      if (sel < 0) return kStatusRefused;
      return WriteValue(property, int32_t(intptr_t(l->GetItemData(sel))));
    }
    case 9:
      if (code == CBN_DROPDOWN || code == CBN_CLOSEUP) {
        // Opening and closing the list is only recorded in the combo; the property is not touched.
        static_cast<CDropDownCombo*>(control.get())->dropState = int(code);
        return kStatusRefused;
      }
      if (code != CBN_SELCHANGE && code != CBN_KILLFOCUS) return 0;
      if (code == CBN_SELCHANGE) {
        // The edit part follows the list only after the notification: take the chosen text.
        auto* c = static_cast<CComboBox*>(control.get());
        int sel = c->GetCurSel();
        if (sel >= 0) return WriteText(property, c->GetLBText(sel).c_str());
      }
      // Reached on focus loss, which is how text typed by hand, and not picked from the list, gets
      // stored.
      return WriteText(property, control->GetWindowText().c_str());
    case 10: {
      auto* c = static_cast<CDropDownCombo*>(control.get());
      if (code == CBN_DROPDOWN || code == CBN_CLOSEUP) {
        c->dropState = int(code);
        return kStatusRefused;
      }
      if (code != CBN_SELCHANGE) return 0;
      int sel = c->GetCurSel();
      if (sel < 0) return kStatusRefused;
      return WriteValue(property, int32_t(intptr_t(c->GetItemData(sel))));
    }
    case 14:
      return code == BN_CLICKED ? OpenFileButton() : 0;
    case 15:
      return code == BN_CLICKED ? SaveFileButton() : 0;
    case 16:
      return code == BN_CLICKED ? property->Browse() : 0;
    case 19:
      return code == BN_CLICKED ? FolderButton() : 0;
    case 17: {
      auto* c = static_cast<CFileOpenCombo*>(control.get());
      if (code == CBN_KILLFOCUS) {
        std::string text = c->GetWindowText();
        // Leaving the combo without a change must not write the property or notify the parent.
        if (text == GetValueText(property)) return 0;
        return WriteText(property, text.c_str());
      }
      if (code == CBN_DROPDOWN || code == CBN_CLOSEUP) {
        // Set before the message is passed on, so the combo already has the current folder when it
        // handles the opening of its list.
        c->folder = property->GetPathText() ? property->GetPathText() : "";
        c->SendMessage(WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(c->m_hWnd));
        return kStatusRefused;
      }
      return 0;
    }
  }
  return 0;
}

int CCtrlListItem::OnNotify(WPARAM, NMHDR* hdr, LRESULT* result) {
  if (!property || !control || !hdr) return kStatusRefused;
  const int type = property->GetControlType();
  if (type == 1 && hdr->code == NM_CUSTOMDRAW) {
    // The slider draws itself: its answer is the notification's.
    LRESULT r = control->SendMessage(WM_NOTIFY, WPARAM(id), reinterpret_cast<LPARAM>(hdr));
    if (result) *result = r;
    return kStatusRefused;
  }
  if (type == 18 && hdr->code == UDN_DELTAPOS) {
    auto* ud = reinterpret_cast<NMUPDOWN*>(hdr);
    const int64_t min = GetMinValue(property), max = GetMaxValue(property);
    const bool wrap = property->GetFlags() & kFlagWrap;
    const int value_type = property->GetValueType();
    // Widened to 64 bits before multiplying so a large step cannot overflow. The step is
    // subtracted below: text 50, step 5 and a delta of -1 give 55.
    int64_t step = int64_t(property->GetStep()) * ud->iDelta;
    std::string text = control->GetWindowText();
    // Real values step in their shown unit; the limits are thousandfold.
    int64_t v = IsReal(value_type) ? Scaled(std::atof(text.c_str()) - double(step))
                                   : ParseInt64(text) - step;
    // Wrapping lands exactly on the opposite limit and drops the excess: within 0 to 359, both 360
    // and 365 become 0 and -5 becomes 359.
    if (wrap) {
      if (v < min)
        v = max;
      else if (v > max)
        v = min;
    } else {
      // std::clamp requires that the minimum is not above the maximum, so the property's limits
      // must be in order.
      v = std::clamp(v, min, max);
    }
    control->SetWindowText(IsReal(value_type) ? Real(double(v) * 0.001) : Decimal(v));
    // Zero lets the spin change its own position, which is not used here: the number lives in the
    // edit text.
    if (result) *result = 0;
    return WriteValue(property, v);
  }
  return 0;
}

// Ignores the scroll arguments and asks the slider for its position, then undoes Refresh's
// division: position 125 becomes 1250, or 1.25 in a real. Each scroll message handled here writes
// the property, so dragging can store and notify many times.
int CCtrlListItem::OnHScroll(UINT, UINT, HWND) {
  if (!property || !control || property->GetControlType() != 1) return 0;
  int pos = int(control->SendMessage(TBM_GETPOS));
  int status = WriteValue(property, int64_t(pos) * 10);
  control->Invalidate(FALSE);
  return status;
}

}  // namespace tv3pages
