// The wizard: a four-page sheet from one source file through one target template and its
// output file to a running conversion with progress, without the main window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sui/dialogs.h"
#include "tv3app/document.h"
#include "tv3pages/edit_controls.h"
#include "tv3pages/filter_list_box.h"
#include "tv3pages/misc_controls.h"
#include "tv3pages/tab_bar.h"
#include "vntkrnl/job_manager.h"

namespace tv3pages {

// Milliseconds of a steady clock: the pages' timings never jump with the wall clock. Tests
// put their own in.
std::function<uint64_t()>& PageClock();
uint64_t PageNow();

// "h:mm:ss"; "--:--:--" for -1.
std::string TimeMsToText(int64_t ms);

// The progress page's labels for a time elapsed and steps done of a total.
struct ProgressLabels {
  std::string elapsed, remaining, total, fps;
};
ProgressLabels MakeProgressLabels(uint64_t elapsed_ms, unsigned done, unsigned total);

// The time of a frame and the frame of a time at a frame duration of d0 / d1 ticks; 0 when
// the divisor is 0.
int64_t FrameTime(int64_t frame, const VNTTimeBase& base);
int64_t TimeFrame(int64_t time, const VNTTimeBase& base);
// A time code without the drop-frame form.
std::string WizardTimeCode(int64_t time, const VNTTimeBase& base);

class CWizSheet : public sui::CSUITabDialog {
 public:
  CWizSheet(const char* title, win::mfc::CWnd* parent, int first_page, bool no_source_page,
            JobManager* jm, tv3app::CVantiroDoc* doc);
  ~CWizSheet() override;
  void OnDestroy() override;
  win::BOOL OnEraseBkgnd(win::HDC hdc) override;
  // Gives back the job unless it is kept (the player is closed in any case).
  void CleanUp();

  CVNTDstModule* target = nullptr;
  CVNTSrcModule* source = nullptr;
  TPIGuid templateId{};
  bool keepJob = false;
  bool noSourcePage = false;
  JobManager* jm;
  tv3app::CVantiroDoc* doc;

 private:
  bool cleaned_ = false;
};

// What every wizard page shares: the sheet's engine and job.
class CWizPage : public sui::CSUITabPage {
 public:
  explicit CWizPage(const win::DialogTemplate& tmpl);
  // The template the page is made from.
  const win::DialogTemplate& OwnTemplate() const { return template_; }
  CWizSheet* Sheet() const { return dynamic_cast<CWizSheet*>(sheet); }
  CVNTSrcModule* GetWizardSource() const { return Sheet() ? Sheet()->source : nullptr; }
  CVNTDstModule* GetWizardTarget() const { return Sheet() ? Sheet()->target : nullptr; }
  JobManager* Jobs() const { return Sheet() ? Sheet()->jm : nullptr; }
  win::BOOL OnSheetCommand(win::UINT id, win::BOOL is_current) override;
  virtual win::BOOL OnWizardNext() { return TRUE; }
  void OnOK() override {}
  void OnCancel() override {}

 protected:
  win::DialogTemplate template_;
};

class CWizSrc : public CWizPage {
 public:
  enum : win::UINT {
    IDC_BROWSE = 1866,
    IDC_SLIDER = 1867,
    IDC_PICTURE = 1021,
    IDC_POSITION = 1805,
    IDC_FRAME = 1813,
    IDC_LENGTH = 1812,
    IDC_FILE = 1876,
    ID_PLAY = 1004,
    ID_STOP = 1005,
    ID_FIRST = 1878,
    ID_PREVIOUS = 32797,
    ID_NEXT = 1880,
    ID_LAST = 1881,
    kToolBarPlace = 1877,
    kPlayTimer = 4096,
    kRepeatNext = 4097,
    kRepeatPrevious = 4098,
  };
  CWizSrc();
  win::BOOL OnInitDialog() override;
  win::BOOL OnSetActive() override;
  win::BOOL OnWizardNext() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  void OnTimer(win::UINT_PTR id) override;
  void OnHScroll(win::UINT code, win::UINT pos, win::HWND bar) override;
  win::BOOL OnMouseWheel(win::UINT flags, short delta, win::POINT pt) override;
  void OnDestroy() override;
  // A press over the previous or next button, or its release: taken before dispatch.
  bool TakeStepPress(win::MSG* msg);

  void OnBrowse();
  win::BOOL AddSource(const std::string& path);
  void LoadSource();
  void SetPosition(int64_t frame);
  void Play();
  void Stop();
  // A press on the previous (kRepeatPrevious) or next (kRepeatNext) button and its release.
  void PressStep(win::UINT_PTR repeat_timer);
  void ReleaseStep();
  void StepRepeat(win::UINT_PTR repeat_timer);
  bool ButtonEnabled(win::UINT id) const;

  int frameCount = 0;
  VNTTimeBase timeBase{};
  bool playing() const { return playTimer != 0; }
  win::UINT_PTR playTimer = 0, repeatTimer = 0;
  // The period the repeat timer runs at; 0 when off.
  win::UINT repeatPeriod = 0;
  uint64_t pressTick = 0;
  win::mfc::CSliderCtrl slider;
  CScreenStatic picture;
  CDialogToolBarCtrl toolBar;
  // The tool-bar buttons' states, by command.
  bool playEnabled = false, stopEnabled = false, firstEnabled = false, previousEnabled = false,
       nextEnabled = false, lastEnabled = false;

 private:
  void EnableButton(win::UINT id, bool on);
  void StartRepeat(win::UINT period);
  // Without the engine's player the picture is the source's thumbnail at the frame.
  void ShowThumbnail(int64_t frame);
  bool player_open_ = false;
  win::HBITMAP shown_bitmap_ = nullptr;  // the thumbnail the picture holds
};

class CWizCate : public CWizPage {
 public:
  enum : win::UINT { IDC_TABS = 1542, IDC_LIST = 1037, IDC_DESCRIPTION = 1556 };
  CWizCate();
  win::BOOL OnInitDialog() override;
  win::BOOL OnSetActive() override;
  win::BOOL OnWizardNext() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  void FillTemplates(const std::string& category);
  void OnSelectionChange();
  bool ApplyTemplate(const VNTPresetInfo& info);

  CVantirTabCtrl tabs{"MS Sans Serif"};
  CFilterListBox list{0};
  CReadonlyEdit description;
  std::vector<std::string> categories;
};

class CWizDst : public CWizPage {
 public:
  enum : win::UINT { IDC_SAVE_FILE = 1870, IDC_CONFIGURE = 1872, IDC_PATH = 1871 };
  CWizDst();
  win::BOOL OnInitDialog() override;
  win::BOOL OnSetActive() override;
  win::BOOL OnWizardNext() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  // The target settings dialog; the program puts its own in.
  static std::function<void(CVNTDstModule*, win::HWND)>& ConfigureRunner();
};

class CWizProg : public CWizPage {
 public:
  enum : win::UINT {
    IDC_START = 1549,
    IDC_STOP = 1552,
    IDC_FULL_PROGRAM = 1873,
    IDC_PREVIEW = 1855,
    IDC_PROGRESS = 1550,
    IDC_PICTURE = 1021,
    IDC_ELAPSED = 1028,
    IDC_REMAINING = 1034,
    IDC_TOTAL = 1031,
    IDC_FPS = 1036,
    IDC_INFO = 1847,
    kClockTimer = 4096,
  };
  CWizProg();
  ~CWizProg() override;
  win::BOOL OnInitDialog() override;
  win::BOOL OnSetActive() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  void OnTimer(win::UINT_PTR id) override;
  void OnDestroy() override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

  void OnStart();
  void OnStop();
  // An engine notification: its answer.
  win::LRESULT OnEngineMessage(win::WPARAM code, win::LPARAM argument);
  void OnClock();
  std::string Text(win::UINT id) const;

  bool converting = false;
  unsigned progressCount = 0;
  uint64_t startTick = 0;
  int stepsPerPass = 1000;
  unsigned totalSteps = 0;
  win::UINT_PTR clockTimer = 0;
  bool waitCursor = false;
  CProgressCtrlEx progress;
  CReadonlyEdit infoText;
  // Process-wide: the preview check box, shared with the conversion page.
  static bool showPreview;
  // Played at the end of a conversion unless the options say not to; tests count.
  static std::function<void()>& FinishedSound();
};

// Runs the wizard over the job: 1000 when the operator continues in the full program.
// no_source_page for the plug-in mode and application flag 0x1000.
int RunWizard(JobManager* jm, tv3app::CVantiroDoc* doc, win::mfc::CWnd* frame, bool no_source_page);

}  // namespace tv3pages
