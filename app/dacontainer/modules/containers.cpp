// The two containers over one document each.
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "dacontainer/dacontainer.h"
#include "dacontainer/xml_key.h"
#include "platform/text.h"

namespace dacontainer {

namespace {

// The empty document is formatted into a fixed block where it came from; longer roots never
// fitted there.
constexpr size_t kMaxRootName = 234;

// The empty document, "<?xml version='1.0' encoding='UTF-8'?><root></root>", built node by
// node so that no root name can smuggle markup into it.
std::unique_ptr<dom::Document> EmptyDocument(const char* rootName, std::string* error,
                                             bool limit_length = true) {
  const char* root = rootName ? rootName : CDA_DEFAULT_ROOT;
  // Counted in bytes: 234 pass and 235 are refused. CDAXMLContainer::Create switches this check
  // off.
  if (limit_length && std::strlen(root) > kMaxRootName) {
    *error = "the root name is longer than 234 characters";
    return nullptr;
  }
  dom::NodePtr element = dom::Node::CreateElement(root);
  if (!element) {
    *error = std::string("the root name \"") + root + "\" is not an XML name";
    return nullptr;
  }
  auto doc = std::make_unique<dom::Document>();
  // The declaration is kept as an ordinary node, so it has to be appended before the root element
  // to come first in the text.
  doc->AppendChild(dom::Node::Create(dom::NodeType::kProcessingInstruction, "xml",
                                     "version='1.0' encoding='UTF-8'"));
  doc->AppendChild(element);
  return doc;
}

std::unique_ptr<dom::Document> ParseDocument(std::string_view text, std::string* error) {
  auto doc = std::make_unique<dom::Document>();
  if (!doc->LoadXml(text, error)) return nullptr;
  // A document without a root is refused here because CDAXMLKey::CreateInstance would have no
  // element to wrap.
  if (!doc->DocumentElement()) {
    *error = "the XML text has no document element";
    return nullptr;
  }
  return doc;
}

// The block comes from malloc and passes to the caller, who must release it with free. When the
// allocation fails, the out pointer is left as it was.
int CopyOut(const std::string& text, char** out) {
  char* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (!block) return 0;
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = 0;
  *out = block;
  return 1;
}

}  // namespace

// ---- CDAContainer

CDAContainer::CDAContainer() = default;

// Only the container's own reference is dropped; a root key still held by a caller lives until
// that caller releases it.
CDAContainer::~CDAContainer() {
  if (m_rootKey) m_rootKey->Release();
}

// Everything that can fail runs on a new document and a new key, so a failed Open changes only the
// error text and the former document and root key stay in use.
int CDAContainer::Open(const char* text, int kind, const char* rootName) {
  if (kind != CDA_CONTAINER_XML) {
    m_error = "only XML containers can be opened";
    return 0;
  }
  std::unique_ptr<dom::Document> doc =
      text ? ParseDocument(text, &m_error) : EmptyDocument(rootName, &m_error);
  if (!doc) return 0;
  // The new key arrives with one reference, which m_rootKey takes over without another AddRef.
  CDAKey* root = CDAXMLKey::CreateInstance(doc->DocumentElement(), CDA_TYPED_NAMES);
  if (!root) {
    m_error = "out of memory";
    return 0;
  }
  if (m_rootKey) m_rootKey->Release();
  m_rootKey = root;
  m_document = std::move(doc);
  m_kind = CDA_CONTAINER_XML;
  m_error.clear();
  return 1;
}

int CDAContainer::GetText(char** out) {
  if (!out || !m_document || m_kind != CDA_CONTAINER_XML) return 0;
  return CopyOut(m_document->Xml(), out);
}

// Each call adds a reference that the caller must give back with Release; the result is null when
// there is no root key.
CDAKey* CDAContainer::GetRootKey() {
  if (m_rootKey) m_rootKey->AddRef();
  return m_rootKey;
}

// ---- CDAXMLContainer

CDAXMLContainer::CDAXMLContainer() : m_document(new (std::nothrow) dom::Document) {}

CDAXMLContainer::~CDAXMLContainer() {
  if (m_rootKey) m_rootKey->Release();
}

// Must follow each replacement of the document's content, since the old root key still wraps an
// element of the former tree. The new key is made before the old one is released.
int CDAXMLContainer::AttachRoot() {
  if (!m_document) return 0;
  CDAKey* root = CDAXMLKey::CreateInstance(m_document->DocumentElement(), CDA_TYPED_NAMES);
  if (!root) return 0;
  if (m_rootKey) m_rootKey->Release();
  m_rootKey = root;
  return 1;
}

// Unlike Load and CDAContainer::Open, this needs a root name and has no default for null.
int CDAXMLContainer::Create(const char* rootName) {
  if (!rootName || !m_document) return 0;
  std::unique_ptr<dom::Document> doc = EmptyDocument(rootName, &m_error, false);
  if (!doc) return 0;
  *m_document = std::move(*doc);
  m_error.clear();
  return AttachRoot();
}

// The root name matters only when the text is null. The document is built apart and moved in once
// complete, so a text that fails to parse leaves the current content alone.
int CDAXMLContainer::Load(const char* text, int codePage, const char* rootName) {
  if (!m_document) return 0;
  std::unique_ptr<dom::Document> doc;
  if (!text) {
    doc = EmptyDocument(rootName, &m_error);
  } else if (codePage == 0 || codePage == 65001) {
    // Code page 65001 is UTF-8 and 0 is treated the same, so the text goes to the parser
    // unconverted.
    doc = ParseDocument(text, &m_error);
  } else {
    std::optional<std::string> utf8 =
        platform::text::Convert(text, "CP" + std::to_string(codePage), "UTF-8");
    // An empty conversion result counts as a failure, so an empty text in page 1252 reports the
    // code page rather than a parse error.
    if (utf8 && !utf8->empty())
      doc = ParseDocument(*utf8, &m_error);
    else
      m_error = "the text cannot be read in code page " + std::to_string(codePage);
  }
  if (!doc) return 0;
  *m_document = std::move(*doc);
  m_error.clear();
  return AttachRoot();
}

int CDAXMLContainer::GetText(char** out, int /*persisted*/) {
  if (!out || !m_document) return 0;
  *out = nullptr;
  return CopyOut(m_document->Xml(), out);
}

// Reads the name from the document as it stands now; without a root element the result is an empty
// string.
std::string CDAXMLContainer::GetRootName() const {
  const dom::NodePtr root = m_document ? m_document->DocumentElement() : nullptr;
  return root ? root->name() : std::string();
}

CDAKey* CDAXMLContainer::GetRootKey() {
  if (m_rootKey) m_rootKey->AddRef();
  return m_rootKey;
}

}  // namespace dacontainer
