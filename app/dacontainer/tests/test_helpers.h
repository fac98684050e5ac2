// Shared bits of the container tests: a document with its root key, and its text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dacontainer/dacontainer.h"
#include "dacontainer/dakey.h"

namespace dacontainer::testing {

inline CDAKeyPtr Adopt(CDAKey* key) {
  return CDAKeyPtr(key, false);
}

inline std::string TextOf(CDAXMLContainer& c) {
  char* text = nullptr;
  EXPECT_EQ(c.GetText(&text, 0), 1);
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

inline std::string TextOf(CDAContainer& c) {
  char* text = nullptr;
  EXPECT_EQ(c.GetText(&text), 1);
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

// A container created empty under the default root, with its root key.
struct Doc {
  CDAXMLContainer container;
  CDAKeyPtr root;
  explicit Doc(const char* text = nullptr) {
    EXPECT_EQ(container.Load(text, 0, nullptr), 1) << container.GetErrorText();
    root = Adopt(container.GetRootKey());
  }
  std::string Text() { return TextOf(container); }
};

inline std::string GetStr(CDAKey* key, const char* name) {
  char buf[1024];
  return key->GetString(name, buf, sizeof buf, nullptr) > 0 ? std::string(buf) : "<missing>";
}

inline std::string ChildNames(CDAKey* key) {
  std::string out;
  char name[CDA_NAME_SIZE];
  for (int i = 0; key->GetChildName(i, name, sizeof name); ++i) {
    if (i) out += ",";
    out += name;
  }
  return out;
}

}  // namespace dacontainer::testing
