/*
 * Turns a claims object and a PEM key into a signed token. signConfiguration extracts the scalar,
 * derives the public key from it, puts that key into the claims and passes the encoded text to
 * sign, which schnorrSign also uses for plain messages. There the message is hashed for a
 * deterministic nonce, and the nonce's point, the public key and the message are hashed again into
 * the challenge. The exported signing and nonce functions each build their own Curve and check its
 * group and context first, because the helpers use both unchecked.
 */
#include "vehicle/TelemetryJws.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <array>
#include <memory>

#include "vehicle/FleetKey.h"
#include "vehicle/OpenSslPtr.h"

namespace carwatch::telemetryjws {

namespace {

using ossl::Group;
using ossl::Point;
using ossl::Bn;
using ossl::Ctx;

using Bytes32 = std::array<unsigned char, 32>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string sha256(std::string_view data) {
  std::string digest(32, '\0');
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr,
             EVP_sha256(), nullptr);
  return digest;
}

Bytes32 hmac(const Bytes32& key, std::string_view data) {
  Bytes32 out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out.data(),
       &length);
  return out;
}

std::string text(const Bytes32& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), 32);
}

// Big-endian and left-padded with zeros, so 5 becomes 31 zero bytes and then 0x05. The fixed width
// keeps the nonce seed and the signature's fields at constant offsets.
std::string bnBytes(const BIGNUM* n) {
  std::string out(32, '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

Bn bnOf(std::string_view big) {
  return Bn(BN_bin2bn(bytes(big), static_cast<int>(big.size()), nullptr));
}

// Prefixes the bytes with their length as four big-endian bytes: a 65-byte point starts with 00 00
// 00 41. The lengths keep the boundaries between hashed fields unambiguous.
std::string lengthValue(std::string_view b) {
  const auto n = static_cast<std::uint32_t>(b.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(b);
}

// The result is 0x04 || x || y. The point at infinity encodes to a single byte, so it gives the
// empty string just as a failed encoding does.
std::string encoded(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
  std::string out(65, '\0');
  const std::size_t n =
      EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), out.size(), ctx);
  return n == 65 ? out : std::string();
}

// The nonce of deterministic ECDSA over P-256 with SHA-256 (RFC 6979, section 3.2) for a digest.
Bn deterministicNonce(std::string_view scalar, std::string_view digest, const BIGNUM* order,
                      BN_CTX* ctx) {
  Bn h1 = bnOf(digest);
  // The digest can be as large as the order or larger, and the seed takes its value mod n.
  BN_nnmod(h1.get(), h1.get(), order, ctx);
  const std::string seed = std::string(scalar) + bnBytes(h1.get());
  Bytes32 v;
  v.fill(0x01);
  Bytes32 k{};
  // The separator must be a char: appending the literal "\0" would add nothing, as it reads as an
  // empty C string.
  k = hmac(k, text(v) + '\0' + seed);
  v = hmac(k, text(v));
  k = hmac(k, text(v) + '\1' + seed);
  v = hmac(k, text(v));
  for (;;) {
    v = hmac(k, text(v));
    Bn candidate = bnOf(text(v));
    // A candidate outside [1, n-1] is discarded rather than reduced, since reducing would favour
    // small nonces. The two HMACs below then move the state on before the next try.
    if (!BN_is_zero(candidate.get()) && BN_cmp(candidate.get(), order) < 0) return candidate;
    k = hmac(k, text(v) + '\0');
    v = hmac(k, text(v));
  }
}

std::string base64(std::string_view in) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 65 bytes of input need 88
  // characters plus one. The returned length leaves the NUL out, and the resize drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(in),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// P-256 with the scratch space its arithmetic needs.
struct Curve {
  Group group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)};
  Ctx ctx{BN_CTX_new()};
  const BIGNUM* order() const { return EC_GROUP_get0_order(group.get()); }

  // a·G, encoded; empty when it cannot be computed.
  std::string times(const BIGNUM* a) const {
    const Point point(EC_POINT_new(group.get()));
    if (!point || EC_POINT_mul(group.get(), point.get(), a, nullptr, nullptr, ctx.get()) != 1)
      return {};
    return encoded(group.get(), point.get(), ctx.get());
  }

  // The scalar of a 32-byte private key; nothing when it is not in [1, n-1].
  Bn privateScalar(std::string_view scalar) const {
    if (scalar.size() != 32) return nullptr;
    Bn a = bnOf(scalar);
    if (!a || BN_is_zero(a.get()) || BN_cmp(a.get(), order()) >= 0) return nullptr;
    return a;
  }
};

std::optional<std::string> sign(const Curve& curve, std::string_view scalar,
                                std::string_view message) {
  const Bn a = curve.privateScalar(scalar);
  if (!a) return std::nullopt;
  // Different messages must not share k: two signatures with the same k would give a as (s1 - s2)
  // / (c2 - c1) mod n.
  const Bn k = deterministicNonce(scalar, sha256(message), curve.order(), curve.ctx.get());
  const std::string g =
      encoded(curve.group.get(), EC_GROUP_get0_generator(curve.group.get()), curve.ctx.get());
  const std::string r = curve.times(k.get());
  const std::string publicKey = curve.times(a.get());
  if (g.empty() || r.empty() || publicKey.empty()) return std::nullopt;

  // c = H(LV(G) || LV(R) || LV(A) || LV(m)); s = k - a·c (mod n).
  const Bn c =
      bnOf(sha256(lengthValue(g) + lengthValue(r) + lengthValue(publicKey) + lengthValue(message)));
  const Bn ac(BN_new());
  const Bn s(BN_new());
  // c may exceed n, as it is a raw 256-bit hash; the modular multiplication reduces it. A verifier
  // can recompute R as s·G + c·A, because the a·c terms cancel.
  if (!c || !ac || !s ||
      BN_mod_mul(ac.get(), a.get(), c.get(), curve.order(), curve.ctx.get()) != 1 ||
      BN_mod_sub(s.get(), k.get(), ac.get(), curve.order(), curve.ctx.get()) != 1)
    return std::nullopt;
  // Dropping the leading 0x04 leaves the 64 bytes of x and y, and s brings the total to 96.
  return r.substr(1) + bnBytes(s.get());
}

}  // namespace

std::string base64Url(std::string_view in) {
  // The single byte 0xFF encodes as "/w==" and leaves here as "_w".
  std::string out = base64(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& ch : out) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return out;
}

std::optional<std::string> nonceFor(std::string_view privateScalar, std::string_view digest) {
  const Curve curve;
  if (!curve.group || !curve.ctx || !curve.privateScalar(privateScalar)) return std::nullopt;
  return bnBytes(deterministicNonce(privateScalar, digest, curve.order(), curve.ctx.get()).get());
}

std::optional<std::string> schnorrSign(std::string_view privateScalar, std::string_view message) {
  const Curve curve;
  if (!curve.group || !curve.ctx) return std::nullopt;
  return sign(curve, privateScalar, message);
}

std::optional<std::string> signConfiguration(std::string_view privateKeyPem,
                                             nlohmann::json claims) {
  const Curve curve;
  const auto scalar = fleetkey::privateScalarOf(privateKeyPem);
  // Setting a key below would throw on an array or a plain value, so anything but an object is
  // turned away here.
  if (!curve.group || !curve.ctx || !scalar || !claims.is_object()) return std::nullopt;
  const Bn a = curve.privateScalar(*scalar);
  const std::string publicKey = a ? curve.times(a.get()) : std::string();
  if (publicKey.empty()) return std::nullopt;
  claims["aud"] = std::string(kAudience);
  // Standard base64 with its padding, unlike the token's own parts: the 65-byte point becomes 88
  // characters ending in "=".
  claims["iss"] = base64(publicKey);
  const std::string input =
      base64Url(R"({"alg":"Tesla.SS256","typ":"JWT"})") + "." + base64Url(claims.dump());
  // The signature covers the encoded text itself, so the same string is signed and returned;
  // serialising the claims again could change the bytes.
  const auto signature = sign(curve, *scalar, input);
  if (!signature) return std::nullopt;
  return input + "." + base64Url(*signature);
}

}  // namespace carwatch::telemetryjws
