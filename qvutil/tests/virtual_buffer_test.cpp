#include "qvutil/virtual_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvutil/exception.h"

namespace {
using qvutil::VirtualBuffer;

// True while some mapping of the picture sections is in the address space.
bool SectionMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("memfd:tv3-picture") != std::string::npos) return true;
  return false;
}

void Fill(uint8_t* p, uint32_t size, uint8_t seed) {
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
}
bool Holds(const uint8_t* p, uint32_t size, uint8_t seed) {
  for (uint32_t i = 0; i < size; ++i)
    if (p[i] != static_cast<uint8_t>(seed + i * 13)) return false;
  return true;
}

struct KindCase {
  uint32_t size;
  bool section;
};

TEST(VirtualBuffer, KindFollowsTheThresholdAndContentsSurviveUnmap) {
  const KindCase cases[] = {
      {1, false},       {4096, false},    {0xFFFFF, false},
      {0x100000, true}, {0x100001, true}, {1920 * 1080 * 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto b = VirtualBuffer::Create(c.size);
    EXPECT_EQ(b->IsSection(), c.section);
    EXPECT_EQ(b->IsMapped(), !c.section);  // a section is mapped only on demand
    uint8_t* p = b->Map();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b->Map(), p);
    Fill(p, c.size, 7);
    b->Unmap();
    EXPECT_EQ(b->IsMapped(), !c.section);
    if (!c.section) {
      EXPECT_EQ(b->Map(), p);  // heap blocks stay where they are
    }
    // Another section in between, so a new view is free to land elsewhere.
    auto other = VirtualBuffer::Create(0x100000);
    Fill(other->Map(), 0x100000, 99);
    uint8_t* q = b->Map();
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(Holds(q, c.size, 7));
  }
}

TEST(VirtualBuffer, UnmapLetsGoOfTheAddressSpace) {
  ASSERT_FALSE(SectionMapped());
  {
    VirtualBuffer b(0x200000);
    EXPECT_FALSE(SectionMapped());
    b.Map();
    EXPECT_TRUE(SectionMapped());
    b.Unmap();
    EXPECT_FALSE(SectionMapped());
    b.Map();
  }
  EXPECT_FALSE(SectionMapped()) << "destruction left a view behind";
}

TEST(VirtualBuffer, EmptyBufferMapsToAPlaceholder) {
  VirtualBuffer b(0);
  EXPECT_FALSE(b.IsSection());
  uint8_t* p = b.Map();
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(b.Map(), p);
  b.Unmap();
  EXPECT_EQ(b.GetSize(), 0u);
}

TEST(VirtualBuffer, ReleaseIsFinalAndSafeToRepeat) {
  for (uint32_t size : {0x1000u, 0x100000u}) {
    VirtualBuffer b(size);
    Fill(b.Map(), size, 1);
    b.Release();
    EXPECT_FALSE(b.IsMapped());
    b.Release();  // and once more by the destructor
  }
}

TEST(VirtualBuffer, ConcurrentMapsShareOneView) {
  VirtualBuffer b(0x400000);
  std::vector<uint8_t*> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = b.Map(); });
  for (auto& t : threads) t.join();
  for (uint8_t* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(VirtualBuffer, SectionThatCannotBeCreatedReportsTheSystemError) {
#ifdef TV3_SANITIZED
  // The sanitizer runtimes need descriptors of their own while checking; with none left their
  // checks misfire, so the descriptor limit is only tested in the plain build.
  GTEST_SKIP() << "descriptor limit not testable under the sanitizers";
#endif
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = 3;  // no descriptor left beyond the standard three
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::string text;
  try {
    VirtualBuffer b(0x100000);
  } catch (const qvutil::Exception& e) {
    text = e.what();
  }
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(text, "[VirtualBuffer] Failed to CreateFileMapping. Win32: " + std::to_string(EMFILE));
  // Heap buffers need no descriptor.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  EXPECT_NO_THROW(VirtualBuffer(0xFFFFF).Map());
  setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
