// The movie-properties dialog: the movie's details as a read-only text the user can read and
// copy, closed with Cancel or Close.
#pragma once

#include <string>

#include "win/dialogs.h"

namespace vntiqt3 {

constexpr int kMoviePropertiesDialog = 107;
constexpr int kMoviePropertiesText = 1000;
constexpr int kMoviePropertiesClose = 1001;

const win::DialogTemplate& MoviePropertiesTemplate();
// WM_INITDIALOG carries the details text (a NUL-ended string that outlives the dialog).
win::INT_PTR MoviePropertiesProc(win::HWND window, win::UINT message, win::WPARAM wp,
                                 win::LPARAM lp);
// Runs the dialog modally on `parent` from the module's template store.
win::INT_PTR ShowMovieProperties(win::HINSTANCE module, win::HWND parent,
                                 const std::string& details);

}  // namespace vntiqt3
