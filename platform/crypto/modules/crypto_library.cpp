#include "platform/crypto_library.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <mutex>

namespace platform {
namespace {

// The version the headers describe: another one has another interface.
constexpr const char kSoname[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

// The entry points defined below, in this order.
enum Entry { kHmac, kSha256, kRandBytes, kMemcmp, kEntryCount };
constexpr const char* kEntryPoints[kEntryCount] = {"HMAC", "EVP_sha256", "RAND_bytes",
                                                   "CRYPTO_memcmp"};

struct Loaded {
  void* entries[kEntryCount] = {};
  bool ok = false;
  std::string error;
};

const Loaded& Load() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept for the life of the process, as a linked library would be.
    void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      loaded.error = std::string(kSoname) + " could not be loaded" + (why ? ": " : ".") +
                     (why ? std::string(why) : std::string());
      return;
    }
    for (int i = 0; i < kEntryCount; ++i) {
      loaded.entries[i] = ::dlsym(h, kEntryPoints[i]);
      if (!loaded.entries[i]) {
        loaded.error = std::string(kSoname) + " has no entry point " + kEntryPoints[i] + ".";
        return;
      }
    }
    loaded.ok = true;
  });
  return loaded;
}

// The library's function for `entry`, of the type `F` its header declares; null without it.
template <typename F>
F* Function(Entry entry) {
  const Loaded& l = Load();
  return l.ok ? reinterpret_cast<F*>(l.entries[entry]) : nullptr;
}

}  // namespace

std::string CryptoError() {
  return Load().error;
}

}  // namespace platform

using platform::Function;

#define TV3_CRYPTO_ENTRY __attribute__((visibility("hidden")))

extern "C" {

TV3_CRYPTO_ENTRY unsigned char* HMAC(const EVP_MD* md, const void* key, int key_length,
                                     const unsigned char* data, size_t length,
                                     unsigned char* digest, unsigned int* digest_length) {
  auto* f = Function<decltype(::HMAC)>(platform::kHmac);
  return f ? f(md, key, key_length, data, length, digest, digest_length) : nullptr;
}

TV3_CRYPTO_ENTRY const EVP_MD* EVP_sha256(void) {
  auto* f = Function<decltype(::EVP_sha256)>(platform::kSha256);
  return f ? f() : nullptr;
}

TV3_CRYPTO_ENTRY int RAND_bytes(unsigned char* bytes, int count) {
  auto* f = Function<decltype(::RAND_bytes)>(platform::kRandBytes);
  return f ? f(bytes, count) : 0;
}

// Without the library no two blocks are the same: a proof cannot pass unchecked.
TV3_CRYPTO_ENTRY int CRYPTO_memcmp(const void* a, const void* b, size_t length) {
  auto* f = Function<decltype(::CRYPTO_memcmp)>(platform::kMemcmp);
  return f ? f(a, b, length) : 1;
}

}  // extern "C"
