# GPU samplers over NVML and the run monitor.
add_library(bench_power STATIC src/power.cpp)
target_link_libraries(bench_power PUBLIC bench_records Boost::headers Threads::Threads ${CMAKE_DL_LIBS}
                                  PRIVATE bench_foundation)

# Environment warnings (pure: records and JSON only).
add_library(bench_env_validity STATIC src/env_validity.cpp)
target_link_libraries(bench_env_validity PUBLIC bench_records bench_foundation)

# Stand-in NVML libraries for machines without GPUs. Each is a file named
# libnvidia-ml.so.1 in a directory of its own; a process finds one by having
# that directory on LD_LIBRARY_PATH when it starts. The answers come from the
# file named by NVML_STUB_CONFIG (format in docs/power.md).
#   nvml_stub            every entry point            nvml-stub/
#   nvml_stub_no_power   lacks nvmlDeviceGetPowerUsage nvml-stub-no-power/
#   nvml_stub_no_energy  lacks nvmlDeviceGetTotalEnergyConsumption nvml-stub-no-energy/
#   nvml_stub_lifecycle  only nvmlInit_v2/nvmlShutdown nvml-stub-lifecycle/
#   nvml_stub_no_init    lacks nvmlInit_v2            nvml-stub-no-init/
function(bench_add_nvml_stub target dir)
  add_library(${target} SHARED tests/nvml_stub/nvml_stub.c)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME nvidia-ml
    VERSION 1
    SOVERSION 1
    C_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${dir})
  target_compile_definitions(${target} PRIVATE ${ARGN})
endfunction()
bench_add_nvml_stub(nvml_stub nvml-stub)
bench_add_nvml_stub(nvml_stub_no_power nvml-stub-no-power NVML_STUB_NO_POWER)
bench_add_nvml_stub(nvml_stub_no_energy nvml-stub-no-energy NVML_STUB_NO_ENERGY)
bench_add_nvml_stub(nvml_stub_lifecycle nvml-stub-lifecycle NVML_STUB_ONLY_LIFECYCLE)
bench_add_nvml_stub(nvml_stub_no_init nvml-stub-no-init NVML_STUB_NO_INIT)

# For other areas' end-to-end tests: link bench_nvml_stub_paths to get
# BENCH_NVML_STUB_DIR (the full stand-in's directory) and
# BENCH_NVML_STUB_NO_ENERGY_DIR (the one without the energy counter) as
# compile definitions and both stand-ins built first; or use the CMake
# variables of the same names.
set(BENCH_NVML_STUB_DIR ${CMAKE_BINARY_DIR}/nvml-stub)
set(BENCH_NVML_STUB_NO_ENERGY_DIR ${CMAKE_BINARY_DIR}/nvml-stub-no-energy)
add_library(bench_nvml_stub_paths INTERFACE)
target_compile_definitions(bench_nvml_stub_paths INTERFACE BENCH_NVML_STUB_DIR="${BENCH_NVML_STUB_DIR}"
                                                           BENCH_NVML_STUB_NO_ENERGY_DIR="${BENCH_NVML_STUB_NO_ENERGY_DIR}")
add_dependencies(bench_nvml_stub_paths nvml_stub nvml_stub_no_energy)

bench_add_test(test_power SOURCES tests/test_power.cpp LIBS bench_power)
bench_add_test(test_env_validity SOURCES tests/test_env_validity.cpp LIBS bench_env_validity)

# One binary, registered once per stand-in: each group of suites runs with its
# library directory on LD_LIBRARY_PATH (or none, for the absent library).
add_executable(test_power_nvml tests/test_power_nvml.cpp)
target_link_libraries(test_power_nvml PRIVATE bench_power GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(test_power_nvml PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(test_power_nvml nvml_stub nvml_stub_no_power nvml_stub_no_energy nvml_stub_lifecycle nvml_stub_no_init)
foreach(group IN ITEMS "NvmlStub=nvml-stub" "NvmlNoPower=nvml-stub-no-power" "NvmlNoEnergy=nvml-stub-no-energy"
                       "NvmlLifecycleOnly=nvml-stub-lifecycle" "NvmlNoInit=nvml-stub-no-init" "NvmlAbsent=")
  string(REGEX REPLACE "=.*" "" suite "${group}")
  string(REGEX REPLACE "^[^=]*=" "" dir "${group}")
  if(dir)
    set(path "${CMAKE_BINARY_DIR}/${dir}")
  else()
    set(path "")
  endif()
  gtest_discover_tests(test_power_nvml DISCOVERY_MODE PRE_TEST TEST_FILTER "${suite}.*"
    PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${path}")
endforeach()

bench_add_benchmark(bench_power_queries SOURCES bench/bench_power_queries.cpp LIBS bench_power bench_env_validity)
