// A second loaded module that registers a message name through the window layer.
#include "win/window.h"

extern "C" unsigned ModuleRegister(const char* name) {
  return win::RegisterWindowMessage(name);
}
