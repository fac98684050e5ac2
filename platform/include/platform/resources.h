// Resource layer: string tables by number, per module and per language, as the Windows
// build kept them in each DLL's resources. A module registers its tables when it loads
// (StringTableRegistrar); lookups go by the module's handle and the current language.
//
// Languages: 1033 is the default table, 1041 the Japanese one. The current language is
// TRANSVUE_LANGUAGE (a number) unless SetLanguage chose one; an id missing from the current
// language's table is looked up in the default table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::resources {

// Identifies a loaded module: the base address at which it is mapped.
using ModuleHandle = uintptr_t;

constexpr uint16_t kLanguageDefault = 1033;
constexpr uint16_t kLanguageJapanese = 1041;

struct StringEntry {
  uint32_t id;
  const char* text;  // UTF-8
};

// The module holding `address` (any function or object inside it); 0 when none.
ModuleHandle ModuleOf(const void* address);

// Adds the entries of one language's table of a module (copied). An id already present is
// replaced, unless `replace` is false (defaults a library offers beneath the module's own).
void RegisterStringTable(ModuleHandle module, uint16_t language, const StringEntry* entries,
                         size_t count, bool replace = true);
void UnregisterModule(ModuleHandle module);

uint16_t Language();
void SetLanguage(uint16_t language);  // 0 restores the default choice

// The text of a string id, as UTF-8 or UTF-16; nullopt when the id is in no table.
std::optional<std::string> LoadString(ModuleHandle module, uint32_t id);
std::optional<std::u16string> LoadStringW(ModuleHandle module, uint32_t id);

// Like the Win32 call: the text in the ANSI code page, truncated to size - 1 bytes and always
// terminated; returns the bytes copied, 0 (and an empty buffer) when the id is missing.
int LoadStringA(ModuleHandle module, uint32_t id, char* buffer, size_t size);

// Registers a table from a static object, so a module's texts are there once it is loaded.
class StringTableRegistrar {
 public:
  template <size_t N>
  StringTableRegistrar(const void* address_in_module, uint16_t language,
                       const StringEntry (&entries)[N])
      : StringTableRegistrar(address_in_module, language, entries, N) {}
  StringTableRegistrar(const void* address_in_module, uint16_t language, const StringEntry* entries,
                       size_t count);
};

}  // namespace platform::resources
