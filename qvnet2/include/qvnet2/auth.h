// Shared-secret checks of the grid links, both ways: the accepting side challenges with a
// random nonce; the connecting side answers with its proof (hex HMAC-SHA256 under the secret)
// and a nonce of its own; the accepting side replies "100 OK" with its proof of that nonce.
#pragma once

#include <cstdint>
#include <string>

#include "qvnet2/error_listener.h"
#include "qvnet2/streams.h"

namespace qvnet2 {

// 16 random bytes as 32 lower-case hex digits.
std::string MakeNonce();
// Lower-case hex of HMAC-SHA256(key, message).
std::string HmacHex(const std::string& key, const std::string& message);
// Comparison whose time does not depend on where the texts differ.
bool SameDigest(const std::string& a, const std::string& b);

// Accepting side: sends "CHALLENGE <nonce>", reads the answer and replies "100 OK <proof>" or
// "401 authentication failed". False (code 9, or the network failure) unless the answer fits.
bool IssueChallenge(StreamReader& reader, StreamWriter& writer, const std::string& secret,
                    const std::string& purpose, int32_t timeout_ms, ErrorListener& listener);
// Connecting side: answers the challenge and checks that the peer accepted it and proved the
// secret in turn (code 9 when it did not).
bool AnswerChallenge(StreamReader& reader, StreamWriter& writer, const std::string& secret,
                     const std::string& purpose, int32_t timeout_ms, ErrorListener& listener);

}  // namespace qvnet2
