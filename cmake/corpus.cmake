# seeded draws, synthetic images, corpus identity and loading.
add_library(bench_corpus STATIC
  src/suite/v2/rng.cpp
  src/corpus.cpp)
target_link_libraries(bench_corpus PUBLIC bench_foundation PRIVATE OpenSSL::Crypto PNG::PNG ZLIB::ZLIB)
# Where a binary built from this checkout finds the shipped corpus without any flag.
target_compile_definitions(bench_corpus PRIVATE BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
