// XML keys: the primitive key operations on one DOM element.
#include "dacontainer/xml_key.h"

#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "dacontainer/base64.h"
#include "platform/text.h"
#include "text_util.h"

namespace dacontainer {

namespace {

// Presents one DOM element as a key: child elements are subkeys, attributes are named values and
// the first text child is the unnamed default value. Names go through Escape on the way in and
// UnescapeName on the way out, and a suffix on the attribute name records the type of values that
// are not strings. Lookups try our escaped form first and then the one with plain colons, while
// new names are written in ours. m_hasText mirrors whether the element has a text child, so code
// that changes the text through a key must keep it current.
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Meant only for characters that IsHex accepts; anything else would fall through to the upper-case
// branch.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// "_" followed by two hexadecimal digits and "_" starting at s[i].
bool IsEscapeAt(std::string_view s, size_t i) {
  return i + 3 < s.size() && s[i] == '_' && IsHex(s[i + 1]) && IsHex(s[i + 2]) && s[i + 3] == '_';
}

// Null marks an unknown type, while the empty string is a valid answer: narrow and wide strings
// share the bare attribute name and are both stored as UTF-8.
const char* Suffix(int type) {
  switch (type) {
    case CDA_BINARY:
      return ".BIN";
    case CDA_DWORD:
      return ".DWD";
    case CDA_QWORD:
      return ".QWD";
    case CDA_DOUBLE:
      return ".DBL";
    case CDA_STRING:
    case CDA_WSTRING:
      return "";
    default:
      return nullptr;
  }
}

int SuffixType(std::string_view last4) {
  if (last4 == ".BIN") return CDA_BINARY;
  if (last4 == ".DWD") return CDA_DWORD;
  if (last4 == ".QWD") return CDA_QWORD;
  if (last4 == ".DBL") return CDA_DOUBLE;
  return 0;
}

// C-library integer text: blanks, optional sign, then decimal, "0x" hexadecimal or "0" octal.
// Values wider than the target keep their low bits, as the C library's conversion does.
std::optional<uint64_t> ParseInteger(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  // Base 0 takes the radix from the prefix: 0x10 gives 16 and 010 gives 8. A minus sign wraps, so
  // a stored -1 becomes all ones, and its low 32 bits are the DWORD that SetValue was given.
  // Characters after the number are ignored.
  uint64_t v = std::strtoull(s, &end, 0);
  if (end == s) return std::nullopt;
  return v;
}

locale_t CLocale() {
  // Created on first use and kept. Under a process locale with a decimal comma, reading 1.5 would
  // stop at the point.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

std::optional<double> ParseDouble(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  double v = strtod_l(s, &end, CLocale());
  if (end == s) return std::nullopt;
  return v;
}

// "%f": six digits after the point, no exponent, whatever the process locale says.
std::string FormatDouble(double v) {
  // The largest finite double has 309 digits before the point; with sign, point and six decimals
  // that makes 317 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return "0.000000";
  return std::string(buf, r.ptr);
}

// Colons are escaped too: a colon in a tag or attribute name is a namespace prefix to every
// XML reader, and an undeclared one makes the document unreadable to the strict ones. Names
// that other writers stored with the colon as it stands are still found (see Lookups).
std::string Escape(std::string_view name, bool keep_colon) {
  std::string out;
  out.reserve(name.size());
  // XML reserves names that begin with xml in any letter case, so the first letter is escaped: xml
  // becomes _78_ml.
  const bool reserved = name.size() >= 3 && (name[0] | 0x20) == 'x' && (name[1] | 0x20) == 'm' &&
                        (name[2] | 0x20) == 'l';
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    bool keep;
    // An XML name cannot start with a digit, so 1a becomes _31_a. An underscore is escaped where
    // it would itself read as the start of an escape: _41_ becomes _5f_41_.
    if (i == 0)
      keep = !reserved && (IsAsciiLetter(c) || (c == '_' && !IsEscapeAt(name, i)));
    else
      keep = IsAsciiLetter(c) || IsAsciiDigit(c) || c == '.' || (c == ':' && keep_colon) ||
             (c == '_' && !IsEscapeAt(name, i));
    if (keep) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      // Works on bytes, so a two-byte UTF-8 character becomes two escapes, as in _c3__a9_. The
      // unsigned type keeps the shift from giving a negative table index.
      const auto b = static_cast<unsigned char>(c);
      out += '_';
      out += kHex[b >> 4];
      out += kHex[b & 15];
      out += '_';
    }
  }
  return out;
}

// The stored names a lookup accepts: ours, and the form with colons as they stand.
struct Lookups {
  std::string ours, colon;
  explicit Lookups(std::string_view name) : ours(Escape(name, false)), colon(Escape(name, true)) {}
  // For a:b the forms are a_3a_b and a:b. When both are equal, the second search would only repeat
  // the first.
  bool Two() const { return ours != colon; }
};

dom::NodePtr FindChild(const dom::Node& element, const char* name) {
  const Lookups l(name);
  dom::NodePtr child = element.FirstChildElement(l.ours);
  if (!child && l.Two()) child = element.FirstChildElement(l.colon);
  return child;
}

}  // namespace

std::string CDAXMLKey::EscapeName(std::string_view name) {
  return Escape(name, false);
}

// Each escape gives one byte, so the bytes of a longer UTF-8 character join up again in the
// output. An underscore that starts no complete escape is copied as it stands.
std::string CDAXMLKey::UnescapeName(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size();) {
    if (IsEscapeAt(stored, i)) {
      out += static_cast<char>(HexValue(stored[i + 1]) << 4 | HexValue(stored[i + 2]));
      i += 4;
    } else {
      out += stored[i++];
    }
  }
  return out;
}

std::string CDAXMLKey::UnescapeValueName(std::string_view stored, int* type) {
  int t = CDA_STRING;
  // Size.DWD gives Size and CDA_DWORD, while a.txt stays whole and counts as a string. The suffix
  // is cut before unescaping, so an escaped dot is not taken for the start of one.
  if (stored.size() > 4 && stored[stored.size() - 4] == '.') {
    if (int known = SuffixType(stored.substr(stored.size() - 4))) {
      t = known;
      stored.remove_suffix(4);
    }
  }
  if (type) *type = t;
  return UnescapeName(stored);
}

// m_hasText is read through m_element because element has already been moved from; the class must
// therefore declare m_element first.
CDAXMLKey::CDAXMLKey(dom::NodePtr element, int mode)
    : m_mode(mode), m_element(std::move(element)), m_hasText(m_element->FirstTextChild()) {}

// The open and create methods end here, so a failed lookup simply becomes a null key. The key
// shares ownership of its element, which stays alive even after its parent drops it.
CDAXMLKey* CDAXMLKey::CreateInstance(dom::NodePtr element, int mode) {
  if (!element || element->type() != dom::NodeType::kElement) return nullptr;
  return new (std::nothrow) CDAXMLKey(std::move(element), mode);
}

uint32_t CDAXMLKey::GetKind() {
  return CDA_KIND_XML;
}

int CDAXMLKey::AllowsDuplicateChildren() {
  return 1;
}

CDAKey* CDAXMLKey::OpenChildByIndex(int index) {
  return CreateInstance(m_element->ChildElementAt(index), m_mode);
}

CDAKey* CDAXMLKey::OpenChild(const char* name) {
  if (!name) return nullptr;
  return CreateInstance(FindChild(*m_element, name), m_mode);
}

// Returns the existing child under either stored form before it makes a new one. AddChild appends
// without looking and can so produce siblings of the same name.
CDAKey* CDAXMLKey::CreateChild(const char* name) {
  if (!name) return nullptr;
  dom::NodePtr child = FindChild(*m_element, name);
  if (!child) {
    child = dom::Node::CreateElement(EscapeName(name));
    if (!child) return nullptr;
    m_element->AppendChild(child);
  }
  return CreateInstance(child, m_mode);
}

CDAKey* CDAXMLKey::AddChild(const char* name) {
  if (!name) return nullptr;
  dom::NodePtr child = dom::Node::CreateElement(EscapeName(name));
  if (!child) return nullptr;
  m_element->AppendChild(child);
  return CreateInstance(child, m_mode);
}

// Removes the first match only, together with everything below it; later siblings of the same name
// stay.
int CDAXMLKey::DeleteChild(const char* name) {
  if (!name) return 0;
  dom::NodePtr child = FindChild(*m_element, name);
  return child && m_element->RemoveChild(child.get()) ? 1 : 0;
}

int CDAXMLKey::DeleteChildByIndex(int index) {
  dom::NodePtr child = m_element->ChildElementAt(index);
  return child && m_element->RemoveChild(child.get()) ? 1 : 0;
}

int CDAXMLKey::GetChildName(int index, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  dom::NodePtr child = m_element->ChildElementAt(index);
  if (!child) return 0;
  detail::CopyTerminated(UnescapeName(child->name()), buffer, size);
  return 1;
}

std::string CDAXMLKey::DefaultText() const {
  dom::NodePtr text = m_element->FirstTextChild();
  return text ? text->value() : std::string();
}

// Tries the bare name first, which is a string, and then the suffixed ones. Our escaped form goes
// through both steps before the colon form gets its turn. The result points into the attribute
// list, so use it before that list changes.
const std::pair<std::string, std::string>* CDAXMLKey::FindValue(const char* name, int* type) const {
  const Lookups l(name);
  for (const std::string* escaped : {&l.ours, &l.colon}) {
    for (const auto& a : m_element->attributes()) {
      if (a.first == *escaped) {
        *type = CDA_STRING;
        return &a;
      }
    }
    const std::string prefix = *escaped + ".";
    for (const auto& a : m_element->attributes()) {
      if (a.first.size() == prefix.size() + 3 && a.first.compare(0, prefix.size(), prefix) == 0) {
        int t = SuffixType(std::string_view(a.first).substr(a.first.size() - 4));
        *type = t ? t : CDA_STRING;
        return &a;
      }
    }
    if (!l.Two()) break;
  }
  return nullptr;
}

// Returns the bytes written for binary and numeric types, the length with terminator for strings
// (in UTF-16 units for wide ones), and -1 when nothing was read. A named value is found only under
// the suffix of the requested type, whereas the default text is converted to whatever type is
// asked for.
int CDAXMLKey::GetValue(int type, const char* name, void* buffer, int size,
                        const void* defaultValue) {
  if (!name || !buffer || size <= 0) return -1;
  const char* suffix = Suffix(type);
  std::optional<std::string> text;
  if (*name) {
    if (suffix) {
      const Lookups l(name);
      const std::string* v = m_element->GetAttribute(l.ours + suffix);
      if (!v && l.Two()) v = m_element->GetAttribute(l.colon + suffix);
      if (v) text = *v;
    }
  } else if (m_hasText) {
    text = DefaultText();
  }
  int result = -1;
  if (text && suffix) {
    switch (type) {
      case CDA_BINARY: {
        CDABase64 codec;
        // Carries the buffer's capacity into Decode and the result length out of it.
        unsigned room = static_cast<unsigned>(size);
        if (codec.Decode(text->c_str(), buffer, &room)) result = static_cast<int>(room);
        break;
      }
      case CDA_DWORD:
        if (size >= 4) {
          if (auto v = ParseInteger(*text)) {
            const auto low = static_cast<uint32_t>(*v);
            std::memcpy(buffer, &low, 4);
            result = 4;
          }
        }
        break;
      case CDA_QWORD:
        if (size >= 8) {
          if (auto v = ParseInteger(*text)) {
            std::memcpy(buffer, &*v, 8);
            result = 8;
          }
        }
        break;
      case CDA_STRING:
        result =
            static_cast<int>(detail::CopyTerminated(*text, static_cast<char*>(buffer), size)) + 1;
        break;
      case CDA_WSTRING: {
        // size is in bytes: 10 leaves room for four units and the terminator. Below 2 not even the
        // terminator fits.
        const int room = size / 2 - 1;
        if (room < 0) break;
        auto wide = platform::text::Utf8ToUtf16(*text);
        if (!wide) break;
        size_t n = wide->size() < static_cast<size_t>(room) ? wide->size() : room;
        if (n > 0 && n < wide->size() && (*wide)[n - 1] >= 0xD800 && (*wide)[n - 1] <= 0xDBFF)
          --n;  // never leave half a surrogate pair
        auto* out = static_cast<char16_t*>(buffer);
        std::memcpy(out, wide->data(), n * sizeof(char16_t));
        out[n] = 0;
        result = static_cast<int>(n) + 1;
        break;
      }
      case CDA_DOUBLE:
        if (size > 7) {
          if (auto v = ParseDouble(*text)) {
            std::memcpy(buffer, &*v, 8);
            result = 8;
          }
        }
        break;
    }
  }
  // Copies size raw bytes whatever the type, so defaultValue must point to at least that many.
  if (result == -1 && defaultValue) std::memcpy(buffer, defaultValue, size);
  return result;
}

int CDAXMLKey::SetValue(int type, const char* name, const void* data, int size) {
  // Null data passes only with size 0. The numeric cases refuse short sizes before they copy, so
  // they do not read from null.
  if (!name || size < 0 || (!data && size != 0)) return 0;
  const char* suffix = Suffix(type);
  if (!suffix) return 0;
  std::string text;
  switch (type) {
    case CDA_BINARY:
      if (data && size > 0) {
        CDABase64 codec;
        const char* encoded =
            codec.Encode(static_cast<const unsigned char*>(data), static_cast<unsigned>(size), 0);
        if (!encoded) return 0;
        text = encoded;
      }
      break;
    case CDA_DWORD: {
      if (size < 4) return 0;
      int32_t v;
      std::memcpy(&v, data, 4);
      // Written as signed, so 0xFFFFFFFF is stored as -1; GetValue turns that back into the same
      // bits.
      text = std::to_string(v);
      break;
    }
    case CDA_QWORD: {
      if (size < 8) return 0;
      int64_t v;
      std::memcpy(&v, data, 8);
      text = std::to_string(v);
      break;
    }
    case CDA_STRING: {
      if (!data) return 0;
      // A text ends at its terminator when the given size counts one.
      const char* s = static_cast<const char*>(data);
      text.assign(s, strnlen(s, static_cast<size_t>(size)));
      break;
    }
    case CDA_WSTRING: {
      if (!data) return 0;
      const auto* s = static_cast<const char16_t*>(data);
      size_t n = 0;
      while (n < static_cast<size_t>(size) / 2 && s[n]) ++n;
      auto utf8 = platform::text::Utf16ToUtf8(std::u16string_view(s, n));
      if (!utf8) return 0;
      text = std::move(*utf8);
      break;
    }
    case CDA_DOUBLE: {
      if (size <= 7) return 0;
      double v;
      std::memcpy(&v, data, 8);
      text = FormatDouble(v);
      break;
    }
  }
  // Text the document could not hold would be written and then never read back.
  if (!dom::IsXmlText(text)) return 0;
  if (*name) {
    m_element->SetAttribute(EscapeName(name) + suffix, text);
  } else {
    // Only the first text child is replaced, because DefaultText reads just that one.
    if (dom::NodePtr first = m_element->FirstTextChild())
      first->set_value(std::move(text));
    else
      m_element->AppendChild(dom::Node::CreateText(text));
    // GetValue, HasValue and EnumValue go by this flag, so a new default value would stay unseen
    // without it.
    m_hasText = true;
  }
  return 1;
}

int CDAXMLKey::DeleteValue(const char* name) {
  if (!name) return 0;
  if (!*name) {
    // Only the text goes; the child keys stay.
    if (!m_hasText) return 0;
    m_element->RemoveTextChildren();
    m_hasText = false;
    return 1;
  }
  int type;
  const auto* attr = FindValue(name, &type);
  if (!attr) return 0;
  // Copied because RemoveAttribute takes a view, which would otherwise point into the attribute
  // being erased.
  const std::string stored = attr->first;
  return m_element->RemoveAttribute(stored) ? 1 : 0;
}

int CDAXMLKey::HasValue(const char* name) {
  if (!name) return 0;
  if (!*name) return m_hasText ? 1 : 0;
  int type;
  return FindValue(name, &type) ? 1 : 0;
}

int CDAXMLKey::EnumValue(int index, char* buffer, int size) {
  if (!buffer || size <= 0 || index < 0) return 0;
  // The default value comes first, under an empty name, and shifts the attributes by one: with a
  // text and the attributes a and b, index 2 is b.
  if (m_hasText) {
    if (index == 0) {
      buffer[0] = 0;
      return 1;
    }
    --index;
  }
  const auto& attrs = m_element->attributes();
  if (static_cast<size_t>(index) >= attrs.size()) return 0;
  detail::CopyTerminated(UnescapeValueName(attrs[index].first, nullptr), buffer, size);
  return 1;
}

// A missing default value gives -1, a missing named one 0. String sizes are UTF-8 bytes with the
// terminator, also for values written as CDA_WSTRING.
int CDAXMLKey::GetValueSize(const char* name) {
  if (!name) return 0;
  if (!*name) return m_hasText ? static_cast<int>(DefaultText().size()) + 1 : -1;
  int type;
  const auto* attr = FindValue(name, &type);
  if (!attr) return 0;
  switch (type) {
    case CDA_BINARY:
      return static_cast<int>(CDABase64::DecodedSize(attr->second.c_str()));
    case CDA_DWORD:
      return 4;
    case CDA_QWORD:
    case CDA_DOUBLE:
      return 8;
    default:
      return static_cast<int>(attr->second.size()) + 1;
  }
}

// 0 means that the value does not exist. Wide strings report CDA_STRING, since the stored name
// does not tell the two apart.
int CDAXMLKey::GetValueType(const char* name) {
  if (!name) return 0;
  if (!*name) return m_hasText ? CDA_STRING : 0;
  int type;
  return FindValue(name, &type) ? type : 0;
}

}  // namespace dacontainer
