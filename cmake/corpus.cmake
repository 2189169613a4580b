# Corpus loading, synthetic images and corpus identity.
add_library(bench_corpus STATIC src/corpus.cpp)
target_link_libraries(bench_corpus PUBLIC bench_suite bench_foundation PRIVATE OpenSSL::Crypto PNG::PNG ZLIB::ZLIB)
target_include_directories(bench_corpus PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
# The third corpus candidate is "<recorded dir>/../../apps/controller/api/prompt-corpus/bench-v2".
# Recording a directory two levels below the checkout's root makes that land on
# apps/controller/api/prompt-corpus, a committed symbolic link to prompt-corpus/,
# so a binary built here finds the shipped corpus from any working directory.
target_compile_definitions(bench_corpus PRIVATE BENCH_CORPUS_APP_DIR="${PROJECT_SOURCE_DIR}/tools/corpus-gen")

bench_add_test(test_rng SOURCES tests/test_rng.cpp LIBS bench_suite)
bench_add_test(test_corpus
  SOURCES tests/test_corpus_identity.cpp tests/test_corpus_load.cpp
  LIBS bench_corpus PNG::PNG)
target_compile_definitions(test_corpus PRIVATE BENCH_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The deterministic generator of the shipped prompt-corpus/bench-v2 files.
add_executable(corpus-gen tools/corpus-gen/corpus_gen.cpp)
# The committed files must be exactly what the generator writes.
add_test(NAME corpus_gen_reproduces_shipped_files
  COMMAND ${CMAKE_COMMAND} -DGEN=$<TARGET_FILE:corpus-gen> -DOUT=${CMAKE_CURRENT_BINARY_DIR}/corpus-regen
          -DREF=${PROJECT_SOURCE_DIR}/prompt-corpus/bench-v2 -P ${PROJECT_SOURCE_DIR}/tools/corpus-gen/check_reproducible.cmake)

bench_add_benchmark(bench_corpus_perf SOURCES bench/bench_corpus.cpp LIBS bench_corpus)
if(TARGET bench_corpus_perf)
  target_compile_definitions(bench_corpus_perf PRIVATE BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
