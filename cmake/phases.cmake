# the run driver's phases.
add_library(bench_phases STATIC
  src/phases.cpp)
target_link_libraries(bench_phases PUBLIC bench_generator bench_power bench_ladder bench_foundation)
