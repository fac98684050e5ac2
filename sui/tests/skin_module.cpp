// A stand-in skin library: reports the version the test asks for, records what reaches it,
// and leaves out the dialog entries so the proxy falls back for those.
#include <cstdint>
#include <cstdlib>

#include "win/types.h"

extern "C" {

unsigned TestSkinLastInit = 0;
int TestSkinInitCalls = 0;

unsigned SUIGetVersion() {
  const char* v = std::getenv("TV3_TEST_SKIN_VERSION");
  return v ? unsigned(std::strtoul(v, nullptr, 16)) : 0x0001000Bu;
}

#ifndef TEST_SKIN_WITHOUT_INIT
int SUIInitControls(unsigned style) {
  TestSkinLastInit = style;
  ++TestSkinInitCalls;
  return 7;
}
#endif

int SUIMessageBox(win::HWND, const char*, const char*, unsigned) {
  return 4242;
}
unsigned SUIGetColor(int index, unsigned) {
  return 0x010203u + unsigned(index);
}
int SUIGetSystemMetricsEx(int) {
  return 99;
}
}
