# the run driver's phases.
add_library(bench_phases STATIC
  src/phases.cpp
  src/progress.cpp
  src/recorder.cpp)
target_link_libraries(bench_phases
  PUBLIC bench_generator bench_power bench_env_validity bench_ladder bench_reduce bench_job bench_corpus
         bench_records bench_suite bench_foundation)

# bench-report: readable summary of protocol lines (used by the main-job script).
add_executable(bench-report tools/bench-report/main.cpp)
target_link_libraries(bench-report PRIVATE nlohmann_json::nlohmann_json)

# Child-process helper shared by the end-to-end tests.
add_library(bench_test_subprocess STATIC tests/support/subprocess.cpp)
target_include_directories(bench_test_subprocess PUBLIC ${PROJECT_SOURCE_DIR}/tests)

bench_add_test(test_phases SOURCES tests/test_phases.cpp tests/test_phase_walk.cpp LIBS bench_phases)
bench_add_test(test_operator SOURCES tests/test_progress.cpp tests/test_recorder.cpp LIBS bench_phases)
