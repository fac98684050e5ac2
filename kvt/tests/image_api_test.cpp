// Image records, the image functions and the "CPUOptions" override.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kvt/kvt.h"
#include "kvt/routines.h"
#include "platform/registry.h"
#include "tv3test/support.h"

namespace {

namespace reg = platform::registry;
// The override tests depend on the library reading this same key. If the two differed, the forced
// cases would stay at the automatic choice.
constexpr const char* kKey = "Software\\Stelmar\\KVT";

// Owns one image from KvtCreateImage and frees it at the end of the scope. Tests that need a
// damaged record copy img alone; such a copy shares the pixels and must not be freed.
struct Image {
  KvtImage img{};
  // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so a
  // failed creation is recorded here and the test body still runs.
  Image(int w, int h, unsigned format) { EXPECT_EQ(KvtCreateImage(&img, w, h, format), KVT_OK); }
  ~Image() {
    // Freeing sets bits to null, so an image the test has already freed is skipped here.
    if (img.bits) KvtFreeImage(&img);
  }
  // Counts the padding at the end of each row too. The cast comes before the multiplication so
  // that the product is formed in size_t, not int.
  size_t bytes() const { return static_cast<size_t>(img.stride) * img.height; }
  void Fill(uint8_t v) { std::memset(img.bits, v, bytes()); }
  // Copies the whole buffer with its padding, so comparing two snapshots also shows a stray write
  // between rows.
  std::vector<uint8_t> Snapshot() const { return {img.bits, img.bits + bytes()}; }
};

TEST(KvtCreateImage, StrideIsRowRoundedUpToFourBytes) {
  struct Case {
    unsigned format;
    int width, stride, bits;
  };
  // Five BGR24 pixels are 15 bytes, rounded up to 16; four are 12 and stay. Five YUY2 pixels give
  // 12 either way, as 10 bytes rounded up or as three whole pairs of 4.
  const Case cases[] = {
      {KVT_BGR24, 5, 16, 24},  {KVT_BGR24, 4, 12, 24},  {KVT_BGR24, 1, 4, 24},
      {KVT_YUY2, 5, 12, 16},   {KVT_YUY2, 4, 8, 16},    {KVT_YUY2, 1, 4, 16},
      {KVT_BGRA32, 3, 12, 32}, {KVT_YUVA32, 7, 28, 32}, {KVT_BGR24, 1920, 5760, 24},
  };
  for (const Case& c : cases) {
    Image i(c.width, 3, c.format);
    EXPECT_EQ(i.img.stride, c.stride) << c.format << " " << c.width;
    EXPECT_EQ(i.img.bitsPerPixel, c.bits);
    EXPECT_EQ(i.img.width, c.width);
    EXPECT_EQ(i.img.height, 3);
    EXPECT_EQ(i.img.format, c.format);
    EXPECT_NE(i.img.bits, nullptr);
  }
}

TEST(KvtCreateImage, RefusesBadArguments) {
  KvtImage img{};
  EXPECT_EQ(KvtCreateImage(nullptr, 4, 4, KVT_BGR24), KVT_ERR_NULL);
  // Only the first element names its type; the list's element type is deduced from it and the bare
  // braces after it convert to that pair.
  for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {4, -3}, {0, 0}})
    EXPECT_EQ(KvtCreateImage(&img, w, h, KVT_BGRA32), KVT_ERR_SIZE) << w << "x" << h;
  // The formats are numbered 0 to 3, so 4 is the first value that names none.
  EXPECT_EQ(KvtCreateImage(&img, 4, 4, 4), KVT_ERR_FORMAT);
  EXPECT_EQ(img.bits, nullptr);
  // One row would take 2^30 * 4 = 2^32 bytes, which a 32-bit product would wrap to 0, making a
  // huge request look tiny. The size is valid in itself, hence the memory error and not
  // KVT_ERR_SIZE.
  EXPECT_EQ(KvtCreateImage(&img, 1 << 30, 1 << 30, KVT_BGRA32), KVT_ERR_MEMORY);
  EXPECT_EQ(img.bits, nullptr);
}

TEST(KvtFreeImage, ClearsBitsAndRefusesNull) {
  Image i(4, 4, KVT_YUY2);
  EXPECT_EQ(KvtFreeImage(&i.img), KVT_OK);
  EXPECT_EQ(i.img.bits, nullptr);
  // The first call left bits null, so a second free of the same record is reported as a null
  // argument.
  EXPECT_EQ(KvtFreeImage(&i.img), KVT_ERR_NULL);
  EXPECT_EQ(KvtFreeImage(nullptr), KVT_ERR_NULL);
}

TEST(KvtConvertImage, RefusesBadRecords) {
  Image a(4, 4, KVT_BGRA32), b(4, 4, KVT_YUY2);
  EXPECT_EQ(KvtConvertImage(nullptr, &a.img), KVT_ERR_NULL);
  EXPECT_EQ(KvtConvertImage(&b.img, nullptr), KVT_ERR_NULL);
  // Each damaged record is a copy of a good one with a single kind of fault, so the expected code
  // does not depend on the order of the checks. Each is tried both as source and as target.
  KvtImage noBits = a.img;
  noBits.bits = nullptr;
  EXPECT_EQ(KvtConvertImage(&b.img, &noBits), KVT_ERR_NULL);
  EXPECT_EQ(KvtConvertImage(&noBits, &b.img), KVT_ERR_NULL);
  KvtImage badFormat = a.img;
  badFormat.format = 9;
  EXPECT_EQ(KvtConvertImage(&b.img, &badFormat), KVT_ERR_FORMAT);
  EXPECT_EQ(KvtConvertImage(&badFormat, &b.img), KVT_ERR_FORMAT);
  for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-2, 4}}) {
    KvtImage bad = a.img;
    bad.width = w;
    bad.height = h;
    EXPECT_EQ(KvtConvertImage(&b.img, &bad), KVT_ERR_SIZE);
    EXPECT_EQ(KvtConvertImage(&bad, &b.img), KVT_ERR_SIZE);
  }
}

// The source's size is what gets written: a smaller target is refused before any write.
TEST(KvtConvertImage, SmallerTargetIsRefusedUntouched) {
  struct Case {
    unsigned from, to;
    int tw, th;
  };
  // Some targets fall short in one dimension only. A YUY2 row of 15 pixels takes as many bytes as
  // one of 16 (32), so the first and last cases show that the refusal goes by pixel size and not
  // by whether the bytes would fit.
  const Case cases[] = {{KVT_BGRA32, KVT_YUY2, 15, 8},
                        {KVT_YUY2, KVT_BGR24, 16, 7},
                        {KVT_BGR24, KVT_BGR24, 3, 8},
                        {KVT_YUVA32, KVT_BGRA32, 1, 1},
                        {KVT_YUY2, KVT_YUY2, 15, 8}};
  for (const Case& c : cases) {
    Image src(16, 8, c.from), dst(c.tw, c.th, c.to);
    src.Fill(0x40);
    dst.Fill(0x11);
    const auto before = dst.Snapshot();
    EXPECT_EQ(KvtConvertImage(&dst.img, &src.img), KVT_ERR_SIZE) << c.from << ">" << c.to;
    EXPECT_EQ(dst.Snapshot(), before);
  }
}

// Same format copies the source's rows; a larger target keeps everything outside them.
TEST(KvtConvertImage, SameFormatCopiesSourceRows) {
  struct Case {
    unsigned format;
    // rowBytes is what the copy must write in each row, without the source's padding.
    int width, rowBytes;
  };
  const Case cases[] = {{KVT_YUY2, 4, 8},
                        {KVT_YUY2, 5, 12},  // whole pairs
                        {KVT_BGR24, 5, 15},
                        {KVT_BGRA32, 3, 12},
                        {KVT_YUVA32, 2, 8}};
  for (const Case& c : cases) {
    // Four pixels wider and two rows taller than the source, which leaves an area on the right and
    // below that must keep its fill.
    Image src(c.width, 3, c.format), dst(c.width + 4, 5, c.format);
    for (size_t i = 0; i < src.bytes(); ++i) src.img.bits[i] = static_cast<uint8_t>(i * 7 + 1);
    dst.Fill(0xEE);
    ASSERT_EQ(KvtConvertImage(&dst.img, &src.img), KVT_OK);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < dst.img.stride; ++x) {
        const uint8_t got = dst.img.bits[y * dst.img.stride + x];
        // With BGR24 at width 5 the source stride is 16 but only bytes 0 to 14 are pixels. Byte 15
        // of the target belongs to its sixth pixel and must still be 0xEE, so copying by stride
        // would fail here.
        if (y < 3 && x < c.rowBytes)
          ASSERT_EQ(got, src.img.bits[y * src.img.stride + x]) << c.format;
        else
          ASSERT_EQ(got, 0xEE) << c.format << " " << x << "," << y;
      }
  }
}

// Every pair of formats goes to its own entry of the live table.
TEST(KvtConvertImage, UsesTheLiveEntryOfEachPair) {
  const KvtRoutines& live = *KvtLiveRoutines();
  // Indexed [from][to] by the format numbers, in the order YUY2, BGRA32, YUVA32, BGR24;
  // renumbering the formats means reordering both rows and columns. The diagonal is null because
  // equal formats are copied, and the loop skips it.
  const KvtConvertFn entries[4][4] = {
      {nullptr, live.yuy2ToBgra32, live.yuy2ToYuva32, live.yuy2ToBgr24},
      {live.bgra32ToYuy2, nullptr, live.bgra32ToYuva32, live.bgra32ToBgr24},
      {live.yuva32ToYuy2, live.yuva32ToBgra32, nullptr, live.yuva32ToBgr24},
      {live.bgr24ToYuy2, live.bgr24ToBgra32, live.bgr24ToYuva32, nullptr},
  };
  for (unsigned from = 0; from < 4; ++from)
    for (unsigned to = 0; to < 4; ++to) {
      if (from == to) continue;
      // The odd width makes the YUY2 conversions deal with a last pixel that has no partner.
      Image src(21, 3, from), viaApi(21, 3, to), direct(21, 3, to);
      for (size_t i = 0; i < src.bytes(); ++i)
        src.img.bits[i] = static_cast<uint8_t>(i * 31 + from);
      // Snapshots include padding: a 21-pixel BGR24 row is 63 bytes in a stride of 64. Both
      // targets need the same start value, or that last byte could differ for no reason.
      viaApi.Fill(0);
      direct.Fill(0);
      ASSERT_EQ(KvtConvertImage(&viaApi.img, &src.img), KVT_OK);
      entries[from][to](21, 3, direct.img.bits, direct.img.stride, src.img.bits, src.img.stride);
      EXPECT_EQ(viaApi.Snapshot(), direct.Snapshot()) << from << ">" << to;
    }
}

TEST(KvtResizeImage, RefusesBadRecordsAndMismatchedFormats) {
  Image a(8, 8, KVT_BGRA32), b(4, 4, KVT_BGRA32), c(4, 4, KVT_BGR24);
  EXPECT_EQ(KvtResizeImage(nullptr, &a.img), KVT_ERR_NULL);
  EXPECT_EQ(KvtResizeImage(&b.img, nullptr), KVT_ERR_NULL);
  KvtImage noBits = a.img;
  noBits.bits = nullptr;
  EXPECT_EQ(KvtResizeImage(&b.img, &noBits), KVT_ERR_NULL);
  // A 32-bit source read as 24-bit rows (or the other way round) is refused unwritten.
  c.Fill(0x22);
  const auto before = c.Snapshot();
  EXPECT_EQ(KvtResizeImage(&c.img, &a.img), KVT_ERR_FORMAT);
  EXPECT_EQ(c.Snapshot(), before);
  // The target has ample room here, so the refusal must come from the formats and not from the
  // sizes.
  Image bigTarget(64, 64, KVT_BGRA32), smallSrc(2, 2, KVT_BGR24);
  EXPECT_EQ(KvtResizeImage(&bigTarget.img, &smallSrc.img), KVT_ERR_FORMAT);
  KvtImage badFormat = b.img;
  badFormat.format = 4;
  EXPECT_EQ(KvtResizeImage(&badFormat, &a.img), KVT_ERR_FORMAT);
  KvtImage empty = b.img;
  empty.width = 0;
  EXPECT_EQ(KvtResizeImage(&empty, &a.img), KVT_ERR_SIZE);
  EXPECT_EQ(KvtResizeImage(&b.img, &empty), KVT_ERR_SIZE);
}

TEST(KvtResizeImage, ScalesEachFormat) {
  for (unsigned format : {KVT_YUY2, KVT_BGRA32, KVT_YUVA32, KVT_BGR24}) {
    Image src(10, 6, format), dst(5, 3, format);
    // A source of one value has one right result under any averaging, so the check can be exact
    // even where the live table resizes in floating point. The target starts at 0 so that a byte
    // left unwritten shows.
    src.Fill(0x5A);
    dst.Fill(0);
    ASSERT_EQ(KvtResizeImage(&dst.img, &src.img), KVT_OK);
    // Five target pixels: three YUY2 pairs of 4 bytes, five times 3 for BGR24, five times 4 for
    // the 32-bit formats. Padding after them is not checked.
    const int rowBytes = format == KVT_YUY2 ? 12 : format == KVT_BGR24 ? 15 : 20;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < rowBytes; ++x)
        EXPECT_EQ(dst.img.bits[y * dst.img.stride + x], 0x5A) << format;
  }
}

// ---- configuration ----

class KvtCpuOptions : public ::testing::Test {
 protected:
  // Runs before registry_ is destroyed, so KvtInitialize sees the value the test left behind. Both
  // tests end on one that counts as automatic; a new test should do the same.
  void TearDown() override { KvtInitialize(); }  // back to this machine's own choice
  tv3test::ScopedRegistry registry_;
};

TEST_F(KvtCpuOptions, SelectLevelAndTableSet) {
  int autoLevel = -1, autoSet = 0;
  KvtGetCpuVendor(&autoLevel, &autoSet, nullptr);
  // The level can come back negative, and the library then selects level 0.
  if (autoLevel < 0) autoLevel = 0;
  struct Case {
    const char* what;
    bool set;
    uint32_t value;
    int level, tableSet;
  };
  // The low byte forces a level: 1 to 5 mean level 0 to 4, 0 means automatic, and larger values
  // give level 0. Bit 0 of byte 2 forces table set 0. So 0x10005 is level 4 with set 0, and
  // 0x7f000003 is level 2 with the automatic set.
  const Case cases[] = {
      {"missing", false, 0, autoLevel, autoSet},
      {"zero", true, 0, autoLevel, autoSet},
      {"force 0", true, 1, 0, autoSet},
      {"force 1", true, 2, 1, autoSet},
      {"force 3", true, 4, 3, autoSet},
      {"force 4", true, 5, 4, autoSet},
      {"6 is level 0", true, 6, 0, autoSet},
      {"255 is level 0", true, 0xff, 0, autoSet},
      {"processor count only", true, 0x0800, autoLevel, autoSet},
      {"byte 3 means nothing", true, 0x7f000003, 2, autoSet},
      {"table set 0, level 4", true, 0x10005, 4, 0},
      {"table set 0, automatic", true, 0x10000, autoLevel, 0},
      {"bit 1 of byte 2 only", true, 0x20000, autoLevel, autoSet},
  };
  for (const Case& c : cases) {
    // Removes the previous case's value; otherwise a case that sets nothing would inherit it.
    reg::DeleteValue(reg::Root::LocalMachine, kKey, "CPUOptions");
    if (c.set) {
      ASSERT_TRUE(reg::SetDword(reg::Root::LocalMachine, kKey, "CPUOptions", c.value));
    }
    // The value is read again here, so a change to it has no effect on the selection until this
    // call.
    EXPECT_EQ(KvtInitialize(), 1);
    // Levels 0 to 3 share one portable table, so the comparison of tables below cannot tell them
    // apart; the reported level has to be checked as well.
    EXPECT_EQ(KvtSelectedLevel(), c.level) << c.what;
    EXPECT_EQ(KvtSelectedTableSet(), c.tableSet) << c.what;
    // Compares the entries and not the addresses, so the live table may be a copy.
    EXPECT_EQ(
        0, std::memcmp(KvtLiveRoutines(), KvtGetRoutines(c.tableSet, c.level), sizeof(KvtRoutines)))
        << c.what;
  }
}

TEST_F(KvtCpuOptions, ValueOfAnotherTypeCountsAsAutomatic) {
  int autoLevel = -1, autoSet = 0;
  KvtGetCpuVendor(&autoLevel, &autoSet, nullptr);
  ASSERT_TRUE(reg::SetString(reg::Root::LocalMachine, kKey, "CPUOptions", "1"));
  KvtInitialize();
  EXPECT_EQ(KvtSelectedLevel(), std::max(autoLevel, 0));
  // These are the bytes of a little-endian DWORD 1, which would force level 0. If the type were
  // ignored, the level would drop on a machine whose automatic level is higher.
  ASSERT_TRUE(reg::SetBinary(reg::Root::LocalMachine, kKey, "CPUOptions", {1, 0, 0, 0}));
  KvtInitialize();
  EXPECT_EQ(KvtSelectedLevel(), std::max(autoLevel, 0));
}

// Table set 0 keeps the portable resizes at level 4, the Intel set resizes in floating
// point; the conversions are the SSE2 ones in both.
TEST(KvtTables, SetsDifferOnlyInLevelFourResizes) {
  const KvtRoutines& p = *KvtGetRoutines(0, 0);
  const KvtRoutines& s0 = *KvtGetRoutines(0, 4);
  const KvtRoutines& s1 = *KvtGetRoutines(1, 4);
  EXPECT_EQ(0, std::memcmp(&s0, KvtGetRoutines(2, 4), sizeof s0));
  EXPECT_EQ(s0.resizeBgr24, p.resizeBgr24);
  EXPECT_EQ(s0.resizeYuy2, p.resizeYuy2);
  EXPECT_EQ(s0.resizeBgra32, s0.resizeYuva32);
  EXPECT_EQ(s0.fill32, s0.fill32b);
  EXPECT_EQ(s0.bgr24ToYuy2, s1.bgr24ToYuy2);
  EXPECT_EQ(s0.copy, s1.copy);
  // Shows that level 4 really replaces entries, which the equalities above could not: they would
  // also hold if all tables were portable.
  EXPECT_NE(s0.bgra32ToYuy2, p.bgra32ToYuy2);
  EXPECT_NE(s1.resizeBgr24, p.resizeBgr24);
  EXPECT_EQ(s1.resizeBgra32, s1.resizeYuva32);
  for (int set = 0; set < kKvtTableSets; ++set)
    for (int level = 0; level < 4; ++level)
      EXPECT_EQ(0, std::memcmp(KvtGetRoutines(set, level), &p, sizeof p)) << set << level;
  // Sets run from 0 to 2 and levels from 0 to 4, so these are the first values past either end,
  // and one below.
  EXPECT_EQ(KvtGetRoutines(3, 0), nullptr);
  EXPECT_EQ(KvtGetRoutines(0, 5), nullptr);
  EXPECT_EQ(KvtGetRoutines(-1, 0), nullptr);
}

// Every test that changes the choice puts back the one made at load, from the real settings.
TEST(KvtCpu, ChoiceAtLoadFollowsTheProcessorWithoutOverride) {
  uint32_t options = 0, size = 4;
  const uint32_t zero = 0;
  // The default of 0 makes a missing value look like an explicit 0, and both leave the choice
  // automatic. Any other value skips the test, even one that would not change the selection.
  KvtReadRegistryValue(static_cast<uint32_t>(reg::Type::Dword), "CPUOptions", &options, &size,
                       &zero);
  if (options != 0) GTEST_SKIP() << "CPUOptions is set on this machine";
  int level = -1, set = 0;
  KvtGetCpuVendor(&level, &set, nullptr);
  EXPECT_EQ(KvtSelectedLevel(), std::max(level, 0));
  EXPECT_EQ(KvtSelectedTableSet(), set);
  EXPECT_EQ(0, std::memcmp(KvtLiveRoutines(), KvtGetRoutines(set, std::max(level, 0)),
                           sizeof(KvtRoutines)));
}

TEST(KvtCpu, VendorAndLevelOfThisMachine) {
  int level = -1, set = -1;
  // Twelve characters of vendor name and the terminating zero.
  char vendor[13] = {};
  KvtGetCpuVendor(&level, &set, vendor);
  EXPECT_EQ(std::strlen(vendor), 12u);
#if defined(__x86_64__)
  EXPECT_EQ(level, 4);  // every 64-bit x86 processor has SSE2
  const int want = std::strcmp(vendor, "GenuineIntel") == 0   ? 1
                   : std::strcmp(vendor, "AuthenticAMD") == 0 ? 2
                                                              : 0;
  EXPECT_EQ(set, want);
#endif
}

// Needs no TearDown: these tests never call KvtInitialize, so there is no selection to put back.
class KvtRegistryValue : public ::testing::Test {
 protected:
  tv3test::ScopedRegistry registry_;
};

TEST_F(KvtRegistryValue, ReadsTypedValuesWithinTheBuffer) {
  const uint32_t dword = static_cast<uint32_t>(reg::Type::Dword);
  const uint32_t def = 0xDEADBEEF;
  // The guard bytes directly follow the 4-byte value, so a write past the stated size lands in
  // them.
  struct Buf {
    uint32_t value;
    uint8_t guard[4];
  };
  // Refills value and guard with 0x77 before each read, so that an earlier result cannot pass for
  // a new one. size goes in as the buffer's length and comes back as the value's, which is why it
  // is set to 4 again between reads.
  auto read = [&](const char* name, uint32_t type, uint32_t* size, const void* dflt, Buf* b) {
    std::memset(b, 0x77, sizeof *b);
    return KvtReadRegistryValue(type, name, &b->value, size, dflt);
  };
  Buf b;
  uint32_t size = 4;
  // No key at all.
  EXPECT_EQ(read("CPUOptions", dword, &size, &def, &b), 0);
  EXPECT_EQ(b.value, def);
  // Key present, value missing; without a default the buffer is left alone.
  ASSERT_TRUE(reg::CreateKey(reg::Root::LocalMachine, kKey));
  EXPECT_EQ(read("CPUOptions", dword, &size, nullptr, &b), 0);
  EXPECT_EQ(b.value, 0x77777777u);
  // A DWORD.
  ASSERT_TRUE(reg::SetDword(reg::Root::LocalMachine, kKey, "CPUOptions", 0x00010005));
  size = 4;
  EXPECT_EQ(read("CPUOptions", dword, &size, &def, &b), 1);
  EXPECT_EQ(b.value, 0x00010005u);
  EXPECT_EQ(size, 4u);
  // Asked as another type: the default comes back.
  size = 4;
  EXPECT_EQ(read("CPUOptions", static_cast<uint32_t>(reg::Type::String), &size, &def, &b), 0);
  EXPECT_EQ(b.value, def);
  // Longer than the buffer: nothing past it is written.
  ASSERT_TRUE(reg::SetBinary(reg::Root::LocalMachine, kKey, "Blob", {1, 2, 3, 4, 5, 6, 7, 8}));
  size = 4;
  EXPECT_EQ(read("Blob", static_cast<uint32_t>(reg::Type::Binary), &size, &def, &b), 0);
  EXPECT_EQ(b.value, def);
  EXPECT_EQ(b.guard[0], 0x77);
  // The full length is reported although the value did not fit.
  EXPECT_EQ(size, 8u);
  // Shorter than the buffer: its length comes back.
  ASSERT_TRUE(reg::SetBinary(reg::Root::LocalMachine, kKey, "Short", {9, 8}));
  // size still holds 8 from the read before; left so, it would claim twice the room that value
  // has.
  size = 4;
  EXPECT_EQ(read("Short", static_cast<uint32_t>(reg::Type::Binary), &size, &def, &b), 1);
  EXPECT_EQ(size, 2u);
  // The bytes 9, 8 read as a little-endian number give 0x0809. The upper half is masked off
  // because the value supplies just two bytes.
  EXPECT_EQ(b.value & 0xffff, 0x0809u);
  // Names are matched without case, as keys are.
  size = 4;
  EXPECT_EQ(read("cpuoptions", dword, &size, &def, &b), 1);
  EXPECT_EQ(b.value, 0x00010005u);
}

}  // namespace
