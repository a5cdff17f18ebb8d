#include "vehicle/TokenStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "vehicle/OAuth.h"

namespace carwatch {

namespace {

struct Saved {
  std::string refreshToken;
  std::string configuredSha256;
  std::string saved;
};

std::string fingerprint(const std::string& configured) {
  return configured.empty() ? std::string() : oauth::sha256Hex(configured);
}

std::string localNow() {
  const LocalTime t = toLocal(Clock::wallNow());
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return text;
}

// What a token file's text holds. Throws std::runtime_error for a text that cannot be understood.
Saved parse(const std::string& content) {
  const auto value = json::parse(content);
  if (!value || !value->is_object()) throw std::runtime_error("not a JSON object");
  const Json* token = json::member(*value, "refresh_token");
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty())
    throw std::runtime_error("no refresh_token text in it");
  const Json* origin = json::member(*value, "configured_sha256");
  if (!origin || !origin->is_string()) throw std::runtime_error("no configured_sha256 text in it");
  Saved s{token->get<std::string>(), origin->get<std::string>(), ""};
  // Shown in the start line as it is, so only when it is a short printable text.
  if (const Json* saved = json::member(*value, "saved"); saved && saved->is_string()) {
    const auto& text = saved->get_ref<const std::string&>();
    if (text.size() <= 40 && oauth::printableAscii(text))
      s.saved = text;
  }
  return s;
}

// The file's content; nothing when there is no file. Throws std::runtime_error for a file that
// cannot be read or understood.
std::optional<Saved> read(const std::filesystem::path& path) {
  const auto content = files::readBack(path, [](std::string_view text) {
    try {
      parse(std::string(text));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  });
  if (!content) return std::nullopt;
  return parse(*content);
}

}  // namespace

TokenStore::TokenStore(std::filesystem::path path) : _path(std::move(path)) {}

TokenStore::Starting TokenStore::startingToken(const std::string& configured) const {
  const std::string name = _path.string();
  std::optional<Saved> saved;
  try {
    saved = read(_path);
  } catch (const std::exception& e) {
    log::line("Error: " + name + " cannot be used (" + e.what() + "); " +
              (configured.empty() ? "no REFRESH_TOKEN is configured either"
                                  : "the configured REFRESH_TOKEN is used"));
    return {configured, "", ""};
  }
  if (!saved) {
    log::line(configured.empty() ? "Refresh token: none configured, and no " + name + " yet"
                                 : "Refresh token: the configured REFRESH_TOKEN (no " + name +
                                       " yet)");
    return {configured, "", ""};
  }
  log::addSecret(saved->refreshToken);
  const std::string when = saved->saved.empty() ? "" : ", saved " + saved->saved;
  const auto starting = [&](const std::string& token, const std::string& other,
                            std::string otherIs) {
    return other.empty() || other == token ? Starting{token, "", ""}
                                           : Starting{token, other, std::move(otherIs)};
  };
  if (configured.empty()) {
    log::line("Refresh token: " + name + "'s" + when);
    return {saved->refreshToken, "", ""};
  }
  if (saved->configuredSha256 == fingerprint(configured)) {
    log::line("Refresh token: " + name + "'s" + when +
              ", the newest since the configured REFRESH_TOKEN");
    return starting(saved->refreshToken, configured, "the configured REFRESH_TOKEN");
  }
  log::line("Refresh token: the configured REFRESH_TOKEN, newer than the chain in " + name);
  return starting(configured, saved->refreshToken, name + "'s refresh token");
}

std::optional<std::string> TokenStore::stored() const {
  try {
    if (auto saved = read(_path)) return std::move(saved->refreshToken);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> TokenStore::save(const std::string& refreshToken,
                                            const std::string& configured) const {
  // A rotated token is dead once the next one comes: scrubbed while it is among the newest,
  // not for the life of the process (a chain rotates over a thousand times a year).
  log::addSecret(refreshToken, log::Keep::WhileRecent);
  OrderedJson content;
  content["refresh_token"] = refreshToken;
  content["configured_sha256"] = fingerprint(configured);
  content["saved"] = localNow();
  try {
    files::writeDurably(_path, content.dump(2) + "\n", 0600);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace carwatch
