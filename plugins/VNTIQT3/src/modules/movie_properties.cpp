/*
 * Shows a movie's details in a dialog with a read-only, scrolling text box and a close button.
 * ShowMovieProperties registers the dialog template, makes a copy of the text with CR LF line ends
 * and hands that copy's pointer to the dialog as its init parameter. MoviePropertiesProc puts the
 * text into the box on WM_INITDIALOG, with null taken as empty, and ends the dialog on the button
 * or on IDCANCEL.
 */
#include "vntiqt3/movie_properties.h"

#include "sui/sui.h"
#include "win/controls.h"
#include "win/window.h"

namespace vntiqt3 {

using namespace win;

const DialogTemplate& MoviePropertiesTemplate() {
  static const DialogTemplate t = [] {
    DialogTemplate d;
    d.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER;
    d.cx = 188 + 14;
    d.cy = 192 + 35;
    d.caption = "Movie properties";
    d.font_face = "Tahoma";
    d.point_size = 8;
    d.items.push_back({"Edit", "", kMoviePropertiesText,
                       ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP, 0, 7,
                       7, 188, 192, true});
    d.items.push_back({"Button", "Close", kMoviePropertiesClose, BS_DEFPUSHBUTTON | WS_TABSTOP, 0,
                       145, 206, 50, 14, true});
    return d;
  }();
  return t;
}

INT_PTR MoviePropertiesProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_INITDIALOG) {
    const char* text = reinterpret_cast<const char*>(lp);
    SetDlgItemText(window, kMoviePropertiesText, text ? text : "");
    return 1;
  }
  if (message == WM_COMMAND && (LOWORD(wp) == IDCANCEL || LOWORD(wp) == kMoviePropertiesClose)) {
    EndDialog(window, LOWORD(wp));
    return 1;
  }
  return 0;
}

INT_PTR ShowMovieProperties(HINSTANCE module, HWND parent, const std::string& details) {
  RegisterDialogTemplate(module, kMoviePropertiesDialog, MoviePropertiesTemplate());
  // Multi-line edits break lines at CR LF.
  std::string text;
  for (char c : details) {
    // A CR already copied before the LF is not doubled: "a\r\nb" stays as it is, while "a\nb"
    // becomes "a\r\nb".
    if (c == '\n' && (text.empty() || text.back() != '\r')) text += '\r';
    text += c;
  }
  return SUIDialogBoxParam(module, MAKEINTRESOURCE(kMoviePropertiesDialog), parent,
                           &MoviePropertiesProc, reinterpret_cast<LPARAM>(text.c_str()));
}

}  // namespace vntiqt3
