// Data containers: a document of keys kept as XML text. `CDAContainer` opens text another
// component produced; `CDAXMLContainer` is created empty with a root name or loaded from text.
// Both hand out the root key (see dakey.h for reference counting) and give the document back
// as text in a heap block the caller frees with free().
#pragma once

#include <memory>
#include <string>

#include "dacontainer/dakey.h"
#include "dacontainer/xml_dom.h"

namespace dacontainer {

// The root of a document made without a root name.
inline constexpr char CDA_DEFAULT_ROOT[] = "stlmXML";
// Container kind: XML.
inline constexpr int CDA_CONTAINER_XML = 1;

class CDAContainer {
 public:
  CDAContainer();
  ~CDAContainer();
  CDAContainer(const CDAContainer&) = delete;
  CDAContainer& operator=(const CDAContainer&) = delete;

  // Only kind 1 (XML). A null text opens the empty document with `rootName` (or the default
  // root). On failure the container stays as it was.
  int Open(const char* text, int kind, const char* rootName);
  int GetText(char** out);
  CDAKey* GetRootKey();

  // Why the last Open failed, in words; empty after a success.
  const std::string& GetErrorText() const { return m_error; }

 private:
  int m_kind = 0;
  std::unique_ptr<dom::Document> m_document;
  CDAKey* m_rootKey = nullptr;
  std::string m_error;
};

class CDAXMLContainer {
 public:
  CDAXMLContainer();
  ~CDAXMLContainer();
  CDAXMLContainer(const CDAXMLContainer&) = delete;
  CDAXMLContainer& operator=(const CDAXMLContainer&) = delete;

  // A new document: the "xml" declaration and the element `rootName`.
  int Create(const char* rootName);
  // `text` in code page `codePage` (0: our own texts, UTF-8); a null text loads the empty
  // document with `rootName` or the default root. On failure the document stays as it was.
  int Load(const char* text, int codePage, const char* rootName);
  // With `persisted` the text as it would be saved to a file, else the document's text; both
  // are the same bytes here.
  int GetText(char** out, int persisted);
  CDAKey* GetRootKey();
  int AttachRoot();
  // The document element's name; empty without a document.
  std::string GetRootName() const;

  const std::string& GetErrorText() const { return m_error; }

 private:
  CDAKey* m_rootKey = nullptr;
  std::unique_ptr<dom::Document> m_document;
  std::string m_error;
};

}  // namespace dacontainer
