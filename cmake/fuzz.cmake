# Fuzz targets (tests/fuzz): each source defines LLVMFuzzerTestOneInput, whose
# checks abort on a broken promise. Every build gets replay_<target>, which runs
# each committed input under tests/fuzz/corpus/<target> through the entry point
# (CTest label "fuzz"), so a fixed finding stays fixed without clang. With
# BENCH_FUZZ=ON the fuzz_<target> binaries are built as well (scripts/fuzz.sh).

# The replay entry point, compiled once for every replay_<target>.
add_library(bench_fuzz_replay_main OBJECT tests/fuzz/replay_main.cpp)

# bench_add_fuzz_target(NAME LIBS ...): tests/fuzz/NAME.cpp against the libraries it reads with.
function(bench_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  set(source ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}.cpp)
  add_executable(replay_${name} ${source})
  target_link_libraries(replay_${name} PRIVATE bench_fuzz_replay_main ${F_LIBS})
  add_test(NAME replay_${name} COMMAND replay_${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  # In sanitizer builds a report fails the test instead of scrolling past.
  set_tests_properties(replay_${name} PROPERTIES
    LABELS fuzz
    ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;ASAN_OPTIONS=detect_leaks=1")
  if(BENCH_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

bench_add_fuzz_target(job_decode LIBS bench_job)
bench_add_fuzz_target(stream_scan LIBS bench_stream_scan)
bench_add_fuzz_target(corpus_line LIBS bench_corpus)
bench_add_fuzz_target(metrics_capacity LIBS bench_capacity)
bench_add_fuzz_target(sim_request LIBS engine_sim_core)
bench_add_fuzz_target(report_lines LIBS bench_report_lib bench_foundation)
bench_add_fuzz_target(prom_text LIBS bench_engine_metrics)
