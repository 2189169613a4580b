#pragma once
// A run's set-up: the job, the corpus, the one HTTP client, then either the
// vision compatibility probe or the phases of a benchmark run.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli.hpp"
#include "error.hpp"
#include "settings.hpp"

namespace bench::generator {
class HttpClient;
}

namespace bench::setup {

// The run's answer to SIGINT and SIGTERM. Touched only on the driver's thread,
// where the signal's handler runs too.
struct Interruption {
  int signal = 0;                                 // the first signal; 0 while none came
  std::shared_ptr<generator::HttpClient> client;  // the run's, once built
  // Cuts the run's traffic short; the phases then write nothing more.
  void stop_traffic() const;
};

// Makes the TLS layer's default provider the process-wide default, once;
// a provider already in place is kept.
void init_crypto_provider();

// Reads the whole job file as UTF-8 text (JobRead errors carry the system's message).
Result<std::string> read_job_file(const std::string& path);

// A benchmark run, or the probe mode, for parsed arguments and the process's
// settings. After a signal it ends without a further line and without an error.
boost::asio::awaitable<Result<void>> run(cli::Args args, const settings::Settings& settings,
                                         Interruption& interruption);

}  // namespace bench::setup
