// The compression manager: a list of installed drivers by type and handler code; each open
// is a driver object of its own, so state set on one open does not reach another.
#include "avidst/vfw.h"

#include <cctype>
#include <mutex>
#include <new>
#include <vector>

namespace avidst {

const IID IID_IAMVfwCompressDialogs{
    0xD8D715A3, 0x6E5E, 0x11D0, {0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};

struct ICInstance {
  std::unique_ptr<ICDriver> driver;
};

namespace {

struct Installed {
  uint32_t type, handler;
  ICDriverFactory make;
};

std::mutex& Lock() {
  static std::mutex m;
  return m;
}
std::vector<Installed>& Drivers() {
  static std::vector<Installed> list;
  return list;
}

uint32_t Folded(uint32_t code) {
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i)
    out |= uint32_t(std::tolower(int((code >> (8 * i)) & 0xFF))) << (8 * i);
  return out;
}

}  // namespace

void ICInstall(uint32_t type, uint32_t handler, ICDriverFactory make) {
  std::lock_guard lock(Lock());
  for (const Installed& d : Drivers())
    if (d.type == Folded(type) && d.handler == Folded(handler)) return;
  Drivers().push_back({Folded(type), Folded(handler), std::move(make)});
}

HIC ICOpen(uint32_t type, uint32_t handler, uint32_t mode) {
  ICDriverFactory make;
  {
    std::lock_guard lock(Lock());
    for (const Installed& d : Drivers())
      if (d.type == Folded(type) && d.handler == Folded(handler)) make = d.make;
  }
  if (!make) return nullptr;
  std::unique_ptr<ICDriver> driver = make(mode);
  if (!driver) return nullptr;
  auto* ic = new (std::nothrow) ICInstance{std::move(driver)};
  return ic;
}

intptr_t ICSendMessage(HIC ic, uint32_t msg, uintptr_t p1, uintptr_t p2) {
  if (!ic || !ic->driver) return ICERR_BADHANDLE;
  return ic->driver->Message(msg, p1, p2);
}

intptr_t ICClose(HIC ic) {
  if (!ic) return ICERR_BADHANDLE;
  delete ic;
  return ICERR_OK;
}

}  // namespace avidst
