#include "Settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Json.h"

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

const char* const urlKeys[] = {"OWNER_API_URL", "AUTH_URL", "BOT_API_URL"};

std::string* endpointField(Endpoints& e, int i) {
  return i == 0 ? &e.ownerApiUrl : i == 1 ? &e.authUrl : &e.botApiUrl;
}

SettingsError unusable(std::string message) {
  return {SettingsError::Kind::Unusable, std::move(message)};
}

std::variant<Settings, SettingsError> fromFile(const std::string& text) {
  const auto value = json::parse(text);
  if (!value) return unusable("config.json is not valid JSON (or not UTF-8 text)");
  if (!value->is_object()) return unusable("config.json is not a JSON object");
  Settings s;
  for (const char* key : {"TELE_KEY", "REFRESH_TOKEN"}) {
    const auto it = value->find(key);
    if (it == value->end()) return unusable(std::string("config.json lacks ") + key);
    if (!it->is_string()) return unusable(std::string("config.json: ") + key + " must be text");
    (std::string_view(key) == "TELE_KEY" ? s.teleKey : s.refreshToken) = it->get<std::string>();
  }
  const auto mode = value->find("12V_MODE");
  if (mode == value->end()) return unusable("config.json lacks 12V_MODE");
  if (!mode->is_boolean()) return unusable("config.json: 12V_MODE must be true or false");
  s.twelveVoltMode = mode->get<bool>();
  for (int i = 0; i < 3; ++i) {
    const auto it = value->find(urlKeys[i]);
    if (it == value->end()) continue;
    if (!it->is_string() || !isBaseUrl(it->get<std::string>()))
      return unusable(std::string("config.json: ") + urlKeys[i] +
                      " must be a base URL https://host[:port]");
    *endpointField(s.endpoints, i) = it->get<std::string>();
  }
  return s;
}

std::variant<Settings, SettingsError> fromEnvironment(const Environment& env) {
  const auto teleKey = env("TELE_KEY");
  const auto refreshToken = env("REFRESH_TOKEN");
  if (!teleKey || !refreshToken)
    return SettingsError{SettingsError::Kind::Missing,
                         "환결설정 파일 'config.json'이 없고 설정된 환경변수도 없습니다. "
                         "프로그램을 종료 합니다."};
  Settings s;
  s.teleKey = *teleKey;
  s.refreshToken = *refreshToken;
  if (auto mode = env("12V_MODE")) {
    std::transform(mode->begin(), mode->end(), mode->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    s.twelveVoltMode = *mode == "true";
  }
  for (int i = 0; i < 3; ++i) {
    const auto url = env(urlKeys[i]);
    if (!url) continue;
    if (!isBaseUrl(*url))
      return unusable(std::string(urlKeys[i]) + " must be a base URL https://host[:port]");
    *endpointField(s.endpoints, i) = *url;
  }
  return s;
}

}  // namespace

std::variant<Settings, SettingsError> parseSettings(const std::optional<std::string>& configText,
                                                    const Environment& env) {
  return configText ? fromFile(*configText) : fromEnvironment(env);
}

std::variant<Settings, SettingsError> loadSettings() {
  std::optional<std::string> config;
  std::error_code ec;
  if (std::filesystem::exists("config.json", ec)) {
    std::ifstream in("config.json", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in.is_open() || in.bad()) return unusable("config.json cannot be read");
    config = content.str();
  }
  return parseSettings(config, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
}

}  // namespace carwatch
