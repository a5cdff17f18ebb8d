#include "app/StreamCheck.h"

#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/Log.h"

namespace carwatch {

namespace {

using check::Mark;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The certificate's names: its DNS names, or its common name when it has none.
std::string namesOf(X509* cert) {
  std::string names;
  auto* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (alt) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(alt, i);
      if (n->type != GEN_DNS) continue;
      const auto* dns = n->d.dNSName;
      names += (names.empty() ? "" : ", ") +
               std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                           static_cast<std::size_t>(ASN1_STRING_length(dns)));
    }
    GENERAL_NAMES_free(alt);
  }
  if (!names.empty()) return log::escaped(names);
  char cn[256] = "";
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) < 0)
    return "no name";
  return log::escaped(cn);
}

// "2027-03-01 (in 72 days)", from the certificate's notAfter.
std::optional<std::string> expiryOf(X509* cert, WallTime now, bool& expired) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  const std::time_t end = timegm(&tm);
  const auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const long long days = (static_cast<long long>(end) - nowSeconds) / 86400;
  expired = end <= nowSeconds;
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return std::string(date) + (expired ? " (expired)" : " (in " + std::to_string(days) + " days)");
}

// How many certificates a PEM bundle holds; none when it cannot be read.
std::optional<int> certificatesIn(const std::string& path) {
  File f(std::fopen(path.c_str(), "r"));
  if (!f) return std::nullopt;
  int n = 0;
  while (X509* c = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) {
    X509_free(c);
    ++n;
  }
  return n;
}

// Binds HOST:PORT as the receiver would, and lets go at once; the system's reason when it
// cannot, and whether the port is taken.
std::optional<std::string> bindFails(const std::string& listen, bool& taken) {
  const auto colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::string("the name ") + log::escaped(host) + " does not resolve (" +
           ::gai_strerror(rc) + ")";
  std::optional<std::string> error;
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    error = std::strerror(errno);
  } else {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      taken = errno == EADDRINUSE;
      error = std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return error;
}

}  // namespace

StreamCheckResult checkStream(const Settings::Telemetry& t, WallTime now) {
  const auto fail = [](std::string text) { return StreamCheckResult{Mark::Fail, std::move(text)}; };
  File certFile(std::fopen(t.certFile.c_str(), "r"));
  if (!certFile)
    return fail("TELEMETRY_CERT " + log::escaped(t.certFile) + " cannot be read (" +
                std::strerror(errno) + ")");
  Cert cert(PEM_read_X509(certFile.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert)
    return fail("TELEMETRY_CERT " + log::escaped(t.certFile) + " holds no PEM certificate");
  File keyFile(std::fopen(t.keyFile.c_str(), "r"));
  if (!keyFile)
    return fail("TELEMETRY_KEY " + log::escaped(t.keyFile) + " cannot be read (" +
                std::strerror(errno) + ")");
  Key key(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return fail("TELEMETRY_KEY " + log::escaped(t.keyFile) + " holds no PEM private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return fail("TELEMETRY_KEY is not the key of TELEMETRY_CERT's certificate");
  bool expired = false;
  const std::string names = namesOf(cert.get());
  const std::string expiry = expiryOf(cert.get(), now, expired).value_or("unknown");
  if (expired) return fail("the certificate for " + names + " expired on " + expiry);
  const auto cas = certificatesIn(t.carCaFile);
  if (!cas || *cas == 0)
    return fail("TELEMETRY_CAR_CA " + log::escaped(t.carCaFile) +
                " holds no certificate the "
                "car's could chain to");
  std::string text = "certificate for " + names + ", valid until " + expiry + ", key matches; " +
                     std::to_string(*cas) + " car CA certificate" + (*cas == 1 ? "" : "s");
  bool taken = false;
  if (const auto error = bindFails(t.listen, taken)) {
    if (taken)
      return {Mark::Warn,
              text + "; " + log::escaped(t.listen) +
                  " is in use already: by the "
                  "running service's receiver if carwatch runs, else stop what holds it"};
    return fail(text + "; " + log::escaped(t.listen) + " cannot be bound (" + *error + ")" +
                (errno == EACCES ? "; a port below 1024 needs CAP_NET_BIND_SERVICE" : ""));
  }
  return {Mark::Pass, text + "; " + log::escaped(t.listen) + " can be bound"};
}

}  // namespace carwatch
