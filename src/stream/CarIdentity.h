#pragma once
// Who is at the other end: the car's identity read from its verified client certificate, as the
// maker's server reads it, narrowed to cars. Only the certificate is trusted; the car's headers
// and payloads name nothing that counts.

#include <string>
#include <variant>

#include <openssl/x509.h>

namespace carwatch::stream {

struct Refusal {
  std::string reason;  // one clause for the log line: why the connection is closed
};

// The VIN of a verified leaf certificate, or why it is not a car's: the issuer must be one of the
// maker's product issuing CAs with the vehicle usage OID in the certificate's extended key usage
// (and not the excluded Wi-Fi one), or one of the legacy vehicle issuers; the subject's CN, with
// "." read as "-", is the VIN and must look like one.
std::variant<std::string, Refusal> carVin(X509* leaf);

// The verify callback's one exception to OpenSSL's client purpose check: an intermediate CA whose
// extended key usage is anyExtendedKeyUsage (the maker's "Tesla Motors Products CA") allows
// client authentication, as Go's verifier, which the car's chains are made for, decides. Every
// other failure stands. Returns whether the error at this point of the chain is overlooked.
bool overlookedVerifyError(X509_STORE_CTX* ctx);

// The name's (or the certificate subject's) common name, or an empty text.
std::string commonName(const X509_NAME* name);
std::string commonName(const X509* cert);

}  // namespace carwatch::stream
