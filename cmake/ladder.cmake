# The engine's metrics page: the text format's reader (pure).
add_library(bench_prom_text STATIC src/prom_text.cpp)
target_include_directories(bench_prom_text PUBLIC ${PROJECT_SOURCE_DIR}/src)

# Measured points and the SLO verdict on them (pure).
add_library(bench_measured STATIC src/measured.cpp)
target_link_libraries(bench_measured PUBLIC bench_records PRIVATE bench_suite)

# The engine's KV capacity from its metrics page and model list (pure).
add_library(bench_capacity STATIC src/capacity.cpp)
target_link_libraries(bench_capacity PUBLIC bench_suite PRIVATE bench_prom_text bench_foundation)

# Ladder analysis (pure functions over measured points): no network, no NVML.
add_library(bench_ladder STATIC src/ladder.cpp)
target_link_libraries(bench_ladder PUBLIC bench_measured bench_capacity bench_records bench_suite PRIVATE bench_foundation)

# The result line's payloads: metrics blob and result columns.
add_library(bench_reduce STATIC src/reduce.cpp)
target_link_libraries(bench_reduce PUBLIC bench_ladder bench_records bench_suite bench_foundation)

bench_add_test(test_ladder SOURCES tests/test_ladder.cpp LIBS bench_ladder)
bench_add_test(test_capacity SOURCES tests/test_capacity.cpp LIBS bench_capacity bench_prom_text)
bench_add_test(test_reduce SOURCES tests/test_reduce.cpp LIBS bench_reduce)

bench_add_benchmark(bench_ladder_analysis SOURCES bench/bench_ladder_analysis.cpp LIBS bench_reduce)

# The engine's figures for a point, read from its metrics page (pure, like
# the analysis above).
add_library(bench_engine_metrics STATIC src/engine_metrics.cpp)
target_link_libraries(bench_engine_metrics PUBLIC bench_prom_text bench_records bench_foundation)

# Why a point misses the SLO, which points say so, and their held records
# lines (pure).
add_library(bench_diagnosis STATIC src/diagnosis.cpp)
target_link_libraries(bench_diagnosis PUBLIC bench_engine_metrics bench_records bench_foundation
                                      PRIVATE bench_measured bench_notes bench_suite)

bench_add_test(test_prom_text SOURCES tests/test_prom_text.cpp LIBS bench_prom_text)
bench_add_test(test_engine_metrics SOURCES tests/test_engine_metrics.cpp LIBS bench_engine_metrics)
bench_add_test(test_diagnosis SOURCES tests/test_diagnosis.cpp LIBS bench_diagnosis)
bench_add_benchmark(bench_metrics_page SOURCES bench/bench_metrics_page.cpp LIBS bench_engine_metrics)
