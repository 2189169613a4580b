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
