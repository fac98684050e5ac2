#include "platform/crypto_library.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include "platform/lazy_library.h"

namespace platform {
namespace {

// The version the headers describe: another one has another interface.
constexpr const char kSoname[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

// The entry points defined below, in this order.
enum Entry { kHmac, kSha256, kRandBytes, kMemcmp, kEntryCount };
constexpr const char* kEntryPoints[kEntryCount] = {"HMAC", "EVP_sha256", "RAND_bytes",
                                                   "CRYPTO_memcmp"};

LazyLibrary& Library() {
  static LazyLibrary* library = new LazyLibrary(kSoname, kEntryPoints, kEntryCount);
  return *library;
}

}  // namespace

std::string CryptoError() {
  return Library().Error();
}

}  // namespace platform

using platform::Library;

#define TV3_CRYPTO_ENTRY __attribute__((visibility("hidden")))

extern "C" {

TV3_CRYPTO_ENTRY unsigned char* HMAC(const EVP_MD* md, const void* key, int key_length,
                                     const unsigned char* data, size_t length,
                                     unsigned char* digest, unsigned int* digest_length) {
  auto* f = Library().Function<decltype(::HMAC)>(platform::kHmac);
  return f ? f(md, key, key_length, data, length, digest, digest_length) : nullptr;
}

TV3_CRYPTO_ENTRY const EVP_MD* EVP_sha256(void) {
  auto* f = Library().Function<decltype(::EVP_sha256)>(platform::kSha256);
  return f ? f() : nullptr;
}

TV3_CRYPTO_ENTRY int RAND_bytes(unsigned char* bytes, int count) {
  auto* f = Library().Function<decltype(::RAND_bytes)>(platform::kRandBytes);
  return f ? f(bytes, count) : 0;
}

// Without the library no two blocks are the same: a proof cannot pass unchecked.
TV3_CRYPTO_ENTRY int CRYPTO_memcmp(const void* a, const void* b, size_t length) {
  auto* f = Library().Function<decltype(::CRYPTO_memcmp)>(platform::kMemcmp);
  return f ? f(a, b, length) : 1;
}

}  // extern "C"
