# engine-sim: the bundled serving simulator (tools/engine-sim).
# A program of its own: it links none of the harness's libraries, because it is
# the engine the harness is measured against.
add_library(engine_sim_core STATIC
  tools/engine-sim/config.cpp
  tools/engine-sim/kv_cache.cpp
  tools/engine-sim/metrics.cpp
  tools/engine-sim/model.cpp
  tools/engine-sim/request.cpp
  tools/engine-sim/server.cpp
  tools/engine-sim/trace.cpp
  tools/engine-sim/twin.cpp)
target_include_directories(engine_sim_core PUBLIC ${PROJECT_SOURCE_DIR}/tools/engine-sim)
target_link_libraries(engine_sim_core PUBLIC
  Boost::headers nlohmann_json::nlohmann_json OpenSSL::Crypto PNG::PNG ZLIB::ZLIB Threads::Threads)

add_executable(engine-sim tools/engine-sim/main.cpp)
target_link_libraries(engine-sim PRIVATE engine_sim_core)
set_target_properties(engine-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# Tests start the real binary; they find it through ENGINE_SIM_PATH.
# The test client reads synchronously; the time limit turns a server that hangs into a failure.
bench_add_test(test_engine_sim
  SOURCES tests/test_engine_sim.cpp tests/test_engine_sim_model.cpp tests/test_engine_sim_cache.cpp
  LIBS engine_sim_core bench_test_subprocess
  PROPERTIES TIMEOUT 120)
target_compile_definitions(test_engine_sim PRIVATE ENGINE_SIM_PATH="$<TARGET_FILE:engine-sim>")
add_dependencies(test_engine_sim engine-sim)

# Load client for the batching measurement in docs/engine-sim.md (loopback only).
if(BENCH_BUILD_BENCHMARKS)
  add_executable(bench_sim_load bench/bench_sim_load.cpp)
  target_link_libraries(bench_sim_load PRIVATE Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
endif()

# The step loop's bookkeeping cost per token (figures in docs/engine-sim.md).
bench_add_benchmark(bench_sim_engine SOURCES bench/bench_sim_engine.cpp LIBS engine_sim_core)
