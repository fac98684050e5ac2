// The pictures a target is given while it converts, shown in a window of the program's. The
// conversion's thread never touches the window: now and then it leaves a scaled copy of the
// picture under a lock and posts the window a message; the window's own thread draws the copy
// when it paints.
#pragma once

#include <memory>

#include "tpi/formats.h"
#include "win/types.h"

namespace vntkrnl::detail {

class TargetPreview {
 public:
  TargetPreview();
  ~TargetPreview();  // lets the window go
  TargetPreview(const TargetPreview&) = delete;
  TargetPreview& operator=(const TargetPreview&) = delete;

  // On the window's thread: the window that shows the pictures from now on (null: none). The
  // window is repainted without the last picture when it is let go.
  void SetWindow(win::HWND window);
  win::HWND Window() const { return window_; }
  // From the conversion's thread: keeps a copy of the picture when the last one shown is old
  // enough, and asks the window to paint it.
  void Offer(const TPISample* sample);

  struct Shared;  // what both threads reach, under its own lock

 private:
  std::shared_ptr<Shared> shared_;
  win::HWND window_ = nullptr;
};

}  // namespace vntkrnl::detail
