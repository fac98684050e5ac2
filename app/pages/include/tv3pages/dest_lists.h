// The target list of the target page and the list of a conversion's outputs: one record per
// row, owned by the list; a row is never added twice. Both draw their rows themselves (owner
// draw, 50 pixels high): the parent's icon, a bold title and the text under it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tv3app/document.h"
#include "tv3pages/list_look.h"
#include "win/controls.h"
#include "win/mfc.h"

class CVNTDstModule;

namespace tv3pages {

inline constexpr int kListRowHeight = 50;
// The list-box style both lists are made with.
inline constexpr win::DWORD kRowListStyle =
    win::LBS_OWNERDRAWFIXED | win::LBS_HASSTRINGS | win::LBS_NOINTEGRALHEIGHT | win::LBS_NOTIFY;

// What the two lists share: fonts, ground, empty text, the double click passed to the parent.
class CRowListBox : public win::mfc::CListBox {
 public:
  ~CRowListBox() override;
  void MeasureItem(win::MEASUREITEMSTRUCT* mis) override;
  win::BOOL OnChildNotify(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam,
                          win::LRESULT* result) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;
  std::string emptyText;

 protected:
  // The row width the texts are laid out in: the client width less 2 (256 before the window).
  int RowWidth() const;
  list_look::Fonts fonts_;
  win::HBRUSH ground_ = nullptr;
};

struct CDestListItem {
  tv3app::CDstDocModule* item = nullptr;
  int height = -1;
  int flag = 0;
};

class CDestListBox : public CRowListBox {
 public:
  ~CDestListBox() override;
  // The new row, or -1 when the document item already has one or the row cannot be made.
  int AddItem(tv3app::CDstDocModule* item, int flag);
  const char* GetTitle(int row) const;
  CDestListItem* GetItem(int row) const;
  void DeleteRow(int row);
  void Clear();
  void OnDestroy() override;
  void DrawItem(win::DRAWITEMSTRUCT* dis) override;

 private:
  std::vector<std::unique_ptr<CDestListItem>> records_;
};

struct CProgListItem {
  std::string title, detail, status, extra;
  int height = -1;
  int done = 0;
  bool cut_short = false;           // done, but the run ended before the file did: no output
  CVNTDstModule* target = nullptr;  // while not done
};

class CProgListBox : public CRowListBox {
 public:
  ~CProgListBox() override;
  // The new row, or -1 when a row has exactly that title (byte for byte).
  int AddItem(CVNTDstModule* target, const char* title, const char* detail, const char* status,
              int done);
  CProgListItem* FindItem(const char* title) const;
  void Clear();
  void OnDestroy() override;
  void DrawItem(win::DRAWITEMSTRUCT* dis) override;

 private:
  std::vector<std::unique_ptr<CProgListItem>> records_;
};

}  // namespace tv3pages
