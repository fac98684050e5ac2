// The encoder entry points of the codec access: each forwards its arguments and result to the
// bound export unchanged, and without a binding each refuses with its own name.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "qvmpeg/xqempeg.h"

namespace {

using qvmpeg::XqempegAccess;
using qvmpeg::XqempegLoader;

// One row of the table that both tests walk: a call through the access object, and the loader slot
// that this call has to reach.
struct Entry {
  const char* name;
  std::function<void*(XqempegAccess&, void*)> call;
  // A pointer to a data member, so `loader.*e.field` can read and swap the same slot on whichever
  // loader the test holds.
  qvmpeg::XqempegFn4 XqempegLoader::*field;
};

// In each row the name, the call and the slot must belong to the same export. The name is also
// pasted into the expected error text, so it has to match the method's spelling exactly.
const Entry kEntries[] = {
    {"MveInitialize", [](XqempegAccess& a, void* p) { return a.MveInitialize(p); },
     &XqempegLoader::mve_initialize},
    {"MveEncode", [](XqempegAccess& a, void* p) { return a.MveEncode(p); },
     &XqempegLoader::mve_encode},
    {"MveDeinitialize", [](XqempegAccess& a, void* p) { return a.MveDeinitialize(p); },
     &XqempegLoader::mve_deinitialize},
    {"MaeInitialize", [](XqempegAccess& a, void* p) { return a.MaeInitialize(p); },
     &XqempegLoader::mae_initialize},
    {"MaeEncode", [](XqempegAccess& a, void* p) { return a.MaeEncode(p); },
     &XqempegLoader::mae_encode},
    {"MaeDeinitialize", [](XqempegAccess& a, void* p) { return a.MaeDeinitialize(p); },
     &XqempegLoader::mae_deinitialize},
    {"PaeInitialize", [](XqempegAccess& a, void* p) { return a.PaeInitialize(p); },
     &XqempegLoader::pae_initialize},
    {"PaeEncode", [](XqempegAccess& a, void* p) { return a.PaeEncode(p); },
     &XqempegLoader::pae_encode},
    {"PaeDeinitialize", [](XqempegAccess& a, void* p) { return a.PaeDeinitialize(p); },
     &XqempegLoader::pae_deinitialize},
};

TEST(XqempegEncoderAccess, WithoutBindingEachEntryRaisesItsOwnText) {
  XqempegAccess access;
  int dummy = 0;
  for (const Entry& e : kEntries) {
    try {
      e.call(access, &dummy);
      // This failure is non-fatal, so the loop still goes on to check the remaining entries.
      ADD_FAILURE() << e.name << " ran without a binding";
    } catch (const std::logic_error& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("[XqempegAccess::") + e.name + "] static version is not implemented");
    }
  }
  // MveConvert takes eight words and returns nothing, so it does not fit the table's signature and
  // is checked by hand.
  try {
    access.MveConvert(1, 2, 3, 4, 5, 6, 7, 8);
    ADD_FAILURE() << "MveConvert ran without a binding";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "[XqempegAccess::MveConvert] static version is not implemented");
  }
}

// What the fake exports saw.
void* g_argument = nullptr;
// The slots hold plain function pointers that cannot carry state, so the fakes leave what they
// received in globals.
uintptr_t g_words[8] = {};
int g_marker = 0;
void* RecordingExport(void* argument) {
  g_argument = argument;
  // The address of a private global is a result that only this fake can hand back, which proves
  // that the return value came through.
  return &g_marker;
}
void RecordingConvert(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                      uintptr_t a6, uintptr_t a7, uintptr_t a8) {
  const uintptr_t w[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
  for (int i = 0; i < 8; ++i) g_words[i] = w[i];
}

TEST(XqempegEncoderAccess, BoundEntriesPassArgumentAndResultThrough) {
  XqempegAccess access(TV3_XQEMPEG_PATH);
  ASSERT_TRUE(access.IsDynamic());
  XqempegLoader& loader = *access.GetLoader();
  for (const Entry& e : kEntries) {
    // Only this entry's export is replaced, so a mix-up of two entries shows.
    const qvmpeg::XqempegFn4 saved = loader.*e.field;
    loader.*e.field = &RecordingExport;
    int argument = 0;
    // Cleared on each pass, because `argument` may get the same stack address every time and a
    // stale pointer would then look like a fresh call.
    g_argument = nullptr;
    EXPECT_EQ(e.call(access, &argument), &g_marker) << e.name;
    EXPECT_EQ(g_argument, &argument) << e.name;
    // Put back before the next row, so that at most one slot is fake at any time.
    loader.*e.field = saved;
  }
  const qvmpeg::XqempegFn32 saved = loader.mve_convert;
  loader.mve_convert = &RecordingConvert;
  // With 64-bit words this is 0xFFFFFFFFFFFFFFFA; a cut to 32 bits would leave 0xFFFFFFFA and fail
  // the comparison.
  const uintptr_t big = ~uintptr_t{0} - 5;  // a whole 64-bit word survives the call
  access.MveConvert(big, 2, 3, 4, 5, 6, 7, 8);
  const uintptr_t expected[8] = {big, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g_words[i], expected[i]) << i;
  loader.mve_convert = saved;
}

}  // namespace
