#include "setup.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>


#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console.hpp"
#include "corpus.hpp"
#include "generator.hpp"
#include "http_runner.hpp"
#include "job.hpp"
#include "notes.hpp"
#include "phases.hpp"
#include "power.hpp"
#include "progress.hpp"
#include "protocol.hpp"
#include "recorder.hpp"
#include "records.hpp"
#include "suite/v2/mod.hpp"
#include "text_file.hpp"

namespace bench::setup {

namespace {

namespace asio = boost::asio;

// Notes on the job keys the decoder passed over.
void note_unknown_keys(const job::Job& job) {
  if (!console::enabled()) return;
  for (const auto& key : job.unknown_keys) console::note(job::unknown_key_note(key));
}

// Notes on the named corpus directories the lookup passed over.
void note_corpus_dir(const job::Job& job, const corpus::Corpus& corpus, const std::optional<std::string>& env_dir,
                     bool dir_from_command_line) {
  if (!console::enabled()) return;
  const std::string_view source = dir_from_command_line ? "--corpus-dir" : "corpusDir";
  for (const auto& note : corpus::passed_over_notes(job.profile, job.corpusDir, source, corpus.dir, env_dir)) {
    console::note(note);
  }
}

// The vision compatibility probe: its preconditions, one request, one evidence line.
asio::awaitable<Result<void>> probe_mode(generator::HttpClient& client, const job::Job& job,
                                         const corpus::Corpus& corpus, const cli::Args& args) {
  using suite::v2::LoadProfile;
  if (job.profile != LoadProfile::vision) {
    co_return std::unexpected(error::usage("--vision-compatibility-probe requires profile=vision"));
  }
  if (!args.engine_evidence) {
    co_return std::unexpected(
        error::usage("--vision-compatibility-probe requires --engine-evidence with an immutable sha256 identity"));
  }
  if (!cli::exact_engine_evidence(*args.engine_evidence)) {
    co_return std::unexpected(error::usage("--engine-evidence must be IMAGE@sha256:<64 hex> or sha256:<64 hex>"));
  }
  records::FailureCount failure;
  auto probe = co_await generator::run_probe(client, job.baseUrl, job.model, corpus,
                                             suite::v2::info(LoadProfile::vision).ttft_cap_ms, records::kProbeTokens,
                                             &failure);
  if (generator::cancelled(client)) co_return Result<void>{};  // interrupted: no line
  if (!probe) co_return std::unexpected(probe.error());
  if (!*probe) {
    // Shown before the failure line, which does not say why.
    if (failure.count > 0) console::note("probe: " + notes::describe_failure(failure.cause, failure.text));
    co_return std::unexpected(error::engine("vision compatibility probe produced no measurable response"));
  }
  const generator::ProbeResult& p = **probe;

  protocol::VisionCompatibility line;
  line.bench_binary_version = cli::kProgramVersion;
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

// A benchmark run: the records file, the GPU sampler, then the phases.
asio::awaitable<Result<void>> benchmark(generator::HttpClient& client, const job::Job& job,
                                        const corpus::Corpus& corpus, const settings::Settings& settings) {
  // The records file is opened before any traffic, so a path that cannot be
  // written stops the run before it costs anything.
  std::unique_ptr<recorder::Recorder> records;
  if (settings.records_path) {
    const std::string& path = *settings.records_path;
    auto opened = recorder::Recorder::open(path, recorder::Clock::now());
    if (!opened) {
      co_return std::unexpected(
          error::usage("BENCH_RECORDS: cannot open '" + path + "' for writing: " + opened.error()));
    }
    records = std::move(*opened);
  }

  std::shared_ptr<power::GpuSampler> sampler = power::NvmlSampler::try_new(job.gpuIds);
  if (!sampler) {
    console::line("NVML unavailable \u2014 power/throttle/VRAM columns will be null");
    sampler = std::make_shared<power::NullSampler>();
  }
  const auto style = progress::style_for(settings.progress, settings.term, settings.no_color, console::terminal());
  protocol::Emitter emitter;
  http_runner::HttpRunner runner(client, job, corpus);
  phases::Options options;
  options.recorder = records.get();
  options.style = style;
  options.scrape_interval = settings.scrape_interval;
  auto outcome = co_await phases::run(runner, job, corpus, std::move(sampler), emitter, options);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return Result<void>{};
}

}  // namespace

void Interruption::stop_traffic() const {
  if (signal != 0 && client) generator::cancel(*client);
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

asio::awaitable<Result<void>> run(cli::Args args, const settings::Settings& settings, Interruption& interruption) {
  const bool dir_from_command_line = args.corpus_dir.has_value();
  auto text = read_job_file(args.job);
  if (!text) co_return std::unexpected(text.error());
  auto job = job::Job::parse_json(*text);
  if (!job) co_return std::unexpected(job.error());
  note_unknown_keys(*job);
  if (args.corpus_dir) job->corpusDir = std::move(args.corpus_dir);

  auto corpus = corpus::load(job->profile, job->objective, job->corpusDir, settings.corpus_dir);
  if (!corpus) co_return std::unexpected(corpus.error());
  note_corpus_dir(*job, *corpus, settings.corpus_dir, dir_from_command_line);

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

  if (settings.io_limit) generator::set_io_limit(**client, *settings.io_limit);
  if (settings.api_key) generator::set_api_key(**client, *settings.api_key);

  if (args.vision_compatibility_probe) co_return co_await probe_mode(**client, *job, *corpus, args);
  co_return co_await benchmark(**client, *job, *corpus, settings);
}

}  // namespace bench::setup
