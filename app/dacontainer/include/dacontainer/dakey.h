// Keys of the data containers: a tree of keys, each with named typed values and ordered child
// keys, much like a registry hive. `CDAKey` is the interface; most compound operations (paths,
// copies and moves, typed accessors, packed binary values, key flags) are written once here on
// top of the primitives a key implementation supplies.
//
// Keys are reference counted: every key an operation hands out carries one reference that the
// receiver gives back with Release(). Texts are UTF-8; wide texts are UTF-16 (char16_t).
// Failures are results (0, null, -1 or the default value), never exceptions.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>

namespace dacontainer {

// Value types.
inline constexpr int CDA_BINARY = 1;
inline constexpr int CDA_DWORD = 2;
inline constexpr int CDA_QWORD = 3;
inline constexpr int CDA_STRING = 4;
inline constexpr int CDA_WSTRING = 5;
inline constexpr int CDA_DOUBLE = 6;

// Key mode: value names carry type suffixes.
inline constexpr int CDA_TYPED_NAMES = 2;

// Kind code of XML keys, the four characters 'XML'.
inline constexpr uint32_t CDA_KIND_XML = 0x584D4C;

// The marker a key flag holds ("KADC" read little-endian).
inline constexpr uint32_t CDA_KEYFLAG_MARKER = 0x4344414B;

// Room for one key or value name and for a key flag name.
inline constexpr int CDA_NAME_SIZE = 260;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         a.Data4[0] == b.Data4[0] && a.Data4[1] == b.Data4[1] && a.Data4[2] == b.Data4[2] &&
         a.Data4[3] == b.Data4[3] && a.Data4[4] == b.Data4[4] && a.Data4[5] == b.Data4[5] &&
         a.Data4[6] == b.Data4[6] && a.Data4[7] == b.Data4[7];
}

class CDAKey {
 public:
  virtual ~CDAKey();
  // Gives back one reference; 1 when that destroyed the key.
  virtual int Release();
  virtual uint32_t GetKind() = 0;
  virtual int AllowsDuplicateChildren();

  // Child keys by position or by name; names here are single names, never paths.
  virtual CDAKey* OpenChildByIndex(int index);
  virtual CDAKey* OpenChild(const char* name);
  virtual CDAKey* CreateChild(const char* name);  // opens, or appends when missing
  virtual int DeleteChildByIndex(int index);
  virtual int DeleteChild(const char* name);
  virtual int GetChildName(int index, char* buffer, int size) = 0;
  virtual int RenameChild(const char* name, const char* newName);
  virtual int CopyChild(const char* name, const char* newName, CDAKey* target, int guard);
  virtual int MoveChild(const char* name, const char* newName, CDAKey* target, int guard);
  virtual CDAKey* AddChild(const char* name);  // always appends, duplicates allowed

  // Values; the empty name is the key's default value. `size` is the buffer's size in bytes.
  virtual int GetValue(int type, const char* name, void* buffer, int size,
                       const void* defaultValue) = 0;
  virtual int SetValue(int type, const char* name, const void* data, int size) = 0;
  virtual int DeleteValue(const char* name) = 0;
  virtual int HasValue(const char* name) = 0;
  virtual int EnumValue(int index, char* buffer, int size) = 0;
  virtual int RenameValue(const char* name, const char* newName);
  virtual int CopyValue(const char* name, const char* newName, CDAKey* target);
  virtual int MoveValue(const char* name, const char* newName, CDAKey* target);
  virtual int GetValueSize(const char* name);
  virtual int GetValueType(const char* name);

  // Paths: key names joined by "\" below this key.
  virtual CDAKey* OpenKey(const char* path);
  virtual CDAKey* CreateKey(const char* path);
  virtual int DeleteKey(const char* path);
  virtual int RenameKey(const char* path, const char* newPath);

  // Subtrees; with `guard` a subtree is never copied or moved into itself.
  virtual int CopyFrom(CDAKey* source, const char* flag);
  virtual int Import(CDAKey* source, int guard);
  virtual int CopyKey(const char* path, const char* newPath, CDAKey* target, int guard);
  virtual int MoveKey(const char* path, const char* newPath, CDAKey* target, int guard);
  virtual int ImportAt(const char* path, CDAKey* source, int guard);

  // Typed accessors. For the wide form `size` counts characters.
  virtual int GetStringW(const char* name, char16_t* buffer, int size,
                         const char16_t* defaultValue);
  virtual int GetString(const char* name, char* buffer, int size, const char* defaultValue);
  virtual int SetStringW(const char* name, const char16_t* text);
  virtual int SetString(const char* name, const char* text);
  virtual uint32_t GetDword(const char* name, uint32_t defaultValue);
  virtual int SetDword(const char* name, uint32_t value);
  virtual uint64_t GetQword(const char* name, uint64_t defaultValue);
  virtual int SetQword(const char* name, uint64_t value);
  virtual double GetDouble(const char* name, double defaultValue);
  virtual int SetDouble(const char* name, double value);
  virtual int GetBinary(const char* name, void* buffer, int size, const void* defaultValue);
  virtual int SetBinary(const char* name, const void* data, int size);
  virtual int GetGuid(const char* name, GUID* out, const GUID* defaultValue);
  virtual int SetGuid(const char* name, const GUID* value);

  // Binary values packed with zlib behind an 8-byte "CadC" header.
  virtual int GetPackedBinary(const char* name, void* buffer, int size, const void* defaultValue);
  virtual int SetPackedBinary(const char* name, const void* data, int size);
  virtual int GetPackedBinarySize(const char* name);
  virtual int IsPackedBinary(const char* name);

  // Key flags: temporary marker values. CreateKeyFlag's text is freed by DeleteKeyFlag.
  virtual char* CreateKeyFlag();
  virtual void DeleteKeyFlag(char* flag);
  virtual int HasKeyFlag(const char* flag);
  virtual int FindKeyFlag(const char* flag);

  // One more reference (an interlocked increment; not part of the virtual interface).
  void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }

 protected:
  CDAKey() = default;
  CDAKey(const CDAKey&) = delete;
  CDAKey& operator=(const CDAKey&) = delete;

 private:
  std::atomic<int32_t> m_refCount{1};
};

// So that callers can hold keys in boost::intrusive_ptr; adopt a handed-out key with
// CDAKeyPtr(key, false).
inline void intrusive_ptr_add_ref(CDAKey* key) {
  key->AddRef();
}
inline void intrusive_ptr_release(CDAKey* key) {
  key->Release();
}
using CDAKeyPtr = boost::intrusive_ptr<CDAKey>;

}  // namespace dacontainer
