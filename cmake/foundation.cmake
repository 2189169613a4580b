# The error type, JSON values and statistics, the one JSON writer with the
# protocol emitter, operator notes on standard error, and UTF-8 / white-space
# text handling, whole text files.
add_library(bench_foundation STATIC
  src/error.cpp
  src/jsonval.cpp
  src/protocol.cpp
  src/console.cpp
  src/text.cpp
  src/text_file.cpp
  src/json_reader.cpp)
target_include_directories(bench_foundation PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_include_directories(bench_foundation PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
target_link_libraries(bench_foundation PUBLIC nlohmann_json::nlohmann_json)

# What a run measures, as plain records (header only, depends on nothing).
add_library(bench_records INTERFACE)
target_include_directories(bench_records INTERFACE ${PROJECT_SOURCE_DIR}/src)

# Suite "bench-v2": constants, profiles, ladder schedule and seeded draws.
add_library(bench_suite STATIC
  src/suite/v2/mod.cpp
  src/suite/v2/rng.cpp)
target_include_directories(bench_suite PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_suite PRIVATE bench_foundation)

# Open-loop arrival schedules (pure: seeded draws, no clock, no network).
add_library(bench_arrivals STATIC src/arrivals.cpp)
target_link_libraries(bench_arrivals PUBLIC bench_suite)

# The job file.
add_library(bench_job STATIC src/job.cpp)
target_link_libraries(bench_job PUBLIC bench_arrivals bench_suite bench_foundation)
target_include_directories(bench_job PRIVATE ${RAPIDJSON_INCLUDE_DIRS})

bench_add_test(test_jsonval SOURCES tests/test_jsonval.cpp LIBS bench_foundation)
bench_add_test(test_protocol SOURCES tests/test_protocol.cpp LIBS bench_foundation)
bench_add_test(test_text SOURCES tests/test_text.cpp LIBS bench_foundation)
bench_add_test(test_text_file SOURCES tests/test_text_file.cpp LIBS bench_foundation)
bench_add_test(test_suite SOURCES tests/test_suite.cpp LIBS bench_suite bench_foundation)
bench_add_test(test_job SOURCES tests/test_job.cpp LIBS bench_job)
bench_add_benchmark(bench_json SOURCES bench/bench_json.cpp LIBS bench_job bench_foundation)

# Which module may include which: the module map, checked on every test run
# against the sources and against the module table of docs/driver.md; the
# trials run the check on broken fixtures and expect it to refuse them.
add_test(NAME module_layering
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR}/src -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake)
add_test(NAME module_map_documented
  COMMAND ${CMAKE_COMMAND} -DDOC=${PROJECT_SOURCE_DIR}/docs/driver.md -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake)
add_test(NAME module_layering_trials
  COMMAND ${CMAKE_COMMAND} -DCHECK=${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
          -DFIXTURES=${PROJECT_SOURCE_DIR}/tests/fixtures/layering -DWORK=${CMAKE_CURRENT_BINARY_DIR}/layering-trials
          -P ${PROJECT_SOURCE_DIR}/tests/check_layering_trials.cmake)
bench_add_test(test_arrivals SOURCES tests/test_arrivals.cpp LIBS bench_arrivals)
