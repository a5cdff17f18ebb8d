// Every chain shape of the maker's product CAs that the car's certificate can verify through,
// made again with throwaway keys: the receiver lets each one in (the one whose intermediate
// allows only "any" usage included, which OpenSSL's default client check refuses), and refuses
// the one through the expired issuing CA.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ReceiverProcess.h"
#include "support/TestPki.h"

namespace carwatch::testing {
namespace {

namespace fs = std::filesystem;

// The chain is a function, so listing the shapes creates no keys or certificates. Each call issues
// a fresh set, and two calls give chains that don't match each other.
struct Shape {
  std::string name;
  std::function<std::vector<Issued>()> chain;  // root first, the car's leaf last
  bool valid;
  // Text looked for in the receiver's error output; stays empty and unread when valid is true.
  std::string refusal;
};

// Builds root, issuing CA and leaf, in that order. rootKey applies to the root alone, while key is
// used for both the issuing CA and the leaf, so the elliptic-curve shapes have a P-521 root above
// P-256 certificates.
std::vector<Issued> productChain(const std::string& rootName, KeyKind rootKey,
                                 const std::string& issuingName, KeyKind key) {
  std::vector<Issued> chain;
  chain.push_back(issue({.cn = rootName, .units = {"PKI"}, .ca = true}, rootKey, nullptr));
  // The pointer to chain[0] is good only while issue runs, because the push_back that follows may
  // move the vector's elements.
  chain.push_back(issue({.cn = issuingName, .units = {"Motors", "PKI"}, .organisation = "Tesla Inc.",
                         .ca = true, .policies = "1.3.6.1.4.1.49279.2.3.2"},
                        key, &chain[0]));
  // The common name is the same vin that the test passes to the receiver with --vin.
  chain.push_back(issue({.cn = vin, .extendedKeyUsage = carOid}, key, &chain[1]));
  return chain;
}

std::vector<Shape> shapes() {
  std::vector<Shape> list;
  for (const char* issuing : {"Tesla Motors Product Issuing CA", "Tesla Motors GF3 Product Issuing CA",
                              "Tesla Motors GF0 Product Issuing CA",
                              "Tesla Motors GF Austin Product Issuing CA",
                              "Tesla Motors GF Berlin Product Issuing CA"}) {
    // Captures issuing by value because the lambda runs long after the loop variable is gone. The
    // pointer it copies refers to a string literal, which lives for the whole program.
    list.push_back({issuing, [issuing] {
                      return productChain("Tesla Product Root CA", KeyKind::EcP521, issuing,
                                          KeyKind::EcP256);
                    },
                    true, ""});
  }
  for (const char* issuing : {"Tesla Motors Product RSA Issuing CA", "Tesla Motors GF3 Product RSA Issuing CA"}) {
    list.push_back({issuing, [issuing] {
                      return productChain("Tesla Product RSA Root CA", KeyKind::Rsa2048, issuing,
                                          KeyKind::Rsa2048);
                    },
                    true, ""});
  }
  // The older chain: an intermediate whose only extended key usage is anyExtendedKeyUsage.
  list.push_back({"Tesla Motors Products CA", [] {
                    std::vector<Issued> chain;
                    chain.push_back(issue({.cn = "Tesla Motors Root CA", .organisation = "Tesla Motors", .ca = true},
                                          KeyKind::Rsa2048, nullptr));
                    chain.push_back(issue({.cn = "Tesla Motors Products CA", .organisation = "Tesla Motors",
                                           .ca = true, .extendedKeyUsage = "anyExtendedKeyUsage"},
                                          KeyKind::Rsa2048, &chain[0]));
                    // The leaf does name clientAuth, which leaves the intermediate as the unusual
                    // part of this chain.
                    chain.push_back(issue({.cn = vin, .organisation = "Tesla Motors",
                                           .extendedKeyUsage = "clientAuth"},
                                          KeyKind::Rsa2048, &chain[1]));
                    return chain;
                  },
                  true, ""});
  // Root, policy CA, and the issuing CA that has expired.
  list.push_back({"Tesla Issuing CA (expired)", [] {
                    std::vector<Issued> chain;
                    chain.push_back(issue({.cn = "Tesla Root CA", .organisation = "Tesla Motors", .ca = true},
                                          KeyKind::Rsa2048, nullptr));
                    chain.push_back(issue({.cn = "Tesla Policy CA", .organisation = "Tesla Motors", .ca = true},
                                          KeyKind::Rsa2048, &chain[0]));
                    // The validity window runs from 400 days ago to one day ago. Only this
                    // certificate sets its own dates, so the expiry is reported here: the leaf is
                    // depth 0, this CA depth 1, the policy CA depth 2 and the root depth 3.
                    chain.push_back(issue({.cn = "Tesla Issuing CA", .organisation = "Tesla Motors", .ca = true,
                                           .notBefore = std::chrono::hours(-24 * 400),
                                           .notAfter = std::chrono::hours(-24)},
                                          KeyKind::Rsa2048, &chain[1]));
                    chain.push_back(issue({.cn = vin, .organisation = "Tesla Motors",
                                           .extendedKeyUsage = "clientAuth"},
                                          KeyKind::Rsa2048, &chain[2]));
                    return chain;
                  },
                  false, "certificate refused: certificate has expired (depth 1, CN \"Tesla Issuing CA\")"});
  return list;
}

TEST(ChainTest, EveryProductChainShape) {
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("carwatch-chain-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const Issued serverCa = issue({.cn = "carwatch test server CA", .ca = true}, KeyKind::EcP256, nullptr);
  const Issued server = issue({.cn = "localhost", .dnsNames = {"DNS:localhost"}}, KeyKind::EcP256, &serverCa);
  // The temporary stream closes at the end of the statement, so the file is fully written before
  // the receiver starts.
  std::ofstream(dir / "server.pem") << pem(server.cert.get());
  std::ofstream(dir / "server.key") << pem(server.key.get());

  // All the shapes' CAs in one bundle, as the maker's file holds them all.
  std::vector<std::vector<Issued>> chains;
  std::string bundle;
  for (const auto& shape : shapes()) {
    // The issued chains are kept because the leaves used below must be signed by the very CAs
    // written to the bundle.
    chains.push_back(shape.chain());
    // Stops before the last element, so the leaf stays out of the bundle: a chain of four adds
    // indexes 0, 1 and 2.
    for (std::size_t i = 0; i + 1 < chains.back().size(); ++i) bundle += pem(chains.back()[i].cert.get());
  }
  std::ofstream(dir / "car-ca.pem") << bundle;
  // Port 0 lets the system pick a free port, which is read back from the receiver below.
  ReceiverProcess receiver({"--listen", "127.0.0.1:0", "--cert", (dir / "server.pem").string(),
                            "--key", (dir / "server.key").string(), "--car-ca",
                            (dir / "car-ca.pem").string(), "--vin", vin});
  const int port = receiver.port();
  ASSERT_GT(port, 0) << receiver.log();

  // This second list supplies only names and expected results. Its chain functions must not be
  // called, and its order must match the first list, since index i pairs each entry with
  // chains[i].
  const auto list = shapes();
  std::size_t connected = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].name);
    const auto& chain = chains[i];
    // The car sends its leaf; the intermediates come from the bundle.
    CarClient car(pem(chain.back().cert.get()), pem(chain.back().key.get()), pem(serverCa.cert.get()));
    // In TLS 1.3 a client can finish its handshake before the server has judged its certificate,
    // so for a refused shape the verdict is taken from the receiver's error output and not from
    // this result.
    const std::string error = car.connect(port);
    if (list[i].valid) {
      EXPECT_EQ(error, "");
      ++connected;
      // Starts at zero for each shape while connected keeps growing, so the search relies on
      // outLine going through the output from its first line. For the third accepted shape, the
      // third "connected" line is the one that matches, and lines left by earlier cars can't
      // satisfy it.
      std::size_t lines = 0;
      EXPECT_TRUE(receiver.outLine([&](const std::string& l) {
        return l.find("\"connected\"") != std::string::npos && ++lines == connected;
      })) << receiver.log();
    } else {
      EXPECT_TRUE(receiver.errLineWith(list[i].refusal)) << receiver.log();
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace carwatch::testing
