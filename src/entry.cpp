// The program's `main`: everything else lives in the entry point's library,
// which the tests link too.

#include <exception>
#include <string>

#include "console.hpp"
#include "main.hpp"

int main(int argc, char** argv) {
  try {
    return bench::main::entry(argc, argv);
  } catch (const std::exception& ex) {
    bench::console::line(std::string("harness failure: ") + ex.what());
  } catch (...) {
    bench::console::line("harness failure: unknown exception");
  }
  return 1;
}
