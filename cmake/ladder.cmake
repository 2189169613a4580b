# Ladder analysis (pure functions over measured points): no network, no NVML.
add_library(bench_ladder STATIC src/ladder.cpp)
target_link_libraries(bench_ladder PUBLIC bench_records bench_suite PRIVATE bench_foundation)

# The result line's payloads: metrics blob and result columns.
add_library(bench_reduce STATIC src/reduce.cpp)
target_link_libraries(bench_reduce PUBLIC bench_ladder bench_records bench_suite bench_foundation)

bench_add_test(test_ladder SOURCES tests/test_ladder.cpp LIBS bench_ladder)
bench_add_test(test_reduce SOURCES tests/test_reduce.cpp LIBS bench_reduce)

bench_add_benchmark(bench_ladder_analysis SOURCES bench/bench_ladder_analysis.cpp LIBS bench_reduce)
