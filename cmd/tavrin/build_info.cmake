# Writes OUT, a C++ file defining tavrin::cmd::BuildCommit() and BuildDate(),
# from the git checkout at SOURCE_DIR and the current day (UTC; cmake honours
# SOURCE_DATE_EPOCH). The file is rewritten only when its text changes, so an
# unchanged checkout rebuilds nothing.
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND head)
    set(commit "${head}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(changes)
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()
string(TIMESTAMP day "%Y-%m-%d" UTC)
set(text "// Written by cmd/tavrin/build_info.cmake at build time.
#include \"cmd/tavrin/commands/root.h\"

namespace tavrin::cmd {
const char* BuildCommit() { return \"${commit}\"; }
const char* BuildDate() { return \"${day}\"; }
}  // namespace tavrin::cmd
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()
