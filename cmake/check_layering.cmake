# The module map: which project headers each module under src/ may include.
# Run as a test (cmake -DSRC=<src dir> -P check_layering.cmake); it fails on a
# module missing from the map and on any include the map does not allow, so a
# new dependency is a decision written here, not an accident. The pure
# modules additionally include no event-loop, network, TLS or loader header.
#
# A module is a file pair: src/NAME.hpp and src/NAME.cpp share one entry.

cmake_policy(VERSION 3.25)

set(allowed_error "")
set(allowed_text "")
set(allowed_jsonval "")
set(allowed_records "")
set(allowed_host "")
set(allowed_protocol "jsonval")
set(allowed_console "protocol")
set(allowed_suite/v2/mod "jsonval;protocol")
set(allowed_suite/v2/rng "suite/v2/mod")
set(allowed_job "error;jsonval;protocol;suite/v2/mod;text")
set(allowed_corpus "error;jsonval;suite/v2/mod;suite/v2/rng;text")
set(allowed_stream_scan "text")
set(allowed_generator "console;corpus;error;generator_http;host;jsonval;protocol;records;stream_scan;suite/v2/mod;text")
set(allowed_generator_http "generator;host;stream_scan;text")
set(allowed_power "jsonval;records")
set(allowed_env_validity "jsonval;records;suite/v2/mod")
set(allowed_ladder "jsonval;records;suite/v2/mod")
set(allowed_reduce "jsonval;ladder;records;suite/v2/mod")
set(allowed_phases
    "console;corpus;env_validity;error;generator;job;jsonval;ladder;power;protocol;records;reduce;suite/v2/mod")
set(allowed_main "console;corpus;error;generator;host;job;jsonval;phases;power;protocol;records;suite/v2/mod;text")

set(pure_modules error text jsonval records protocol suite/v2/mod suite/v2/rng ladder reduce env_validity)
set(impure_header_regex "^(boost/|openssl/|sys/socket|netinet/|arpa/|dlfcn|rapidjson/)")

if(NOT SRC)
  message(FATAL_ERROR "pass -DSRC=<the src directory>")
endif()

file(GLOB_RECURSE sources RELATIVE "${SRC}" "${SRC}/*.hpp" "${SRC}/*.cpp")
list(SORT sources)
set(failures "")
foreach(source IN LISTS sources)
  string(REGEX REPLACE "\\.(hpp|cpp)$" "" module "${source}")
  if(NOT DEFINED allowed_${module})
    list(APPEND failures "${source}: module '${module}' is not in the module map")
    continue()
  endif()
  set(allowed "${allowed_${module}};${module}")
  file(STRINGS "${SRC}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  list(FIND pure_modules "${module}" pure_index)
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\\.hpp\"")
      set(included "${CMAKE_MATCH_1}")
      list(FIND allowed "${included}" found)
      if(found EQUAL -1)
        list(APPEND failures "${source}: includes ${included}.hpp, which module '${module}' may not use")
      endif()
    elseif(pure_index GREATER -1 AND line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      if(header MATCHES "${impure_header_regex}")
        list(APPEND failures "${source}: the pure module '${module}' includes <${header}>")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "module map violated:\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "module map holds for ${count} files")
