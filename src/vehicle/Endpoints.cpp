#include "vehicle/Endpoints.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace carwatch {

bool isBaseUrl(const std::string& url) {
  static constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = std::string_view(url).substr(scheme.size());
  std::string_view host = rest;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos &&
                                          rest.find(']') == std::string_view::npos) {
    host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535)
      return false;
  }
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

namespace {

// The host of a base URL, small letters; "" when it is no base URL.
std::string baseUrlHost(const std::string& url) {
  if (!isBaseUrl(url)) return {};
  std::string host = url.substr(std::string_view("https://").size());
  host = host.substr(0, host.find(':'));
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

}  // namespace

bool isTrustedRegionalHost(const std::string& url, const std::string& regionUrl) {
  const std::string host = baseUrlHost(url);
  if (host.empty()) return false;
  for (const std::string_view domain : {"tesla.com", "tesla.cn"})
    if (host == domain || (host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.'))
      return true;
  return host == baseUrlHost(regionUrl);
}

}  // namespace carwatch
