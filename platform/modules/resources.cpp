/*
 * Keeps UTF-8 strings in process memory, keyed by module handle, then language, then numeric id,
 * and looks them up in the current language before the default one. Registration, removal, lookup
 * and the language setting share one store behind one mutex. The wide and narrow loaders both go
 * through LoadString and convert its copy after the lock is released.
 */
#include "platform/resources.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/text.h"

namespace platform::resources {
namespace {

struct Store {
  std::mutex mutex;
  std::map<ModuleHandle, std::map<uint16_t, std::map<uint32_t, std::string>>> tables;
  uint16_t language = 0;
};

Store& GetStore() {
  // Gone with the module that holds this copy of the layer, tables and all.
  static Store store;
  return store;
}

// Reads the store without locking, so the caller must hold its mutex. A language of 0 means unset
// and falls through to the environment, where "1031" gives 1031, while "abc" or "70000" gives the
// default.
uint16_t CurrentLanguage(Store& s) {
  if (s.language) return s.language;
  const char* env = std::getenv("TRANSVUE_LANGUAGE");
  if (env && *env) {
    long v = std::strtol(env, nullptr, 10);
    if (v > 0 && v < 0x10000) return static_cast<uint16_t>(v);
  }
  return kLanguageDefault;
}

}  // namespace

// Uses the load address of the binary that contains the given address as its handle; 0 means that
// none was found.
ModuleHandle ModuleOf(const void* address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0) return 0;
  return reinterpret_cast<ModuleHandle>(info.dli_fbase);
}

void RegisterStringTable(ModuleHandle module, uint16_t language, const StringEntry* entries,
                         size_t count, bool replace) {
  Store& s = GetStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto& table = s.tables[module][language];
  // Without replace the first text for an id stays, even within one call: {5, "a"} then {5, "b"}
  // leaves "a", with replace "b". Entries with null text are skipped.
  for (size_t i = 0; i < count; ++i)
    if (entries[i].text && (replace || !table.count(entries[i].id)))
      table[entries[i].id] = entries[i].text;
}

void UnregisterModule(ModuleHandle module) {
  Store& s = GetStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.tables.erase(module);
}

uint16_t Language() {
  Store& s = GetStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  return CurrentLanguage(s);
}

void SetLanguage(uint16_t language) {
  Store& s = GetStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.language = language;
}

std::optional<std::string> LoadString(ModuleHandle module, uint32_t id) {
  Store& s = GetStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto m = s.tables.find(module);
  if (m == s.tables.end()) return std::nullopt;
  // The fallback works id by id, so a partly translated table is filled up from the default
  // language.
  for (uint16_t lang : {CurrentLanguage(s), kLanguageDefault}) {
    auto t = m->second.find(lang);
    if (t == m->second.end()) continue;
    auto e = t->second.find(id);
    if (e != t->second.end()) return e->second;
  }
  return std::nullopt;
}

std::optional<std::u16string> LoadStringW(ModuleHandle module, uint32_t id) {
  auto s = LoadString(module, id);
  if (!s) return std::nullopt;
  return text::Utf8ToUtf16(*s);
}

int LoadStringA(ModuleHandle module, uint32_t id, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  // Done before the lookup so that a missing string leaves an empty text in the buffer.
  buffer[0] = 0;
  auto s = LoadString(module, id);
  if (!s) return 0;
  std::string ansi = text::Utf8ToAnsi(*s);
  // One byte is kept for the terminator: with size 4, "hello" is stored as "hel" and 3 is
  // returned.
  size_t n = std::min(ansi.size(), size - 1);
  std::memcpy(buffer, ansi.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

StringTableRegistrar::StringTableRegistrar(const void* address_in_module, uint16_t language,
                                           const StringEntry* entries, size_t count) {
  RegisterStringTable(ModuleOf(address_in_module), language, entries, count);
}

}  // namespace platform::resources
