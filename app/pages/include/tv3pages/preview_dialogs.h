// The test-encode dialog (a source, a duration and a start for a short test encode) and the
// error list that collects the failures of adding several files and shows them together.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sui/dialogs.h"
#include "tv3app/document.h"
#include "tv3pages/misc_controls.h"

namespace tv3pages {

// "hh:mm:ss" of a tick count; "--:--:--" for -1; past 48 hours "00:00:00".
std::string FormatTicksAsTime(int64_t ticks);

// The durations a test encode offers for a source of that many seconds: text and value.
struct DurationChoice {
  std::string text;
  int seconds;
};
std::vector<DurationChoice> TestDurations(int64_t source_seconds);

class CTestEncodeDlg : public sui::CSUIDialog {
 public:
  enum : win::UINT {
    IDC_SOURCES = 1957,
    IDC_DURATIONS = 1958,
    IDC_START = 1960,
    IDC_START_TEXT = 1961
  };
  // Settings 3 (source), 4 (duration) and 5 (start in seconds) of the program's values.
  enum : int { kSourceSetting = 3, kDurationSetting = 4, kStartSetting = 5 };
  CTestEncodeDlg(tv3app::CVantiroDoc* doc, win::mfc::CWnd* parent, int last_source = 0);
  static const win::DialogTemplate& Template();
  win::BOOL OnInitDialog() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  void OnHScroll(win::UINT code, win::UINT pos, win::HWND bar) override;
  void OnDestroy() override;
  void FillDurations();
  void UpdateStartRange();
  void ShowStart();
  int64_t SourceSeconds() const;

  win::mfc::CComboBox sources, durations;
  win::mfc::CSliderCtrl start;

 private:
  tv3app::CVantiroDoc* doc_;
  int last_source_;
};

// The errors of one adding of files; shown together when it ends.
class CErrorList {
 public:
  struct Entry {
    std::string file, text;
  };
  void Add(const char* file, const char* text);
  // Shows the collected entries (through the shower, the dialog by default), then forgets them.
  void ShowAndClear();
  const std::vector<Entry>& Entries() const { return entries_; }
  bool collecting = true;
  std::function<void(const std::vector<Entry>&)> shower;

 private:
  std::vector<Entry> entries_;
};

// A text as it fits a width: "..." and the end of the text when it is wider.
std::string ShortenFromStart(const std::string& text, int width,
                             const std::function<int(const std::string&)>& measure);

class CErrorListDlg : public sui::CSUIDialog {
 public:
  enum : win::UINT { IDC_LIST = 1014, IDC_MESSAGE = 1845, IDC_SPLITTER = 1844 };
  explicit CErrorListDlg(const std::vector<CErrorList::Entry>& entries,
                         win::mfc::CWnd* parent = nullptr);
  static const win::DialogTemplate& Template();
  win::BOOL OnInitDialog() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  void OnSelection();

  win::mfc::CListBox list;
  CSplitterCtrl splitter{2};

 private:
  std::vector<CErrorList::Entry> entries_;
};

}  // namespace tv3pages
