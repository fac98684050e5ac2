// Collects (text, value) items of a choice list; texts may come from a module's string table.
// Only what the settings answers need of the import plug-in's list builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/resources.h"

class ListMaker {
 public:
  explicit ListMaker(platform::resources::ModuleHandle module) : module_(module) {}
  // Nothing is added when the id has no text.
  void AddString(uint32_t id, int32_t value);
  void Add(const std::string& text, int32_t value);
  void GetValues(std::vector<int32_t>& values) const { values = values_; }
  void FillList(std::vector<std::string>& texts) const { texts = texts_; }
  void Join(std::string& joined) const;

 private:
  platform::resources::ModuleHandle module_;
  std::vector<std::string> texts_;
  std::vector<int32_t> values_;
};
