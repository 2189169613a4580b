# HTTP/TLS engine client, stream measurement, point runner, point reduction, probe.
add_library(bench_generator STATIC
  src/generator.cpp
  src/generator_http.cpp)
target_link_libraries(bench_generator PUBLIC bench_corpus Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_include_directories(bench_generator PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
target_compile_definitions(bench_generator PUBLIC BOOST_ASIO_NO_DEPRECATED)
