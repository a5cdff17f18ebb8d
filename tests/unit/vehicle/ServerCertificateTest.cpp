#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/TestPki.h"
#include "vehicle/ServerCertificate.h"

namespace carwatch::servercert {
namespace {

using testing::issue;
using testing::Issued;
using testing::KeyKind;
using testing::pem;

struct Pki {
  Issued root = issue({.cn = "Root", .ca = true, .notAfter = std::chrono::hours(24 * 3650)},
                      KeyKind::EcP256, nullptr);
  Issued middle =
      issue({.cn = "Intermediate", .ca = true, .notAfter = std::chrono::hours(24 * 1000)},
            KeyKind::EcP256, &root);
  Issued leaf = issue({.cn = "car.example.org",
                       .notAfter = std::chrono::hours(24 * 20),
                       .dnsNames = {"DNS:car.example.org"}},
                      KeyKind::EcP256, &middle);
};

TEST(ServerCertificate, ChainGivesTheLeafsNamesExpiryAndTheCertificatesAfterIt) {
  const Pki pki;
  const std::string file =
      pem(pki.leaf.cert.get()) + pem(pki.middle.cert.get()) + pem(pki.root.cert.get());
  const auto chain = readChain(file);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->certificates, 3u);
  EXPECT_TRUE(chain->rootIncluded);
  EXPECT_EQ(chain->names, std::vector<std::string>{"car.example.org"});
  EXPECT_EQ(chain->caPem, pem(pki.middle.cert.get()) + pem(pki.root.cert.get()));
  const auto left = chain->notAfter - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(24 * 19));
  EXPECT_LT(left, std::chrono::hours(24 * 21));

  // Without its root the chain says so; a lone certificate carries no CA at all.
  const auto noRoot = readChain(pem(pki.leaf.cert.get()) + pem(pki.middle.cert.get()));
  ASSERT_TRUE(noRoot);
  EXPECT_FALSE(noRoot->rootIncluded);
  const auto alone = readChain(pem(pki.leaf.cert.get()));
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->rootIncluded);
  EXPECT_EQ(alone->caPem, "");
  EXPECT_FALSE(readChain("no certificate here"));
}

TEST(ServerCertificate, NamesMatchExactlyOrByOneWildcardLabel) {
  const std::vector<std::string> names = {"car.example.org", "*.home.example.net"};
  const std::pair<const char*, bool> cases[] = {
      {"car.example.org", true},       {"CAR.Example.org", true},
      {"x.home.example.net", true},    {"home.example.net", false},
      {"a.b.home.example.net", false}, {"example.org", false},
      {"other.example.org", false},    {"", false},
  };
  for (const auto& [host, matches] : cases) EXPECT_EQ(nameMatches(names, host), matches) << host;
}

TEST(ServerCertificate, KeyMatchesOnlyTheLeafsOwn) {
  const Pki pki;
  const std::string file = pem(pki.leaf.cert.get()) + pem(pki.middle.cert.get());
  EXPECT_TRUE(keyMatches(file, pem(pki.leaf.key.get())));
  EXPECT_FALSE(keyMatches(file, pem(pki.middle.key.get())));
  EXPECT_FALSE(keyMatches(file, "not a key"));
  EXPECT_FALSE(keyMatches("not a certificate", pem(pki.leaf.key.get())));
}

}  // namespace
}  // namespace carwatch::servercert
