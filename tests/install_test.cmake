# `cmake --install` of the build in BUILD into a fresh PREFIX: the binary, its
# manual page and the three shells' completions land where each looks, and the
# installed binary names its version, commit and build day.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install failed: ${failed}")
endif()
foreach(file bin/tavrin share/man/man1/tavrin.1 share/bash-completion/completions/tavrin
             share/zsh/site-functions/_tavrin share/fish/vendor_completions.d/tavrin.fish)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/tavrin" version OUTPUT_VARIABLE out RESULT_VARIABLE failed)
if(failed OR NOT out MATCHES "^Tavrin v[0-9.]+ \\(commit [^,]+, built [0-9]+-[0-9]+-[0-9]+\\)\n$")
  message(FATAL_ERROR "installed tavrin version: ${out}")
endif()
file(READ "${PREFIX}/share/man/man1/tavrin.1" page)
if(NOT page MATCHES "\\.SS \"tavrin migrate\"")
  message(FATAL_ERROR "the manual page lacks the migrate command")
endif()
file(REMOVE_RECURSE "${PREFIX}")
