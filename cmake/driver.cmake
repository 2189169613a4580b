# run driver, phases, entry point.

# The entry point as a library: command line, settings, set-up, runtime and
# signals. The executable adds only `int main`; tests link the same library.
add_library(bench_cli STATIC src/cli.cpp src/settings.cpp src/setup.cpp src/main.cpp)
target_link_libraries(bench_cli PUBLIC bench_http_runner bench_notes bench_phases bench_generator bench_power bench_job bench_corpus bench_records
                                       bench_suite bench_foundation Boost::headers OpenSSL::SSL OpenSSL::Crypto
                                       Threads::Threads)
target_include_directories(bench_cli PRIVATE ${RAPIDJSON_INCLUDE_DIRS})

add_executable(gpu-tarvel-bench src/entry.cpp)
set_target_properties(gpu-tarvel-bench PROPERTIES OUTPUT_NAME gpu-tarvel-bench)
target_link_libraries(gpu-tarvel-bench PRIVATE bench_cli)

bench_add_test(test_cli SOURCES tests/test_cli.cpp LIBS bench_cli bench_test_subprocess)
if(TARGET test_cli)
  target_compile_definitions(test_cli PRIVATE BENCH_BINARY="$<TARGET_FILE:gpu-tarvel-bench>")
  add_dependencies(test_cli gpu-tarvel-bench)
endif()
