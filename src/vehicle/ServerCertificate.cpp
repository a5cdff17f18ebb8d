/*
 * Reads PEM text with OpenSSL and answers what the stream's setup asks of it: the leaf's names and
 * expiry, the certificates after it, and whether a key belongs to it. The order in the text
 * decides the roles, the first certificate being the leaf for readChain and keyMatches alike.
 * nameMatches works on the names readChain collected.
 */
#include "vehicle/ServerCertificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "vehicle/OpenSslPtr.h"

namespace carwatch::servercert {

namespace {

using ossl::Bio;
using ossl::Cert;
using ossl::Key;

// The bound also keeps each size well inside the int that BIO_new_mem_buf takes.
constexpr std::size_t kMaxPem = 256 * 1024;

// Reading stops at the first failure, which is the normal end of the text but also a damaged
// block: if the third of four is broken, the first two are returned. Text over the limit gives
// none.
std::vector<Cert> certificates(std::string_view pem) {
  std::vector<Cert> certs;
  if (pem.size() > kMaxPem) return certs;
  const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  return certs;
}

std::string pemOf(X509* cert) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The common name counts only when there is no subjectAltName at all: one that lists just IP
// addresses gives no names.
std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
      if (name->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = name->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
    }
    GENERAL_NAMES_free(sans);
    return names;
  }
  char cn[256] = {};
  const int n =
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  if (n > 0) names.emplace_back(cn, static_cast<std::size_t>(n));
  return names;
}

std::chrono::system_clock::time_point timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // A null time is caught first because ASN1_TIME_to_tm would fill in the current time for it. An
  // unreadable expiry becomes the epoch and so looks long past; timegm reads the fields as UTC.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

bool lowerEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::optional<Chain> readChain(std::string_view pem) {
  std::vector<Cert> certs = certificates(pem);
  if (certs.empty()) return std::nullopt;
  Chain chain;
  chain.certificates = certs.size();
  chain.names = dnsNames(certs.front().get());
  chain.notAfter = timeOf(X509_get0_notAfter(certs.front().get()));
  X509* last = certs.back().get();
  // A lone self-signed certificate is the leaf, not an included root, hence the size check.
  chain.rootIncluded = certs.size() > 1 && X509_check_issued(last, last) == X509_V_OK;
  for (std::size_t i = 1; i < certs.size(); ++i) chain.caPem += pemOf(certs[i].get());
  return chain;
}

bool nameMatches(const std::vector<std::string>& names, std::string_view host) {
  for (std::string_view name : names) {
    if (lowerEqual(name, host)) return true;
    if (name.starts_with("*.")) {
      const std::size_t dot = host.find('.');
      // For "*.example.com" the host "car.example.com" leaves ".example.com" and matches;
      // "a.b.example.com" leaves ".b.example.com" and does not.
      if (dot != std::string_view::npos && dot > 0 && lowerEqual(name.substr(1), host.substr(dot)))
        return true;
    }
  }
  return false;
}

bool keyMatches(std::string_view certificatePem, std::string_view privateKeyPem) {
  const std::vector<Cert> certs = certificates(certificatePem);
  if (certs.empty() || privateKeyPem.size() > kMaxPem) return false;
  const Bio bio(BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())));
  const Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  return key && X509_check_private_key(certs.front().get(), key.get()) == 1;
}

}  // namespace carwatch::servercert
