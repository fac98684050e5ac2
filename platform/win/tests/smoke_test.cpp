/*
 * Checks that the window layer links and registers a message name.
 */
#include <gtest/gtest.h>
#include "win/window.h"
TEST(Smoke, Builds) { EXPECT_NE(win::RegisterWindowMessage("x"), 0u); }
