#pragma once
// The signed form of a streaming configuration: a compact JWS whose algorithm is "Tesla.SS256",
// a Schnorr signature over P-256 with SHA-256, made with the application's private key (the one
// `carwatch register` keeps and the car trusts as its virtual key).
//
// The signature is deterministic: its nonce is derived from the key and the message as
// deterministic ECDSA derives its own (RFC 6979 with HMAC-SHA-256), so the same configuration
// signed twice gives the same token, and no random source is consulted.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace carwatch::telemetryjws {

// What the car's telemetry client expects as the token's audience.
inline constexpr std::string_view kAudience = "com.tesla.fleet.TelemetryClient";

// The 96 bytes x(R) || y(R) || s of `message` signed with the 32-byte big-endian private scalar;
// nothing when the scalar is not a valid P-256 private key.
std::optional<std::string> schnorrSign(std::string_view privateScalar, std::string_view message);

// The signature's nonce for a SHA-256 digest, 32 bytes big-endian (RFC 6979's, as deterministic
// ECDSA derives it); nothing for an invalid scalar.
std::optional<std::string> nonceFor(std::string_view privateScalar, std::string_view digest);

// The compact JWS of `claims` with `aud` and `iss` set (any given values replaced), signed with
// the PEM private key; nothing when the text is not a prime256v1 private key.
std::optional<std::string> signConfiguration(std::string_view privateKeyPem,
                                             nlohmann::json claims);

// base64url without padding, as the token's three parts are written.
std::string base64Url(std::string_view bytes);

}  // namespace carwatch::telemetryjws
