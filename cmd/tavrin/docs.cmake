# Writes the manual page and the three completion scripts into DIR by running
# the built binary TAVRIN, which prints them from its own command tree.
file(MAKE_DIRECTORY "${DIR}")
foreach(job "man;tavrin.1" "completion;bash;tavrin.bash" "completion;zsh;_tavrin" "completion;fish;tavrin.fish")
  list(POP_BACK job file)
  execute_process(COMMAND "${TAVRIN}" ${job} OUTPUT_FILE "${DIR}/${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "tavrin ${job} failed: ${failed}")
  endif()
endforeach()
