// Drag and drop between windows of the program: data in registered formats, drop targets
// registered per window, and the drag loop that runs while the mouse button is held.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "win/types.h"

namespace win {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT DRAGDROP_S_DROP = 0x00040100;
inline constexpr HRESULT DRAGDROP_S_CANCEL = 0x00040101;
inline constexpr HRESULT DRAGDROP_S_USEDEFAULTCURSORS = 0x00040102;
inline constexpr DWORD DROPEFFECT_NONE = 0;
inline constexpr DWORD DROPEFFECT_COPY = 1;
inline constexpr DWORD DROPEFFECT_MOVE = 2;
inline constexpr DWORD DROPEFFECT_LINK = 4;
// A list of files: the paths joined by NUL, ending in another NUL.
inline constexpr UINT CF_HDROP = 15;

// Formats named by text share one number per name across the process.
UINT RegisterClipboardFormat(const char* name);

class DataObject {
 public:
  void Set(UINT format, std::string bytes) { data_[format] = std::move(bytes); }
  const std::string* Get(UINT format) const {
    auto it = data_.find(format);
    return it == data_.end() ? nullptr : &it->second;
  }
  bool Has(UINT format) const { return data_.count(format) != 0; }

 private:
  std::map<UINT, std::string> data_;
};

// Points are on the screen; keys are MK_* flags.
class DropTarget {
 public:
  virtual ~DropTarget() = default;
  virtual DWORD OnDragEnter(HWND hwnd, const DataObject& data, DWORD keys, POINT pt) {
    return OnDragOver(hwnd, data, keys, pt);
  }
  virtual DWORD OnDragOver(HWND hwnd, const DataObject& data, DWORD keys, POINT pt) = 0;
  virtual void OnDragLeave(HWND hwnd) { (void)hwnd; }
  virtual DWORD OnDrop(HWND hwnd, const DataObject& data, DWORD effect, POINT pt) = 0;
};
BOOL RegisterDragDrop(HWND hwnd, DropTarget* target);
BOOL RevokeDragDrop(HWND hwnd);

class DropSource {
 public:
  virtual ~DropSource() = default;
  // S_OK to go on, DRAGDROP_S_DROP to drop, DRAGDROP_S_CANCEL to stop.
  virtual HRESULT QueryContinueDrag(BOOL escape, DWORD keys);
  virtual HRESULT GiveFeedback(DWORD effect) {
    (void)effect;
    return DRAGDROP_S_USEDEFAULTCURSORS;
  }
};

// Runs the drag on the calling thread until the button is released or Escape is pressed; the
// effect the target took comes back (DROPEFFECT_NONE when cancelled or refused).
HRESULT DoDragDrop(const DataObject& data, DropSource* source, DWORD allowed, DWORD* effect);

// Files dropped from the desktop. The CF_HDROP bytes of a list of paths, and back.
std::string FileListBytes(const std::vector<std::string>& paths);
std::vector<std::string> FileListPaths(const std::string& bytes);
// The local paths of a "text/uri-list" (file URIs only, percent-decoded; others are skipped).
std::vector<std::string> PathsFromUriList(const std::string& uri_list);
// A "text/uri-list" of absolute paths (file URIs, percent-encoded, CRLF after each).
std::string UriListOfPaths(const std::vector<std::string>& paths);
// A drop handle (for WM_DROPFILES or a drop target's notification) for these paths, the point
// in the receiver's client area; DragFinish frees it.
HDROP CreateDropHandle(const std::vector<std::string>& paths, POINT client_pt);

}  // namespace win
