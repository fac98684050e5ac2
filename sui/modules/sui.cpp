#include "sui/sui.h"

// Without a skin library there is nothing to prepare.
extern "C" int SUIInitControls() { return 1; }
