/*
 * Proves to both ends of a link that the other holds the same secret, without sending the secret
 * itself. Three lines pass: the accepting side's nonce, the connecting side's proof with its own
 * nonce, then the accepting side's proof. IssueChallenge and AnswerChallenge are the two halves
 * and must stay in step, since each recomputes the text the other has hashed. Both judge each
 * network step by the listener's error flag, so they need a listener with no earlier failure.
 */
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

// Puts the high four bits first, so byte 0xA7 gives "a7" and n bytes give 2n digits.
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
  // Throws when RAND_bytes fails, so unfilled bytes never go out as a nonce.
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
  // The size test must come first, because CRYPTO_memcmp reads a.size() bytes from both texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Each side's proof names its role and both nonces, so that neither proof can be replayed as
// the other's nor in another session.
std::string ClientProof(const std::string& secret, const std::string& purpose,
                        const std::string& ours, const std::string& theirs) {
  // The accepting side's nonce goes first here, so both callers pass it as "ours", whichever of
  // them made it.
  return HmacHex(secret, purpose + ":client:" + ours + ":" + theirs);
}
std::string ServerProof(const std::string& secret, const std::string& purpose,
                        const std::string& ours, const std::string& theirs) {
  // Here the connecting side's nonce goes first, the reverse of ClientProof.
  return HmacHex(secret, purpose + ":server:" + ours + ":" + theirs);
}

// The exact length and the digit check also keep ":", the separator of the proof text, out of a
// peer's nonce.
bool IsNonce(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool IssueChallenge(StreamReader& reader, StreamWriter& writer, const std::string& secret,
                    const std::string& purpose, int32_t timeout_ms, ErrorListener& listener) {
  const std::string nonce = MakeNonce();
  WriteLine(writer, "CHALLENGE " + nonce, timeout_ms, listener);
  if (listener.HasError()) return false;
  // A full answer is 64 digits of proof, a blank and 32 digits of nonce: 97 characters, within
  // kMaxAuthLine.
  const std::string answer = ReadLine(reader, kMaxAuthLine, timeout_ms, timeout_ms, listener);
  if (listener.HasError()) return false;
  // The answer: the peer's proof, then the nonce it challenges us with.
  const size_t blank = answer.find(' ');
  const std::string proof = answer.substr(0, blank);
  // Without a blank the nonce is empty and IsNonce refuses it.
  const std::string theirs = blank == std::string::npos ? std::string() : answer.substr(blank + 1);
  if (!IsNonce(theirs) || !SameDigest(proof, ClientProof(secret, purpose, nonce, theirs))) {
    // A failed send of the refusal goes to this separate listener, so the caller's gets just code
    // 9.
    ErrorChecker ignore;
    WriteLine(writer, "401 authentication failed", timeout_ms, ignore);
    listener.Report(kErrorAuth,
                    "[qvnet2::IssueChallenge] the peer failed the shared-secret "
                    "check.");
    return false;
  }
  WriteLine(writer, "100 OK " + ServerProof(secret, purpose, theirs, nonce), timeout_ms, listener);
  return !listener.HasError();
}

bool AnswerChallenge(StreamReader& reader, StreamWriter& writer, const std::string& secret,
                     const std::string& purpose, int32_t timeout_ms, ErrorListener& listener) {
  const std::string challenge = ReadLine(reader, kMaxAuthLine, timeout_ms, timeout_ms, listener);
  if (listener.HasError()) return false;
  const std::string prefix = "CHALLENGE ";
  // The prefix test guards the substr, which would throw on a line shorter than the prefix.
  if (challenge.compare(0, prefix.size(), prefix) != 0 ||
      !IsNonce(challenge.substr(prefix.size()))) {
    listener.Report(kErrorAuth, "[qvnet2::AnswerChallenge] the peer sent no challenge.");
    return false;
  }
  const std::string theirs = challenge.substr(prefix.size());
  const std::string nonce = MakeNonce();
  WriteLine(writer, ClientProof(secret, purpose, theirs, nonce) + " " + nonce, timeout_ms,
            listener);
  if (listener.HasError()) return false;
  const std::string reply = ReadLine(reader, kMaxAuthLine, timeout_ms, timeout_ms, listener);
  if (listener.HasError()) return false;
  // A refusal is told apart first, so that the peer's own words reach the message.
  if (reply.compare(0, 3, "100") != 0) {
    listener.Report(kErrorAuth, detail::Format("[qvnet2::AnswerChallenge] the peer refused the "
                                               "shared-secret check: %s",
                                               reply.c_str()));
    return false;
  }
  // The peer must know the secret too: one that only accepts us is not one of ours.
  const std::string ok = "100 OK ";
  if (reply.compare(0, ok.size(), ok) != 0 ||
      !SameDigest(reply.substr(ok.size()), ServerProof(secret, purpose, nonce, theirs))) {
    listener.Report(kErrorAuth,
                    "[qvnet2::AnswerChallenge] the peer could not prove the shared secret.");
    return false;
  }
  return true;
}

}  // namespace qvnet2
