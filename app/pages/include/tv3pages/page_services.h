// What the controls ask of the program: the engine's list preparation, the status reports,
// the row unit of the main pages and the file and folder choosers. Tests put their own in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vntkrnl/objects.h"
#include "vntkrnl/records.h"
#include "win/types.h"

class JobManager;
namespace tv3app {
class CVantiroDoc;
}

namespace tv3pages {

// What the preset dialog of a target is asked: apply (choose a preset of the target's class
// into `chosen`) or save the target's settings under the proposed name.
struct TargetPresetRequest {
  JobManager* jm = nullptr;
  CVNTDstModule* target = nullptr;
  bool apply = true;
  std::string proposed_name, based_on;
  VNTPresetInfo chosen{};
  win::HWND parent = nullptr;
};

struct PageServices {
  // VNTKernel::CompileConfigList (list, mode); 2 without an engine.
  std::function<int(CVNTPropertyList*, int)> compile_config_list;
  // CVantiroApp::ReportStatus: shows the engine's record for a non-zero status, returns it.
  std::function<int(int)> report_status;
  // CVantiroApp::GetColor: the program's colour table, 1 to 14.
  std::function<win::COLORREF(int)> color;
  // The main frame's letter shortcuts, offered first by the settings pages.
  std::function<bool(win::MSG*)> translate_shortcut;
  // The target preset dialog; true when the user chose (or saved) a preset.
  std::function<bool(TargetPresetRequest&)> target_preset_dialog;
  // The template dialog saving all of the job's targets (the request's target is unused).
  std::function<bool(TargetPresetRequest&)> template_save_dialog;
  // The modal test-encode dialog over the document's job.
  std::function<void(tv3app::CVantiroDoc*, win::HWND parent)> test_encode;
  // The engine's picture of a sample (Sample2Bitmap) and its release; 2 without an engine.
  std::function<int(TPISample*, int scroll_x, int scroll_y, int cx, int cy, int zoom,
                    win::HBITMAP* out)>
      sample_to_bitmap;
  std::function<int(TPISample*)> release_sample;
  // Starts a program with an argument vector, without waiting (tv3farm::StartProgram).
  std::function<bool(const std::vector<std::string>& argv)> start_program;
  // A file's details as the conversion page's Properties shows them.
  std::function<void(const std::string& text)> show_text;
};
PageServices& Services();
void ResetServices();

// The pixel height of 10 dialog units, measured by the first main page; -1 until then.
int RowUnit();
void SetRowUnit(int pixels);

// The file chooser of the pages: open or save, the filter in "|"-separated pairs; the chosen
// paths (one unless multi), empty when cancelled.
class CMultiFileDialog {
 public:
  CMultiFileDialog(win::BOOL open, const char* default_extension, const char* initial_file,
                   win::DWORD flags, const char* filter, win::HWND parent);
  int DoModal();  // 1 when a file was chosen
  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  bool open_;
  std::string extension_, initial_, filter_;
  win::DWORD flags_;
  win::HWND parent_;
  std::vector<std::string> paths_;
};

// The folder chooser; empty when cancelled.
std::string BrowseForFolder(win::HWND owner, const char* start, const char* title = nullptr);

// Copies a text into a fixed buffer, cut to fit and terminated.
void CopyBounded(char* out, size_t size, const char* text);

}  // namespace tv3pages
