// Files of the build tree, the checkout and the test media, named relative to their folder and
// found when the program runs; tv3_path_definitions (cmake/tv3.cmake) makes macros that call
// these, and puts this header before every source of the target. Compiled objects then hold no
// folder of a clone, and one compiler cache serves every clone and build tree.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The folder followed by "/relative" ("" or "." name the folder itself). The text lives as long
// as the program. When the folder cannot be found, the program says so and aborts.
const char* tv3_build_path(const char* relative);
const char* tv3_source_path(const char* relative);
const char* tv3_media_path(const char* relative);

#ifdef __cplusplus
}
#endif
