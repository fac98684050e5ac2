// Control position handlers.
#include "tv3pages/ctrl_pos_handler.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
// An empty rectangle counts as nothing here, so a loop over many controls can start from RECT{}
// without stretching the result to the origin.
RECT Union(const RECT& a, const RECT& b) {
  if (IsRectEmpty(&a)) return b;
  if (IsRectEmpty(&b)) return a;
  RECT u;
  UnionRect(&u, &a, &b);
  return u;
}
}  // namespace

void CCtrlPosHandler::Attach(CWnd* parent, CWnd* control) {
  control_ = control;
  parent_ = parent;
  // control_ and parent_ must be set before this call, because GetRect reads both to give the
  // rectangle in the parent's client coordinates.
  saved_ = GetRect();
  RECT client{};
  if (parent && parent->m_hWnd) parent->GetClientRect(&client);
  // In a client area 400 wide, a control whose right edge is at 390 gets a margin of 10.
  right_margin_ = client.Width() - saved_.right;
  bottom_margin_ = client.Height() - saved_.bottom;
}

RECT CCtrlPosHandler::GetRect() const {
  RECT r{};
  if (!control_ || !control_->m_hWnd) return r;
  control_->GetWindowRect(&r);
  if (parent_ && parent_->m_hWnd) parent_->ScreenToClient(&r);
  return r;
}

void CCtrlPosHandler::MoveTo(const RECT& r) {
  if (control_ && control_->m_hWnd) control_->MoveWindow(r, TRUE);
}

void CCtrlPosHandler::Place(const CCtrlPosHandler& first, const CCtrlPosHandler& second, int kind) {
  RECT F = first.GetRect(), S = second.GetRect(), R = GetRect();
  const int w = R.Width(), h = R.Height();
  switch (kind) {
    case 0:
      R = RECT{S.left, F.top, S.left + w, F.top + h};
      break;
    case 2:
      R = RECT{S.right - w, F.top, S.right, F.top + h};
      break;
    case 1:
      // Fills the space between the two controls, so unlike the other kinds this one drops the
      // current size.
      R = RECT{F.left, F.bottom, S.right, S.top};
      break;
    default:
      return;
  }
  MoveTo(R);
}

void CCtrlPosHandler::Anchor(const CCtrlPosHandler& anchor, int kind, const RECT* reference) {
  RECT A = anchor.GetRect(), R = GetRect();
  const int w = R.Width(), h = R.Height();
  switch (kind) {
    case 0:
    case 1:
    case 2: {
      // Keeps the distance below the anchor it had when both were attached.
      int bottom = A.bottom + anchor.BottomMargin() - bottom_margin_;
      // Say the anchor ended at 290 in a client 300 high (margin 10) and this control at 250
      // (margin 50). Once the anchor ends at 390, bottom is 390 + 10 - 50 = 350, still 40 above
      // it.
      R.top = bottom - h;
      R.bottom = bottom;
      if (kind == 1) {
        int sw = saved_.Width();
        // The reference is centred on the anchor as one block and the control keeps its offset
        // inside it: with A from 0 to 200, reference from 20 to 120 and saved_.left 30, left is 0
        // + 50 + 10 = 60.
        int left = reference ? A.left + (A.Width() - reference->Width()) / 2 +
                                   (saved_.left - reference->left)
                             : A.left + (A.Width() - w) / 2;
        R.left = left;
        R.right = left + sw;
      } else if (kind == 2) {
        R.left = A.left;
        R.right = A.left + w;
      }
      break;
    }
    case 3:
    case 4:
    case 5: {
      int right = A.right + anchor.RightMargin() - right_margin_;
      R.left = right - w;
      R.right = right;
      if (kind == 4) {
        R.bottom = A.bottom;
        R.top = A.bottom - h;
      } else if (kind == 5) {
        R.top = A.top;
        R.bottom = A.bottom;
      }
      break;
    }
    case 6:
      R = RECT{A.right, A.bottom, A.right + w, A.bottom + h};
      break;
    default:
      return;
  }
  MoveTo(R);
}

void CCtrlPosHandlerGroup::Add(CCtrlPosHandler* member) {
  if (!member) return;
  members_.push_back(member);
  RECT u{};
  // Measures the members where they stand now, so add them all before any is moved.
  for (auto* m : members_) u = Union(u, m->GetRect());
  saved_ = u;
}

RECT CCtrlPosHandlerGroup::GetRect() const {
  RECT u{};
  for (auto* m : members_) u = Union(u, m->GetRect());
  return u;
}

void CCtrlPosHandlerGroup::Anchor(const CCtrlPosHandler& anchor, int kind, const RECT*) {
  // saved_ is the union from the last Add, not the live one, so members moved earlier in this loop
  // don't shift the block the later ones are centred by.
  for (auto* m : members_) m->Anchor(anchor, kind, &saved_);
}

}  // namespace tv3pages
