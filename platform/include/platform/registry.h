// Registry store: the machine-wide and per-user trees of keys with typed values that the
// settings, the plug-ins and the tools share. Each tree is one text file, safe for several
// processes at once (lock, write a temporary file, rename).
//
// Machine tree: $TRANSVUE_SYSTEM_DIR/registry-machine.reg, else etc/transvue3/... in the tree
//               whose bin/ holds the running program (the build tree or an installed prefix).
// User tree:    $XDG_CONFIG_HOME/transvue3/registry-user.reg, else ~/.config/transvue3/...
// Key paths are joined with "\" (a "/" is accepted too) and compared without case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::registry {

enum class Root { LocalMachine, CurrentUser };

// Value types keep the Win32 numbers, so records that store a type stay comparable.
enum class Type : uint32_t { String = 1, Binary = 3, Dword = 4 };

struct Value {
  Type type = Type::Binary;
  std::vector<uint8_t> data;  // String: UTF-8 text without terminator; Dword: 4 bytes LE
};

// Low-level access; every call reads (and, for writes, rewrites) the tree under a lock.
bool KeyExists(Root root, const std::string& key);
bool CreateKey(Root root, const std::string& key);
bool DeleteKey(Root root, const std::string& key);  // with all sub-keys
std::optional<Value> QueryValue(Root root, const std::string& key, const std::string& name);
bool SetValue(Root root, const std::string& key, const std::string& name, const Value& value);
bool DeleteValue(Root root, const std::string& key, const std::string& name);
std::vector<std::string> EnumValueNames(Root root, const std::string& key);
std::vector<std::string> EnumSubKeys(Root root, const std::string& key);

// Typed helpers; a value of another type reads as missing.
std::optional<uint32_t> GetDword(Root root, const std::string& key, const std::string& name);
std::optional<std::string> GetString(Root root, const std::string& key, const std::string& name);
std::optional<std::vector<uint8_t>> GetBinary(Root root, const std::string& key,
                                              const std::string& name);
bool SetDword(Root root, const std::string& key, const std::string& name, uint32_t v);
bool SetString(Root root, const std::string& key, const std::string& name, const std::string& v);
bool SetBinary(Root root, const std::string& key, const std::string& name,
               const std::vector<uint8_t>& v);

// The file that backs a tree (for tests and diagnostics).
std::string StorePath(Root root);

}  // namespace platform::registry
