# Ladder analysis (pure functions over measured points): no network, no NVML.
add_library(bench_ladder STATIC src/ladder.cpp)
target_link_libraries(bench_ladder PUBLIC bench_records bench_suite PRIVATE bench_foundation)

# The result line's payloads: metrics blob and result columns.
add_library(bench_reduce STATIC src/reduce.cpp)
target_link_libraries(bench_reduce PUBLIC bench_ladder bench_records bench_suite bench_foundation)

bench_add_test(test_ladder SOURCES tests/test_ladder.cpp LIBS bench_ladder)
bench_add_test(test_reduce SOURCES tests/test_reduce.cpp LIBS bench_reduce)

bench_add_benchmark(bench_ladder_analysis SOURCES bench/bench_ladder_analysis.cpp LIBS bench_reduce)

# The engine's metrics page: the text format's reader, and the engine's
# figures for a point read from it (pure, like the analysis above).
add_library(bench_prom_text STATIC src/prom_text.cpp)
target_include_directories(bench_prom_text PUBLIC ${PROJECT_SOURCE_DIR}/src)

add_library(bench_engine_metrics STATIC src/engine_metrics.cpp)
target_link_libraries(bench_engine_metrics PUBLIC bench_prom_text bench_records bench_foundation PRIVATE bench_ladder bench_suite)

bench_add_test(test_prom_text SOURCES tests/test_prom_text.cpp LIBS bench_prom_text)
bench_add_test(test_engine_metrics SOURCES tests/test_engine_metrics.cpp LIBS bench_engine_metrics)
bench_add_benchmark(bench_metrics_page SOURCES bench/bench_metrics_page.cpp LIBS bench_engine_metrics)
