// The HTML page's parts, built into the program from the files under page/
// and Debian's Chart.js, so a report needs no file at run time.
#pragma once

#include <string_view>

namespace report::page {

// report.html: the page, with the places of the other parts marked
// @REPORT_CSS@, @REPORT_DATA@, @CHART_JS@ and @REPORT_JS@.
extern const std::string_view html;
extern const std::string_view css;
extern const std::string_view js;
// Chart.js as installed by libjs-chart.js when the program was built.
extern const std::string_view chartjs;

}  // namespace report::page
