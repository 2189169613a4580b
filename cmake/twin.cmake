# bench-twin: a serving model of the engine fitted from one run, and its check
# by replaying the run's job against engine-sim playing it (tools/bench-twin,
# docs/twin.md). Like bench-report it reads the harness's files and links none
# of its libraries; it runs the harness and engine-sim as programs.
add_library(bench_twin_lib STATIC
  tools/bench-twin/run_data.cpp
  tools/bench-twin/lsq.cpp
  tools/bench-twin/fit.cpp
  tools/bench-twin/check.cpp
  tools/bench-twin/replay.cpp)
target_include_directories(bench_twin_lib PUBLIC ${PROJECT_SOURCE_DIR}/tools/bench-twin)
target_link_libraries(bench_twin_lib PUBLIC nlohmann_json::nlohmann_json)

# Beside engine-sim, so that check finds it and gpu-tarvel-bench one level up.
add_executable(bench-twin tools/bench-twin/main.cpp)
target_link_libraries(bench-twin PRIVATE bench_twin_lib)
set_target_properties(bench-twin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# The fit on synthetic records, the comparison, the twin's file.
bench_add_test(test_twin SOURCES tests/test_twin.cpp LIBS bench_twin_lib)

# Against real runs of the harness and engine-sim, one at a time: the fit of
# known step costs and the held-out check (label "slow", about two minutes of
# runs and replay), the seats of a run that queues (seconds).
bench_add_e2e_executable(test_twin_e2e SOURCES tests/test_twin_e2e.cpp LIBS GTest::gtest GTest::gtest_main)
target_compile_definitions(test_twin_e2e PRIVATE BENCH_TWIN="$<TARGET_FILE:bench-twin>")
add_dependencies(test_twin_e2e bench-twin)
gtest_discover_tests(test_twin_e2e DISCOVERY_MODE PRE_TEST TEST_FILTER "TwinEndToEnd.*"
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
gtest_discover_tests(test_twin_e2e DISCOVERY_MODE PRE_TEST TEST_FILTER "TwinEndToEndSlow.*"
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 900 LABELS slow)
