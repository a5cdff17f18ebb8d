#pragma once
// The Fleet API's refresh tokens are single-use: every refresh answers a new one and the old one
// is dead. The newest is kept in a token file in the working directory (`fleetToken.json`, mode
// 0600, written whole and durably) so that a restart goes on with it.
//
// The configured REFRESH_TOKEN is where a chain of tokens begins. The file records, beside the
// newest token, a fingerprint (SHA-256) of the configured token its chain began with, never the
// configured token itself, so that at start it can tell whether the file's token descends from
// the configured one (use the file's: the configured one is spent) or the owner has configured
// a new one since (use that). Nothing of a token is ever logged.
//
// File content: {"refresh_token": "...", "configured_sha256": "<hex, or empty when the chain
// began without a configured token, as after `carwatch login` with none>", "saved": "<local
// date-time, for people>"}.

#include <filesystem>
#include <optional>
#include <string>

namespace carwatch {

class TokenStore {
 public:
  explicit TokenStore(std::filesystem::path path = "fleetToken.json");

  struct Starting {
    std::string token;
    // The other token at hand when it differs (the configured one when the file's is taken, the
    // file's when the configured one is): an older config.json put back, or a file whose chain
    // went on elsewhere, can make the chosen one the dead one. Empty when there is none.
    std::string other;
    std::string otherIs;  // what `other` is, for the log
  };
  // The refresh token to start with: the file's when its chain began with `configured` (same
  // fingerprint) or when `configured` is empty; otherwise `configured` (a newly configured token
  // wins). Logs one line saying which. A file that cannot be read or understood is an "Error: "
  // line, and `configured` is used.
  Starting startingToken(const std::string& configured) const;

  // Writes `refreshToken` as the newest of the chain that began with `configured`. Nothing on
  // success; the failure's description otherwise (the old file is then as it was).
  std::optional<std::string> save(const std::string& refreshToken,
                                  const std::string& configured) const;

  // The refresh token the file holds now; nothing when there is no file or it cannot be used.
  // Logs nothing.
  std::optional<std::string> stored() const;

  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

}  // namespace carwatch
