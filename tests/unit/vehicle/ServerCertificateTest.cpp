#include "vehicle/ServerCertificate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace carwatch::servercert {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free); }

// A certificate for `subject` signed by `issuer` (itself when none), valid `days` from now.
Cert issue(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long days,
           const char* dnsName = nullptr) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  if (dnsName) {
    const std::string san = std::string("DNS:") + dnsName;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

struct Pki {
  Key rootKey = newKey(), middleKey = newKey(), leafKey = newKey();
  Cert root = issue("Root", rootKey.get(), nullptr, nullptr, 3650);
  Cert middle = issue("Intermediate", middleKey.get(), root.get(), rootKey.get(), 1000);
  Cert leaf = issue("car.example.org", leafKey.get(), middle.get(), middleKey.get(), 20,
                    "car.example.org");
};

TEST(ServerCertificate, ChainGivesTheLeafsNamesExpiryAndTheCertificatesAfterIt) {
  const Pki pki;
  const std::string file = pem(pki.leaf.get()) + pem(pki.middle.get()) + pem(pki.root.get());
  const auto chain = readChain(file);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->certificates, 3u);
  EXPECT_TRUE(chain->rootIncluded);
  EXPECT_EQ(chain->names, std::vector<std::string>{"car.example.org"});
  EXPECT_EQ(chain->caPem, pem(pki.middle.get()) + pem(pki.root.get()));
  const auto left = chain->notAfter - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(24 * 19));
  EXPECT_LT(left, std::chrono::hours(24 * 21));

  // Without its root the chain says so; a lone certificate carries no CA at all.
  const auto noRoot = readChain(pem(pki.leaf.get()) + pem(pki.middle.get()));
  ASSERT_TRUE(noRoot);
  EXPECT_FALSE(noRoot->rootIncluded);
  const auto alone = readChain(pem(pki.leaf.get()));
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->rootIncluded);
  EXPECT_EQ(alone->caPem, "");
  EXPECT_FALSE(readChain("no certificate here"));
}

TEST(ServerCertificate, NamesMatchExactlyOrByOneWildcardLabel) {
  const std::vector<std::string> names = {"car.example.org", "*.home.example.net"};
  const std::pair<const char*, bool> cases[] = {
      {"car.example.org", true},      {"CAR.Example.org", true},
      {"x.home.example.net", true},   {"home.example.net", false},
      {"a.b.home.example.net", false}, {"example.org", false},
      {"other.example.org", false},   {"", false},
  };
  for (const auto& [host, matches] : cases) EXPECT_EQ(nameMatches(names, host), matches) << host;
}

TEST(ServerCertificate, KeyMatchesOnlyTheLeafsOwn) {
  const Pki pki;
  const std::string file = pem(pki.leaf.get()) + pem(pki.middle.get());
  EXPECT_TRUE(keyMatches(file, pem(pki.leafKey.get())));
  EXPECT_FALSE(keyMatches(file, pem(pki.middleKey.get())));
  EXPECT_FALSE(keyMatches(file, "not a key"));
  EXPECT_FALSE(keyMatches("not a certificate", pem(pki.leafKey.get())));
}

}  // namespace
}  // namespace carwatch::servercert
