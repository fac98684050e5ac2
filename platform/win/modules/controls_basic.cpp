// Buttons (push, check, radio, group, owner-drawn), statics, edits and the scroll bar control.
#include <algorithm>
#include <cstring>

#include "controls_util.h"

namespace win::detail {

namespace {

// ---- Button -------------------------------------------------------------------------------

struct ButtonState : ControlState {
  // Holds the check state for every button type, push buttons included. It is a WPARAM so that
  // BM_SETCHECK can store its argument without a cast, and BM_SETCHECK keeps it within 0 to 2.
  WPARAM check = BST_UNCHECKED;
  // Drawn as pressed. During a mouse press it follows whether the pointer is over the button,
  // while tracking stays true until the press ends.
  bool pushed = false;
  bool tracking = false;
  // The handle set by BM_SETIMAGE. It is only stored here: replacing it hands the old one back to
  // the sender and deletes nothing.
  HBITMAP image = nullptr;
};

// Reads the type from the live style on each call, because BM_SETSTYLE can change it during the
// button's life.
DWORD ButtonType(HWND h) {
  return DWORD(GetWindowLongPtr(h, GWL_STYLE)) & BS_TYPEMASK;
}
bool IsRadioType(DWORD t) {
  return t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON;
}

// Draws by type in a fixed order: owner-drawn, group box, push-like, then check and radio boxes.
// Each of the first three returns, so the box code at the end only sees types that none of them
// claimed.
void ButtonPaint(HWND h, HDC hdc) {
  auto* st = StateOf<ButtonState>(h);
  Window* w = Get(h);
  RECT rc;
  GetClientRect(h, &rc);
  DWORD type = w->style & BS_TYPEMASK;
  bool disabled = w->style & WS_DISABLED;
  bool focused = GetFocus() == h;
  std::string text = w->text;
  if (type == BS_OWNERDRAW) {
    DRAWITEMSTRUCT dis;
    dis.CtlType = ODT_BUTTON;
    dis.CtlID = UINT(GetDlgCtrlID(h));
    dis.itemAction = ODA_DRAWENTIRE;
    // The parent sees only these flags, so pressed, focused, disabled and checked are gathered
    // from the control's state, the focus and the style.
    dis.itemState = (st->pushed ? ODS_SELECTED : 0) | (focused ? ODS_FOCUS : 0) |
                    (disabled ? ODS_DISABLED : 0) | (st->check == BST_CHECKED ? ODS_CHECKED : 0);
    dis.hwndItem = h;
    dis.hDC = hdc;
    dis.rcItem = rc;
    // The record lives on this stack frame. SendMessage waits for the answer, so the pointer holds
    // while the parent draws, but the parent must not keep it.
    SendMessage(GetParent(h), WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
    return;
  }
  // BS_PUSHLIKE lets a check or radio button take this path too; its checked state then shows as a
  // button that stays down.
  bool pushlike = type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || (w->style & BS_PUSHLIKE);
  HBRUSH bg = ControlColors(h, hdc, pushlike ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC);
  if (!(w->ex_style & WS_EX_TRANSPARENT)) FillRect(hdc, &rc, bg);
  SetBkMode(hdc, TRANSPARENT);
  // Comes after ControlColors, which is given the same hdc, so that the grey of a disabled button
  // has the last word.
  if (disabled) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
  if (type == BS_GROUPBOX) {
    SIZE ts{};
    GetTextExtentPoint32(hdc, text, &ts);
    // The frame's top edge runs through the middle of the caption: with text 16 high it starts 8
    // below the top of the control.
    RECT frame{rc.left, rc.top + ts.cy / 2, rc.right, rc.bottom};
    DrawEdge(hdc, &frame, EDGE_ETCHED, BF_RECT);
    if (!text.empty()) {
      // Clears a gap in the frame for the caption. The gap runs from 8 to 12 + ts.cx and the text
      // starts at 10, which leaves 2 pixels of background on either side. Without the fill the
      // etched line would run through the letters.
      RECT tr{rc.left + 8, rc.top, rc.left + 12 + ts.cx, rc.top + ts.cy};
      FillRect(hdc, &tr, bg);
      tr.left += 2;
      DrawText(hdc, text, &tr, DT_LEFT | DT_SINGLELINE | DT_NOCLIP);
    }
    return;
  }
  if (pushlike) {
    bool down = st->pushed || (st->check == BST_CHECKED && (w->style & BS_PUSHLIKE));
    RECT r = rc;
    // A default button, or a focused plain one, gets a dark outline. The rectangle then shrinks by
    // one so that the raised edge is drawn inside the outline and not over it.
    if (type == BS_DEFPUSHBUTTON || (focused && type == BS_PUSHBUTTON)) {
      FrameRect(hdc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
      InflateRect(&r, -1, -1);
    }
    RECT face = r;
    // BF_ADJUST reduces face to the area within the edge, so the picture or text below is centred
    // in what is left. Shifting face by one pixel when down makes the content move with the press.
    DrawEdge(hdc, &face, down ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_ADJUST);
    if (down) OffsetRect(&face, 1, 1);
    // Both the handle and BS_BITMAP are needed; a button with an image but without the style still
    // shows its text.
    if (st->image && (w->style & BS_BITMAP)) {
      DrawBitmapCentered(hdc, st->image, face);
    } else {
      DrawText(hdc, text, &face, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    if (focused) {
      RECT f = r;
      InflateRect(&f, -3, -3);
      DrawFocusRect(hdc, &f);
    }
    return;
  }
  // Check and radio boxes: the box on the left (right with BS_LEFTTEXT), text beside it.
  const int box = 13;
  bool left_text = w->style & BS_LEFTTEXT;
  // Centres the box vertically: in a control 21 high, (21 - 13) / 2 puts it 4 below the top.
  int by = rc.top + (rc.Height() - box) / 2;
  RECT br = left_text ? RECT{rc.right - box, by, rc.right, by + box}
                      : RECT{rc.left, by, rc.left + box, by + box};
  UINT state = (IsRadioType(type) ? DFCS_BUTTONRADIO : DFCS_BUTTONCHECK) |
               (st->check == BST_CHECKED ? DFCS_CHECKED : 0) | (disabled ? DFCS_INACTIVE : 0);
  DrawFrameControl(hdc, &br, DFC_BUTTON, state);
  if (st->check == BST_INDETERMINATE) {
    // The third state is a filled square inside the empty box: 13 less 3 on each side leaves 7
    // pixels.
    RECT in = br;
    InflateRect(&in, -3, -3);
    FillSolidRect(hdc, in, GetSysColor(COLOR_BTNSHADOW));
  }
  RECT tr = left_text ? RECT{rc.left, rc.top, rc.right - box - 4, rc.bottom}
                      : RECT{rc.left + box + 4, rc.top, rc.right, rc.bottom};
  DrawText(hdc, text, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  if (focused && !text.empty()) {
    RECT calc = tr;
    // DT_CALCRECT only measures, shrinking calc to the text. The focus frame then goes around the
    // words and not the whole control: with a text area 20 high and text 14 high, dy is 3 and the
    // frame runs from 2 to 18.
    DrawText(hdc, text, &calc, DT_CALCRECT | DT_SINGLELINE);
    int dy = (tr.Height() - calc.Height()) / 2;
    RECT f{calc.left - 1, tr.top + dy - 1, calc.right + 1, tr.top + dy + calc.Height() + 1};
    DrawFocusRect(hdc, &f);
  }
}

// Unchecks the other automatic radio buttons of the group.
void UncheckGroup(HWND h) {
  // The group is found by position among the parent's children: back from h to the nearest one
  // with WS_GROUP, or to the first child if there is none, then forward to the next WS_GROUP. For
  // children A (WS_GROUP), B, C, D (WS_GROUP), a click on C clears A and B and stops at D. Order
  // of creation and the WS_GROUP bits therefore decide which buttons exclude each other.
  HWND parent = GetParent(h);
  Window* pw = Get(parent);
  if (!pw) return;
  auto& ch = pw->children;
  auto it = std::find(ch.begin(), ch.end(), h);
  if (it == ch.end()) return;
  auto start = it;
  while (start != ch.begin() && !(GetWindowLongPtr(*start, GWL_STYLE) & WS_GROUP)) --start;
  for (auto c = start; c != ch.end(); ++c) {
    // The start itself normally carries WS_GROUP, so it must be exempt or the walk would end
    // before it began.
    if (c != start && (GetWindowLongPtr(*c, GWL_STYLE) & WS_GROUP)) break;
    // Other controls within the group, and radio buttons that are not automatic, are passed over
    // without ending the walk.
    if (*c != h && GetClassName(*c) == WC_BUTTON && ButtonType(*c) == BS_AUTORADIOBUTTON)
      SendMessage(*c, BM_SETCHECK, BST_UNCHECKED, 0);
  }
}

// Carries out a completed click, whether from mouse, space bar or BM_CLICK. The automatic types
// change their check first, through BM_SETCHECK so that the value is normalised and repainted
// there, and the parent is told last. A parent that asks for the check state in its BN_CLICKED
// handler thus gets the new one. The types that are not automatic leave the check to the parent.
void ButtonClicked(HWND h) {
  auto* st = StateOf<ButtonState>(h);
  DWORD type = ButtonType(h);
  if (type == BS_AUTOCHECKBOX)
    SendMessage(h, BM_SETCHECK, st->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
  else if (type == BS_AUTO3STATE)
    SendMessage(h, BM_SETCHECK, (st->check + 1) % 3, 0);
  else if (type == BS_AUTORADIOBUTTON) {
    SendMessage(h, BM_SETCHECK, BST_CHECKED, 0);
    UncheckGroup(h);
  }
  SendCommandToParent(h, BN_CLICKED);
}

LRESULT CALLBACK_ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<ButtonState>(h);
  DWORD type = ButtonType(h);
  switch (msg) {
    case WM_NCHITTEST:
      // A group box frames other controls; clicks go to them or to its parent.
      if (type == BS_GROUPBOX) return HTTRANSPARENT;
      break;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (hdc) ButtonPaint(h, hdc);
      EndPaint(h, &ps);
      return 0;
    }
    // Claims the erasing as done, since ButtonPaint fills the background itself; erasing first
    // would only add flicker.
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN:
    // The second press of a double click is treated as an ordinary press, so quick clicking on a
    // check box toggles it each time.
    case WM_LBUTTONDBLCLK:
      if (type == BS_GROUPBOX) return 0;
      SetFocus(h);
      // With the capture held, moves and the release reach the button even when the pointer has
      // left it, which the tracking below relies on.
      SetCapture(h);
      st->tracking = true;
      st->pushed = true;
      InvalidateRect(h, nullptr, FALSE);
      return 0;
    case WM_MOUSEMOVE:
      if (st->tracking) {
        RECT rc;
        GetClientRect(h, &rc);
        bool in = PtInRect(&rc, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
        // Repaints only when the pointer crosses the edge, not on each move.
        if (in != st->pushed) st->pushed = in, InvalidateRect(h, nullptr, FALSE);
      }
      return 0;
    case WM_LBUTTONUP:
      if (st->tracking) {
        // The tracking flag, the capture and the pressed look are all settled before ButtonClicked
        // runs, because the parent's handler may open a dialog or move the focus. A release
        // outside the button ends the press without a click.
        st->tracking = false;
        ReleaseCapture();
        RECT rc;
        GetClientRect(h, &rc);
        bool in = PtInRect(&rc, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
        st->pushed = false;
        InvalidateRect(h, nullptr, FALSE);
        if (in) ButtonClicked(h);
      }
      return 0;
    case WM_KEYDOWN:
      if (wp == VK_SPACE) {
        st->pushed = true;
        InvalidateRect(h, nullptr, FALSE);
        return 0;
      }
      return DefWindowProc(h, msg, wp, lp);
    case WM_KEYUP:
      // The click comes on release, and only if the button is still pressed, so a space released
      // here after being pressed in another control does nothing.
      if (wp == VK_SPACE && st->pushed) {
        st->pushed = false;
        InvalidateRect(h, nullptr, FALSE);
        ButtonClicked(h);
      }
      return 0;
    // The space bar is dealt with as key down and key up; its character is swallowed here so that
    // it goes no further.
    case WM_CHAR:
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      // Losing the focus in mid-press cancels it: with tracking cleared, a later WM_LBUTTONUP
      // finds nothing to finish and no click is sent.
      if (msg == WM_KILLFOCUS && st->tracking) {
        st->tracking = false;
        st->pushed = false;
        ReleaseCapture();
      }
      InvalidateRect(h, nullptr, FALSE);
      if (GetWindowLongPtr(h, GWL_STYLE) & BS_NOTIFY)
        SendCommandToParent(h, msg == WM_SETFOCUS ? BN_SETFOCUS : BN_KILLFOCUS);
      return 0;
    // Tells the dialog code what kind of button this is, so that it can find the default push
    // button and treat radio buttons as a group.
    case WM_GETDLGCODE:
      if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (type == BS_PUSHBUTTON || type == BS_OWNERDRAW) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      if (IsRadioType(type)) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (type == BS_GROUPBOX) return DLGC_STATIC;
      return DLGC_BUTTON;
    case BM_GETCHECK:
      return LRESULT(st->check);
    case BM_SETCHECK: {
      // Three-state types accept 0 to 2 and cap larger values; for others any nonzero value means
      // checked. So 2 sent to a BS_AUTOCHECKBOX is stored as 1, and 5 sent to a BS_3STATE as 2.
      WPARAM v =
          (type == BS_3STATE || type == BS_AUTO3STATE) ? std::min<WPARAM>(wp, 2) : (wp ? 1 : 0);
      if (v != st->check) st->check = v, InvalidateRect(h, nullptr, FALSE);
      return 0;
    }
    case BM_GETSTATE:
      return LRESULT(st->check | (st->pushed ? BST_PUSHED : 0) | (GetFocus() == h ? BST_FOCUS : 0));
    case BM_SETSTATE:
      st->pushed = wp != 0;
      InvalidateRect(h, nullptr, FALSE);
      return 0;
    case BM_SETSTYLE: {
      Window* w = Get(h);
      // Only the type bits are replaced; bits such as WS_DISABLED and BS_NOTIFY in the sender's
      // value are ignored and the window's own are kept.
      w->style = (w->style & ~BS_TYPEMASK) | (DWORD(wp) & BS_TYPEMASK);
      if (lp) InvalidateRect(h, nullptr, FALSE);
      return 0;
    }
    case BM_CLICK:
      // Clicks directly, without focus, capture or a pressed look.
      ButtonClicked(h);
      return 0;
    case BM_SETIMAGE: {
      HBITMAP old = st->image;
      st->image = reinterpret_cast<HBITMAP>(lp);
      InvalidateRect(h, nullptr, FALSE);
      return reinterpret_cast<LRESULT>(old);
    }
    case BM_GETIMAGE:
      return reinterpret_cast<LRESULT>(st->image);
    case WM_ENABLE:
      InvalidateRect(h, nullptr, FALSE);
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- Static -------------------------------------------------------------------------------

struct StaticState : ControlState {
  // Kept for the sender as in a button: STM_SETIMAGE returns the previous handle and deletes
  // nothing.
  HBITMAP image = nullptr;
};

LRESULT StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<StaticState>(h);
  Window* w = Get(h);
  DWORD type = w->style & SS_TYPEMASK;
  switch (msg) {
    case WM_NCHITTEST:
      // A label takes clicks only when it is to tell its parent of them.
      if (!(w->style & SS_NOTIFY)) return HTTRANSPARENT;
      break;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (!hdc) return 0;
      RECT rc;
      GetClientRect(h, &rc);
      if (type == SS_OWNERDRAW) {
        DRAWITEMSTRUCT dis;
        dis.CtlType = ODT_STATIC;
        dis.CtlID = UINT(GetDlgCtrlID(h));
        dis.itemAction = ODA_DRAWENTIRE;
        // Starts from the disabled state alone, as a static has no pressed, checked or focused
        // look.
        dis.itemState = (w->style & WS_DISABLED) ? ODS_DISABLED : 0;
        dis.hwndItem = h;
        dis.hDC = hdc;
        dis.rcItem = rc;
        SendMessage(GetParent(h), WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
      } else if (type == SS_BLACKRECT || type == SS_GRAYRECT || type == SS_WHITERECT) {
        COLORREF c = type == SS_BLACKRECT  ? GetSysColor(COLOR_WINDOWFRAME)
                     : type == SS_GRAYRECT ? GetSysColor(COLOR_BTNSHADOW)
                                           : GetSysColor(COLOR_WINDOW);
        // Filled rectangles need no text or background colours, so they skip ControlColors, and
        // SS_SUNKEN has no effect on them.
        FillSolidRect(hdc, rc, c);
      } else {
        HBRUSH bg = ControlColors(h, hdc, WM_CTLCOLORSTATIC);
        if (!(w->ex_style & WS_EX_TRANSPARENT)) FillRect(hdc, &rc, bg);
        if (type == SS_BLACKFRAME) {
          FrameRect(hdc, &rc, GetSysColorBrush(COLOR_WINDOWFRAME));
        } else if (type == SS_ETCHEDHORZ) {
          // An etched line is two pixels thick at the top of the control, whatever the control's
          // height.
          RECT r{rc.left, rc.top, rc.right, rc.top + 2};
          DrawEdge(hdc, &r, EDGE_ETCHED, BF_TOP);
        } else if (type == SS_ETCHEDVERT) {
          RECT r{rc.left, rc.top, rc.left + 2, rc.bottom};
          DrawEdge(hdc, &r, EDGE_ETCHED, BF_LEFT);
        } else if (type == SS_ETCHEDFRAME) {
          RECT r = rc;
          DrawEdge(hdc, &r, EDGE_ETCHED, BF_RECT);
        } else if (type == SS_BITMAP || type == SS_ICON) {
          if (st->image) {
            if (w->style & SS_CENTERIMAGE)
              DrawBitmapCentered(hdc, st->image, rc);
            else
              DrawBitmapAt(hdc, st->image, 0, 0);
          }
        } else {
          // Builds the text format in steps, each able to override the one before: alignment,
          // wrapping, vertical centring, then ellipsis. For example, a plain left-aligned label
          // starts with DT_WORDBREAK, and SS_ENDELLIPSIS then makes it a single line.
          UINT fmt = type == SS_CENTER ? DT_CENTER : type == SS_RIGHT ? DT_RIGHT : DT_LEFT;
          if (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP)
            fmt |= DT_SINGLELINE;
          else
            fmt |= DT_WORDBREAK;
          if (w->style & SS_CENTERIMAGE) fmt = (fmt & ~DT_WORDBREAK) | DT_SINGLELINE | DT_VCENTER;
          if (w->style & SS_NOPREFIX) fmt |= DT_NOPREFIX;
          DWORD ell = w->style & SS_ELLIPSISMASK;
          if (ell == SS_ENDELLIPSIS) fmt |= DT_END_ELLIPSIS | DT_SINGLELINE;
          if (ell == SS_PATHELLIPSIS) fmt |= DT_PATH_ELLIPSIS | DT_SINGLELINE;
          if (ell == SS_WORDELLIPSIS) fmt |= DT_WORD_ELLIPSIS | DT_SINGLELINE;
          // The ellipsis styles add DT_SINGLELINE without removing the word break set earlier, so
          // the conflict is resolved here once for all of them.
          if (fmt & DT_SINGLELINE) fmt &= ~DT_WORDBREAK;
          SetBkMode(hdc, TRANSPARENT);
          if (w->style & WS_DISABLED) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
          DrawText(hdc, w->text, &rc, fmt);
        }
        if (w->style & SS_SUNKEN) {
          RECT r = rc;
          Draw3dRect(hdc, r, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
        }
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN:
      if (w->style & SS_NOTIFY) SendCommandToParent(h, STN_CLICKED);
      return 0;
    case WM_LBUTTONDBLCLK:
      if (w->style & SS_NOTIFY) SendCommandToParent(h, STN_DBLCLK);
      return 0;
    case STM_SETIMAGE: {
      HBITMAP old = st->image;
      st->image = reinterpret_cast<HBITMAP>(lp);
      InvalidateRect(h, nullptr, TRUE);
      return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETIMAGE:
      return reinterpret_cast<LRESULT>(st->image);
    case WM_GETDLGCODE:
      return DLGC_STATIC;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- Edit ---------------------------------------------------------------------------------

struct EditState : ControlState {
  // Caret and anchor are byte offsets into the window's text. The selection lies between them in
  // either order: the anchor stays where it began and the caret is the end that moves. Equal
  // values mean no selection.
  size_t caret = 0;
  size_t anchor = 0;
  // Counted in bytes, so a character outside ASCII uses up more than one.
  size_t limit = 30000;
  bool modified = false;
  int scroll = 0;  // pixels the text is moved left to keep the caret in view
};

// Steps over whole UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. In
// "aé" (three bytes) offset 3 goes back over the second byte of é to 1. At the start it stays at
// 0.
size_t PrevChar(const std::string& s, size_t i) {
  if (i == 0) return 0;
  --i;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}
// The counterpart of PrevChar: in "aé" offset 1 moves to 3. At the end it returns the size again,
// so a loop using it needs an end test of its own.
size_t NextChar(const std::string& s, size_t i) {
  if (i >= s.size()) return s.size();
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Call after a successful EditReplace, once text and caret are in their new state, because the
// parent may read both while handling the notifications.
void EditChanged(HWND h) {
  auto* st = StateOf<EditState>(h);
  st->modified = true;
  InvalidateRect(h, nullptr, TRUE);
  SendCommandToParent(h, EN_UPDATE);
  SendCommandToParent(h, EN_CHANGE);
}

// Replaces the selection; false when the limit refuses it.
bool EditReplace(HWND h, std::string_view with) {
  Window* w = Get(h);
  auto* st = StateOf<EditState>(h);
  size_t a = std::min(st->caret, st->anchor), b = std::max(st->caret, st->anchor);
  // The text belongs to the window, so the offsets are cut to its present length before they are
  // used; std::string::replace throws when its start lies past the end.
  a = std::min(a, w->text.size());
  b = std::min(b, w->text.size());
  // Checks the length the text would have afterwards: 10 bytes with 2 selected and 4 to insert
  // makes 12. If that is over the limit nothing changes at all; the new text is not shortened to
  // fit.
  if (w->text.size() - (b - a) + with.size() > st->limit) {
    SendCommandToParent(h, EN_MAXTEXT);
    return false;
  }
  w->text.replace(a, b - a, with);
  // The caret ends up after the inserted text with nothing selected. For an empty replacement that
  // is where the removed part began.
  st->caret = st->anchor = a + with.size();
  return true;
}

// One star per byte and not per character, so caret and anchor can index the shown text just as
// they index the real one.
std::string Shown(const Window* w) {
  if (w->style & ES_PASSWORD) return std::string(w->text.size(), '*');
  return w->text;
}

LRESULT EditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<EditState>(h);
  Window* w = Get(h);
  bool multiline = w->style & ES_MULTILINE;
  // Read from the style for each message, so EM_SETREADONLY takes effect from the next one.
  bool readonly = w->style & ES_READONLY;
  switch (msg) {
    case WM_CREATE:
      st->caret = st->anchor = w->text.size();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (!hdc) return 0;
      RECT rc;
      GetClientRect(h, &rc);
      HBRUSH bg = ControlColors(
          h, hdc, (readonly || (w->style & WS_DISABLED)) ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
      FillRect(hdc, &rc, bg);
      if (w->style & WS_DISABLED) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
      SetBkMode(hdc, TRANSPARENT);
      std::string text = Shown(w);
      RECT tr{rc.left + 2, rc.top + 1, rc.right - 2, rc.bottom - 1};
      UINT fmt = DT_NOPREFIX | DT_EDITCONTROL;
      DWORD align = w->style & 3;
      fmt |= align == ES_CENTER ? DT_CENTER : align == ES_RIGHT ? DT_RIGHT : DT_LEFT;
      fmt |= multiline ? DT_WORDBREAK : (DT_SINGLELINE | DT_VCENTER);
      SIZE full{};
      GetTextExtentPoint32(hdc, text, &full);
      SIZE upto{};
      GetTextExtentPoint32(hdc, std::string_view(text).substr(0, std::min(st->caret, text.size())),
                           &upto);
      // Keeps the caret in view by moving the text. In a control 100 wide tr is 96 and avail 94; a
      // caret at 120 gives a scroll of 26, and the text starts at 2 - 26 = -24, which puts the
      // caret at 96. If the caret then goes back to 10, scroll becomes 10 and it sits at the left
      // edge. Centred, right-aligned and multi-line text is not scrolled.
      if (!multiline && align == ES_LEFT) {
        int avail = tr.Width() - 2;
        if (upto.cx - st->scroll > avail) st->scroll = upto.cx - avail;
        if (upto.cx < st->scroll) st->scroll = upto.cx;
        tr.left -= st->scroll;
      }
      bool focused = GetFocus() == h;
      if (focused && st->caret != st->anchor && !multiline) {
        size_t a = std::min(st->caret, st->anchor), b = std::max(st->caret, st->anchor);
        SIZE sa{}, sb{};
        GetTextExtentPoint32(hdc, std::string_view(text).substr(0, a), &sa);
        GetTextExtentPoint32(hdc, std::string_view(text).substr(0, b), &sb);
        // Matches the vertical centring that DT_VCENTER gives the text, so the bar lies behind the
        // letters. It has to be drawn before the text or it would cover it.
        int y0 = tr.top + (tr.Height() - full.cy) / 2;
        RECT sel{tr.left + sa.cx, y0, tr.left + sb.cx, y0 + std::max(full.cy, LONG(12))};
        FillSolidRect(hdc, sel, GetSysColor(COLOR_HIGHLIGHT));
      }
      DrawText(hdc, text, &tr, fmt);
      if (focused && st->caret != st->anchor && !multiline) {
        // The selected part again, in the highlight's text colour.
        size_t a = std::min(st->caret, st->anchor), b = std::max(st->caret, st->anchor);
        SIZE sa{}, sb{};
        GetTextExtentPoint32(hdc, std::string_view(text).substr(0, a), &sa);
        GetTextExtentPoint32(hdc, std::string_view(text).substr(0, b), &sb);
        // The whole text is drawn again, clipped to the selection, so the letters land exactly on
        // the first pass. Restoring the context removes the clip and the colour before the caret
        // is drawn.
        int saved = SaveDC(hdc);
        IntersectClipRect(hdc, tr.left + sa.cx, rc.top, tr.left + sb.cx, rc.bottom);
        SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        DrawText(hdc, text, &tr, fmt);
        RestoreDC(hdc, saved);
      }
      if (focused && !multiline) {
        // The minimum height of 12 keeps the caret visible when the text measures less.
        int y0 = tr.top + (tr.Height() - std::max(full.cy, LONG(12))) / 2;
        RECT caret{tr.left + upto.cx, y0, tr.left + upto.cx + 1, y0 + std::max(full.cy, LONG(12))};
        FillSolidRect(hdc, caret, GetSysColor(COLOR_WINDOWTEXT));
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_SETTEXT: {
      // The limit is for typing; set text is taken whole.
      w->text = lp ? reinterpret_cast<const char*>(lp) : "";
      st->caret = st->anchor = 0;
      st->scroll = 0;
      st->modified = false;
      InvalidateRect(h, nullptr, TRUE);
      // Only a single-line field reports set text to its parent. Either way the field counts as
      // unmodified, which is why EditChanged is not used here.
      if (!multiline) {
        SendCommandToParent(h, EN_UPDATE);
        SendCommandToParent(h, EN_CHANGE);
      }
      return TRUE;
    }
    case WM_CHAR: {
      unsigned char c = static_cast<unsigned char>(wp);
      if (c == '\b') {
        if (readonly) return MessageBeep(0), 0;
        // With nothing selected, the character before the caret is made the selection and then
        // replaced by nothing. At offset 0 both ends stay equal and nothing is sent.
        if (st->caret == st->anchor) st->anchor = PrevChar(w->text, st->caret);
        if (st->caret != st->anchor && EditReplace(h, "")) EditChanged(h);
        return 0;
      }
      if (c == '\r') {
        if (multiline && (w->style & ES_WANTRETURN) && !readonly && EditReplace(h, "\r\n"))
          EditChanged(h);
        return 0;
      }
      // Drops control characters, which also covers those that come with Ctrl shortcuts. Bytes
      // from 128 up pass, as they are parts of UTF-8 characters.
      if (c < 32 || c == 127) return 0;
      if (readonly) return MessageBeep(0), 0;
      if ((w->style & ES_NUMBER) && !(c >= '0' && c <= '9')) return MessageBeep(0), 0;
      char ch = char((w->style & ES_UPPERCASE) ? std::toupper(c) : c);
      if (EditReplace(h, std::string_view(&ch, 1))) EditChanged(h);
      return 0;
    }
    case WM_KEYDOWN: {
      // GetKeyState sets the high bit for a held key, which makes the SHORT negative.
      const bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0;
      // The field of a combo box: the list's keys go to the combo.
      if (HWND combo = GetParent(h); combo && (wp == VK_ESCAPE || wp == VK_RETURN ||
                                               ((wp == VK_UP || wp == VK_DOWN) && !multiline))) {
        if (Window* c = Get(combo); c && c->cls && c->cls->name == WC_COMBOBOX)
          return SendMessage(combo, msg, wp, lp);
      }
      switch (wp) {
        case VK_LEFT:
          st->caret = PrevChar(w->text, st->caret);
          break;
        case VK_RIGHT:
          st->caret = NextChar(w->text, st->caret);
          break;
        case VK_HOME:
          st->caret = 0;
          break;
        case VK_END:
          st->caret = w->text.size();
          break;
        case VK_DELETE:
          // Shift+Delete cuts, and below Ctrl+Insert copies and Shift+Insert pastes: the older
          // forms of Ctrl+X, Ctrl+C and Ctrl+V.
          if (shift) return EditProc(h, WM_CUT, 0, 0);
          if (readonly) return MessageBeep(0), 0;
          if (st->caret == st->anchor) st->anchor = NextChar(w->text, st->caret);
          if (st->caret != st->anchor && EditReplace(h, "")) EditChanged(h);
          return 0;
        case VK_INSERT:
          if (ctrl) return EditProc(h, WM_COPY, 0, 0);
          if (shift) return EditProc(h, WM_PASTE, 0, 0);
          return 0;
        case 'A':
          if (!ctrl) return DefWindowProc(h, msg, wp, lp);
          st->anchor = 0;
          st->caret = w->text.size();
          InvalidateRect(h, nullptr, TRUE);
          return 0;
        case 'C':
        case 'X':
        case 'V':
          if (!ctrl) return DefWindowProc(h, msg, wp, lp);
          return EditProc(h, wp == 'C' ? WM_COPY : wp == 'X' ? WM_CUT : WM_PASTE, 0, 0);
        default:
          return DefWindowProc(h, msg, wp, lp);
      }
      // With Shift held the caret moves and the anchor stays: the selection grows or shrinks.
      if (!shift) st->anchor = st->caret;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_COPY:
    case WM_CUT: {
      size_t a = std::min(st->caret, st->anchor), b = std::max(st->caret, st->anchor);
      // With an empty selection the clipboard is left as it was.
      b = std::min(b, w->text.size());
      // A password field gives nothing away.
      if (a >= b || (w->style & ES_PASSWORD)) return 0;
      SetClipboardText(w->text.substr(a, b - a));
      // On a read-only field a cut still copies; only the removal is skipped.
      if (msg == WM_CUT && !readonly && EditReplace(h, "")) EditChanged(h);
      return 0;
    }
    case WM_PASTE: {
      if (readonly) return MessageBeep(0), 0;
      std::string text = GetClipboardText();
      // One line takes the clipboard's first line.
      if (!multiline) text = text.substr(0, text.find_first_of("\r\n"));
      // One character that is not a digit refuses the whole paste; digits are not picked out of
      // it.
      if ((w->style & ES_NUMBER) && text.find_first_not_of("0123456789") != std::string::npos)
        return MessageBeep(0), 0;
      if (EditReplace(h, text)) EditChanged(h);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_MOUSEMOVE: {
      // Moves count only while the button is down and this field holds the capture, so a drag
      // begun elsewhere does not select text here.
      if (msg == WM_MOUSEMOVE && (!(wp & MK_LBUTTON) || GetCapture() != h))
        return DefWindowProc(h, msg, wp, lp);
      if (msg == WM_LBUTTONDOWN) SetFocus(h);
      HDC hdc = GetDC(h);
      std::string text = Shown(w);
      // Turns the pointer position into a distance from the start of the text, undoing the 2 pixel
      // inset and the scroll that WM_PAINT applies.
      int x = GET_X_LPARAM(lp) - 2 + st->scroll;
      size_t best = 0;
      for (size_t i = 0; i <= text.size(); i = NextChar(text, i)) {
        SIZE s{};
        GetTextExtentPoint32(hdc, std::string_view(text).substr(0, i), &s);
        SIZE n{};
        size_t next = NextChar(text, i);
        GetTextExtentPoint32(hdc, std::string_view(text).substr(0, next), &n);
        // The caret goes to the nearer edge of the character under the pointer.
        if (s.cx <= x) best = (i < text.size() && x >= (s.cx + n.cx) / 2) ? next : i;
        // NextChar returns the size again at the end of the text, so without this break the loop
        // would never finish.
        if (i == text.size()) break;
      }
      ReleaseDC(h, hdc);
      st->caret = best;
      if (msg == WM_LBUTTONDOWN) {
        // Shift extends the selection from where it was; a press alone places the caret.
        if (!(wp & MK_SHIFT)) st->anchor = best;
        SetCapture(h);
      }
      // On a move only the caret has changed, so the selection stretches from the pressed point to
      // the pointer.
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_LBUTTONUP:
      if (GetCapture() == h) ReleaseCapture();
      return 0;
    case WM_LBUTTONDBLCLK:
      // A double click selects the whole text, not a word.
      st->anchor = 0;
      st->caret = w->text.size();
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_SETFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      SendCommandToParent(h, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      SendCommandToParent(h, EN_KILLFOCUS);
      return 0;
    case WM_GETDLGCODE: {
      LRESULT r = DLGC_WANTCHARS | DLGC_WANTARROWS;
      if (multiline && (w->style & ES_WANTRETURN)) r |= DLGC_WANTALLKEYS;
      // A combo box's field asks its combo, whose dropped list wants Return and Escape.
      if (HWND combo = GetParent(h)) {
        if (Window* c = Get(combo); c && c->cls && c->cls->name == WC_COMBOBOX)
          r |= SendMessage(combo, WM_GETDLGCODE, wp, lp) & DLGC_WANTALLKEYS;
      }
      return r;
    }
    case EM_GETSEL: {
      // The smaller offset comes first whichever way the selection was made, so the sender cannot
      // tell which end has the caret.
      DWORD a = DWORD(std::min(st->caret, st->anchor)), b = DWORD(std::max(st->caret, st->anchor));
      if (wp) *reinterpret_cast<DWORD*>(wp) = a;
      if (lp) *reinterpret_cast<DWORD*>(lp) = b;
      // The packed result has 16 bits for each offset: 70000 would read as 4464. For long text use
      // the two pointers, which get the full values.
      return MAKELRESULT(a, b);
    }
    case EM_SETSEL: {
      // A negative start drops the selection and leaves the caret in place; a negative end means
      // the end of the text. So 0 and -1 select everything, and larger offsets are cut to the
      // length.
      intptr_t a = intptr_t(wp), b = intptr_t(lp);
      size_t n = w->text.size();
      if (a < 0) {
        st->anchor = st->caret;
      } else {
        st->anchor = std::min(size_t(a), n);
        st->caret = b < 0 ? n : std::min(size_t(b), n);
      }
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case EM_REPLACESEL: {
      // Works on a read-only field too, since that style only holds back the user. The typing
      // limit does apply, and a null text deletes the selection.
      if (EditReplace(h, lp ? reinterpret_cast<const char*>(lp) : "")) EditChanged(h);
      return 0;
    }
    case EM_LIMITTEXT:
      // Zero stands for the largest limit, not for a field that takes no text.
      st->limit = wp ? size_t(wp) : size_t(0x7FFFFFFE);
      return 0;
    case EM_GETLIMITTEXT:
      return LRESULT(st->limit);
    case EM_SETREADONLY:
      if (wp)
        w->style |= ES_READONLY;
      else
        w->style &= ~ES_READONLY;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    case EM_GETMODIFY:
      return st->modified ? TRUE : FALSE;
    case EM_SETMODIFY:
      st->modified = wp != 0;
      return 0;
    case EM_GETLINECOUNT:
      // Counts line ends in the text, not wrapped lines: "a\r\nb" gives 2 and empty text gives 1.
      return LRESULT(1 + std::count(w->text.begin(), w->text.end(), '\n'));
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- Scroll bar control -------------------------------------------------------------------

struct ScrollBarState : ControlState {
  ScrollData d;
  bool dragging = false;
};

// The position travels in the high word of wParam and keeps only its low 16 bits. A parent with a
// larger range can ask for the full value with SBM_GETSCROLLINFO and SIF_TRACKPOS.
void ScrollToParent(HWND h, UINT code, int pos) {
  bool vertical = GetWindowLongPtr(h, GWL_STYLE) & SBS_VERT;
  SendMessage(GetParent(h), vertical ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, unsigned(pos)),
              reinterpret_cast<LPARAM>(h));
}

LRESULT ScrollBarProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<ScrollBarState>(h);
  bool vertical = GetWindowLongPtr(h, GWL_STYLE) & SBS_VERT;
  RECT rc;
  GetClientRect(h, &rc);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (hdc) DrawScrollBar(hdc, rc, vertical, st->d, IsWindowEnabled(h));
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN: {
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      int code = ScrollHitTest(rc, vertical, st->d, p);
      // Only the thumb starts a drag. Any other part sends its code at once, followed by
      // SB_ENDSCROLL, and a negative code means nothing was hit.
      if (code == int(SB_THUMBTRACK)) {
        st->dragging = true;
        SetCapture(h);
      } else if (code >= 0) {
        ScrollToParent(h, UINT(code), 0);
        ScrollToParent(h, SB_ENDSCROLL, 0);
      }
      return 0;
    }
    case WM_MOUSEMOVE:
      if (st->dragging) {
        int len = vertical ? rc.Height() : rc.Width();
        int thick = vertical ? rc.Width() : rc.Height();
        // Maps the pointer to a position, leaving out one bar thickness at each end. For a bar 200
        // long and 16 thick, track is 168; with range 0 to 99 and page 10, span is 90, so a
        // pointer at 100 gives 84 * 90 / 168 = 45. The minimum of 1 for track avoids dividing by
        // zero on a very short bar, and the 64-bit product avoids overflow with large ranges.
        int at = (vertical ? GET_Y_LPARAM(lp) : GET_X_LPARAM(lp)) - thick;
        int track = std::max(1, len - 2 * thick);
        int span = st->d.max - st->d.min + 1 - std::max(1, int(st->d.page));
        st->d.track =
            ClampScrollPos(st->d, st->d.min + int(int64_t(at) * std::max(0, span) / track));
        // Only d.track changes during a drag; d.pos stays until the parent answers by setting a
        // new position.
        ScrollToParent(h, SB_THUMBTRACK, st->d.track);
      }
      return 0;
    case WM_LBUTTONUP:
      if (st->dragging) {
        st->dragging = false;
        ReleaseCapture();
        ScrollToParent(h, SB_THUMBPOSITION, st->d.track);
        ScrollToParent(h, SB_ENDSCROLL, 0);
      }
      return 0;
    case SBM_SETPOS: {
      int old = st->d.pos;
      // Clamped to the current range, so set the range before the position.
      st->d.pos = ClampScrollPos(st->d, int(wp));
      if (lp) InvalidateRect(h, nullptr, FALSE);
      return old;
    }
    case SBM_GETPOS:
      return st->d.pos;
    case SBM_SETRANGE:
      st->d.min = int(wp);
      // A maximum below the minimum is raised to it, so the range is never inverted.
      st->d.max = std::max(int(wp), int(lp));
      st->d.pos = ClampScrollPos(st->d, st->d.pos);
      InvalidateRect(h, nullptr, FALSE);
      return 0;
    case SBM_GETRANGE:
      if (wp) *reinterpret_cast<int*>(wp) = st->d.min;
      if (lp) *reinterpret_cast<int*>(lp) = st->d.max;
      return 0;
    case SBM_SETSCROLLINFO: {
      auto* si = reinterpret_cast<const SCROLLINFO*>(lp);
      if (si->fMask & SIF_RANGE) st->d.min = si->nMin, st->d.max = std::max(si->nMin, si->nMax);
      if (si->fMask & SIF_PAGE) st->d.page = si->nPage;
      if (si->fMask & SIF_POS) st->d.pos = si->nPos;
      // Clamping waits until range, page and position are all in, as one message may change the
      // three together and the limits depend on the first two. It also runs when only the range or
      // page changed, since the old position may no longer fit. The result is returned, so the
      // sender sees where the bar really stands.
      st->d.pos = ClampScrollPos(st->d, st->d.pos);
      if (wp) InvalidateRect(h, nullptr, FALSE);
      return st->d.pos;
    }
    case SBM_GETSCROLLINFO: {
      auto* si = reinterpret_cast<SCROLLINFO*>(lp);
      if (si->fMask & SIF_RANGE) si->nMin = st->d.min, si->nMax = st->d.max;
      if (si->fMask & SIF_PAGE) si->nPage = st->d.page;
      if (si->fMask & SIF_POS) si->nPos = st->d.pos;
      if (si->fMask & SIF_TRACKPOS) si->nTrackPos = st->d.track;
      return TRUE;
    }
  }
  return DefWindowProc(h, msg, wp, lp);
}

}  // namespace

void RegisterBasicControls() {
  HCURSOR arrow = LoadCursor(nullptr, IDC_ARROW);
  // CS_DBLCLKS is what brings WM_LBUTTONDBLCLK to the button, static and edit procedures, each of
  // which has a case for it.
  RegisterBuiltinClass(WC_BUTTON, CALLBACK_ButtonProc, CS_DBLCLKS, nullptr, arrow);
  RegisterBuiltinClass(WC_STATIC, StaticProc, CS_DBLCLKS, nullptr, arrow);
  RegisterBuiltinClass(WC_EDIT, EditProc, CS_DBLCLKS, nullptr, LoadCursor(nullptr, IDC_IBEAM));
  // Registered without CS_DBLCLKS: the procedure has no double-click case, and quick presses on an
  // arrow should each arrive as WM_LBUTTONDOWN and scroll one step.
  RegisterBuiltinClass(WC_SCROLLBAR, ScrollBarProc, 0, nullptr, arrow);
}

}  // namespace win::detail
