// The operations every key shares, written on the primitives of a key implementation: typed
// accessors, paths, copies and moves of values and subtrees, and key flags.
#include "dacontainer/dakey.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "text_util.h"

namespace dacontainer {

namespace {

// Far deeper than any real document; only a copy that feeds on itself gets there.
constexpr size_t kMaxCopyDepth = 100000;
constexpr size_t kMaxComponent = CDA_NAME_SIZE - 1;

CDAKeyPtr Adopt(CDAKey* key) {
  return CDAKeyPtr(key, false);
}

bool HasBackslash(const char* s) {
  return std::strchr(s, '\\') != nullptr;
}

// Key names of a path; empty components (doubled or trailing "\") are passed over.
bool SplitPath(const char* path, std::vector<std::string>* parts) {
  parts->clear();
  const char* p = path;
  while (*p) {
    const char* end = std::strchr(p, '\\');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n > kMaxComponent) return false;
    if (n > 0) parts->emplace_back(p, n);
    if (!end) break;
    p = end + 1;
  }
  return !parts->empty();
}

// Whether two keys stand for the same stored key. Two key objects may wrap one element, so
// pointers do not tell; a flag set through one is seen through the other exactly then. A key
// that cannot hold a flag counts as the same: the caller then refuses rather than destroys.
// Another flag of the same name (one of a copy in progress) is told apart by taking ours away
// again: what went with it was ours.
bool SameKey(CDAKey* a, CDAKey* b) {
  if (a == b) return true;
  if (a->GetKind() != b->GetKind()) return false;
  char* flag = a->CreateKeyFlag();
  if (!flag) return true;
  const std::string name = flag;
  const bool seen = b->HasKeyFlag(flag) != 0;
  a->DeleteKeyFlag(flag);
  return seen && !b->HasKeyFlag(name.c_str());
}

// Whether `key` is `inside` or lies below it. When another flag of the name stays found, the
// answer is yes: refusing a move is safe, losing a subtree is not.
bool InsideOf(CDAKey* key, CDAKey* inside) {
  if (key->GetKind() != inside->GetKind()) return false;
  char* flag = key->CreateKeyFlag();
  if (!flag) return true;
  const bool found = inside->FindKeyFlag(flag) != 0;
  key->DeleteKeyFlag(flag);
  return found;
}

// Opens (or, with `create`, opens or creates) the first `count` keys of a path.
CDAKeyPtr Walk(CDAKey* start, const std::vector<std::string>& parts, size_t count, bool create) {
  CDAKeyPtr cur(start);
  for (size_t i = 0; i < count && cur; ++i)
    cur = Adopt(create ? cur->CreateChild(parts[i].c_str()) : cur->OpenChild(parts[i].c_str()));
  return cur;
}

bool ParseHex(const char* s, int digits, uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hexadecimal digits of either case.
bool ParseGuid(const char* text, GUID* out) {
  if (std::strlen(text) != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-')
    return false;
  uint64_t v;
  GUID g{};
  if (!ParseHex(text + 1, 8, &v)) return false;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ParseHex(text + 10, 4, &v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ParseHex(text + 15, 4, &v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  static constexpr int kAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ParseHex(text + kAt[i], 2, &v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *out = g;
  return true;
}

}  // namespace

CDAKey::~CDAKey() = default;

int CDAKey::Release() {
  if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return 1;
  }
  return 0;
}

int CDAKey::AllowsDuplicateChildren() {
  return 0;
}

CDAKey* CDAKey::OpenChildByIndex(int index) {
  char name[CDA_NAME_SIZE];
  return GetChildName(index, name, sizeof name) ? OpenChild(name) : nullptr;
}

// An implementation replaces these three; the path operations are built on them, so the
// defaults only refuse (they would otherwise walk back into the path operations for ever).
CDAKey* CDAKey::OpenChild(const char*) {
  return nullptr;
}
CDAKey* CDAKey::CreateChild(const char*) {
  return nullptr;
}
int CDAKey::DeleteChild(const char*) {
  return 0;
}

int CDAKey::DeleteChildByIndex(int index) {
  char name[CDA_NAME_SIZE];
  return GetChildName(index, name, sizeof name) ? DeleteChild(name) : 0;
}

CDAKey* CDAKey::AddChild(const char* name) {
  return CreateChild(name);
}

int CDAKey::GetValueSize(const char*) {
  return -1;
}
int CDAKey::GetValueType(const char*) {
  return 0;
}

// ---- values between keys

int CDAKey::CopyValue(const char* name, const char* newName, CDAKey* target) {
  if (!name || !newName) return 0;
  CDAKey* dst = target ? target : this;
  if (std::strcmp(name, newName) == 0 && SameKey(this, dst)) return 0;
  int size = GetValueSize(name);
  if (size < 0) return 0;
  int type = GetValueType(name);
  if (size == 0) {
    // An empty binary value has nothing to read, but it is still a value: copy it as such.
    return type == CDA_BINARY ? dst->SetValue(CDA_BINARY, newName, nullptr, 0) : 0;
  }
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
  if (!block) return 0;
  int n = GetValue(type, name, block.get(), size, nullptr);
  if (n == -1) return 0;
  return dst->SetValue(type, newName, block.get(), n);
}

int CDAKey::MoveValue(const char* name, const char* newName, CDAKey* target) {
  if (!target) return RenameValue(name, newName);
  if (!CopyValue(name, newName, target)) return 0;
  return DeleteValue(name) ? 1 : 0;
}

int CDAKey::RenameValue(const char* name, const char* newName) {
  return MoveValue(name, newName, this);
}

// ---- paths

CDAKey* CDAKey::OpenKey(const char* path) {
  std::vector<std::string> parts;
  if (!path || !SplitPath(path, &parts)) return nullptr;
  return Walk(this, parts, parts.size(), false).detach();
}

CDAKey* CDAKey::CreateKey(const char* path) {
  std::vector<std::string> parts;
  if (!path || !SplitPath(path, &parts)) return nullptr;
  return Walk(this, parts, parts.size(), true).detach();
}

int CDAKey::DeleteKey(const char* path) {
  std::vector<std::string> parts;
  if (!path || !SplitPath(path, &parts)) return 0;
  CDAKeyPtr parent = Walk(this, parts, parts.size() - 1, false);
  return parent && parent->DeleteChild(parts.back().c_str()) ? 1 : 0;
}

int CDAKey::RenameKey(const char* path, const char* newPath) {
  if (!path || !newPath) return 0;
  return MoveKey(path, newPath, this, 1);
}

// ---- subtrees

int CDAKey::CopyFrom(CDAKey* source, const char* flag) {
  if (!source) return 0;
  if (flag && source->HasKeyFlag(flag)) return 0;
  // One frame per level being copied, on a stack of our own: deep trees cannot exhaust the
  // thread's stack.
  struct Frame {
    CDAKeyPtr src, dst;
    int count, next;
    bool by_index;
  };
  char name[CDA_NAME_SIZE];
  auto enter = [&](CDAKeyPtr src, CDAKeyPtr dst) {
    for (int i = 0; src->EnumValue(i, name, sizeof name); ++i)
      src->CopyValue(name, name, dst.get());
    // Only the children there now: a copy into the source itself must not chase its own tail.
    int count = 0;
    while (src->GetChildName(count, name, sizeof name)) ++count;
    const bool by_index = dst->AllowsDuplicateChildren() && src->AllowsDuplicateChildren();
    return Frame{std::move(src), std::move(dst), count, 0, by_index};
  };
  std::vector<Frame> stack;
  stack.push_back(enter(CDAKeyPtr(source), CDAKeyPtr(this)));
  int result = 1;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.count) {
      stack.pop_back();
      continue;
    }
    const int i = f.next++;
    if (!f.src->GetChildName(i, name, sizeof name)) {
      f.next = f.count;
      continue;
    }
    CDAKeyPtr child = Adopt(f.by_index ? f.src->OpenChildByIndex(i) : f.src->OpenChild(name));
    if (!child || (flag && child->HasKeyFlag(flag))) continue;
    CDAKeyPtr copy = Adopt(f.by_index ? f.dst->AddChild(name) : f.dst->CreateChild(name));
    if (!copy) continue;
    if (stack.size() > kMaxCopyDepth) {
      result = 0;  // a copy feeding on itself; no document is this deep
      continue;
    }
    stack.push_back(enter(std::move(child), std::move(copy)));
  }
  return result;
}

int CDAKey::Import(CDAKey* source, int guard) {
  if (!source) return 0;
  char* flag = nullptr;
  if (guard && source->GetKind() == GetKind()) {
    flag = CreateKeyFlag();
    if (!flag) return 0;  // unguarded, a copy into its own subtree would not end
  }
  CopyFrom(source, flag);
  DeleteKeyFlag(flag);
  return 1;
}

int CDAKey::ImportAt(const char* path, CDAKey* source, int guard) {
  if (!path || !source) return 0;
  if (!*path) return Import(source, guard);
  CDAKeyPtr key = Adopt(CreateKey(path));
  return key ? key->Import(source, guard) : 0;
}

int CDAKey::CopyKey(const char* path, const char* newPath, CDAKey* target, int guard) {
  if (!path || !newPath) return 0;
  CDAKey* dst = target ? target : this;
  if (dst == this && std::strcmp(path, newPath) == 0) return 0;
  CDAKeyPtr src = Adopt(OpenKey(path));
  if (!src) return 0;
  // Paths of other spellings ("a", "\\a", "a\\") or another key object over the same element
  // may still name the source itself.
  if (CDAKeyPtr there = Adopt(dst->OpenKey(newPath)); there && SameKey(src.get(), there.get()))
    return 0;
  CDAKeyPtr copy = Adopt(dst->CreateKey(newPath));
  if (!copy) return 0;
  return copy->Import(src.get(), guard);
}

int CDAKey::MoveKey(const char* path, const char* newPath, CDAKey* target, int /*guard*/) {
  if (!target) return RenameKey(path, newPath);
  if (!path || !newPath) return 0;
  CDAKeyPtr src = Adopt(OpenKey(path));
  std::vector<std::string> parts;
  if (!src || !SplitPath(newPath, &parts)) return 0;
  // The move deletes its source once copied, so a destination inside the source would go
  // with it: refused with or without the guard. The deepest key that already stands above the
  // destination decides: keys made below it later are inside the source exactly when it is.
  // Nothing is created for a move refused here.
  CDAKeyPtr above(target);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    CDAKeyPtr next = Adopt(above->OpenChild(parts[i].c_str()));
    if (!next) break;
    above = next;
  }
  if (InsideOf(above.get(), src.get())) return 0;
  if (CDAKeyPtr there = Adopt(target->OpenKey(newPath)); there && SameKey(src.get(), there.get()))
    return 0;
  if (!CopyKey(path, newPath, target, 1)) return 0;
  return DeleteKey(path) ? 1 : 0;
}

int CDAKey::CopyChild(const char* name, const char* newName, CDAKey* target, int guard) {
  if (!name || !newName || HasBackslash(name) || HasBackslash(newName)) return 0;
  CDAKey* dst = target ? target : this;
  if (dst == this && std::strcmp(name, newName) == 0) return 0;
  CDAKeyPtr src = Adopt(OpenChild(name));
  if (!src) return 0;
  if (CDAKeyPtr there = Adopt(dst->OpenChild(newName)); there && SameKey(src.get(), there.get()))
    return 0;
  CDAKeyPtr copy = Adopt(dst->CreateChild(newName));
  if (!copy) return 0;
  return copy->Import(src.get(), guard);
}

int CDAKey::MoveChild(const char* name, const char* newName, CDAKey* target, int guard) {
  if (!target) return RenameChild(name, newName);
  if (!name || !newName || HasBackslash(name) || HasBackslash(newName)) return 0;
  if (target == this && std::strcmp(name, newName) == 0) return 0;
  return MoveKey(name, newName, target, guard);
}

int CDAKey::RenameChild(const char* name, const char* newName) {
  return MoveChild(name, newName, this, 1);
}

// ---- typed accessors

int CDAKey::GetString(const char* name, char* buffer, int size, const char* defaultValue) {
  if (!buffer || size <= 0) return -1;
  int r = name ? GetValue(CDA_STRING, name, buffer, size, nullptr) : -1;
  if (r == -1 && defaultValue) detail::CopyTerminated(defaultValue, buffer, size);
  return r;
}

int CDAKey::GetStringW(const char* name, char16_t* buffer, int size, const char16_t* defaultValue) {
  if (!buffer || size <= 0) return -1;
  int bytes = size > INT32_MAX / 2 ? INT32_MAX - 1 : size * 2;
  int r = name ? GetValue(CDA_WSTRING, name, buffer, bytes, nullptr) : -1;
  if (r == -1 && defaultValue) {
    size_t n = platform::text::Length16(defaultValue, static_cast<size_t>(size - 1));
    if (n > 0 && n == static_cast<size_t>(size - 1) && defaultValue[n - 1] >= 0xD800 &&
        defaultValue[n - 1] <= 0xDBFF)
      --n;  // never leave half a surrogate pair
    std::memcpy(buffer, defaultValue, n * sizeof(char16_t));
    buffer[n] = 0;
  }
  return r;
}

int CDAKey::SetString(const char* name, const char* text) {
  if (!name || !text) return 0;
  size_t n = std::strlen(text);
  if (n > INT32_MAX) return 0;
  return SetValue(CDA_STRING, name, text, static_cast<int>(n));
}

int CDAKey::SetStringW(const char* name, const char16_t* text) {
  if (!name || !text) return 0;
  size_t n = std::char_traits<char16_t>::length(text);
  if (n > INT32_MAX / 2) return 0;
  return SetValue(CDA_WSTRING, name, text, static_cast<int>(2 * n));
}

uint32_t CDAKey::GetDword(const char* name, uint32_t defaultValue) {
  if (!name) return 0;
  uint32_t v;
  return GetValue(CDA_DWORD, name, &v, sizeof v, nullptr) == 4 ? v : defaultValue;
}

int CDAKey::SetDword(const char* name, uint32_t value) {
  if (!name) return 0;
  return SetValue(CDA_DWORD, name, &value, sizeof value);
}

uint64_t CDAKey::GetQword(const char* name, uint64_t defaultValue) {
  if (!name) return 0;
  uint64_t v;
  return GetValue(CDA_QWORD, name, &v, sizeof v, nullptr) == 8 ? v : defaultValue;
}

int CDAKey::SetQword(const char* name, uint64_t value) {
  if (!name) return 0;
  return SetValue(CDA_QWORD, name, &value, sizeof value);
}

double CDAKey::GetDouble(const char* name, double defaultValue) {
  if (!name) return 0.0;
  double v;
  return GetValue(CDA_DOUBLE, name, &v, sizeof v, nullptr) == 8 ? v : defaultValue;
}

int CDAKey::SetDouble(const char* name, double value) {
  if (!name) return 0;
  return SetValue(CDA_DOUBLE, name, &value, sizeof value);
}

int CDAKey::GetBinary(const char* name, void* buffer, int size, const void* defaultValue) {
  if (!name) return -1;
  return GetValue(CDA_BINARY, name, buffer, size, defaultValue);
}

int CDAKey::SetBinary(const char* name, const void* data, int size) {
  if (!name) return 0;
  return SetValue(CDA_BINARY, name, data, size);
}

int CDAKey::GetGuid(const char* name, GUID* out, const GUID* defaultValue) {
  if (!name) return 0;
  char text[39];
  GUID g;
  if (GetString(name, text, sizeof text, nullptr) >= 37 && ParseGuid(text, &g)) {
    if (out) *out = g;
    return 1;
  }
  if (defaultValue && out) *out = *defaultValue;
  return 0;
}

int CDAKey::SetGuid(const char* name, const GUID* value) {
  if (!name || !value) return 0;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                value->Data1, value->Data2, value->Data3, value->Data4[0], value->Data4[1],
                value->Data4[2], value->Data4[3], value->Data4[4], value->Data4[5], value->Data4[6],
                value->Data4[7]);
  return SetString(name, text);
}

// ---- key flags

char* CDAKey::CreateKeyFlag() {
  char* name = static_cast<char*>(std::malloc(CDA_NAME_SIZE));
  if (!name) return nullptr;
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  for (unsigned n = 100; n >= 1; --n) {
    std::snprintf(name, CDA_NAME_SIZE, "CDAKeyFlag%08x-%04x", now, n);
    if (!HasValue(name)) {
      if (SetDword(name, CDA_KEYFLAG_MARKER)) return name;
      break;
    }
  }
  DeleteKeyFlag(name);
  return nullptr;
}

void CDAKey::DeleteKeyFlag(char* flag) {
  if (!flag) return;
  if (HasKeyFlag(flag)) DeleteValue(flag);
  std::free(flag);
}

int CDAKey::HasKeyFlag(const char* flag) {
  return flag && GetDword(flag, 0) == CDA_KEYFLAG_MARKER ? 1 : 0;
}

int CDAKey::FindKeyFlag(const char* flag) {
  if (!flag) return 0;
  if (HasKeyFlag(flag)) return 1;
  // Walked with a stack of our own, so a deep tree cannot exhaust the thread's stack. Every
  // child is searched, duplicates included, where the key keeps them apart.
  struct Frame {
    CDAKeyPtr key;
    int next;
    bool by_index;
  };
  std::vector<Frame> stack;
  stack.push_back({CDAKeyPtr(this), 0, AllowsDuplicateChildren() != 0});
  char name[CDA_NAME_SIZE];
  while (!stack.empty()) {
    Frame& f = stack.back();
    int index = f.next++;
    if (!f.key->GetChildName(index, name, sizeof name)) {
      stack.pop_back();
      continue;
    }
    CDAKeyPtr child = Adopt(f.by_index ? f.key->OpenChildByIndex(index) : f.key->OpenChild(name));
    if (!child) continue;
    if (child->HasKeyFlag(flag)) return 1;
    bool by_index = child->AllowsDuplicateChildren() != 0;
    stack.push_back({std::move(child), 0, by_index});
  }
  return 0;
}

}  // namespace dacontainer
