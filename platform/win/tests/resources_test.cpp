// Texts by number come from the string tables of the module that asks.
#include "win/resources.h"

#include <gtest/gtest.h>

#include "win/window.h"

namespace {

const platform::resources::StringEntry kTexts[] = {{61001, "Source files"},
                                                   {61002, "Start conversion"}};
// A static object, so the table is registered before main starts the tests.
const platform::resources::StringTableRegistrar kRegistrar(&kTexts,
                                                           platform::resources::kLanguageDefault,
                                                           kTexts);

TEST(ResourcesTest, LoadStringReadsThisModulesTable) {
  EXPECT_EQ(win::LoadString(win::ThisModule(), 61001), "Source files");
  // Six bytes hold five characters and the terminator, so "Start conversion" is cut to "Start" and
  // the result is 5, not counting the terminator.
  char buf[6];
  EXPECT_EQ(win::LoadString(win::ThisModule(), 61002, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "Start");
  // No table entry has 61999: the answer is an empty text, or length 0.
  EXPECT_EQ(win::LoadString(win::ThisModule(), 61999), "");
  EXPECT_EQ(win::LoadString(win::ThisModule(), 61999, buf, sizeof buf), 0);
}

}  // namespace
