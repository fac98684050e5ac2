// The edit field for a position as a time code (hours, minutes, seconds, frames): the owner
// gives the source's time base and the largest frame number and exchanges frame numbers; the
// field inserts the separators while digits are typed and tells its owner of a change only
// after the typing has paused for half a second.
#pragma once

#include <cstdint>
#include <string>

#include "vntkrnl/records.h"
#include "win/mfc.h"

namespace tv3pages {

// "h:m:s:f" (or ";" before the frames for drop frame) as a frame count. Mode 1 non-drop,
// 3 drop frame (29.97), 0 drop frame when the text holds ";" and the rate is 29.97.
int64_t TimecodeToFrames(const char* text, unsigned rate, unsigned scale, int mode);

class CTimeEditCtrl : public win::mfc::CEdit {
 public:
  static constexpr win::UINT_PTR kChangeTimer = 4096;
  static constexpr win::UINT kChangeDelayMs = 500;

  explicit CTimeEditCtrl(win::BOOL drop_frame) : dropFrame(drop_frame) {}
  void SetFrames(unsigned frames);
  win::BOOL GetFrames(int* out);
  win::BOOL ShowsFrames(unsigned frames);
  // The text SetFrames would show.
  std::string TextFor(unsigned frames);

  const VNTTimeBase* timeBase = nullptr;
  unsigned maxFrames = 0;
  win::BOOL dropFrame;
  std::string lastText;
  win::UINT_PTR changeTimer = 0;

  win::BOOL OnChildNotify(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam,
                          win::LRESULT* result) override;
  void OnTimer(win::UINT_PTR id) override;
  void OnDestroy() override;

 private:
  void ApplyDropFrameRule();
  bool Rate(unsigned* rate, unsigned* scale) const;
  std::string FirstLine(size_t max) const;
  void OnUpdate();
  void OnChange();
};

}  // namespace tv3pages
