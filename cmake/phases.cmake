# The operator's notes on a point (pure: no network, no event loop).
add_library(bench_notes STATIC src/notes.cpp)
target_link_libraries(bench_notes PUBLIC bench_measured bench_records)

# the run driver's phases and their point pipeline. They reach the engine only
# through the seam (engine_seam::Runner), so they link no HTTP client.
add_library(bench_phases STATIC
  src/engine_seam.cpp
  src/engine_watch.cpp
  src/phases.cpp
  src/point_pipeline.cpp
  src/progress.cpp
  src/recorder.cpp)
target_link_libraries(bench_phases
  PUBLIC bench_arrivals bench_notes bench_power bench_env_validity bench_ladder bench_reduce bench_job bench_corpus
         bench_engine_metrics bench_diagnosis bench_capacity bench_measured bench_records bench_suite bench_foundation)

# The seam's real side: the phases' requests through the HTTP client.
add_library(bench_http_runner STATIC src/http_runner.cpp)
target_link_libraries(bench_http_runner PUBLIC bench_phases bench_generator bench_notes)

# bench-report: text, CSV and HTML reports of protocol files, and their comparison
# (also the live summary of the main-job script). The readers and renderers are a
# library of their own so tests (and fuzz targets) can call them.
#
# The page's HTML, CSS and script live under tools/bench-report/page/ and are
# built in, with Debian's Chart.js (libjs-chart.js), so the program needs
# neither at run time.
set(BENCH_CHARTJS /usr/share/javascript/chart.js/chart.min.js CACHE FILEPATH
    "Chart.js built into bench-report's pages")
if(NOT EXISTS "${BENCH_CHARTJS}")
  message(FATAL_ERROR "bench-report builds in Chart.js from ${BENCH_CHARTJS}: install the Debian package "
                      "libjs-chart.js (scripts/install-deps.sh) or set BENCH_CHARTJS")
endif()
set(bench_report_page ${PROJECT_SOURCE_DIR}/tools/bench-report/page)
set(bench_report_assets ${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets.cpp)
add_custom_command(
  OUTPUT ${bench_report_assets}
  COMMAND ${CMAKE_COMMAND} -DOUT=${bench_report_assets} -DHEADER=page_assets.hpp -DNAMESPACE=report::page
          "-DFILES=html=${bench_report_page}/report.html;css=${bench_report_page}/report.css;js=${bench_report_page}/report.js;chartjs=${BENCH_CHARTJS}"
          "-DINLINED=css;js;chartjs"
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake ${bench_report_page}/report.html
          ${bench_report_page}/report.css ${bench_report_page}/report.js ${BENCH_CHARTJS}
  COMMENT "Building bench-report's page into page_assets.cpp"
  VERBATIM)
add_library(bench_report_lib STATIC
  tools/bench-report/run_model.cpp
  tools/bench-report/point_columns.cpp
  tools/bench-report/compare.cpp
  tools/bench-report/text_report.cpp
  tools/bench-report/csv_report.cpp
  tools/bench-report/html_report.cpp
  ${bench_report_assets})
target_include_directories(bench_report_lib PUBLIC ${PROJECT_SOURCE_DIR}/tools/bench-report)
target_link_libraries(bench_report_lib PUBLIC nlohmann_json::nlohmann_json)
add_executable(bench-report tools/bench-report/main.cpp)
target_link_libraries(bench-report PRIVATE bench_report_lib)

# Child-process helper shared by the end-to-end tests.
add_library(bench_test_subprocess STATIC tests/support/subprocess.cpp)
target_include_directories(bench_test_subprocess PUBLIC ${PROJECT_SOURCE_DIR}/tests)
bench_add_test(test_subprocess SOURCES tests/test_subprocess.cpp LIBS bench_test_subprocess PROPERTIES TIMEOUT 120)

bench_add_test(test_phases SOURCES tests/test_phase_walk.cpp LIBS bench_phases)
bench_add_test(test_notes SOURCES tests/test_notes.cpp LIBS bench_notes)
bench_add_test(test_operator SOURCES tests/test_progress.cpp tests/test_recorder.cpp LIBS bench_phases)

bench_add_test(test_report SOURCES tests/test_report.cpp tests/test_report_figures.cpp tests/test_report_columns.cpp
               tests/test_report_energy.cpp LIBS bench_report_lib bench_reduce)
target_compile_definitions(test_report PRIVATE BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The HTML reports opened in headless Chromium (label "browser").
add_test(NAME report_browser
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/report_browser_test.sh $<TARGET_FILE:bench-report>
          ${PROJECT_SOURCE_DIR}/tests/fixtures/report ${CMAKE_CURRENT_BINARY_DIR}/report-browser)
set_tests_properties(report_browser PROPERTIES LABELS browser TIMEOUT 600)
# The page's script parses (Debian's nodejs).
add_test(NAME report_page_script
  COMMAND bash -c "command -v node >/dev/null || { echo 'node is not installed (scripts/install-deps.sh installs nodejs)' >&2; exit 1; }; node --check \"$1\"" --
          ${bench_report_page}/report.js)
bench_add_test(test_report_cli SOURCES tests/test_report_cli.cpp LIBS bench_test_subprocess)
target_compile_definitions(test_report_cli PRIVATE BENCH_REPORT="$<TARGET_FILE:bench-report>"
                                                   BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(test_report_cli bench-report)
