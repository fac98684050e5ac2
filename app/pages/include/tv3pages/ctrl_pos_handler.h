// Keeps a dialog's arrangement when it is resized: a handler records where a control sat
// relative to its parent's right and bottom edges, and later moves it relative to another
// control (its anchor). A group moves several controls as one box.
#pragma once

#include <vector>

#include "win/mfc.h"

namespace tv3pages {

class CCtrlPosHandler {
 public:
  virtual ~CCtrlPosHandler() = default;
  void Attach(win::mfc::CWnd* parent, win::mfc::CWnd* control);
  virtual win::RECT GetRect() const;
  virtual win::RECT GetSavedRect() const { return saved_; }
  virtual void Place(const CCtrlPosHandler& first, const CCtrlPosHandler& second, int kind);
  virtual void Anchor(const CCtrlPosHandler& anchor, int kind, const win::RECT* reference);
  int RightMargin() const { return right_margin_; }
  int BottomMargin() const { return bottom_margin_; }

 protected:
  void MoveTo(const win::RECT& r);
  win::RECT saved_{};
  win::mfc::CWnd* control_ = nullptr;
  win::mfc::CWnd* parent_ = nullptr;
  int right_margin_ = 0;
  int bottom_margin_ = 0;
};

class CCtrlPosHandlerGroup : public CCtrlPosHandler {
 public:
  void Add(CCtrlPosHandler* member);
  win::RECT GetRect() const override;
  void Anchor(const CCtrlPosHandler& anchor, int kind, const win::RECT* reference) override;
  void Anchor(const CCtrlPosHandler& anchor, int kind) { Anchor(anchor, kind, nullptr); }
  const std::vector<CCtrlPosHandler*>& Members() const { return members_; }

 private:
  std::vector<CCtrlPosHandler*> members_;
};

}  // namespace tv3pages
