// The document model behind the data containers: a small DOM of our own (documents, elements,
// attributes, text, comments, CDATA and processing instructions), loaded from text through
// libxml2 and written back by our own writer, so that what we write is exactly what we mean.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dacontainer::dom {

enum class NodeType { kElement, kText, kCData, kComment, kProcessingInstruction };

class Node;
using NodePtr = std::shared_ptr<Node>;

// One node. Children are owned by their parent; whoever else holds a node (a key) keeps it
// alive after it left the tree, as a DOM node reference would.
class Node {
 public:
  // Element names must be XML names; nullptr otherwise.
  static NodePtr CreateElement(std::string_view tag);
  static NodePtr CreateText(std::string_view text);
  static NodePtr Create(NodeType type, std::string_view name, std::string_view value);

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  NodeType type() const { return type_; }
  // Tag of an element, target of a processing instruction.
  const std::string& name() const { return name_; }
  // Text of a text, CDATA or comment node; data of a processing instruction.
  const std::string& value() const { return value_; }
  void set_value(std::string value) { value_ = std::move(value); }

  // Attributes in document order (elements only).
  const std::vector<std::pair<std::string, std::string>>& attributes() const { return attributes_; }
  const std::string* GetAttribute(std::string_view name) const;
  // Replaces the text of an existing attribute in place, else appends one.
  void SetAttribute(std::string_view name, std::string_view value);
  bool RemoveAttribute(std::string_view name);

  const std::vector<NodePtr>& children() const { return children_; }
  void AppendChild(NodePtr child);
  bool RemoveChild(const Node* child);
  void ClearChildren();

  // Element children only: by position among elements, and the first with a tag.
  NodePtr ChildElementAt(int index) const;
  NodePtr FirstChildElement(std::string_view tag) const;
  NodePtr FirstTextChild() const;
  // Removes every direct text child; true when there was one.
  bool RemoveTextChildren();

 private:
  Node(NodeType type, std::string_view name, std::string_view value);

  NodeType type_;
  std::string name_;
  std::string value_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::vector<NodePtr> children_;
  // Positions of the element children, so that walks by index stay linear; rebuilt on demand.
  mutable std::vector<size_t> elements_;
  mutable bool elements_valid_ = true;
};

// True when `text` is UTF-8 made only of characters an XML 1.0 document can hold.
bool IsXmlText(std::string_view text);
// True when `name` is an XML name (the tag of an element).
bool IsXmlName(std::string_view name);

class Document {
 public:
  // Top-level nodes in order: the "xml" declaration (kept as a processing instruction, as the
  // containers build it), comments, other processing instructions and the document element.
  const std::vector<NodePtr>& children() const { return children_; }
  void AppendChild(NodePtr child) { children_.push_back(std::move(child)); }
  NodePtr DocumentElement() const;
  // Makes `element` the document element, replacing the one there or appending it.
  void SetDocumentElement(NodePtr element);
  void Clear() { children_.clear(); }

  // Parses UTF-8 text (whatever encoding its declaration names). On failure the document is
  // left as it was and `error` (when given) says why. Document type declarations are refused:
  // none of our documents carries one, and they are how entity bombs get in.
  bool LoadXml(std::string_view text, std::string* error = nullptr);

  // The whole document as UTF-8 text, without added whitespace; empty elements are written
  // with an end tag, attributes in double quotes.
  std::string Xml() const;

 private:
  std::vector<NodePtr> children_;
};

}  // namespace dacontainer::dom
