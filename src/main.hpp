#pragma once
// The entry point: runtime, signals, and the main task that turns a run's
// outcome into the exit status.

namespace bench::main {

// The whole program: returns the process exit status.
int entry(int argc, char** argv);

}  // namespace bench::main
