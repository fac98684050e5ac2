// The XML key: one key is one element of a document. Child keys are child elements, values are
// attributes named after the value plus a type suffix (".BIN", ".DWD", ".QWD", ".DBL"; none for
// strings), and the default value is the element's first text. Names are escaped into XML
// names ("_%02x_" for every byte that may not stand as it is).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dacontainer/dakey.h"
#include "dacontainer/xml_dom.h"

namespace dacontainer {

class CDAXMLKey : public CDAKey {
 public:
  // Wraps `element` (null gives null); the key carries one reference.
  static CDAXMLKey* CreateInstance(dom::NodePtr element, int mode = CDA_TYPED_NAMES);

  uint32_t GetKind() override;
  int AllowsDuplicateChildren() override;
  CDAKey* OpenChildByIndex(int index) override;
  CDAKey* OpenChild(const char* name) override;
  CDAKey* CreateChild(const char* name) override;
  int DeleteChildByIndex(int index) override;
  int DeleteChild(const char* name) override;
  int GetChildName(int index, char* buffer, int size) override;
  CDAKey* AddChild(const char* name) override;
  int GetValue(int type, const char* name, void* buffer, int size,
               const void* defaultValue) override;
  int SetValue(int type, const char* name, const void* data, int size) override;
  int DeleteValue(const char* name) override;
  int HasValue(const char* name) override;
  int EnumValue(int index, char* buffer, int size) override;
  int GetValueSize(const char* name) override;
  int GetValueType(const char* name) override;

  const dom::NodePtr& GetElement() const { return m_element; }
  int GetMode() const { return m_mode; }

  // The stored form of a key or value name (without type suffix) and back. A value name read
  // back loses a known type suffix, which gives its type (else CDA_STRING).
  static std::string EscapeName(std::string_view name);
  static std::string UnescapeName(std::string_view stored);
  static std::string UnescapeValueName(std::string_view stored, int* type);

 private:
  CDAXMLKey(dom::NodePtr element, int mode);

  // The attribute of a value whatever its type suffix; null when missing.
  const std::pair<std::string, std::string>* FindValue(const char* name, int* type) const;
  std::string DefaultText() const;

  int m_mode;
  dom::NodePtr m_element;
  bool m_hasText;
};

}  // namespace dacontainer
