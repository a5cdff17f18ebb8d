#pragma once
// An environment for the settings tests: the given variables, nothing else.

#include <map>
#include <optional>
#include <string>

#include "app/Settings.h"

namespace carwatch::test {

inline Environment envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

}  // namespace carwatch::test
