# Writes OUTPUT, the source of carwatch's version line: VERSION (from project()) and the git
# revision of SOURCE_DIR, with "-dirty" when tracked files differ from it, or "unknown" without
# git. Run at every build; the file is rewritten only when its content changes, so an unchanged
# revision recompiles nothing.
set(revision unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0 AND NOT head STREQUAL "")
    set(revision ${head})
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain
                            --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
      string(APPEND revision "-dirty")
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT [=[
// Generated at build time by cmake/BuildInfo.cmake.
#include "app/BuildInfo.h"

namespace carwatch::build {
const char* const version = "@VERSION@";
const char* const revision = "@revision@";
}  // namespace carwatch::build
]=])
