# GPU samplers over NVML, run monitor, environment warnings.
add_library(bench_power STATIC
  src/power.cpp
  src/env_validity.cpp)
target_link_libraries(bench_power PUBLIC bench_foundation Boost::headers Threads::Threads ${CMAKE_DL_LIBS})
