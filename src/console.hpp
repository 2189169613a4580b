#pragma once
// Notes for the person running the harness, on standard error. A controller
// reads standard error too, so they are written only when standard error is a
// terminal or when BENCH_VERBOSE=1 asks for them; a controller that sets
// neither sees exactly the lines it always saw.

#include <string_view>

namespace bench::console {

// Whether notes are shown: standard error is a terminal, or BENCH_VERBOSE=1.
// Decided once per process.
bool enabled();

// Whether standard error is a terminal (for redrawn status lines).
bool terminal();

// One whole line "[bench] {text}" on standard error when notes are shown;
// written and flushed under the protocol lines' lock, so lines never interleave.
void note(std::string_view text);

}  // namespace bench::console
