#include "app/SettingsWarnings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "app/Settings.h"
#include "platform/Log.h"

namespace carwatch {

std::size_t nameDistance(std::string_view a, std::string_view b) {
  const auto same = [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  };
  const std::size_t n = a.size(), m = b.size();
  // d[i][j]: the distance of a's first i characters and b's first j.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

std::optional<std::string> nearestSettingKey(std::string_view key) {
  std::optional<std::string> best;
  std::size_t bestDistance = 3;
  for (const std::string_view known : knownSettingKeys()) {
    const std::size_t limit = key.size() >= 8 && known.size() >= 8 ? 2 : 1;
    const std::size_t d = nameDistance(key, known);
    if (d <= limit && d < bestDistance) {
      best = std::string(known);
      bestDistance = d;
    }
  }
  return best;
}

std::string unknownKeyText(std::string_view key) {
  // The name comes from the owner's file, so it is made fit for one line first.
  const std::string name = log::escaped(key);
  if (const auto near = nearestSettingKey(key)) return name + ": did you mean " + *near + "?";
  return name + ": no setting has this name";
}

std::optional<std::string> unknownKeysLogLine(const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  std::string line = "config.json: unknown settings, ignored: ";
  for (std::size_t i = 0; i < keys.size(); ++i)
    line += (i ? "; " : "") + unknownKeyText(keys[i]);
  return line;
}

std::vector<SettingsWarning> settingsWarnings(const SettingsFacts& facts) {
  std::vector<SettingsWarning> warnings;
  for (const auto& key : facts.unknownKeys)
    warnings.push_back({"settings", "config.json: " + unknownKeyText(key) + " (ignored)"});
  for (const auto& file : facts.secretFiles) {
    if (!file.mode || (*file.mode & 0044) == 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", *file.mode & 07777);
    warnings.push_back({"files", file.name + " holds " + file.holds +
                                     " and other users can read it (mode " + mode +
                                     "): chmod 600 " + file.name});
  }
  if (facts.zoneAbbreviation == "UTC" && facts.utcOffsetSeconds == 0)
    warnings.push_back({"time zone",
                        "the time zone is UTC, but the chat speaks Korean and tells the time, "
                        "and its 22:00 reminder comes, by the local clock: set TZ=Asia/Seoul "
                        "(under systemd: Environment=TZ=Asia/Seoul in the unit)"});
  return warnings;
}

}  // namespace carwatch
