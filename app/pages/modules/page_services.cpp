// The program's services as the controls reach them.
#include "tv3pages/page_services.h"

#include <cstring>

#include "tv3app/app_setup.h"
#include "tv3app/message_output.h"
#include "tv3app/vnt_kernel.h"
#include "tv3farm/shell_utils.h"
#include "win/dialogs.h"

namespace tv3pages {

namespace {
// Gives page controls one replaceable table of callbacks for program work, along with small
// helpers for text copying and file choosing. Defaults builds the table with lambdas that look up
// the kernel, message output or setup when they are called, not when the table is built. Services
// keeps the table for the whole run and hands out a modifiable reference, so a member assigned
// through it redirects later calls until ResetServices puts the defaults back.
PageServices Defaults() {
  PageServices s;
  s.compile_config_list = [](CVNTPropertyList* list, int mode) {
    return tv3app::Kernel().CompileConfigList(list, mode);
  };
  s.report_status = [](int status) { return tv3app::Messages().ReportStatus(status); };
  s.color = [](int index) {
    return win::COLORREF(tv3app::GetColor(tv3app::DefaultSetup(), index));
  };
  s.sample_to_bitmap = [](TPISample* sample, int x, int y, int cx, int cy, int zoom,
                          win::HBITMAP* out) {
    return tv3app::Kernel().Sample2Bitmap(sample, x, y, cx, cy, zoom, out, nullptr);
  };
  s.release_sample = [](TPISample* sample) { return tv3app::Kernel().ReleaseSample(sample); };
  s.start_program = [](const std::vector<std::string>& argv) {
    return tv3farm::StartProgram(argv);
  };
  s.show_text = [](const std::string& text) { tv3app::Messages().ShowMessage(text); };
  return s;
}
// Stays at -1 until SetRowUnit stores a value, so -1 from RowUnit means that none was given.
int g_row_unit = -1;
}  // namespace

PageServices& Services() {
  static PageServices s = Defaults();
  return s;
}
void ResetServices() {
  Services() = Defaults();
}

int RowUnit() {
  return g_row_unit;
}
void SetRowUnit(int pixels) {
  g_row_unit = pixels;
}

// Keeps one byte for the terminator: size 4 and abcdef give abc. A null text gives an empty
// string.
void CopyBounded(char* out, size_t size, const char* text) {
  if (!out || size == 0) return;
  size_t n = text ? std::min(std::strlen(text), size - 1) : 0;
  if (n) std::memcpy(out, text, n);
  out[n] = 0;
}

CMultiFileDialog::CMultiFileDialog(win::BOOL open, const char* default_extension,
                                   const char* initial_file, win::DWORD flags, const char* filter,
                                   win::HWND parent)
    : open_(open != 0),
      extension_(default_extension ? default_extension : ""),
      initial_(initial_file ? initial_file : ""),
      filter_(filter ? filter : ""),
      flags_(flags),
      parent_(parent) {}

int CMultiFileDialog::DoModal() {
  paths_.clear();
  // The chooser's filter: the "|"-separated pairs as NUL-separated texts.
  std::string filter = filter_;
  // The extra NUL and the string's own terminator together end the list with the double NUL the
  // chooser needs: A|*.a becomes A, NUL, *.a, NUL, NUL.
  for (char& c : filter)
    if (c == '|') c = 0;
  filter.push_back(0);
  std::vector<char> file(32768, 0);
  CopyBounded(file.data(), file.size(), initial_.c_str());
  win::OPENFILENAME ofn;
  ofn.hwndOwner = parent_;
  ofn.lpstrFilter = filter_.empty() ? nullptr : filter.c_str();
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = win::DWORD(file.size());
  ofn.Flags = flags_;
  ofn.lpstrDefExt = extension_.empty() ? nullptr : extension_.c_str();
  win::BOOL ok = open_ ? win::GetOpenFileName(&ofn) : win::GetSaveFileName(&ofn);
  // 2 and 1 are the values of IDCANCEL and IDOK, so callers can test the result as for a dialog.
  if (!ok) return 2;
  if (flags_ & win::OFN_ALLOWMULTISELECT) {
    // Folder, NUL, names, NUL NUL; or one full path.
    const char* p = file.data();
    std::string folder = p;
    p += folder.size() + 1;
    // The buffer started out zeroed, so after a lone path the next byte is NUL. With /m, a.avi and
    // b.avi it is the first letter of a.avi, and the paths become /m/a.avi and /m/b.avi.
    if (!*p) {
      paths_.push_back(folder);
    } else {
      for (; *p; p += std::strlen(p) + 1) paths_.push_back(folder + "/" + p);
    }
  } else {
    paths_.push_back(file.data());
  }
  return paths_.empty() || paths_[0].empty() ? 2 : 1;
}

std::string BrowseForFolder(win::HWND owner, const char* start, const char* title) {
  win::BROWSEINFO bi;
  bi.hwndOwner = owner;
  bi.lpszTitle = title;
  bi.initial = start;
  bi.ulFlags = win::BIF_RETURNONLYFSDIRS | win::BIF_NEWDIALOGSTYLE;
  char path[260] = {};
  if (!win::BrowseForFolder(bi, path, sizeof(path))) return {};
  return path;
}

}  // namespace tv3pages
