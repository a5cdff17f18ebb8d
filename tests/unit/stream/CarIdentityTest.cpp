// The car's identity from its certificate, as a table of leaves: the issuer, the extended key
// usages and the subject decide whether it is a vehicle and which; and the one verify error that
// is overlooked, for exactly the CA it is meant for.

#include <gtest/gtest.h>

#include "stream/CarIdentity.h"
#include "support/TestPki.h"

namespace carwatch::testing {
namespace {

using stream::carVin;
using stream::Refusal;

struct Case {
  std::string name;
  std::string issuer;
  std::string cn;
  std::vector<std::string> units;
  std::string eku;
  std::string expected;  // the VIN, or a part of the refusal
};

TEST(CarIdentityTest, WhoTheCertificateSaysItIs) {
  const std::vector<Case> cases = {
      {"a car", "Tesla Motors Product Issuing CA", "5YJ3E1EA7KF000001", {},
       "clientAuth,1.3.6.1.4.1.49279.2.5.1", "5YJ3E1EA7KF000001"},
      {"an engineering car", "Tesla Motors GF Berlin Product Issuing CA", "5YJ3E1EA7KF000001", {},
       "clientAuth,1.3.6.1.4.1.49279.2.4.1", "5YJ3E1EA7KF000001"},
      {"the first OID decides", "Tesla Motors Product RSA Issuing CA", "5YJ3E1EA7KF000001", {},
       "clientAuth,1.3.6.1.4.1.49279.2.5.1,1.3.6.1.4.1.49279.2.5.2", "5YJ3E1EA7KF000001"},
      {"a board", "Tesla Motors Product Issuing CA", "5YJ3E1EA7KF000001", {},
       "clientAuth,1.3.6.1.4.1.49279.2.5.11,1.3.6.1.4.1.49279.2.5.1", "not a vehicle's"},
      {"Wi-Fi", "Tesla Motors Product Issuing CA", "5YJ3E1EA7KF000001", {},
       "clientAuth,1.3.6.1.4.1.49279.2.5.1.1,1.3.6.1.4.1.49279.2.5.1", "Wi-Fi"},
      {"no maker OID", "Tesla Motors Product Issuing CA", "5YJ3E1EA7KF000001", {}, "clientAuth",
       "names no device kind"},
      {"no usage at all", "Tesla Motors Product Issuing CA", "5YJ3E1EA7KF000001", {}, "",
       "names no device kind"},
      {"a wall connector", "Tesla Motors Product Issuing CA", "5YJ3E1EA7KF000001",
       {"Gen3 Wall Connector"}, "clientAuth,1.3.6.1.4.1.49279.2.5.1", "not a vehicle's"},
      {"a legacy car", "Tesla Motors Products CA", "5YJ3E1EA7KF000001", {"Cars"}, "clientAuth",
       "5YJ3E1EA7KF000001"},
      {"a legacy board", "Tesla Motors Products CA", "5YJ3E1EA7KF000001", {"Tesla Motors SN"},
       "clientAuth", "vehicle board's"},
      {"TeslaMotors", "TeslaMotors", "5YJ3E1EA7KF000001", {}, "", "5YJ3E1EA7KF000001"},
      {"another issuer", "Some Other CA", "5YJ3E1EA7KF000001", {}, "clientAuth,1.3.6.1.4.1.49279.2.5.1",
       "issuer \"Some Other CA\" does not issue vehicle certificates"},
      {"an energy issuer's car OID", "Tesla Energy Product Issuing CA", "5YJ3E1EA7KF000001",
       {"Solar Inverter"}, "clientAuth,1.3.6.1.4.1.49279.2.5.1", "not a vehicle's"},
      {"dots read as dashes", "TeslaMotors", "5YJ3E1EA7KF.00001", {}, "", "is not a VIN"},
      {"not a VIN", "Tesla Motors Product Issuing CA", "my-car\n", {}, "clientAuth,1.3.6.1.4.1.49279.2.5.1",
       "the certificate's name \"my-car\\n\" is not a VIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Issued ca = issue({.cn = c.issuer, .ca = true}, KeyKind::EcP256, nullptr);
    const Issued leaf = issue({.cn = c.cn, .units = c.units, .extendedKeyUsage = c.eku}, KeyKind::EcP256, &ca);
    const auto identity = carVin(leaf.cert.get());
    if (const auto* vin = std::get_if<std::string>(&identity)) {
      EXPECT_EQ(*vin, c.expected);
    } else {
      EXPECT_NE(std::get<Refusal>(identity).reason.find(c.expected), std::string::npos)
          << std::get<Refusal>(identity).reason;
    }
  }
  EXPECT_EQ(std::get<Refusal>(carVin(nullptr)).reason, "no client certificate");
}

// OpenSSL's own verdict on a chain through an intermediate that allows "any" usage, and the one
// the receiver's callback gives: only that error, only for such a CA, is overlooked.
int verify(X509* root, X509* intermediate, X509* leaf, bool withException) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, intermediate);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  if (withException) {
    X509_STORE_CTX_set_verify_cb(ctx, [](int ok, X509_STORE_CTX* c) {
      return ok != 0 || stream::overlookedVerifyError(c) ? 1 : 0;
    });
  }
  const int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return result;
}

TEST(CarIdentityTest, AnIntermediateThatAllowsAnyUsage) {
  const Issued root = issue({.cn = "Tesla Motors Root CA", .ca = true}, KeyKind::EcP256, nullptr);
  const Issued any = issue({.cn = "Tesla Motors Products CA", .ca = true,
                            .extendedKeyUsage = "anyExtendedKeyUsage"}, KeyKind::EcP256, &root);
  const Issued serverOnly = issue({.cn = "Tesla Motors Products CA", .ca = true,
                                   .extendedKeyUsage = "serverAuth"}, KeyKind::EcP256, &root);
  const auto leafOf = [](const Issued& ca, const std::string& eku) {
    return issue({.cn = "5YJ3E1EA7KF000001", .extendedKeyUsage = eku}, KeyKind::EcP256, &ca);
  };
  const Issued car = leafOf(any, "clientAuth");
  EXPECT_EQ(verify(root.cert.get(), any.cert.get(), car.cert.get(), false), X509_V_ERR_INVALID_PURPOSE);
  EXPECT_EQ(verify(root.cert.get(), any.cert.get(), car.cert.get(), true), X509_V_OK);
  // Not for an intermediate limited to another usage, nor for a leaf that is not for clients.
  const Issued viaServerOnly = leafOf(serverOnly, "clientAuth");
  EXPECT_EQ(verify(root.cert.get(), serverOnly.cert.get(), viaServerOnly.cert.get(), true),
            X509_V_ERR_INVALID_PURPOSE);
  const Issued serverLeaf = leafOf(any, "serverAuth");
  EXPECT_EQ(verify(root.cert.get(), any.cert.get(), serverLeaf.cert.get(), true),
            X509_V_ERR_INVALID_PURPOSE);
  // Nor for any other error.
  const Issued expired = issue({.cn = "5YJ3E1EA7KF000001", .extendedKeyUsage = "clientAuth",
                                .notBefore = std::chrono::hours(-48), .notAfter = std::chrono::hours(-1)},
                               KeyKind::EcP256, &any);
  EXPECT_EQ(verify(root.cert.get(), any.cert.get(), expired.cert.get(), true), X509_V_ERR_CERT_HAS_EXPIRED);
}

}  // namespace
}  // namespace carwatch::testing
