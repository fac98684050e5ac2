// The preset dialog behind the filter pages' Add and Save preset buttons.
#pragma once

namespace tv3app {
void InstallFilterPresetRunner();
}
