#pragma once
// The streaming server's certificate as the car will see it: the leaf's names and expiry, and
// the certificates after it, which the car's configuration carries as the CA it trusts. Read
// from the PEM file the owner gives (leaf first, then its chain up to and including its root).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace carwatch::servercert {

struct Chain {
  std::vector<std::string> names;  // the leaf's DNS names (subjectAltName; else its common name)
  std::chrono::system_clock::time_point notAfter;
  std::size_t certificates = 0;    // in the file, the leaf included
  bool rootIncluded = false;       // the last one is self-signed
  std::string caPem;               // the certificates after the leaf, as PEM
};

// Nothing when the text holds no readable certificate.
std::optional<Chain> readChain(std::string_view pem);

// Whether `host` is one of the names, a "*." name standing for exactly one label.
bool nameMatches(const std::vector<std::string>& names, std::string_view host);

// Whether the PEM private key is the leaf's key. Both texts are read, never kept.
bool keyMatches(std::string_view certificatePem, std::string_view privateKeyPem);

}  // namespace carwatch::servercert
