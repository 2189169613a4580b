#include "main.hpp"

#include <atomic>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli.hpp"
#include "console.hpp"
#include "protocol.hpp"
#include "settings.hpp"
#include "setup.hpp"

namespace bench::main {

namespace {

namespace asio = boost::asio;

void report_failure(std::string_view message) { console::line("harness failure: " + std::string(message)); }

// Ends the process as the signal's default action would have: a controller
// sees the same status (killed by SIGINT or SIGTERM) as without the handler.
int end_by_signal(int sig) {
  (void)std::fflush(nullptr);  // everything must reach its file before the signal ends the process
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  return 128 + sig;  // only if the signal is blocked
}

// The command line, the informational answers, the settings, then the run;
// returns the exit status.
asio::awaitable<int> main_task(std::vector<std::string> argv, setup::Interruption& interruption) {
  setup::init_crypto_provider();
  auto parsed = cli::parse_args(argv);
  if (!parsed) {
    report_failure(parsed.error().message());
    co_return 1;
  }
  if (const cli::Info* info = std::get_if<cli::Info>(&*parsed)) {
    if (!info->out.empty()) protocol::write_raw_text(stdout, info->out);
    console::write(info->err);
    co_return 0;
  }
  const auto settings = settings::parse(settings::process_environment());
  if (!settings) {
    report_failure(settings.error().message());
    co_return 1;
  }
  console::show_notes(settings->verbose);
  const Result<void> outcome = co_await setup::run(std::get<cli::Args>(std::move(*parsed)), *settings, interruption);
  // After the signal nothing more is written: the process ends by it.
  if (!outcome && interruption.signal == 0) {
    report_failure(outcome.error().message());
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int entry(int argc, char** argv) {
  // A closed standard output shows up as a failed write, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  std::atomic<int> status{1};
  std::once_flag reported;
  const auto fail_once = [&](std::string_view message) { std::call_once(reported, [&] { report_failure(message); }); };
  const auto describe = [](std::exception_ptr e) -> std::string {
    try {
      std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return "unknown exception";
    }
  };

  // The driver task and the run monitor only await; the HTTP client's lanes
  // do the I/O on threads of their own. One thread runs the driver's loop.
  std::unique_ptr<asio::io_context> ioc;
  try {
    ioc = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& ex) {
    console::write(std::string("Failed building the Runtime: ") + ex.what() + "\n");
    return 1;
  }
  // The first SIGINT or SIGTERM stops the run's traffic; the run then ends
  // without a further protocol line, and the process by that signal.
  setup::Interruption interruption;
  std::optional<asio::signal_set> signals;
  try {
    signals.emplace(*ioc, SIGINT, SIGTERM);
    signals->async_wait([&](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      interruption.signal = sig;
      // Back to the default disposition: a second signal ends the process at once.
      boost::system::error_code ignored;
      signals->clear(ignored);
      interruption.stop_traffic();
    });
  } catch (const std::exception&) {
    signals.reset();  // no handler: a signal ends the process as it always did
  }
  asio::co_spawn(*ioc, main_task(std::move(args), interruption), [&](std::exception_ptr e, int s) {
    if (e) {
      if (interruption.signal == 0) fail_once(describe(e));
      s = 1;
    }
    status.store(s);
    ioc->stop();  // tasks left behind must not keep the process alive
  });
  try {
    ioc->run();
  } catch (...) {
    fail_once(describe(std::current_exception()));
    status.store(1);
  }
  // A signal caught while the run was ending is still honoured; from here on
  // the default disposition is back.
  if (signals) {
    try {
      ioc->restart();
      (void)ioc->poll();
    } catch (...) {
    }
    signals.reset();
  }
  if (interruption.signal != 0) return end_by_signal(interruption.signal);
  return status.load();
}

}  // namespace bench::main
