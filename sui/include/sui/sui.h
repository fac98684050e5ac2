// The SUI entry shim every module exports: forwards to the skin library when it is present and
// otherwise falls back to the plain window layer.
#pragma once

#include <cstdint>

extern "C" {
// Called once by every module's entry; safe to call more than once.
int SUIInitControls();
}
