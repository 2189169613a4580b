/*
 * Sends all standard-error output through the protocol writer, puts the "[bench] " prefix on
 * lines, and shows notes only when standard error is a terminal or verbosity was asked for.
 */
#include "console.hpp"

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include "protocol.hpp"

namespace bench::console {

namespace {

// Only this flag is read from it, with no other data published alongside, so relaxed ordering is
// enough.
std::atomic<bool> verbose{false};

}  // namespace

void show_notes(bool asked) { verbose.store(asked, std::memory_order_relaxed); }

bool terminal() {
  // Checked once, on first use, and cached for the rest of the process.
  static const bool is_terminal = ::isatty(STDERR_FILENO) == 1;
  return is_terminal;
}

bool enabled() { return terminal() || verbose.load(std::memory_order_relaxed); }

void note(std::string_view text) {
  if (!enabled()) return;
  line(text);
}

void line(std::string_view text) {
  std::string whole = "[bench] ";
  whole += text;
  protocol::write_raw_line(stderr, std::move(whole));
}

void write(std::string_view text) {
  // Empty text writes nothing at all.
  if (text.empty()) return;
  protocol::write_raw_text(stderr, text);
}

}  // namespace bench::console
