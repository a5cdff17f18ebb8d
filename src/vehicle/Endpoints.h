#pragma once
// Base URLs of the services carwatch talks to, as the settings give them. Read by the settings,
// the clients and the monitor; includes nothing of theirs.

#include <string>

namespace carwatch {

// Base URLs of the services, "https://host[:port]".
struct Endpoints {
  // The vehicle API: the owner API, or in Fleet mode the regional Fleet API host (or a relay).
  std::string ownerApiUrl = "https://owner-api.teslamotors.com";
  // The token endpoint's host; in Fleet mode its default is the Fleet token host.
  std::string authUrl = "https://auth.tesla.com";
  std::string botApiUrl = "https://api.telegram.org";
  // Fleet mode: where the account's region is asked for when OWNER_API_URL is not given.
  std::string regionUrl = "https://fleet-api.prd.na.vn.cloud.tesla.com";
  // The sign-in page's host (`carwatch login`).
  std::string authorizeUrl = "https://auth.tesla.com";
  // OWNER_API_URL was given; otherwise Fleet mode looks the regional host up.
  bool ownerApiUrlSet = false;
};

// A base URL of the form https://host[:port] (no path, query or user part).
bool isBaseUrl(const std::string& url);

// A regional host that the region answer may send carwatch to with its access token: a base URL
// whose host is under the maker's own domains (tesla.com; tesla.cn, where China's Fleet API
// lives) or is the host of `regionUrl`, the configured place the question went to (a relay's or
// a simulator's), whatever the port.
bool isTrustedRegionalHost(const std::string& url, const std::string& regionUrl);

}  // namespace carwatch
