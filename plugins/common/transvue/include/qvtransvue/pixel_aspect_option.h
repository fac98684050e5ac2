// The pixel-aspect override of a source: three configuration items ("AspectRatio",
// "PixelAspect_X", "PixelAspect_Y") that edit the instance's pixel-aspect pair and keep the
// display aspect of the whole picture in step with it.
#pragma once

#include <cstdint>

#include "tpi/config_list.h"
#include "win/dialogs.h"

class PixelAspectOption {
 public:
  static constexpr int kChanged = 0x10F02;

  explicit PixelAspectOption(int mode);
  virtual ~PixelAspectOption() = default;

  void SetGroupOverride(int32_t group) { group_override_ = group; }
  // Adds the three items; the pair is the instance's and stays owned by it.
  TPIConfigItem* AddItems(TPIConfigList& list, int32_t* pair, int32_t width, int32_t height);
  // kChanged when the item was one of the three, else 0. The engine reports a press of the
  // "AspectRatio" button as a change of that item; a disabled trigger is never pressed.
  int OnChange(TPIConfigItem* item, int32_t width, int32_t height);
  // The same for a change the instance replays itself (apply, revalidation): no press.
  int OnReplay(TPIConfigItem* item, int32_t width, int32_t height);

  void AspectToPixelAspect();
  void PixelAspectToAspect();
  void UpdateText();

  // Runs the aspect dialog on the host's parent window; the pair stays unless it ends with OK.
  virtual void ShowDialog();
  // The dialog's procedure; WM_INITDIALOG carries the option object.
  static win::INT_PTR PixelAspectDialogProc(win::HWND window, win::UINT message, win::WPARAM wp,
                                            win::LPARAM lp);
  // The dialog's layout (for hosts and tests that run it themselves).
  static const win::DialogTemplate& DialogTemplate();

  const int32_t* DisplayAspect() const { return aspect_; }
  const char* Text() const { return text_; }

 private:
  int Change(TPIConfigItem* item, int32_t width, int32_t height, bool pressable);
  void FollowPair();
  void InitDialog(win::HWND window, bool first);
  void SyncPixelAspectPreset(bool write_fields);
  void SyncAspectPreset(bool write_fields);
  void OnPixelAspectPreset();
  void OnAspectPreset();
  void OnPixelAspectEdit();
  void OnAspectEdit();

  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t* pair_ = nullptr;
  int32_t edited_[2] = {1, 1};
  int32_t aspect_[2] = {1, 1};
  char text_[256] = {};
  int mode_;
  int32_t group_override_ = -1;
  bool user_defined_pixel_ = false;
  bool user_defined_aspect_ = false;
  bool updating_ = false;
  win::HWND window_ = nullptr;
};
