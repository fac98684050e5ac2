#include "qvnet2/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "format.h"
#include "qvnet2/framing.h"

namespace qvnet2 {

namespace {

// Challenge and answer lines are short; nothing longer is read before the check.
constexpr uint32_t kMaxAuthLine = 128;

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

}  // namespace

std::string MakeNonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("[qvnet2::MakeNonce] no random bytes available.");
  return Hex(bytes, sizeof bytes);
}

std::string HmacHex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &n))
    throw std::runtime_error("[qvnet2::HmacHex] HMAC-SHA256 failed.");
  return Hex(digest, n);
}

bool SameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IssueChallenge(StreamReader& reader, StreamWriter& writer, const std::string& secret,
                    const std::string& purpose, int32_t timeout_ms, ErrorListener& listener) {
  const std::string nonce = MakeNonce();
  WriteLine(writer, "CHALLENGE " + nonce, timeout_ms, listener);
  if (listener.HasError()) return false;
  const std::string answer = ReadLine(reader, kMaxAuthLine, timeout_ms, timeout_ms, listener);
  if (listener.HasError()) return false;
  if (!SameDigest(answer, HmacHex(secret, purpose + ":" + nonce))) {
    ErrorChecker ignore;
    WriteLine(writer, "401 authentication failed", timeout_ms, ignore);
    listener.Report(kErrorAuth,
                    "[qvnet2::IssueChallenge] the peer failed the shared-secret "
                    "check.");
    return false;
  }
  WriteLine(writer, "100 OK", timeout_ms, listener);
  return !listener.HasError();
}

bool AnswerChallenge(StreamReader& reader, StreamWriter& writer, const std::string& secret,
                     const std::string& purpose, int32_t timeout_ms, ErrorListener& listener) {
  const std::string challenge = ReadLine(reader, kMaxAuthLine, timeout_ms, timeout_ms, listener);
  if (listener.HasError()) return false;
  const std::string prefix = "CHALLENGE ";
  if (challenge.compare(0, prefix.size(), prefix) != 0 || challenge.size() == prefix.size()) {
    listener.Report(kErrorAuth, "[qvnet2::AnswerChallenge] the peer sent no challenge.");
    return false;
  }
  WriteLine(writer, HmacHex(secret, purpose + ":" + challenge.substr(prefix.size())), timeout_ms,
            listener);
  if (listener.HasError()) return false;
  const std::string reply = ReadLine(reader, kMaxAuthLine, timeout_ms, timeout_ms, listener);
  if (listener.HasError()) return false;
  if (reply.compare(0, 3, "100") != 0) {
    listener.Report(kErrorAuth, detail::Format("[qvnet2::AnswerChallenge] the peer refused the "
                                               "shared-secret check: %s",
                                               reply.c_str()));
    return false;
  }
  return true;
}

}  // namespace qvnet2
