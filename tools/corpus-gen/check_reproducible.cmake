# Regenerates the corpus into OUT with GEN and compares every file with REF.
# Usage: cmake -DGEN=<corpus-gen> -DOUT=<scratch dir> -DREF=<prompt-corpus/bench-v2> -P check_reproducible.cmake
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${GEN}" "${OUT}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "corpus-gen failed with ${rc}")
endif()
foreach(profile balanced prefill_heavy decode_heavy context_max vision)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUT}/${profile}.jsonl" "${REF}/${profile}.jsonl"
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${profile}.jsonl differs from what corpus-gen writes; rebuild the shipped corpus")
  endif()
endforeach()
message(STATUS "corpus-gen reproduces the shipped corpus")
