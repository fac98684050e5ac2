// Collects (text, value) items: the choices of a drop-down list, the decoder list of a pane,
// the extension list of a plug-in. Texts may come from a module's string table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/resources.h"

class ListMaker {
 public:
  ListMaker() = default;
  explicit ListMaker(platform::resources::ModuleHandle module)
      : module_(module), has_module_(true) {}
  virtual ~ListMaker() = default;

  // Nothing is added when the id has no text (or the list has no module).
  void AddString(uint32_t id, int32_t value);
  void Add(const std::string& text, int32_t value);
  void SetSeparator(const std::string& separator) { separator_ = separator; }
  // The texts in order, the separator between two of them; empty without items.
  void Join(std::string& joined) const;
  void GetValues(std::vector<int32_t>& values) const;
  void FillList(std::vector<std::string>& texts) const;
  size_t GetCount() const { return items_.size(); }

 private:
  platform::resources::ModuleHandle module_{};
  bool has_module_ = false;
  std::vector<std::pair<std::string, int32_t>> items_;
  std::string separator_ = "\n";
};
