#pragma once
// What the settings may hold that start-up accepts but an owner would want to hear about: keys
// of config.json that name no setting (a misspelt one is otherwise lost without a word), secret
// files that other users can read, and a UTC clock under a Korean chat. Warnings only: none of
// them stops the service. Pure functions over facts the caller gathers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace carwatch {

// The edit distance of two names, case ignored: insertions, deletions, substitutions and swaps
// of two neighbours (optimal string alignment) each count one.
std::size_t nameDistance(std::string_view a, std::string_view b);

// The known setting nearest to `key` when it is close enough to be a slip of the keyboard: a
// distance of 1, or of 2 when both names have 8 characters or more (shorter names two edits apart
// are as often other words as slips). The first in the table's order on a tie.
std::optional<std::string> nearestSettingKey(std::string_view key);

// How an unknown key is told: "NOTICE: did you mean NOTICES?", or that no setting has the name.
std::string unknownKeyText(std::string_view key);

// The start-up log line for config.json's unknown keys; nothing when there are none.
std::optional<std::string> unknownKeysLogLine(const std::vector<std::string>& keys);

// A file that holds a secret, as found on disk.
struct SecretFile {
  std::string name;           // as the owner knows it: config.json, fleetToken.json, ...
  std::string holds;          // what it holds, for the text: "the bot token"
  std::optional<unsigned> mode;  // its permission bits; nothing when it does not exist
};

// One warning line's subject and text, as `carwatch check` prints them.
struct SettingsWarning {
  std::string what;
  std::string text;
};

struct SettingsFacts {
  std::vector<std::string> unknownKeys;  // config.json's, in its order
  std::vector<SecretFile> secretFiles;
  std::string zoneAbbreviation;          // of the local time zone now: "KST", "UTC"
  long utcOffsetSeconds = 0;
};

// The warnings, in the order: unknown keys, files, time zone.
std::vector<SettingsWarning> settingsWarnings(const SettingsFacts& facts);

}  // namespace carwatch
