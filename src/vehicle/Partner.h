#pragma once
// The Fleet API's partner calls, which an application makes once per region before any car can
// be reached through it: the partner token (OAuth client-credentials grant with the client
// secret), the domain's registration (POST /api/1/partner_accounts) and the key a region holds
// for a domain (GET /api/1/partner_accounts/public_key). Failures come back as values whose
// texts hold nothing of the secret or the token; the caller says what to do about them.

#include <optional>
#include <string>

#include "platform/Async.h"
#include "platform/HttpClient.h"
#include "vehicle/FleetCall.h"

namespace carwatch::partner {

using Problem = fleetcall::Problem;

struct TokenResult {
  std::string token;  // empty after a failure
  Problem problem;
};

// The partner token for the region `audience` (its Fleet API base URL), from the token endpoint
// at `authUrl`. The token is registered with the log's secrets before it is returned.
Task<TokenResult> partnerToken(HttpClient& http, std::string authUrl, std::string clientId,
                               std::string clientSecret, std::string audience);

struct KeyResult {
  // The key the region holds for the domain (the point's hex, as the answer gives it); nothing
  // when it holds none or did not say (`problem` then tells what it answered).
  std::optional<std::string> publicKeyHex;
  Problem problem;
};

// The key region `host` holds for `domain`.
Task<KeyResult> registeredKey(HttpClient& http, std::string host, std::string token,
                              std::string domain);

struct RegisterResult {
  bool ok = false;
  std::optional<std::string> publicKeyHex;  // the key the answer says it registered, when it does
  Problem problem;
};

// Registers `domain` in region `host`.
Task<RegisterResult> registerDomain(HttpClient& http, std::string host, std::string token,
                                    std::string domain);

}  // namespace carwatch::partner
