#include "vehicle/FleetKey.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "vehicle/OpenSslPtr.h"

namespace carwatch::fleetkey {

namespace {

using ossl::Key;
using ossl::Bio;

Bio readBio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The key, when it is an EC key on prime256v1.
Key onCurve(Key key) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  char curve[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                     &length) != 1 ||
      std::string_view(curve, length) != "prime256v1")
    return nullptr;
  return key;
}

Key readPrivate(std::string_view pem) {
  if (pem.size() > 64 * 1024) return nullptr;
  const Bio bio = readBio(pem);
  if (!bio) return nullptr;
  return onCurve(Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)));
}

Key readPublic(std::string_view pem) {
  if (pem.size() > 64 * 1024) return nullptr;
  const Bio bio = readBio(pem);
  if (!bio) return nullptr;
  return onCurve(Key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)));
}

}  // namespace

std::string makePrivateKey() {
  const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("OpenSSL could not make a prime256v1 key");
  return bioText(bio.get());
}

std::optional<std::string> publicKeyOf(std::string_view privateKeyPem) {
  const Key key = readPrivate(privateKeyPem);
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return std::nullopt;
  return bioText(bio.get());
}

std::optional<std::string> privateScalarOf(std::string_view privateKeyPem) {
  const Key key = readPrivate(privateKeyPem);
  BIGNUM* scalar = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1)
    return std::nullopt;
  std::string bytes(32, '\0');
  const int written =
      BN_bn2binpad(scalar, reinterpret_cast<unsigned char*>(bytes.data()), 32);
  BN_clear_free(scalar);
  if (written != 32) return std::nullopt;
  return bytes;
}

std::optional<std::string> publicKeyHex(std::string_view publicKeyPem) {
  const Key key = readPublic(publicKeyPem);
  if (!key) return std::nullopt;
  unsigned char point[133];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &length) != 1)
    return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += hex[point[i] >> 4];
    text += hex[point[i] & 0xF];
  }
  return text;
}

Published comparePublished(std::string_view served, std::string_view publicKeyPem) {
  // A server may end its lines with CR LF or put blanks before the key, neither of which
  // OpenSSL's PEM reader takes.
  std::string text(served.substr(0, 64 * 1024 + 1));
  std::erase(text, '\r');
  text.erase(0, text.find_first_not_of(" \t\n"));
  const Key published = readPublic(text);
  if (!published) return Published::NotAKey;
  const Key ours = readPublic(publicKeyPem);
  return ours && EVP_PKEY_eq(published.get(), ours.get()) == 1 ? Published::Same
                                                                : Published::Different;
}

}  // namespace carwatch::fleetkey
