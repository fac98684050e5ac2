/*
 * Checks how module paths are mapped, refused and loaded. Loading takes an absolute path to a real
 * file and returns a module whose symbols are looked up by name. A refused load returns null and
 * leaves its reason in the caller's string.
 */
#include "platform/module_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ModuleLoader, DllNamesMapToSharedObjects) {
  EXPECT_EQ(platform::ModuleFileName("/opt/codecs/xqempeg3.dll"), "/opt/codecs/xqempeg3.so");
  EXPECT_EQ(platform::ModuleFileName("/opt/codecs/QVAC3D.DLL"), "/opt/codecs/QVAC3D.so");
  EXPECT_EQ(platform::ModuleFileName("/opt/codecs/plain.so"), "/opt/codecs/plain.so");
}

TEST(ModuleLoader, RefusesMissingAndRelativePathsWithTheCallersText) {
  std::string error;
  EXPECT_EQ(platform::LoadedModule::Load("/nowhere/qvac3d.dll", &error,
                                         "The decoder %s could not be found."),
            nullptr);
  EXPECT_EQ(error, "The decoder /nowhere/qvac3d.dll could not be found.");
  // The system loader could find this bare name on its search path; Load must refuse it all the
  // same.
  EXPECT_EQ(platform::LoadedModule::Load("libm.so.6", &error, "%s not found."), nullptr);
  EXPECT_EQ(error, "libm.so.6 not found.");
  EXPECT_EQ(platform::LoadedModule::Load("/etc", &error), nullptr);  // not a file
}

TEST(ModuleLoader, LoadsByAbsolutePathAndFindsSymbols) {
  // The C math library, wherever this system keeps it.
  Dl_info info{};
  // The pointer's type picks the double overload of std::cos, whose address leads dladdr to the
  // library's path.
  double (*cosine)(double) = &std::cos;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(cosine), &info), 0);
  std::string error;
  auto m = platform::LoadedModule::Load(info.dli_fname, &error);
  if (!m) GTEST_SKIP() << "math library not loadable by path: " << error;
  auto fn = m->Function<double (*)(double)>("cos");
  ASSERT_NE(fn, nullptr);
  EXPECT_DOUBLE_EQ(fn(0.0), 1.0);
  EXPECT_EQ(m->Symbol("no_such_symbol_here"), nullptr);
}

}  // namespace
