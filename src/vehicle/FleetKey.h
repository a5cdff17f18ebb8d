#pragma once
// The Fleet application's key pair: an EC key on prime256v1 (secp256r1), the curve the Fleet API
// asks for. The maker's service fetches the public key from the application's domain and holds
// it per region; carwatch signs no vehicle command with the private key, only the car's
// streaming configuration (TelemetryJws), but an application needs the pair registered before
// any Fleet API call.
//
// Keys travel as PEM texts. Functions that read one return nothing for a text that is not such a
// key, so a damaged or foreign file is a clear line, never a crash.

#include <optional>
#include <string>
#include <string_view>

namespace carwatch::fleetkey {

// A new private key in PEM (PKCS #8). Throws std::runtime_error when OpenSSL cannot make one.
std::string makePrivateKey();

// The public key of a PEM private key, as a PEM "PUBLIC KEY" (SubjectPublicKeyInfo); nothing
// when the text is not a prime256v1 private key.
std::optional<std::string> publicKeyOf(std::string_view privateKeyPem);

// The private scalar of a PEM private key, 32 bytes big-endian; nothing when the text is not a
// prime256v1 private key.
std::optional<std::string> privateScalarOf(std::string_view privateKeyPem);

// A PEM public key's point in the uncompressed form, as small hex digits ("04" then X and Y),
// which is how the Fleet API's partner answers show a registered key; nothing when the text is
// not a prime256v1 public key.
std::optional<std::string> publicKeyHex(std::string_view publicKeyPem);

// Whether a PEM text (as a web server serves it: any line endings, blanks around it) holds a
// prime256v1 public key, and whether that is `publicKeyPem`'s key.
enum class Published { Same, Different, NotAKey };
Published comparePublished(std::string_view served, std::string_view publicKeyPem);

}  // namespace carwatch::fleetkey
