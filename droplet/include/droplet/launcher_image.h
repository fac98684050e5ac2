// The launcher program's image as this program carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace droplet {

std::span<const uint8_t> LauncherImage();

}  // namespace droplet
