#include "app/StreamCheck.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "vehicle/ServerCertificate.h"

namespace carwatch {

namespace {

using check::Mark;

}  // namespace

std::optional<std::string> smallFileText(const std::string& path) {
  auto text = files::readText(path);
  if (text && text->size() > 64 * 1024) text->resize(64 * 1024);
  return text;
}

namespace {

std::string hoursMinutesAgo(long long minutes) {
  if (minutes < 60) return std::to_string(minutes) + " min ago";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min ago";
}

std::string namesText(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text.empty() ? "no name" : log::escaped(text);
}

// "2027-03-01 (in 72 days)", or "... (expired)".
std::string expiryText(std::chrono::system_clock::time_point end, WallTime now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(end);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
  return std::string(date) +
         (left <= 0 ? " (expired)" : " (in " + std::to_string(left / 86400) + " days)");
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

std::string lastRecordText(const std::optional<std::string>& stateText, WallTime now) {
  const auto state = stateText ? json::parse(*stateText) : std::nullopt;
  const Json* at = state ? json::member(*state, "last_record") : nullptr;
  if (!at || !at->is_number_integer()) return "no record has come yet";
  const WallTime when{std::chrono::seconds(at->get<std::int64_t>())};
  const LocalTime l = toLocal(when);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", l.year, l.month, l.day, l.hour,
                l.minute);
  const auto ago = std::chrono::duration_cast<std::chrono::minutes>(now - when).count();
  return std::string("the last record came at ") + text + " (" +
         (ago < 1 ? std::string("less than a minute ago") : hoursMinutesAgo(ago)) + ")";
}

StreamCheckResult checkStream(const Settings::Telemetry& t, WallTime now) {
  const auto fail = [](std::string text) { return StreamCheckResult{Mark::Fail, std::move(text)}; };
  const auto certPem = files::readText(t.certFile);
  if (!certPem)
    return fail("TELEMETRY_CERT " + log::escaped(t.certFile) + " cannot be read (" +
                std::strerror(errno) + ")");
  const auto chain = servercert::readChain(*certPem);
  if (!chain)
    return fail("TELEMETRY_CERT " + log::escaped(t.certFile) + " holds no PEM certificate");
  const auto keyPem = files::readText(t.keyFile);
  if (!keyPem)
    return fail("TELEMETRY_KEY " + log::escaped(t.keyFile) + " cannot be read (" +
                std::strerror(errno) + ")");
  if (!servercert::keyMatches(*certPem, *keyPem))
    return fail("TELEMETRY_KEY is not the key of TELEMETRY_CERT's certificate (or holds no PEM "
                "private key)");
  const std::string names = namesText(chain->names);
  const std::string expiry = expiryText(chain->notAfter, now);
  if (chain->notAfter <= now) return fail("the certificate for " + names + " expired on " + expiry);
  const auto carCa = files::readText(t.carCaFile);
  const auto cas = carCa ? servercert::readChain(*carCa) : std::nullopt;
  if (!cas)
    return fail("TELEMETRY_CAR_CA " + log::escaped(t.carCaFile) +
                " holds no certificate the car's could chain to");
  std::string text = "certificate for " + names + ", valid until " + expiry + ", key matches; " +
                     std::to_string(cas->certificates) + " car CA certificate" +
                     (cas->certificates == 1 ? "" : "s");
  // The car is told the certificates after the leaf as the CA it trusts (`carwatch stream`).
  const std::string root =
      chain->rootIncluded ? ""
                          : "; TELEMETRY_CERT holds no root after the server's certificate, "
                            "which 'carwatch stream' tells the car: append the issuing CA's "
                            "certificates, root last";
  bool taken = false;
  if (const auto error = bindFails(t.listen, taken)) {
    if (taken)
      return {Mark::Warn,
              text + "; " + log::escaped(t.listen) +
                  " is in use already: by the "
                  "running service's receiver if carwatch runs, else stop what holds it" + root};
    return fail(text + "; " + log::escaped(t.listen) + " cannot be bound (" + *error + ")" +
                (errno == EACCES ? "; a port below 1024 needs CAP_NET_BIND_SERVICE" : "") + root);
  }
  return {Mark::Pass, text + "; " + log::escaped(t.listen) + " can be bound" + root};
}

}  // namespace carwatch
