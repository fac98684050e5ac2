// The DOM layer: our node tree, its loader (libxml2 does the parsing; we copy its tree into
// ours) and its writer.
#include "dacontainer/xml_dom.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace dacontainer::dom {

// Keeps an XML document as a tree of shared nodes, reads text into it and writes it back. LoadXml
// lets libxml2 parse, copies the result through CopyTree into a local list, and puts that list in
// place only when everything succeeded. Xml walks the nodes and escapes what a parser would
// otherwise alter. Copying, writing and destruction keep their own stacks, so nesting depth costs
// heap instead of call stack. Nodes hold a lazily rebuilt index of their element children; code
// that changes the child list has to update that index or mark it stale.
Node::Node(NodeType type, std::string_view name, std::string_view value)
    : type_(type), name_(name), value_(value) {}

Node::~Node() {
  // Deep trees would otherwise be torn down by recursion, one stack frame per level.
  std::vector<NodePtr> pending = std::move(children_);
  // Each node taken off the list hands over its children first, so it has none left to destroy
  // recursively when n is released.
  while (!pending.empty()) {
    NodePtr n = std::move(pending.back());
    pending.pop_back();
    // A count above one means the node has another holder; its subtree then stays whole for that
    // holder.
    if (n.use_count() == 1) {
      for (auto& c : n->children_) pending.push_back(std::move(c));
      n->children_.clear();
    }
  }
}

NodePtr Node::CreateElement(std::string_view tag) {
  if (!IsXmlName(tag)) return nullptr;
  return NodePtr(new Node(NodeType::kElement, tag, {}));
}

NodePtr Node::CreateText(std::string_view text) {
  return NodePtr(new Node(NodeType::kText, {}, text));
}

// Elements go through CreateElement, so the name check applies, value is dropped and the result
// can be null. Other types take name and value unchecked.
NodePtr Node::Create(NodeType type, std::string_view name, std::string_view value) {
  if (type == NodeType::kElement) return CreateElement(name);
  return NodePtr(new Node(type, name, value));
}

const std::string* Node::GetAttribute(std::string_view name) const {
  for (const auto& a : attributes_)
    if (a.first == name) return &a.second;
  return nullptr;
}

// An existing name gets its new value in place, which keeps the attribute order and so the
// positions that CDAXMLKey::EnumValue counts by.
void Node::SetAttribute(std::string_view name, std::string_view value) {
  for (auto& a : attributes_) {
    if (a.first == name) {
      a.second = value;
      return;
    }
  }
  attributes_.emplace_back(std::string(name), std::string(value));
}

bool Node::RemoveAttribute(std::string_view name) {
  auto it = std::find_if(attributes_.begin(), attributes_.end(),
                         [&](const auto& a) { return a.first == name; });
  if (it == attributes_.end()) return false;
  attributes_.erase(it);
  return true;
}

void Node::AppendChild(NodePtr child) {
  if (!child) return;
  // The new child will sit at the current size, so its position is noted before the push, while
  // child can still be read. Other node types shift no element and leave the index valid.
  if (elements_valid_ && child->type_ == NodeType::kElement) elements_.push_back(children_.size());
  children_.push_back(std::move(child));
}

bool Node::RemoveChild(const Node* child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const NodePtr& c) { return c.get() == child; });
  if (it == children_.end()) return false;
  children_.erase(it);
  // Positions behind the removed child have moved down by one, so the index is rebuilt on next
  // use.
  elements_valid_ = false;
  return true;
}

void Node::ClearChildren() {
  children_.clear();
  elements_.clear();
  elements_valid_ = true;
}

// Counts element children only. For the children text, element a, text, element b, the index holds
// 1 and 3, so asking for 1 gives b. A negative or too large index gives null.
NodePtr Node::ChildElementAt(int index) const {
  if (index < 0) return nullptr;
  if (!elements_valid_) {
    elements_.clear();
    for (size_t i = 0; i < children_.size(); ++i)
      if (children_[i]->type_ == NodeType::kElement) elements_.push_back(i);
    elements_valid_ = true;
  }
  if (static_cast<size_t>(index) >= elements_.size()) return nullptr;
  return children_[elements_[index]];
}

NodePtr Node::FirstChildElement(std::string_view tag) const {
  for (const auto& c : children_)
    if (c->type_ == NodeType::kElement && c->name_ == tag) return c;
  return nullptr;
}

NodePtr Node::FirstTextChild() const {
  for (const auto& c : children_)
    if (c->type_ == NodeType::kText) return c;
  return nullptr;
}

// Takes out every text child, since FirstTextChild would otherwise turn up the next one. CDATA
// nodes are a separate type and stay.
bool Node::RemoveTextChildren() {
  auto it = std::remove_if(children_.begin(), children_.end(),
                           [](const NodePtr& c) { return c->type_ == NodeType::kText; });
  bool removed = it != children_.end();
  children_.erase(it, children_.end());
  if (removed) elements_valid_ = false;
  return removed;
}

namespace {

// Decodes one UTF-8 character at s[i]; 0 bytes consumed when ill-formed.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* out) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t c;
  if (b < 0x80) {
    *out = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is ill-formed; this check also keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes through 0x2 and 0x82 to 0x20AC.
    c = (c << 6) | (t & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, such as C0 80 for zero, where c is below the least value that needs n
  // bytes, and also surrogates and values past the Unicode range.
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return n;
}

// Of the characters below 0x20 only tab, line feed and carriage return pass; XML 1.0 cannot hold
// the others, not even as references.
bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The colon counts as a name character, so qualified names such as a:b pass.
bool IsNameStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

// Empty text is valid. The zero check also keeps the loop from standing still on ill-formed bytes.
bool IsXmlText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t n = DecodeUtf8(text, i, &c);
    if (n == 0 || !IsXmlChar(c)) return false;
    i += n;
  }
  return true;
}

bool IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size();) {
    char32_t c;
    size_t n = DecodeUtf8(name, i, &c);
    if (n == 0 || !(i == 0 ? IsNameStart(c) : IsNameChar(c))) return false;
    i += n;
  }
  return true;
}

NodePtr Document::DocumentElement() const {
  for (const auto& c : children_)
    if (c->type() == NodeType::kElement) return c;
  return nullptr;
}

// Replaces the present top element in place, so comments and instructions around it keep their
// positions; without one, the element goes last. Null is ignored and does not clear the document.
void Document::SetDocumentElement(NodePtr element) {
  if (!element) return;
  for (auto& c : children_) {
    if (c->type() == NodeType::kElement) {
      c = std::move(element);
      return;
    }
  }
  children_.push_back(std::move(element));
}

namespace {

// Reached through the parser context's _private pointer, because both callbacks work from that
// context. It must outlive the parse.
struct LoadState {
  std::string first_error;
  bool doctype = false;
};

void CollectError(void* user, xmlErrorPtr error) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
  auto* state = ctxt ? static_cast<LoadState*>(ctxt->_private) : nullptr;
  if (!state || !error || !state->first_error.empty()) return;
  // Namespace errors are skipped because an undeclared prefix leaves the document well-formed; it
  // must not be reported as the reason for some other failure.
  if (error->level < XML_ERR_ERROR || error->domain == XML_FROM_NAMESPACE) return;
  std::string msg = error->message ? error->message : "unknown error";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  for (char& c : msg)
    if (c == '\n') c = ' ';
  char where[64];
  std::snprintf(where, sizeof where, "line %d: ", error->line);
  state->first_error = where + msg;
}

// libxml2 calls this before it reads the declarations inside the document type. Stopping here
// means that no entity declared there gets expanded, and the flag tells LoadXml why parsing ended.
void RefuseDoctype(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
  static_cast<LoadState*>(ctxt->_private)->doctype = true;
  xmlStopParser(ctxt);
}

// libxml2 splits qualified names; this joins them again, so prefix a and name b give a:b. In a
// default namespace the name stands alone.
std::string QName(const xmlChar* name, const xmlNs* ns) {
  std::string out;
  if (ns && ns->prefix) {
    out = reinterpret_cast<const char*>(ns->prefix);
    out += ':';
  }
  if (name) out += reinterpret_cast<const char*>(name);
  return out;
}

std::string Content(const xmlNode* n) {
  return n->content ? reinterpret_cast<const char*>(n->content) : std::string();
}

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Copies one libxml2 element (and everything below it) into our tree, without recursion.
NodePtr CopyTree(const xmlNode* root) {
  struct Frame {
    const xmlNode* src;
    NodePtr dst;
  };
  auto make_element = [](const xmlNode* src) {
    NodePtr e = Node::Create(NodeType::kElement, QName(src->name, src->ns), {});
    if (!e) return e;
    // libxml2 keeps namespace declarations apart from the attributes. They are put back as xmlns
    // attributes, or the written document would use prefixes it does not declare.
    for (const xmlNs* ns = src->nsDef; ns; ns = ns->next) {
      std::string name = ns->prefix
                             ? "xmlns:" + std::string(reinterpret_cast<const char*>(ns->prefix))
                             : std::string("xmlns");
      e->SetAttribute(name, ns->href ? reinterpret_cast<const char*>(ns->href) : "");
    }
    for (const xmlAttr* a = src->properties; a; a = a->next) {
      // Returns a new string that we must free, with entities replaced; it may be null for an
      // empty value.
      xmlChar* v = xmlNodeListGetString(src->doc, a->children, 1);
      e->SetAttribute(QName(a->name, a->ns), v ? reinterpret_cast<const char*>(v) : "");
      xmlFree(v);
    }
    return e;
  };
  NodePtr top = make_element(root);
  if (!top) return nullptr;
  std::vector<Frame> stack{{root, top}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    // Has to be known before the copying starts, because a blank text can come ahead of the first
    // child element.
    bool has_elements = false;
    for (const xmlNode* c = f.src->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) has_elements = true;
    for (const xmlNode* c = f.src->children; c; c = c->next) {
      switch (c->type) {
        case XML_ELEMENT_NODE: {
          NodePtr e = make_element(c);
          if (!e) return nullptr;
          // Appended at once, in source order. The stack only decides when the children of e are
          // filled in, so siblings stay in order.
          f.dst->AppendChild(e);
          stack.push_back({c, e});
          break;
        }
        case XML_TEXT_NODE: {
          // Indentation between child elements is layout, not a value.
          std::string t = Content(c);
          // Without child elements a blank text is kept: an element holding just two spaces has
          // them as its value.
          if (has_elements && IsBlank(t)) break;
          f.dst->AppendChild(Node::CreateText(t));
          break;
        }
        case XML_CDATA_SECTION_NODE:
          f.dst->AppendChild(Node::Create(NodeType::kCData, {}, Content(c)));
          break;
        case XML_COMMENT_NODE:
          f.dst->AppendChild(Node::Create(NodeType::kComment, {}, Content(c)));
          break;
        case XML_PI_NODE:
          f.dst->AppendChild(Node::Create(NodeType::kProcessingInstruction,
                                          reinterpret_cast<const char*>(c->name), Content(c)));
          break;
        default:
          break;
      }
    }
  }
  return top;
}

// The "xml" declaration is not a node for libxml2; we keep it as one, with its text as written.
NodePtr Declaration(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // The blank after xml tells the declaration from an instruction such as xml-stylesheet. It also
  // means that the end mark cannot be found before position 6, so end - 6 cannot wrap.
  if (text.size() < 6 || text.substr(0, 5) != "<?xml" ||
      std::string_view(" \t\r\n").find(text[5]) == std::string_view::npos)
    return nullptr;
  size_t end = text.find("?>");
  if (end == std::string_view::npos) return nullptr;
  std::string_view data = text.substr(6, end - 6);
  size_t first = data.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return nullptr;
  data = data.substr(first);
  data = data.substr(0, data.find_last_not_of(" \t\r\n") + 1);
  return Node::Create(NodeType::kProcessingInstruction, "xml", data);
}

}  // namespace

// On failure the present children stay as they were, and error, if given, receives the reason.
bool Document::LoadXml(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (text.empty()) return fail("the XML text is empty");
  if (text.size() > static_cast<size_t>(INT32_MAX)) return fail("the XML text is too long");

  // libxml2 sets up its shared tables once, before any thread parses.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) return fail("out of memory");
  LoadState state;
  ctxt->_private = &state;
  ctxt->sax->serror = CollectError;
  ctxt->sax->internalSubset = RefuseDoctype;
  // No network, no encoding switch (the text is UTF-8 whatever it says), no libxml2 output;
  // the large-document option lifts the 10 MB limit on one value (big binary values).
  int options = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOWARNING | XML_PARSE_HUGE;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr,
                                    "UTF-8", options);
  std::vector<NodePtr> loaded;
  bool ok = doc && !state.doctype && ctxt->wellFormed;
  if (ok) {
    if (NodePtr decl = Declaration(text)) loaded.push_back(decl);
    for (const xmlNode* c = doc->children; c && ok; c = c->next) {
      switch (c->type) {
        case XML_ELEMENT_NODE: {
          NodePtr e = CopyTree(c);
          if (!e) ok = false;
          // This may push a null after a failed copy, but then ok is false and the list is
          // discarded.
          loaded.push_back(e);
          break;
        }
        case XML_COMMENT_NODE:
          loaded.push_back(Node::Create(NodeType::kComment, {}, Content(c)));
          break;
        case XML_PI_NODE:
          loaded.push_back(Node::Create(NodeType::kProcessingInstruction,
                                        reinterpret_cast<const char*>(c->name), Content(c)));
          break;
        default:
          break;
      }
    }
  }
  std::string why = state.doctype                ? "document type declarations are not accepted"
                    : !state.first_error.empty() ? state.first_error
                                                 : "the XML text is not well-formed";
  // The copied nodes share no memory with libxml2, so both of its objects are freed on success and
  // failure alike.
  if (doc) xmlFreeDoc(doc);
  xmlFreeParserCtxt(ctxt);
  if (!ok) return fail("XML parse error: " + why);
  children_ = std::move(loaded);
  return true;
}

namespace {

void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      // Escaped in text too, because two closing brackets followed by this character are not
      // allowed in character data.
      case '>':
        out += "&gt;";
        break;
      // A parser turns a bare carriage return into a line feed, in text and attributes alike; a
      // reference survives.
      case '\r':
        out += "&#13;";
        break;
      case '"':
        if (attribute)
          out += "&quot;";
        else
          out += ch;
        break;
      // A parser folds these to blanks in an attribute unless they are written as references.
      case '\n':
        if (attribute)
          out += "&#10;";
        else
          out += ch;
        break;
      case '\t':
        if (attribute)
          out += "&#9;";
        else
          out += ch;
        break;
      default:
        out += ch;
    }
  }
}

void AppendLeaf(std::string& out, const Node& n) {
  switch (n.type()) {
    case NodeType::kText:
      AppendEscaped(out, n.value(), false);
      break;
    case NodeType::kCData:
      out += "<![CDATA[" + n.value() + "]]>";
      break;
    case NodeType::kComment:
      out += "<!--" + n.value() + "-->";
      break;
    case NodeType::kProcessingInstruction:
      out += "<?" + n.name();
      if (!n.value().empty()) out += " " + n.value();
      out += "?>";
      break;
    case NodeType::kElement:
      break;
  }
}

// Depth-first in document order: a frame holds an element and the position of its next child. The
// end tag is written when that position reaches the child count, which for an empty element is at
// once.
void AppendElement(std::string& out, const Node& root) {
  struct Frame {
    const Node* node;
    size_t next;
  };
  auto open = [&](const Node& e) {
    out += '<';
    out += e.name();
    for (const auto& [name, value] : e.attributes()) {
      out += ' ';
      out += name;
      out += "=\"";
      AppendEscaped(out, value, true);
      out += '"';
    }
    out += '>';
  };
  open(root);
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.node->children().size()) {
      out += "</" + f.node->name() + ">";
      stack.pop_back();
      continue;
    }
    const Node& c = *f.node->children()[f.next++];
    if (c.type() == NodeType::kElement) {
      open(c);
      // The push may move the stack's storage, so f must not be used after it; c refers to a node
      // and stays valid.
      stack.push_back({&c, 0});
    } else {
      AppendLeaf(out, c);
    }
  }
}

}  // namespace

// Nothing is put between the nodes, neither line breaks nor indentation. An empty document gives
// an empty string.
std::string Document::Xml() const {
  std::string out;
  for (const auto& c : children_) {
    if (c->type() == NodeType::kElement)
      AppendElement(out, *c);
    else
      AppendLeaf(out, *c);
  }
  return out;
}

}  // namespace dacontainer::dom
