// This program links tv3crypto and not libcrypto, as the grid link does.
#include "platform/crypto_library.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tv3test/support.h"

namespace {

bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

std::string Hex(const unsigned char* bytes, size_t n) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

// The first call loads the library, so the order matters.
TEST(CryptoLibrary, LoadedAtTheFirstCallThatPassesCallsOn) {
  EXPECT_FALSE(Mapped("libcrypto")) << "linked, not loaded at the first call";
  // The first case of RFC 4231.
  const std::string key(20, '\x0b'), data = "Hi There";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), int(key.size()),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &n),
            nullptr)
      << platform::CryptoError();
  EXPECT_EQ(Hex(digest, n), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_TRUE(Mapped("libcrypto"));
  EXPECT_EQ(platform::CryptoError(), "");
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
  ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(CRYPTO_memcmp(a, a, sizeof a), 0);
  EXPECT_NE(CRYPTO_memcmp(a, b, sizeof a), 0);
}

// A library of that name without the entry points, where the loader takes it first: no
// digest, no random bytes, and no two blocks are the same, so nothing passes unchecked.
TEST(CryptoLibrary, WithoutTheLibraryNothingPasses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string zlib;
  for (const char* at : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                         "/usr/lib/libz.so.1", "/lib/libz.so.1"})
    if (std::filesystem::exists(at)) zlib = at;
  if (zlib.empty()) GTEST_SKIP() << "no small library to stand in for libcrypto";
  tv3test::TempDir dir;
  const std::filesystem::path libs = dir.File("libs");
  std::filesystem::create_directories(libs);
  const std::string soname = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);
  std::filesystem::copy_file(zlib, libs / soname);
  // The child starts with the path, so its loader takes the stand-in.
  setenv("LD_LIBRARY_PATH", libs.c_str(), 1);
  EXPECT_EXIT(
      {
        unsigned char block[16] = {};
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        const bool nothing =
            !EVP_sha256() && !HMAC(nullptr, "k", 1, block, sizeof block, digest, &n) &&
            RAND_bytes(block, sizeof block) != 1 && CRYPTO_memcmp(block, block, sizeof block) != 0;
        fprintf(stderr, "%s\n", platform::CryptoError().c_str());
        exit(nothing ? 0 : 1);
      },
      testing::ExitedWithCode(0), soname + " has no entry point HMAC\\.");
  unsetenv("LD_LIBRARY_PATH");
}

}  // namespace
