#include "stream/CarIdentity.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "stream/Decoder.h"
#include "stream/Options.h"

namespace carwatch::stream {
namespace {

constexpr std::string_view makerArc = "1.3.6.1.4.1.49279.2.";

// Issuers whose leaves say in an extended key usage OID what kind of device they are.
constexpr std::array oidIssuers = {
    "Tesla Motors Product Issuing CA",         "Tesla Motors Product RSA Issuing CA",
    "Tesla Motors GF3 Product Issuing CA",     "Tesla Motors GF3 Product RSA Issuing CA",
    "Tesla Energy Product Issuing CA",         "Tesla Energy GF0 Product Issuing CA",
    "Tesla Motors GF0 Product Issuing CA",     "Tesla Motors GF Austin Product Issuing CA",
    "Tesla Motors GF Berlin Product Issuing CA", "Tesla Product Access Issuing CA",
    "Tesla China Product Access Issuing CA",   "Tesla GF0 Product Access Issuing CA",
    "Tesla GF3 Product Access Issuing CA",     "Tesla GF Austin Product Access Issuing CA",
    "Tesla GF Berlin Product Access Issuing CA"};

// Issuers from before the OIDs, whose leaves are vehicles.
constexpr std::array legacyIssuers = {"TeslaMotors", "Tesla Issuing CA", "Tesla Motors Products CA"};

// The maker's device kinds by OID suffix (production .5.x, engineering .4.x): the first one in
// a leaf's list decides. Only a vehicle gets in.
struct Kind {
  std::string_view suffix;
  bool vehicle;
};
constexpr std::array kinds = {
    Kind{"5.1", true},   Kind{"4.1", true},   Kind{"5.11", false}, Kind{"4.11", false},
    Kind{"5.2", false},  Kind{"4.2", false},  Kind{"5.12", false}, Kind{"4.12", false},
    Kind{"5.14", false}, Kind{"4.14", false}, Kind{"5.15", false}, Kind{"4.15", false},
    Kind{"5.16", false}, Kind{"4.16", false}, Kind{"5.28", false}, Kind{"4.28", false}};
constexpr std::string_view excludedSuffix = "5.1.1";  // the Wi-Fi EAP certificate

template <typename List>
bool listed(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<std::string> extendedKeyUsages(X509* cert) {
  std::vector<std::string> oids;
  std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)),
      &EXTENDED_KEY_USAGE_free);
  if (!eku) return oids;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    char text[128];
    const int n = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(eku.get(), i), 1);
    if (n > 0 && n < static_cast<int>(sizeof text)) oids.emplace_back(text, n);
  }
  return oids;
}

std::string entryText(const X509_NAME* name, int at) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
          static_cast<std::size_t>(ASN1_STRING_length(data))};
}

std::string firstUnit(const X509_NAME* name) {
  const int at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  return at < 0 ? std::string() : entryText(name, at);
}

bool hasUnit(const X509_NAME* name, std::string_view unit) {
  for (int at = -1; (at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, at)) >= 0;) {
    if (entryText(name, at) == unit) return true;
  }
  return false;
}

}  // namespace

std::string commonName(const X509* cert) {
  return cert != nullptr ? commonName(X509_get_subject_name(cert)) : std::string();
}

std::string commonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  return at < 0 ? std::string() : entryText(name, at);
}

std::variant<std::string, Refusal> carVin(X509* leaf) {
  if (leaf == nullptr) return Refusal{"no client certificate"};
  const std::string issuer = commonName(X509_get_issuer_name(leaf));
  const X509_NAME* subject = X509_get_subject_name(leaf);
  if (listed(oidIssuers, issuer)) {
    const Kind* kind = nullptr;
    for (const auto& oid : extendedKeyUsages(leaf)) {
      if (oid.compare(0, makerArc.size(), makerArc) != 0) continue;
      const std::string_view suffix = std::string_view(oid).substr(makerArc.size());
      if (suffix == excludedSuffix) return Refusal{"a Wi-Fi certificate, not a vehicle's"};
      const auto it = std::find_if(kinds.begin(), kinds.end(),
                                   [&](const Kind& k) { return k.suffix == suffix; });
      if (it != kinds.end()) {
        kind = &*it;
        break;
      }
    }
    if (kind == nullptr) return Refusal{"the certificate names no device kind"};
    if (!kind->vehicle || hasUnit(subject, "Solar Inverter") ||
        hasUnit(subject, "Gen3 Wall Connector")) {
      return Refusal{"the certificate is not a vehicle's"};
    }
  } else if (listed(legacyIssuers, issuer)) {
    if (issuer == "Tesla Motors Products CA" && firstUnit(subject) == "Tesla Motors SN") {
      return Refusal{"the certificate is a vehicle board's, not a vehicle's"};
    }
  } else {
    return Refusal{"issuer \"" + shortened(issuer) + "\" does not issue vehicle certificates"};
  }
  std::string vin = commonName(subject);
  std::replace(vin.begin(), vin.end(), '.', '-');
  if (!looksLikeVin(vin)) return Refusal{"the certificate's name \"" + shortened(vin) + "\" is not a VIN"};
  return vin;
}

bool overlookedVerifyError(X509_STORE_CTX* ctx) {
  if (X509_STORE_CTX_get_error(ctx) != X509_V_ERR_INVALID_PURPOSE) return false;
  if (X509_STORE_CTX_get_error_depth(ctx) < 1) return false;
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (cert == nullptr || X509_check_ca(cert) == 0) return false;
  // Set only when the certificate has an extended key usage that lists "any".
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(cert) & XKU_ANYEKU) != 0;
}

}  // namespace carwatch::stream
