#pragma once
// The pieces of OAuth 2.0 that the Fleet API's sign-in and token requests are made of: form
// bodies, the token answer, and PKCE (RFC 7636) with an S256 challenge. Pure functions, apart
// from the random values, which come from OpenSSL's CSPRNG.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Json.h"

namespace carwatch::oauth {

// An application/x-www-form-urlencoded body: name=value pairs joined by '&', in the given order.
// Only 0x20..0x7E: what a token may hold to go into a header or a log line as it is.
bool printableAscii(std::string_view text);

std::string formBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Percent-encoding for a URL's query: everything but RFC 3986's unreserved characters
// (A-Z a-z 0-9 - . _ ~) is escaped, a blank as %20.
std::string queryEncode(std::string_view text);
// The reverse for one query value: %XX decoded and '+' read as a blank. Nothing for a malformed
// escape.
std::optional<std::string> queryDecode(std::string_view text);

// A token endpoint's answer (the refresh's and the sign-in's code exchange alike). The refresh
// token is judged first and on its own, so that a caller can keep a good one before anything
// else of the answer is looked at: on a road that rotates them, the token just sent is dead, and
// a bad access token beside a good refresh token must not lose the refresh token.
struct TokenAnswer {
  std::string refreshToken;  // printable ASCII (0x20..0x7E), not empty
  std::string accessToken;   // fit for an Authorization header: 0x20..0x7E only, not empty;
                             // empty when `accessProblem` says why it cannot be used
  std::string accessProblem;
  // Seconds, when the answer says (a whole number >= 0); a longer one is taken as a year, which
  // no access token outlives, so that it stays far inside the clock's range.
  std::optional<std::int64_t> expiresIn;
};
inline constexpr std::int64_t longestTokenLifetimeSeconds = 365LL * 24 * 3600;

// Reads a token endpoint's answer. Throws std::runtime_error with a description (no token in
// it) when `refresh_token` is missing, not text, empty or not printable ASCII: such an answer
// gives nothing to keep. A missing or unusable `access_token` is `accessProblem`, not a throw.
TokenAnswer parseTokenAnswer(const Json& answer);

// Base64url without padding (RFC 4648 section 5).
std::string base64Url(std::string_view bytes);

// SHA-256 of `bytes`, raw and as small hex digits.
std::string sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

struct Pkce {
  std::string verifier;   // 43 characters of the unreserved set, from 32 random bytes
  std::string challenge;  // codeChallenge(verifier)
};

// A new verifier and its challenge. Throws std::runtime_error when the CSPRNG cannot answer.
Pkce makePkce();
// The S256 challenge of a verifier: base64url(SHA-256(verifier)).
std::string codeChallenge(std::string_view verifier);
// A random `state` for the authorization request (22 characters of the unreserved set).
std::string makeState();

}  // namespace carwatch::oauth
