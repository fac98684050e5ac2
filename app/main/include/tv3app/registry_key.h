// One open registry key with typed reads and writes, over the program's registry store.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace tv3app {

inline constexpr const char* kAppKey = "SOFTWARE\\Veltrane\\Transvue 3\\App";
inline constexpr const char* kCommonKey = "SOFTWARE\\Veltrane\\Transvue 3\\Common";

class CRegistryKey {
 public:
  enum Access { kRead, kAllAccess };
  CRegistryKey() = default;
  ~CRegistryKey() { Close(); }
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // Closes a key it holds, then opens the key, creating it when missing (reading an absent
  // key does not create it: a read-only open of a missing key fails).
  bool Open(platform::registry::Root root, const std::string& path, Access access = kAllAccess);
  void Close() { open_ = false; }
  bool IsOpen() const { return open_; }

  // The default (or an empty text for a null default) when the value cannot be read; the
  // result is cut to size - 1 characters and always terminated.
  std::string ReadString(const std::string& name, const char* default_value) const;
  void ReadString(const std::string& name, char* buffer, size_t size,
                  const char* default_value) const;
  bool WriteString(const std::string& name, const std::string& value) const;
  uint32_t ReadDword(const std::string& name, uint32_t default_value) const;
  bool WriteDword(const std::string& name, uint32_t value) const;
  // Copies into the buffer only when the value fits; returns the size the store holds
  // (0 when the value is missing).
  size_t ReadBinary(const std::string& name, void* buffer, size_t size) const;
  bool WriteBinary(const std::string& name, const void* data, size_t size) const;

 private:
  bool open_ = false;
  platform::registry::Root root_ = platform::registry::Root::CurrentUser;
  std::string path_;
};

// The numbered program values "Module_%d" under the App key.
class CVantiroCfgMgr {
 public:
  enum : int { kNoSoundAtEnd = 1, kAdvancedInBasicView = 6 };
  static bool SetValue(int id, uint32_t value);
  static uint32_t GetValue(int id, uint32_t default_value);
  static bool SetString(int id, const std::string& text);
  // Null when the value cannot be read.
  static const char* GetString(int id, char* buffer, size_t size);
  // The program's folder (its own path up to the last separator).
  static std::string ProgramFolder();
};

}  // namespace tv3app
