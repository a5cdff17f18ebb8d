#include "mqtt/MqttSettings.h"

#include <cctype>
#include <charconv>

namespace carwatch {

std::string MqttSettings::where() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

bool parseMqttUrl(std::string_view url, MqttSettings& s) {
  bool tls;
  if (url.starts_with("mqtt://")) {
    tls = false;
    url.remove_prefix(7);
  } else if (url.starts_with("mqtts://")) {
    tls = true;
    url.remove_prefix(8);
  } else {
    return false;
  }
  if (url.ends_with("/")) url.remove_suffix(1);
  std::string_view host = url, port;
  if (url.starts_with("[")) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return false;
    host = url.substr(1, close - 1);
    const std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const auto colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  for (const char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
          (c == ':' && url.starts_with("["))))
      return false;
  unsigned number = tls ? 8883 : 1883;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
      return false;
  }
  s.tls = tls;
  s.host = std::string(host);
  s.port = static_cast<std::uint16_t>(number);
  return true;
}

bool usableTopicPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  for (const char c : prefix)
    if (c == '+' || c == '#' || c == '\0') return false;
  return true;
}

}  // namespace carwatch
