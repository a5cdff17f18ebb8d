#pragma once
// Throwaway certificates for the stream receiver's tests, made with libcrypto: CAs and leaves of
// the shapes the maker's product chains have (RSA or EC keys, extended key usages, the maker's
// OIDs, validity in the past), written as PEM files into a directory of the test's own.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace carwatch::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

enum class KeyKind { Rsa2048, EcP256, EcP521 };

inline Key makeKey(KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::Rsa2048: key = EVP_RSA_gen(2048); break;
    case KeyKind::EcP256: key = EVP_EC_gen("P-256"); break;
    case KeyKind::EcP521: key = EVP_EC_gen("P-521"); break;
  }
  return Key(key);
}

struct CertSpec {
  std::string cn;
  std::vector<std::string> units;      // OU entries, in order
  std::string organisation = "Tesla";
  bool ca = false;
  std::string extendedKeyUsage;        // e.g. "clientAuth,1.3.6.1.4.1.49279.2.5.1"; empty: none
  std::string policies;                // one certificate policy OID, e.g. "1.3.6.1.4.1.49279.2.3.2"
  std::chrono::hours notBefore{-24};   // from now
  std::chrono::hours notAfter{24 * 365};
  std::vector<std::string> dnsNames;   // subjectAltName
};

struct Issued {
  Key key;
  Cert cert;
};

namespace detail {
inline void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace detail

// A certificate for `key`, signed by `issuer` (self-signed when issuer is null).
inline Cert makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuerCert, EVP_PKEY* issuerKey) {
  static long serial = 1000;
  Cert cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), std::chrono::seconds(spec.notBefore).count());
  X509_gmtime_adj(X509_getm_notAfter(c), std::chrono::seconds(spec.notAfter).count());
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  const auto add = [name](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  };
  add("O", spec.organisation);
  for (const auto& unit : spec.units) add("OU", unit);
  add("CN", spec.cn);
  X509* issuer = issuerCert != nullptr ? issuerCert : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  if (spec.ca) {
    detail::addExtension(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
    detail::addExtension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    detail::addExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
    detail::addExtension(c, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  }
  detail::addExtension(c, issuer, NID_subject_key_identifier, "hash");
  if (issuerCert != nullptr) detail::addExtension(c, issuer, NID_authority_key_identifier, "keyid");
  if (!spec.extendedKeyUsage.empty()) {
    detail::addExtension(c, issuer, NID_ext_key_usage, spec.extendedKeyUsage);
  }
  if (!spec.policies.empty()) {
    CERTIFICATEPOLICIES* policies = CERTIFICATEPOLICIES_new();
    POLICYINFO* info = POLICYINFO_new();
    ASN1_OBJECT_free(info->policyid);
    info->policyid = OBJ_txt2obj(spec.policies.c_str(), 1);
    sk_POLICYINFO_push(policies, info);
    X509_add1_ext_i2d(c, NID_certificate_policies, policies, 0, X509V3_ADD_DEFAULT);
    CERTIFICATEPOLICIES_free(policies);
  }
  if (!spec.dnsNames.empty()) {
    std::string names;
    for (const auto& n : spec.dnsNames) names += (names.empty() ? "" : ",") + n;
    detail::addExtension(c, issuer, NID_subject_alt_name, names);
  }
  X509_sign(c, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

inline Issued issue(const CertSpec& spec, KeyKind kind, const Issued* issuer) {
  Issued out{makeKey(kind), nullptr};
  out.cert = makeCert(spec, out.key.get(), issuer != nullptr ? issuer->cert.get() : nullptr,
                      issuer != nullptr ? issuer->key.get() : nullptr);
  return out;
}

inline std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace carwatch::testing
