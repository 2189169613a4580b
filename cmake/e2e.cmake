# End-to-end tests: the real binary against the real engine-sim and the stand-in NVML.

# bench_add_e2e_executable(NAME SOURCES ... [LIBS ...]): a program that starts the
# harness binary and engine-sim as child processes; it finds them through
# BENCH_BINARY and ENGINE_SIM_PATH, and both are built before it.
function(bench_add_e2e_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_link_libraries(${name} PRIVATE ${E_LIBS} bench_test_subprocess nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    BENCH_BINARY="$<TARGET_FILE:gpu-tarvel-bench>"
    ENGINE_SIM_PATH="$<TARGET_FILE:engine-sim>")
  add_dependencies(${name} gpu-tarvel-bench engine-sim)
endfunction()

bench_add_e2e_executable(test_e2e SOURCES tests/test_e2e.cpp
  LIBS bench_nvml_stub_paths GTest::gtest GTest::gtest_main)
# The key test renders the run's report page too.
target_compile_definitions(test_e2e PRIVATE BENCH_REPORT_PATH="$<TARGET_FILE:bench-report>")
add_dependencies(test_e2e bench-report)
# Timing-sensitive: one at a time. The serving run with bisection takes about two
# minutes and carries the label "slow".
gtest_discover_tests(test_e2e DISCOVERY_MODE PRE_TEST TEST_FILTER "EndToEnd.*"
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 400)
gtest_discover_tests(test_e2e DISCOVERY_MODE PRE_TEST TEST_FILTER "EndToEndSlow.*"
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 600 LABELS slow)

# The engine's own figures per point against engine-sim's trace: runs at 256
# streams, one at a time.
bench_add_e2e_executable(test_engine_e2e SOURCES tests/test_engine_e2e.cpp LIBS GTest::gtest GTest::gtest_main)
gtest_discover_tests(test_engine_e2e DISCOVERY_MODE PRE_TEST PROPERTIES RUN_SERIAL TRUE TIMEOUT 400)

# Faults of the engine mid-run (killed, stopped, continued, restarted): short
# end-to-end runs, one at a time, with the label "faults".
bench_add_e2e_executable(test_faults SOURCES tests/test_faults.cpp LIBS GTest::gtest GTest::gtest_main)
# bench-report reads the protocol of a run whose engine died mid-run.
target_compile_definitions(test_faults PRIVATE BENCH_REPORT="$<TARGET_FILE:bench-report>")
add_dependencies(test_faults bench-report)
gtest_discover_tests(test_faults DISCOVERY_MODE PRE_TEST
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 300 LABELS faults)

# Soak: a long serving run of the harness binary with its memory and
# descriptors sampled (figures in docs/soak.md). Not a test.
if(BENCH_BUILD_BENCHMARKS)
  bench_add_e2e_executable(bench_soak SOURCES bench/bench_soak.cpp)
endif()

# The harness against llama.cpp's real server (scripts/get-llama.sh builds it
# once per machine and caches it; the test runs the script, which is a no-op
# once the cache is warm). Normal build only (label "slow"); the time limit
# allows for a cold build of the server on a 2-core machine.
bench_add_e2e_executable(test_llama_e2e SOURCES tests/test_llama_e2e.cpp LIBS GTest::gtest GTest::gtest_main)
target_compile_definitions(test_llama_e2e PRIVATE BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(test_llama_e2e DISCOVERY_MODE PRE_TEST
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 5400 LABELS "slow;llama")
