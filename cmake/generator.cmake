# HTTP/TLS engine client, stream measurement, point runner, point reduction, probe.
# A read's arrival from the kernel's stamp, and the point's lag figures: pure.
add_library(bench_arrival_time STATIC src/arrival_time.cpp)
target_link_libraries(bench_arrival_time PUBLIC bench_records)

# The per-token line scanner on its own, so its fuzz target links nothing else.
add_library(bench_stream_scan STATIC src/stream_scan.cpp)
target_link_libraries(bench_stream_scan PUBLIC bench_records bench_foundation)
target_include_directories(bench_stream_scan PRIVATE ${RAPIDJSON_INCLUDE_DIRS})

add_library(bench_generator STATIC
  src/conn_stream.cpp
  src/generator.cpp
  src/generator_http.cpp
  src/host.cpp)
target_link_libraries(bench_generator
  PUBLIC bench_arrival_time bench_arrivals bench_stream_scan bench_corpus bench_records bench_suite bench_foundation Boost::headers OpenSSL::SSL OpenSSL::Crypto
         Threads::Threads)
target_compile_definitions(bench_generator PUBLIC BOOST_ASIO_NO_DEPRECATED)

# The scripted engine and test certificates used by the generator's network tests.
add_library(bench_test_engine STATIC
  tests/support/test_engine.cpp
  tests/support/test_pki.cpp)
target_include_directories(bench_test_engine PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_test_engine PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(bench_test_engine PUBLIC BOOST_ASIO_NO_DEPRECATED)

bench_add_test(test_generator SOURCES tests/test_generator.cpp LIBS bench_generator)
bench_add_test(test_arrival_time SOURCES tests/test_arrival_time.cpp LIBS bench_arrival_time bench_foundation)
bench_add_test(test_host SOURCES tests/test_host.cpp LIBS bench_generator)
bench_add_test(test_generator_net SOURCES tests/test_generator_net.cpp LIBS bench_generator bench_notes bench_test_engine)
bench_add_test(test_generator_resend SOURCES tests/test_generator_resend.cpp LIBS bench_generator bench_test_engine)

# The per-token hot path (scan_lines, JSON parsers) and the ingest/timing
# benchmark against a local streaming server in a child process.
bench_add_benchmark(bench_generator_scan SOURCES bench/bench_generator_scan.cpp LIBS bench_generator)
if(BENCH_BUILD_BENCHMARKS)
  target_include_directories(bench_generator_scan PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
  add_executable(bench_ingest bench/bench_ingest.cpp bench/client_seam.cpp bench/stream_server.cpp)
  target_include_directories(bench_ingest PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  # bench_phases for the progress counter and status line (--progress).
  # bench_test_engine for the certificates of a TLS run (--tls).
  target_link_libraries(bench_ingest PRIVATE bench_generator bench_phases bench_foundation bench_test_engine
                                             Threads::Threads)
endif()

# The open-loop runner's dispatch lag against the same local streaming server.
if(BENCH_BUILD_BENCHMARKS)
  add_executable(bench_dispatch bench/bench_dispatch.cpp bench/stream_server.cpp)
  target_include_directories(bench_dispatch PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(bench_dispatch PRIVATE bench_generator bench_foundation Threads::Threads)
endif()
