// The target list of the target page and the list of a conversion's outputs: one record per
// row, owned by the list; a row is never added twice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tv3app/document.h"
#include "win/mfc.h"

class CVNTDstModule;

namespace tv3pages {

inline constexpr int kListRowHeight = 50;

struct CDestListItem {
  tv3app::CDstDocModule* item = nullptr;
  int height = -1;
  int flag = 0;
};

class CDestListBox : public win::mfc::CListBox {
 public:
  ~CDestListBox() override;
  // The new row, or -1 when the document item already has one or the row cannot be made.
  int AddItem(tv3app::CDstDocModule* item, int flag);
  const char* GetTitle(int row) const;
  CDestListItem* GetItem(int row) const;
  void DeleteRow(int row);
  void Clear();
  void OnDestroy() override;
  std::string emptyText;

 private:
  std::vector<std::unique_ptr<CDestListItem>> records_;
};

struct CProgListItem {
  std::string title, detail, status, extra;
  int height = -1;
  int done = 0;
  CVNTDstModule* target = nullptr;  // while not done
};

class CProgListBox : public win::mfc::CListBox {
 public:
  ~CProgListBox() override;
  // The new row, or -1 when a row has exactly that title (byte for byte).
  int AddItem(CVNTDstModule* target, const char* title, const char* detail, const char* status,
              int done);
  CProgListItem* FindItem(const char* title) const;
  void Clear();
  void OnDestroy() override;
  std::string emptyText;

 private:
  std::vector<std::unique_ptr<CProgListItem>> records_;
};

}  // namespace tv3pages
