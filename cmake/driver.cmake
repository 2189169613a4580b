# run driver, phases, entry point.

# Libraries the entry point and the run task use.
set(BENCH_CLI_LIBS bench_http_runner bench_phases bench_generator bench_power bench_job bench_corpus bench_records bench_suite bench_foundation
                   Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# The entry point as a library for tests: everything but `int main`.
add_library(bench_cli STATIC src/main.cpp)
target_compile_definitions(bench_cli PRIVATE BENCH_NO_MAIN)
target_link_libraries(bench_cli PUBLIC ${BENCH_CLI_LIBS})
target_include_directories(bench_cli PRIVATE ${RAPIDJSON_INCLUDE_DIRS})

add_executable(gpu-tarvel-bench src/main.cpp)
set_target_properties(gpu-tarvel-bench PROPERTIES OUTPUT_NAME gpu-tarvel-bench)
target_link_libraries(gpu-tarvel-bench PRIVATE ${BENCH_CLI_LIBS})
target_include_directories(gpu-tarvel-bench PRIVATE ${RAPIDJSON_INCLUDE_DIRS})

bench_add_test(test_cli SOURCES tests/test_cli.cpp LIBS bench_cli bench_test_subprocess)
if(TARGET test_cli)
  target_compile_definitions(test_cli PRIVATE BENCH_BINARY="$<TARGET_FILE:gpu-tarvel-bench>")
  add_dependencies(test_cli gpu-tarvel-bench)
endif()
