#pragma once
// What this binary is: the version kept in CMakeLists.txt and the git revision it was built from
// ("unknown" when built outside a git checkout). Defined in a file generated at build time and
// linked into the carwatch executable only.

namespace carwatch::build {
extern const char* const version;
extern const char* const revision;
}  // namespace carwatch::build
