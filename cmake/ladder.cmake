# ladder analysis, metrics blob and result columns (pure functions).
add_library(bench_ladder STATIC
  src/ladder.cpp
  src/reduce.cpp)
target_link_libraries(bench_ladder PUBLIC bench_foundation Boost::headers)
