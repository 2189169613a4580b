# Runs the module-map check on trees and pages that break it and expects each
# run to fail with the reason named; a control tree must pass. Without this a
# checker that accepts everything would pass its own test.
#   cmake -DCHECK=<check_layering.cmake> -DFIXTURES=<tests/fixtures/layering> -DWORK=<scratch dir> -P ...

foreach(required CHECK FIXTURES WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "pass -D${required}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/empty")
file(WRITE "${WORK}/no-sources/README" "no sources here\n")

# name | argument | expected exit ("fail" or "pass") | regular expressions the output must match
set(trials
  "angle include of a forbidden module|-DSRC=${FIXTURES}/angle-include|fail|text.cpp: includes phases.hpp, which module 'text' may not use"
  "angle includes that are allowed|-DSRC=${FIXTURES}/angle-allowed|pass|module map holds for 1 files"
  "an allowed include no file uses|-DSRC=${FIXTURES}/unused-edge|fail|module 'protocol' may include jsonval, but none of its files does"
  "missing source directory|-DSRC=${WORK}/missing|fail|source directory .*/missing does not exist"
  "empty source directory|-DSRC=${WORK}/empty|fail|holds no .hpp or .cpp files"
  "directory without sources|-DSRC=${WORK}/no-sources|fail|holds no .hpp or .cpp files"
  "page allowing what the map does not|-DDOC=${FIXTURES}/drifted-page.md|fail|'text' may include \\[protocol\\] on the page, \\[\\] in the map"
  "page missing a pure mark|-DDOC=${FIXTURES}/drifted-page.md|fail|'jsonval' is pure in the map but not marked so on the page"
  "page missing a module|-DDOC=${FIXTURES}/drifted-page.md|fail|the map's module 'job' has no row"
  "missing page|-DDOC=${WORK}/missing.md|fail|the page .*/missing.md does not exist")

set(broken "")
foreach(trial IN LISTS trials)
  string(REPLACE "|" ";" fields "${trial}")
  list(GET fields 0 name)
  list(GET fields 1 argument)
  list(GET fields 2 expected)
  list(GET fields 3 pattern)
  execute_process(COMMAND "${CMAKE_COMMAND}" "${argument}" -P "${CHECK}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
  if(expected STREQUAL "fail" AND status EQUAL 0)
    list(APPEND broken "${name}: passed, expected a failure")
  elseif(expected STREQUAL "pass" AND NOT status EQUAL 0)
    list(APPEND broken "${name}: failed, expected a pass:\n${out}")
  elseif(NOT flat MATCHES "${pattern}")
    list(APPEND broken "${name}: the output does not say \"${pattern}\":\n${out}")
  else()
    message(STATUS "${name}: ${expected} as expected")
  endif()
endforeach()

if(broken)
  list(JOIN broken "\n" text)
  message(FATAL_ERROR "module-map trials broken:\n${text}")
endif()
