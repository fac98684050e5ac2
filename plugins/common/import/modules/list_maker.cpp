/*
 * Collects texts with their values in the order of adding and gives them out as parallel lists, so
 * text i of FillList belongs to value i of GetValues.
 */
#include "tpiimport/list_maker.h"

void ListMaker::AddString(uint32_t id, int32_t value) {
  if (!has_module_) return;
  char text[260];
  // An id that loads no text adds no entry at all, which keeps texts and values paired.
  if (platform::resources::LoadStringA(module_, id, text, sizeof text) <= 0) return;
  Add(text, value);
}

void ListMaker::Add(const std::string& text, int32_t value) {
  items_.emplace_back(text, value);
}

void ListMaker::Join(std::string& joined) const {
  joined.clear();
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) joined += separator_;
    joined += items_[i].first;
  }
}

void ListMaker::GetValues(std::vector<int32_t>& values) const {
  values.clear();
  for (const auto& item : items_) values.push_back(item.second);
}

void ListMaker::FillList(std::vector<std::string>& texts) const {
  texts.clear();
  for (const auto& item : items_) texts.push_back(item.first);
}
