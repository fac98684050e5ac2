// Registry key and numbered program values.
#include "tv3app/registry_key.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/strings.h"

namespace tv3app {

namespace reg = platform::registry;

// Keeps settings in the platform registry, either under a key the caller opens or under the
// program's own key with numbered value names. Open stores only the root and path, and each later
// read or write passes them to the registry again, so no handle is held. It closes the previous
// key first, so a failed Open leaves the object closed; reads then give their default or 0 and
// writes return false. The numbered accessors open a fresh key on each call and share nothing
// between calls.
bool CRegistryKey::Open(reg::Root root, const std::string& path, Access access) {
  Close();
  if (access == kRead) {
    if (!reg::KeyExists(root, path)) return false;
  } else if (!reg::KeyExists(root, path) && !reg::CreateKey(root, path)) {
    return false;
  }
  root_ = root;
  path_ = path;
  open_ = true;
  return true;
}

std::string CRegistryKey::ReadString(const std::string& name, const char* default_value) const {
  if (open_)
    if (auto v = reg::GetString(root_, path_, name)) return *v;
  return default_value ? default_value : "";
}

void CRegistryKey::ReadString(const std::string& name, char* buffer, size_t size,
                              const char* default_value) const {
  if (!buffer || size == 0) return;
  std::string v = ReadString(name, default_value);
  // One byte is kept for the terminator: "abcdef" into a buffer of 4 becomes "abc".
  size_t n = std::min(v.size(), size - 1);
  memcpy(buffer, v.data(), n);
  buffer[n] = 0;
}

bool CRegistryKey::WriteString(const std::string& name, const std::string& value) const {
  return open_ && reg::SetString(root_, path_, name, value);
}

uint32_t CRegistryKey::ReadDword(const std::string& name, uint32_t default_value) const {
  if (open_)
    if (auto v = reg::GetDword(root_, path_, name)) return *v;
  return default_value;
}

bool CRegistryKey::WriteDword(const std::string& name, uint32_t value) const {
  return open_ && reg::SetDword(root_, path_, name, value);
}

size_t CRegistryKey::ReadBinary(const std::string& name, void* buffer, size_t size) const {
  if (!open_) return 0;
  auto v = reg::GetBinary(root_, path_, name);
  if (!v) return 0;
  // A value is copied whole or not at all, and its stored size is returned either way. With 16
  // bytes stored and room for 8, the buffer is untouched and 16 comes back, so callers must
  // compare the result with size.
  if (v->size() <= size && buffer) memcpy(buffer, v->data(), v->size());
  return v->size();
}

bool CRegistryKey::WriteBinary(const std::string& name, const void* data, size_t size) const {
  if (!open_) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  return reg::SetBinary(root_, path_, name, std::vector<uint8_t>(p, p + size));
}

namespace {
// Id 7 is stored as "Module_7"; changing this format would orphan the values already saved.
std::string ValueName(int id) {
  return platform::Format("Module_%d", id);
}
}  // namespace

bool CVantiroCfgMgr::SetValue(int id, uint32_t value) {
  CRegistryKey key;
  return key.Open(reg::Root::CurrentUser, kAppKey) && key.WriteDword(ValueName(id), value);
}

uint32_t CVantiroCfgMgr::GetValue(int id, uint32_t default_value) {
  CRegistryKey key;
  if (!key.Open(reg::Root::CurrentUser, kAppKey)) return default_value;
  return key.ReadDword(ValueName(id), default_value);
}

bool CVantiroCfgMgr::SetString(int id, const std::string& text) {
  CRegistryKey key;
  return key.Open(reg::Root::CurrentUser, kAppKey) && key.WriteString(ValueName(id), text);
}

const char* CVantiroCfgMgr::GetString(int id, char* buffer, size_t size) {
  CRegistryKey key;
  if (!buffer || size == 0 || !key.Open(reg::Root::CurrentUser, kAppKey)) return nullptr;
  // Read directly instead of through ReadString, so that a missing value gives nullptr and not a
  // default text.
  auto v = reg::GetString(reg::Root::CurrentUser, kAppKey, ValueName(id));
  if (!v) return nullptr;
  size_t n = std::min(v->size(), size - 1);
  memcpy(buffer, v->data(), n);
  buffer[n] = 0;
  return buffer;
}

std::string CVantiroCfgMgr::ProgramFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) std::exit(-1);  // without its own path the program cannot find its modules
  // readlink adds no terminator, hence the byte held back above.
  path[n] = 0;
  std::string s(path);
  // No trailing slash: "/opt/tv3/app" gives "/opt/tv3", and a program in the root folder gives an
  // empty string.
  return s.substr(0, s.rfind('/'));
}

}  // namespace tv3app
