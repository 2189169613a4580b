# error, JSON writing and statistics, protocol emitter, suite constants, job file, UTF-8 and white space.
add_library(bench_foundation STATIC
  src/error.cpp
  src/jsonval.cpp
  src/protocol.cpp
  src/suite/v2/mod.cpp
  src/job.cpp
  src/text.cpp)
target_include_directories(bench_foundation PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_foundation PUBLIC nlohmann_json::nlohmann_json)
target_include_directories(bench_foundation PRIVATE ${RAPIDJSON_INCLUDE_DIRS})

bench_add_test(test_jsonval SOURCES tests/test_jsonval.cpp LIBS bench_foundation)
bench_add_test(test_protocol SOURCES tests/test_protocol.cpp LIBS bench_foundation)
bench_add_test(test_suite SOURCES tests/test_suite.cpp LIBS bench_foundation)
bench_add_test(test_job SOURCES tests/test_job.cpp LIBS bench_foundation)
bench_add_test(test_text SOURCES tests/test_text.cpp LIBS bench_foundation)
bench_add_benchmark(bench_json SOURCES bench/bench_json.cpp LIBS bench_foundation)
