/*
 * Turns the argument list into Options, or into the first problem found. Arguments are read as
 * name and value pairs, each value is checked when it is met, and the required ones are checked
 * after the loop. A repeated option overwrites the earlier value.
 */
#include "stream/Options.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace carwatch::stream {
namespace {

// The whole text must be decimal digits: "10s" stops before the end, while "", "+5", "-1" and an
// overflowing number fail to parse or stop early. Both limits are inclusive.
std::optional<unsigned long> number(const std::string& text, unsigned long min, unsigned long max) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// HOST:PORT, the port after the last colon; an IPv6 literal may stand in brackets.
bool splitListen(const std::string& text, Options& o) {
  // The last colon splits, so "[::1]:8443" gives host "::1" and port "8443".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = number(text.substr(colon + 1), 0, 65535);
  // Tested again after the brackets are gone, since "[]:80" leaves no host. The options are
  // touched only once both parts are good.
  if (host.empty() || !port) return false;
  o.host = host;
  // Written back from the number, so "0080" becomes "80".
  o.port = std::to_string(*port);
  return true;
}

}  // namespace

// Checks the form alone; a lower-case letter fails.
bool looksLikeVin(std::string_view vin) {
  return vin.size() == 17 && std::all_of(vin.begin(), vin.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

std::variant<Options, std::string> parseOptions(const std::vector<std::string>& args) {
  Options o;
  bool listen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // This comes before the name is looked at, so an unknown option standing last is reported as
    // needing a value. The next argument is taken as the value even if it begins with dashes.
    if (i + 1 >= args.size()) return "carwatch-stream: " + name + " needs a value";
    const std::string& value = args[++i];
    if (name == "--listen") {
      if (!splitListen(value, o)) return "carwatch-stream: --listen is not HOST:PORT: " + value;
      listen = true;
    } else if (name == "--cert") {
      o.certFile = value;
    } else if (name == "--key") {
      o.keyFile = value;
    } else if (name == "--car-ca") {
      o.carCaFile = value;
    } else if (name == "--vin") {
      if (!looksLikeVin(value)) return "carwatch-stream: --vin is not a VIN";
      o.vin = value;
    } else if (name == "--max-message") {
      const auto n = number(value, 64, 64 * 1024 * 1024);
      if (!n) return "carwatch-stream: --max-message is not a size from 64 to 67108864 bytes";
      o.maxMessage = *n;
    } else if (name == "--max-connections") {
      const auto n = number(value, 1, 1000);
      if (!n) return "carwatch-stream: --max-connections is not a number from 1 to 1000";
      o.maxConnections = *n;
    } else if (name == "--handshake-seconds") {
      const auto n = number(value, 1, 3600);
      if (!n) return "carwatch-stream: --handshake-seconds is not a number from 1 to 3600";
      o.handshake = std::chrono::seconds(*n);
    } else if (name == "--idle-seconds") {
      const auto n = number(value, 1, 86400);
      if (!n) return "carwatch-stream: --idle-seconds is not a number from 1 to 86400";
      o.idle = std::chrono::seconds(*n);
    } else {
      return "carwatch-stream: unknown option " + name;
    }
  }
  // Listening has its own flag; the others count as missing when empty, so an empty value for
  // --cert is reported here too.
  if (!listen) return "carwatch-stream: --listen is missing";
  if (o.certFile.empty()) return "carwatch-stream: --cert is missing";
  if (o.keyFile.empty()) return "carwatch-stream: --key is missing";
  if (o.carCaFile.empty()) return "carwatch-stream: --car-ca is missing";
  if (o.vin.empty()) return "carwatch-stream: --vin is missing";
  return o;
}

}  // namespace carwatch::stream
