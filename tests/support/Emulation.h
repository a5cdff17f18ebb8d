#pragma once

#include <cstdlib>

namespace carwatch::test {

// Whether this test runs through a user-mode emulator: a cross-built tree's tests run through
// qemu-user, and ctest tells them so (CARWATCH_EMULATED, tests/CMakeLists.txt). qemu-user runs
// glibc's posix_spawn (a vfork sharing the parent's memory) as a plain fork, so there a program
// that cannot be started ends as exit status 127 instead of reporting the exec's error; on the
// board itself it reports it as here. And a test that forks a copy of itself (to kill it while
// it writes, or to drop root's powers) can hang there, in the emulator's own locks.
inline bool underEmulation() { return std::getenv("CARWATCH_EMULATED") != nullptr; }

}  // namespace carwatch::test
