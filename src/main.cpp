#include "main.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "console.hpp"
#include "corpus.hpp"
#include "generator.hpp"
#include "job.hpp"
#include "jsonval.hpp"
#include "phases.hpp"
#include "power.hpp"
#include "protocol.hpp"
#include "suite/v2/mod.hpp"
#include "text.hpp"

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
  records::FailureCount failure;
  auto probe = co_await generator::run_probe(client, job.baseUrl, job.model, corpus,
                                             suite::v2::info(LoadProfile::vision).ttft_cap_ms,
                                             generator::kProbeTokens, &failure);
  if (!probe) co_return std::unexpected(probe.error());
  if (!*probe) {
    // Shown before the failure line, which does not say why.
    if (failure.count > 0) console::note("probe: " + generator::describe_failure(failure.cause, failure.text));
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
asio::awaitable<int> main_task(std::vector<std::string> argv) {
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
  const Result<void> outcome = co_await run(std::get<Args>(std::move(*parsed)));
  if (!outcome) {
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
  const auto os_error = [](int err) { return std::unexpected(error::job_read(std::strerror(err))); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::array<char, 1 << 16> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::valid_utf8(text)) return std::unexpected(error::job_read("stream did not contain valid UTF-8"));
  return text;
}

// ---------------------------------------------------------------------------
// The run. Set-up: read and validate the job, apply --corpus-dir.

asio::awaitable<Result<void>> run(Args args) {
  auto text = read_job_file(args.job);
  if (!text) co_return std::unexpected(text.error());
  auto job = job::Job::parse_json(*text);
  if (!job) co_return std::unexpected(job.error());
  if (args.corpus_dir) job->corpusDir = std::move(args.corpus_dir);

  auto corpus = corpus::load(job->profile, job->objective, job->corpusDir);
  if (!corpus) co_return std::unexpected(corpus.error());

  auto client = generator::make_client();
  if (!client) co_return std::unexpected(error::engine("HTTP client init: " + client.error()));

  if (args.vision_compatibility_probe) co_return co_await probe_mode(**client, *job, *corpus, args);

  std::shared_ptr<power::GpuSampler> sampler = power::NvmlSampler::try_new(job->gpuIds);
  if (!sampler) {
    write_all(stderr, "[bench] NVML unavailable \u2014 power/throttle/VRAM columns will be null\n");
    sampler = std::make_shared<power::NullSampler>();
  }
  protocol::Emitter emitter;
  phases::HttpRunner runner(**client, *job, *corpus);
  auto outcome = co_await phases::run(runner, *job, *corpus, std::move(sampler), emitter);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return Result<void>{};
}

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
  asio::co_spawn(*ioc, main_task(std::move(args)), [&](std::exception_ptr e, int s) {
    if (e) {
      fail_once(describe(e));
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
