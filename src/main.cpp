#include "main.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "console.hpp"
#include "corpus.hpp"
#include "generator.hpp"
#include "http_runner.hpp"
#include "job.hpp"
#include "jsonval.hpp"
#include "notes.hpp"
#include "phases.hpp"
#include "power.hpp"
#include "protocol.hpp"
#include "recorder.hpp"
#include "suite/v2/mod.hpp"
#include "text.hpp"
#include "text_file.hpp"

namespace bench::main {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kShaMarker = "@sha256:";
constexpr std::string_view kBarePrefix = "sha256:";
constexpr std::size_t kDigestLength = 64;

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Writes a whole text and flushes; errors are dropped (nobody left to tell).
void write_all(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

void report_failure(std::string_view message) {
  write_all(stderr, "[bench] harness failure: " + std::string(message) + "\n");
}

// Reads the engine's API key from the environment and hands it to the client,
// which then sends it with every request. Called once, before any traffic.
Result<void> use_api_key(generator::HttpClient& client) {
  const auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  auto key = choose_api_key(env("BENCH_API_KEY"), env("OPENAI_API_KEY"));
  if (!key) return std::unexpected(key.error());
  if (*key) generator::set_api_key(client, std::move(**key));
  return {};
}


// The run's answer to SIGINT and SIGTERM. Touched only on the driver's thread,
// where the signal's handler runs too.
struct Interruption {
  int signal = 0;                                 // the first signal; 0 while none came
  std::shared_ptr<generator::HttpClient> client;  // the run's, once built
  // Cuts the run's traffic short; the phases then write nothing more.
  void stop_traffic() const {
    if (signal != 0 && client) generator::cancel(*client);
  }
};

// Everything that must reach its file before the process ends by the signal.
void flush_before_exit() { (void)std::fflush(nullptr); }

// Ends the process as the signal's default action would have: a controller
// sees the same status (killed by SIGINT or SIGTERM) as without the handler.
int end_by_signal(int sig) {
  flush_before_exit();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  return 128 + sig;  // only if the signal is blocked
}

// Notes on the job keys the decoder passed over.
void note_unknown_keys(const job::Job& job) {
  if (!console::enabled()) return;
  for (const auto& key : job.unknown_keys) console::note(job::unknown_key_note(key));
}

// Notes on the named corpus directories the lookup passed over.
void note_corpus_dir(const job::Job& job, const corpus::Corpus& corpus, bool dir_from_command_line) {
  if (!console::enabled()) return;
  const std::string_view source = dir_from_command_line ? "--corpus-dir" : "corpusDir";
  for (const auto& note : corpus::passed_over_notes(job.profile, job.corpusDir, source, corpus.dir)) {
    console::note(note);
  }
}

asio::awaitable<Result<void>> run_interruptible(Args args, Interruption& interruption);

// The vision compatibility probe: one request, one evidence line.
asio::awaitable<Result<void>> probe_mode(generator::HttpClient& client, const job::Job& job,
                                         const corpus::Corpus& corpus, const Args& args) {
  using suite::v2::LoadProfile;
  if (job.profile != LoadProfile::vision) {
    co_return std::unexpected(error::usage("--vision-compatibility-probe requires profile=vision"));
  }
  if (!args.engine_evidence) {
    co_return std::unexpected(
        error::usage("--vision-compatibility-probe requires --engine-evidence with an immutable sha256 identity"));
  }
  if (!exact_engine_evidence(*args.engine_evidence)) {
    co_return std::unexpected(error::usage("--engine-evidence must be IMAGE@sha256:<64 hex> or sha256:<64 hex>"));
  }
  if (auto key = use_api_key(client); !key) co_return std::unexpected(key.error());
  records::FailureCount failure;
  auto probe = co_await generator::run_probe(client, job.baseUrl, job.model, corpus,
                                             suite::v2::info(LoadProfile::vision).ttft_cap_ms,
                                             records::kProbeTokens, &failure);
  if (generator::cancelled(client)) co_return Result<void>{};  // interrupted: no line
  if (!probe) co_return std::unexpected(probe.error());
  if (!*probe) {
    // Shown before the failure line, which does not say why.
    if (failure.count > 0) console::note("probe: " + notes::describe_failure(failure.cause, failure.text));
    co_return std::unexpected(error::engine("vision compatibility probe produced no measurable response"));
  }
  const generator::ProbeResult& p = **probe;

  protocol::VisionCompatibility line;
  line.bench_binary_version = kProgramVersion;
  line.bench_version = corpus.bench_version;
  line.engine_artifact = *args.engine_evidence;
  line.engine_base_url = job.baseUrl;
  line.model = job.model;
  line.ttft_ms = p.ttft_ms;
  line.itl_ms = p.itl_ms;
  line.output_tokens = p.output_tokens;
  line.timed_out = p.timed_out;
  line.profile_unavailable = p.profile_unavailable;
  protocol::write_raw_line(stdout, protocol::vision_compatibility_line(line));
  co_return Result<void>{};
}

// Calls init_crypto_provider, parses the arguments and runs; the exit status.
asio::awaitable<int> main_task(std::vector<std::string> argv, Interruption& interruption) {
  init_crypto_provider();
  auto parsed = parse_args(argv);
  if (!parsed) {
    report_failure(parsed.error().message());
    co_return 1;
  }
  if (const Info* info = std::get_if<Info>(&*parsed)) {
    write_all(stdout, info->out);
    write_all(stderr, info->err);
    co_return 0;
  }
  const Result<void> outcome = co_await run_interruptible(std::get<Args>(std::move(*parsed)), interruption);
  // After the signal nothing more is written: the process ends by it.
  if (!outcome && interruption.signal == 0) {
    report_failure(outcome.error().message());
    co_return 1;
  }
  co_return 0;
}

}  // namespace

std::string usage_text() {
  return "usage: gpu-tarvel-bench --job job.json [--corpus-dir DIR] [--vision-compatibility-probe --engine-evidence "
         "IMAGE@sha256:DIGEST]\n"
         "other: --versions | --version/-V | --constants\n";
}

std::string version_line() { return std::string(suite::v2::kSuite); }

Result<Parsed> parse_args(std::span<const std::string> args) {
  Args out;
  bool have_job = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A value option takes the next argument, whatever it looks like.
    const auto value = [&](std::string_view missing) -> Result<std::string> {
      if (i + 1 >= args.size()) return std::unexpected(error::usage(std::string(missing)));
      return args[++i];
    };
    if (arg == "--job") {
      auto v = value("--job needs a path");
      if (!v) return std::unexpected(v.error());
      out.job = std::move(*v);
      have_job = true;
    } else if (arg == "--corpus-dir") {
      auto v = value("--corpus-dir needs a path");
      if (!v) return std::unexpected(v.error());
      out.corpus_dir = std::move(*v);
    } else if (arg == "--engine-evidence") {
      auto v = value("--engine-evidence needs an immutable engine artifact identity");
      if (!v) return std::unexpected(v.error());
      out.engine_evidence = std::move(*v);
    } else if (arg == "--vision-compatibility-probe") {
      out.vision_compatibility_probe = true;
    } else if (arg == "--version" || arg == "-V") {
      return Info{std::string(kProgramName) + " " + std::string(kProgramVersion) + "\n", ""};
    } else if (arg == "--versions") {
      return Info{version_line() + "\n", ""};
    } else if (arg == "--constants") {
      return Info{suite::v2::constants_json() + "\n", ""};
    } else if (arg == "--help" || arg == "-h") {
      return Info{"", usage_text()};
    } else {
      return std::unexpected(error::usage("unknown argument '" + arg + "'"));
    }
  }
  if (!have_job) return std::unexpected(error::usage("--job is required"));
  return out;
}

bool exact_engine_evidence(std::string_view text) {
  if (const auto at = text.rfind(kShaMarker); at != std::string_view::npos) {
    const std::string_view digest = text.substr(at + kShaMarker.size());
    return !text::is_blank(text.substr(0, at)) && digest.size() == kDigestLength && all_hex(digest);
  }
  return text.size() == kBarePrefix.size() + kDigestLength && text.starts_with(kBarePrefix) &&
         all_hex(text.substr(kBarePrefix.size()));
}

Result<std::optional<std::string>> choose_api_key(std::optional<std::string_view> bench_api_key,
                                                  std::optional<std::string_view> openai_api_key) {
  const auto is_control = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  };
  const std::pair<std::string_view, std::optional<std::string_view>> sources[] = {{"BENCH_API_KEY", bench_api_key},
                                                                                  {"OPENAI_API_KEY", openai_api_key}};
  for (const auto& [name, value] : sources) {
    if (!value || value->empty()) continue;
    // A key read from a file often keeps its line break; sent as is it would
    // end the header early, so it is refused rather than trimmed.
    if (std::any_of(value->begin(), value->end(), is_control)) {
      return std::unexpected(
          error::usage(std::string(name) + " must not contain control characters such as line breaks or tabs"));
    }
    return std::string(*value);
  }
  return std::optional<std::string>{};
}

Result<std::optional<std::chrono::milliseconds>> io_limit(std::optional<std::string_view> value) {
  using Limit = std::optional<std::chrono::milliseconds>;
  if (!value || value->empty()) return Limit{};
  constexpr std::int64_t kMostMs = 180'000;
  std::int64_t ms = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9' || ms > kMostMs) {
      ms = 0;
      break;
    }
    ms = ms * 10 + (c - '0');
  }
  if (ms < 1 || ms > kMostMs) {
    return std::unexpected(error::usage("BENCH_IO_LIMIT_MS must be a whole number of milliseconds from 1 to 180000"));
  }
  return Limit{std::chrono::milliseconds(ms)};
}

void init_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // A provider set up by the configuration stays; otherwise the default one
    // is loaded and kept for the life of the process.
    if (OSSL_PROVIDER_available(nullptr, "default") == 0 && OSSL_PROVIDER_available(nullptr, "fips") == 0) {
      (void)OSSL_PROVIDER_try_load(nullptr, "default", 1);
    }
  });
}

Result<std::string> read_job_file(const std::string& path) {
  auto text = text_file::read(path);
  if (!text) return std::unexpected(error::job_read(std::move(text.error())));
  return std::move(*text);
}

// ---------------------------------------------------------------------------
// The run. Set-up: read and validate the job, apply --corpus-dir.

asio::awaitable<Result<void>> run(Args args) {
  Interruption none;
  co_return co_await run_interruptible(std::move(args), none);
}

namespace {

asio::awaitable<Result<void>> run_interruptible(Args args, Interruption& interruption) {
  const bool dir_from_command_line = args.corpus_dir.has_value();
  auto text = read_job_file(args.job);
  if (!text) co_return std::unexpected(text.error());
  auto job = job::Job::parse_json(*text);
  if (!job) co_return std::unexpected(job.error());
  note_unknown_keys(*job);
  if (args.corpus_dir) job->corpusDir = std::move(args.corpus_dir);

  auto corpus = corpus::load(job->profile, job->objective, job->corpusDir);
  if (!corpus) co_return std::unexpected(corpus.error());
  note_corpus_dir(*job, *corpus, dir_from_command_line);

  auto client = generator::make_client();
  if (!client) co_return std::unexpected(error::engine("HTTP client init: " + client.error()));

  // Set-up ran without a pause, so a signal that came meanwhile waits to be
  // handled: one turn of the loop reads it, the next runs its handler. It is
  // then handled before any request or protocol line.
  interruption.client = *client;
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_await asio::post(executor, asio::use_awaitable);
  interruption.stop_traffic();
  if (interruption.signal != 0) co_return Result<void>{};

  const char* limit_value = std::getenv("BENCH_IO_LIMIT_MS");
  const auto limit = io_limit(limit_value != nullptr ? std::optional<std::string_view>(limit_value) : std::nullopt);
  if (!limit) co_return std::unexpected(limit.error());
  if (*limit) generator::set_io_limit(**client, **limit);

  if (args.vision_compatibility_probe) co_return co_await probe_mode(**client, *job, *corpus, args);
  if (auto key = use_api_key(**client); !key) co_return std::unexpected(key.error());

  // The records file is opened before any traffic, so a path that cannot be
  // written stops the run before it costs anything.
  std::unique_ptr<recorder::Recorder> records;
  if (const char* path = std::getenv("BENCH_RECORDS"); path != nullptr && *path != '\0') {
    auto opened = recorder::Recorder::open(path, recorder::Clock::now());
    if (!opened) {
      co_return std::unexpected(
          error::usage("BENCH_RECORDS: cannot open '" + std::string(path) + "' for writing: " + opened.error()));
    }
    records = std::move(*opened);
  }

  std::shared_ptr<power::GpuSampler> sampler = power::NvmlSampler::try_new(job->gpuIds);
  if (!sampler) {
    write_all(stderr, "[bench] NVML unavailable \u2014 power/throttle/VRAM columns will be null\n");
    sampler = std::make_shared<power::NullSampler>();
  }
  protocol::Emitter emitter;
  http_runner::HttpRunner runner(**client, *job, *corpus);
  auto outcome =
      co_await phases::run(runner, *job, *corpus, std::move(sampler), emitter, std::chrono::seconds(2), records.get());
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return Result<void>{};
}

}  // namespace

// ---------------------------------------------------------------------------

int entry(int argc, char** argv) {
  // A closed standard output shows up as a failed write, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  std::atomic<int> status{1};
  std::once_flag reported;
  const auto fail_once = [&](std::string_view message) {
    std::call_once(reported, [&] { report_failure(message); });
  };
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
    write_all(stderr, std::string("Failed building the Runtime: ") + ex.what() + "\n");
    return 1;
  }
  // The first SIGINT or SIGTERM stops the run's traffic; the run then ends
  // without a further protocol line, and the process by that signal.
  Interruption interruption;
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

#ifndef BENCH_NO_MAIN
int main(int argc, char** argv) {
  try {
    return bench::main::entry(argc, argv);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[bench] harness failure: %s\n", ex.what());
  } catch (...) {
    std::fputs("[bench] harness failure: unknown exception\n", stderr);
  }
  return 1;
}
#endif
