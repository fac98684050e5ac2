// libcrypto, loaded at the first call of one of the functions tv3crypto defines (HMAC,
// EVP_sha256, RAND_bytes, CRYPTO_memcmp). Without the library those calls fail as the library
// fails them: no digest, no random bytes, and no two blocks compare equal.
#pragma once

#include <string>

namespace platform {

// Why the library could not be loaded; empty when it is loaded (this loads it).
std::string CryptoError();

}  // namespace platform
