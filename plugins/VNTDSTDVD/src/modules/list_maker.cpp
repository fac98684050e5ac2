/*
 * Collects list entries as texts and values in two parallel vectors and joins the texts with
 * newlines.
 */
#include "vntdstdvd/list_maker.h"

void ListMaker::AddString(uint32_t id, int32_t value) {
  char text[260];
  // An id without text adds no entry, so both vectors stay equally long.
  if (platform::resources::LoadStringA(module_, id, text, sizeof text) <= 0) return;
  Add(text, value);
}

void ListMaker::Add(const std::string& text, int32_t value) {
  texts_.push_back(text);
  values_.push_back(value);
}

void ListMaker::Join(std::string& joined) const {
  joined.clear();
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (i) joined += "\n";
    joined += texts_[i];
  }
}
