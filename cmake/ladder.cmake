# ladder analysis, metrics blob and result columns (pure functions).
add_library(bench_ladder STATIC
  src/ladder.cpp
  src/reduce.cpp)
target_link_libraries(bench_ladder PUBLIC bench_foundation Boost::headers)

bench_add_test(test_ladder SOURCES tests/test_ladder.cpp LIBS bench_ladder)
bench_add_test(test_reduce SOURCES tests/test_reduce.cpp LIBS bench_ladder)

bench_add_benchmark(bench_ladder_analysis SOURCES bench/bench_ladder_analysis.cpp LIBS bench_ladder)
