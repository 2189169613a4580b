# End-to-end tests: the real binary against the real engine-sim and the stand-in NVML.
add_executable(test_e2e tests/test_e2e.cpp)
target_link_libraries(test_e2e PRIVATE bench_test_subprocess bench_nvml_stub_paths nlohmann_json::nlohmann_json
  GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(test_e2e PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(test_e2e PRIVATE
  BENCH_BINARY="$<TARGET_FILE:gpu-tarvel-bench>"
  ENGINE_SIM_PATH="$<TARGET_FILE:engine-sim>")
add_dependencies(test_e2e gpu-tarvel-bench engine-sim)
# Timing-sensitive: one at a time. The serving run with bisection takes about two
# minutes and carries the label "slow".
gtest_discover_tests(test_e2e DISCOVERY_MODE PRE_TEST TEST_FILTER "EndToEnd.*"
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 400)
gtest_discover_tests(test_e2e DISCOVERY_MODE PRE_TEST TEST_FILTER "EndToEndSlow.*"
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 600 LABELS slow)

# Faults of the engine mid-run (killed, stopped, continued, restarted): short
# end-to-end runs, one at a time, with the label "faults".
add_executable(test_faults tests/test_faults.cpp)
target_link_libraries(test_faults PRIVATE bench_test_subprocess nlohmann_json::nlohmann_json
  GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(test_faults PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(test_faults PRIVATE
  BENCH_BINARY="$<TARGET_FILE:gpu-tarvel-bench>"
  ENGINE_SIM_PATH="$<TARGET_FILE:engine-sim>"
  BENCH_REPORT="$<TARGET_FILE:bench-report>")
add_dependencies(test_faults gpu-tarvel-bench engine-sim bench-report)
gtest_discover_tests(test_faults DISCOVERY_MODE PRE_TEST
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 300 LABELS faults)

# Soak: a long serving run of the harness binary with its memory and
# descriptors sampled (figures in docs/soak.md). Not a test.
if(BENCH_BUILD_BENCHMARKS)
  add_executable(bench_soak bench/bench_soak.cpp)
  target_link_libraries(bench_soak PRIVATE bench_test_subprocess nlohmann_json::nlohmann_json)
  target_compile_definitions(bench_soak PRIVATE
    BENCH_BINARY="$<TARGET_FILE:gpu-tarvel-bench>"
    ENGINE_SIM_PATH="$<TARGET_FILE:engine-sim>")
  add_dependencies(bench_soak gpu-tarvel-bench engine-sim)
endif()
