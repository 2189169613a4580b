#pragma once
// Standard error, written one way: whole texts under the protocol lines' lock,
// so lines never interleave. Operator notes are shown only when standard error
// is a terminal or when BENCH_VERBOSE=1 asks for them; a controller reads
// standard error too, and one that sets neither sees exactly the lines it
// always saw.

#include <string_view>

namespace bench::console {

// Whether BENCH_VERBOSE=1 asked for notes; set once at start-up, before any note.
void show_notes(bool verbose);

// Whether notes are shown: standard error is a terminal, or BENCH_VERBOSE=1.
bool enabled();

// Whether standard error is a terminal (for redrawn status lines).
bool terminal();

// One whole line "[bench] {text}" on standard error when notes are shown.
void note(std::string_view text);

// One whole line "[bench] {text}" on standard error, always: the lines a
// controller reads (failures, the NVML notice, a disqualification).
void line(std::string_view text);

// Text exactly as given, always (the usage text, a status line redrawn in place).
void write(std::string_view text);

}  // namespace bench::console
