#include "console.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "protocol.hpp"

namespace bench::console {

bool terminal() {
  static const bool is_terminal = ::isatty(STDERR_FILENO) == 1;
  return is_terminal;
}

bool enabled() {
  static const bool shown = [] {
    const char* verbose = std::getenv("BENCH_VERBOSE");
    return terminal() || (verbose != nullptr && std::string_view(verbose) == "1");
  }();
  return shown;
}

void note(std::string_view text) {
  if (!enabled()) return;
  std::string line = "[bench] ";
  line += text;
  protocol::write_raw_line(stderr, std::move(line));
}

}  // namespace bench::console
