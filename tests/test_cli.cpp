#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "settings.hpp"
#include "suite/v2/mod.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using bench::cli::Args;
using bench::cli::exact_engine_evidence;
using bench::cli::Info;
using bench::cli::parse_args;
using bench::error::Kind;
using bench::testing::ProcessOptions;
using bench::testing::ProcessResult;
using bench::testing::run_process;

const std::string kUsage =
    "usage: gpu-tarvel-bench --job job.json [--corpus-dir DIR] [--vision-compatibility-probe --engine-evidence "
    "IMAGE@sha256:DIGEST]\nother: --versions | --version/-V | --constants\n";

ProcessResult bench(std::vector<std::string> args, const ProcessOptions& options = {}) {
  args.insert(args.begin(), BENCH_BINARY);
  ProcessOptions o = options;
  o.limit = std::chrono::seconds(30);
  return run_process(args, o);
}

// A scratch directory that is removed again.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bench-cli-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& contents) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
  }

 private:
  fs::path path_;
};

// Exactly one harness-failure line, nothing on standard output, status 1.
void expect_failure(const ProcessResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[bench] harness failure: " + message + "\n");
}

TEST(CliParse, ValueOptionsFlagsAndLastValueWins) {
  const std::vector<std::string> a{"--corpus-dir", "c1", "--job", "j1", "--vision-compatibility-probe",
                                   "--engine-evidence", "e", "--job", "--version", "--corpus-dir", "c2"};
  const auto r = parse_args(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Args>(*r), (Args{"--version", "c2", "e", true}));
}

TEST(CliParse, InformationalAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Info> info;
    std::string usage_error;  // when no info
  };
  const std::string constants = bench::suite::v2::constants_json() + "\n";
  const Case cases[] = {
      {{}, std::nullopt, "--job is required"},
      {{"--vision-compatibility-probe"}, std::nullopt, "--job is required"},
      {{"--job"}, std::nullopt, "--job needs a path"},
      {{"--corpus-dir"}, std::nullopt, "--corpus-dir needs a path"},
      {{"--job", "j", "--engine-evidence"}, std::nullopt,
       "--engine-evidence needs an immutable engine artifact identity"},
      {{"--job=j"}, std::nullopt, "unknown argument '--job=j'"},
      {{"-Vh"}, std::nullopt, "unknown argument '-Vh'"},
      {{"--vers"}, std::nullopt, "unknown argument '--vers'"},
      {{"--bogus", "--version"}, std::nullopt, "unknown argument '--bogus'"},
      {{"--job"}, std::nullopt, "--job needs a path"},
      {{"--version", "--bogus"}, Info{"gpu-tarvel-bench 0.1.0\n", ""}, ""},
      {{"-V"}, Info{"gpu-tarvel-bench 0.1.0\n", ""}, ""},
      {{"--job", "x", "--versions"}, Info{"bench-v2\n", ""}, ""},
      {{"--constants", "--job"}, Info{constants, ""}, ""},
      {{"-h"}, Info{"", kUsage}, ""},
      {{"--help"}, Info{"", kUsage}, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_args(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args.front();
    if (c.info) {
      ASSERT_TRUE(r) << label;
      ASSERT_TRUE(std::holds_alternative<Info>(*r)) << label;
      EXPECT_EQ(std::get<Info>(*r), *c.info) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().kind, Kind::Usage) << label;
      EXPECT_EQ(r.error().payload, c.usage_error) << label;
    }
  }
}

TEST(EngineEvidence, AcceptsExactlyTheTwoForms) {
  const std::string hex(64, 'a');
  const std::string mixed = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
  ASSERT_EQ(mixed.size(), 64U);
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"vllm/vllm-openai@sha256:" + hex, true},
      {"sha256:" + hex, true},
      {"img@sha256:" + mixed, true},
      {"user@host/img@sha256:" + hex, true},
      {"  img  @sha256:" + hex, true},
      {"@sha256:" + hex, false},
      {"   @sha256:" + hex, false},
      {"\t\u3000@sha256:" + hex, false},
      {"img@sha256:" + hex.substr(1), false},
      {"img@sha256:" + hex + "a", false},
      {"img@sha256:" + hex.substr(1) + "g", false},
      {"SHA256:" + hex, false},
      {"sha256:" + hex.substr(1), false},
      {"sha256:" + hex + " ", false},
      {" sha256:" + hex, false},
      // The last marker decides, and never falls back to the bare form.
      {"sha256:" + hex + "@sha256:" + hex, true},
      {"img@sha256:" + hex + "@sha256:x", false},
      {"img:latest", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exact_engine_evidence(c.text), c.ok) << c.text;
}

TEST(ApiKeyChoice, FirstNonEmptyVariableWinsAndOnlyVisibleAsciiIsAccepted) {
  using bench::settings::choose_api_key;
  using Env = std::optional<std::string_view>;
  struct Case {
    Env bench;
    Env openai;
    std::optional<std::string> key;  // the key chosen, when the choice succeeds
    std::string error;               // else the Usage error's payload
  };
  const std::string refused = " must not contain control characters such as line breaks or tabs";
  const std::string invisible = " must hold only visible ASCII characters (no spaces, no other letters)";
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"", "", std::nullopt, ""},
      {"sk-bench", "sk-openai", "sk-bench", ""},
      {"", "sk-openai", "sk-openai", ""},
      {std::nullopt, "sk-openai", "sk-openai", ""},
      {"sk-\"q\\/%~!{}", std::nullopt, "sk-\"q\\/%~!{}", ""},
      {"!~", std::nullopt, "!~", ""},
      {"with space", std::nullopt, std::nullopt, "BENCH_API_KEY" + invisible},
      {"sk-\xc3\xa9", "sk-openai", std::nullopt, "BENCH_API_KEY" + invisible},
      {"", "sk-\x80", std::nullopt, "OPENAI_API_KEY" + invisible},
      {"sk-bench\n", std::nullopt, std::nullopt, "BENCH_API_KEY" + refused},
      {"sk\r\nX-Other: 1", "sk-openai", std::nullopt, "BENCH_API_KEY" + refused},
      {std::string_view("sk\0x", 4), std::nullopt, std::nullopt, "BENCH_API_KEY" + refused},
      {"\tsk", std::nullopt, std::nullopt, "BENCH_API_KEY" + refused},
      {"sk\x7f", std::nullopt, std::nullopt, "BENCH_API_KEY" + refused},
      {"\x1f", std::nullopt, std::nullopt, "BENCH_API_KEY" + refused},
      {"", "sk-openai\n", std::nullopt, "OPENAI_API_KEY" + refused},
      // Only the chosen key is looked at.
      {"sk-bench", "bad\n", "sk-bench", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bench.value_or("(unset)")) + " / " + std::string(c.openai.value_or("(unset)")));
    const auto got = choose_api_key(c.bench, c.openai);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.key);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, Kind::Usage);
      EXPECT_EQ(got.error().payload, c.error);
    }
  }
}

TEST(IoLimit, WholeMillisecondsUpToTheDefaultOrAUsageError) {
  using bench::settings::io_limit;
  using Env = std::optional<std::string_view>;
  using std::chrono::milliseconds;
  const std::string refused = "BENCH_IO_LIMIT_MS must be a whole number of milliseconds from 1 to 180000";
  struct Case {
    Env value;
    std::optional<milliseconds> limit;  // when accepted
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},   {"", std::nullopt, true},
      {"1500", milliseconds(1500), true},   {"1", milliseconds(1), true},
      {"180000", milliseconds(180000), true}, {"0180000", milliseconds(180000), true},
      {"0", std::nullopt, false},           {"180001", std::nullopt, false},
      {"99999999999999999999", std::nullopt, false}, {"-5", std::nullopt, false},
      {"1.5", std::nullopt, false},         {" 15", std::nullopt, false},
      {"15ms", std::nullopt, false},        {"abc", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(unset)")));
    const auto got = io_limit(c.value);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.limit);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, Kind::Usage);
      EXPECT_EQ(got.error().payload, refused);
    }
  }
}

TEST(ScrapeInterval, OffOrWholeMillisecondsInRangeOrAUsageError) {
  using bench::settings::scrape_interval;
  using Env = std::optional<std::string_view>;
  using std::chrono::milliseconds;
  const std::string refused =
      "BENCH_SCRAPE_MS must be 0 (off) or a whole number of milliseconds from 100 to 3600000";
  struct Case {
    Env value;
    std::optional<milliseconds> interval;  // absent: refused
  };
  const Case cases[] = {
      {std::nullopt, milliseconds(2000)}, {"", milliseconds(2000)},    {"0", milliseconds(0)},
      {"000", milliseconds(0)},           {"100", milliseconds(100)},  {"0250", milliseconds(250)},
      {"3600000", milliseconds(3600000)}, {"99", std::nullopt},        {"1", std::nullopt},
      {"3600001", std::nullopt},          {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},               {"2000ms", std::nullopt},    {" 2000", std::nullopt},
      {"off", std::nullopt},              {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(unset)")));
    const auto got = scrape_interval(c.value);
    if (c.interval) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.interval);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, Kind::Usage);
      EXPECT_EQ(got.error().payload, refused);
    }
  }
}

// The whole environment read through one lookup: what each variable becomes,
// and which complaint wins when several are bad.
TEST(Settings, ParseReadsEveryVariableAndReportsTheFirstBadOne) {
  using bench::settings::Settings;
  using Env = std::map<std::string, std::string>;
  const auto parse = [](const Env& env) {
    return bench::settings::parse([&](std::string_view name) -> std::optional<std::string_view> {
      const auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return std::string_view(it->second);
    });
  };

  const auto nothing = parse({});
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(*nothing, Settings{});

  const auto all = parse({{"BENCH_API_KEY", ""},
                          {"OPENAI_API_KEY", "sk-o"},
                          {"BENCH_IO_LIMIT_MS", "250"},
                          {"BENCH_SCRAPE_MS", "0"},
                          {"BENCH_RECORDS", "/tmp/r.jsonl"},
                          {"BENCH_CORPUS_DIR", "/corpus"},
                          {"BENCH_VERBOSE", "1"},
                          {"BENCH_PROGRESS", "plain"},
                          {"TERM", "dumb"},
                          {"NO_COLOR", ""}});
  ASSERT_TRUE(all) << all.error().message();
  Settings want;
  want.api_key = "sk-o";
  want.io_limit = std::chrono::milliseconds(250);
  want.scrape_interval = std::chrono::milliseconds(0);
  want.records_path = "/tmp/r.jsonl";
  want.corpus_dir = "/corpus";
  want.verbose = true;
  want.progress = "plain";
  want.term = "dumb";
  want.no_color = true;  // set, even to nothing
  EXPECT_EQ(*all, want);

  // Set but meaning nothing: an empty records path, a corpus directory that is
  // not UTF-8, a verbosity other than "1".
  const auto quiet = parse({{"BENCH_RECORDS", ""}, {"BENCH_CORPUS_DIR", "\xff\xfe"}, {"BENCH_VERBOSE", "yes"}});
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(*quiet, Settings{});

  struct Bad {
    Env env;
    std::string error;
  };
  const std::string io = "BENCH_IO_LIMIT_MS must be a whole number of milliseconds from 1 to 180000";
  const std::string scrape = "BENCH_SCRAPE_MS must be 0 (off) or a whole number of milliseconds from 100 to 3600000";
  const Bad bad[] = {
      {{{"BENCH_IO_LIMIT_MS", "0"}}, io},
      {{{"BENCH_API_KEY", "sk x"}},
       "BENCH_API_KEY must hold only visible ASCII characters (no spaces, no other letters)"},
      {{{"BENCH_API_KEY", "sk\n"}, {"BENCH_IO_LIMIT_MS", "x"}}, io},
      {{{"BENCH_API_KEY", "sk\n"}, {"BENCH_SCRAPE_MS", "5"}}, scrape},
      {{{"BENCH_SCRAPE_MS", "5"}, {"BENCH_IO_LIMIT_MS", "x"}}, io},
  };
  for (const auto& b : bad) {
    const auto got = parse(b.env);
    ASSERT_FALSE(got) << b.error;
    EXPECT_EQ(got.error().kind, Kind::Usage);
    EXPECT_EQ(got.error().payload, b.error);
  }
}

TEST(CliBinary, InformationalOutputs) {
  const auto version = bench({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "gpu-tarvel-bench 0.1.0\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(bench({"-V", "--nonsense"}).out, "gpu-tarvel-bench 0.1.0\n");

  const auto versions = bench({"--versions"});
  EXPECT_EQ(versions.status, 0);
  EXPECT_EQ(versions.out, "bench-v2\n");

  const auto constants = bench({"--constants"});
  EXPECT_EQ(constants.status, 0);
  EXPECT_EQ(constants.out, bench::suite::v2::constants_json() + "\n");
  EXPECT_EQ(constants.out.substr(0, 16), "{\n  \"bar_metric\"");
  EXPECT_EQ(constants.out.substr(constants.out.size() - 27), "  \"suite_seed\": 20260711\n}\n");

  const auto help = bench({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, kUsage);

  // A reader that went away does not turn an answer into a failure.
  ProcessOptions closed;
  closed.close_stdout = true;
  EXPECT_EQ(bench({"--constants"}, closed).status, 0);
}

TEST(CliBinary, UsageErrors) {
  expect_failure(bench({}), "usage error: --job is required");
  expect_failure(bench({"--job"}), "usage error: --job needs a path");
  expect_failure(bench({"--job=x.json"}), "usage error: unknown argument '--job=x.json'");
  expect_failure(bench({"--bogus", "--version"}), "usage error: unknown argument '--bogus'");
  // "--version" is taken as the job path, so the run fails reading it.
  expect_failure(bench({"--job", "--version"}), "job file could not be read: No such file or directory");
}

TEST(CliBinary, BadJobFiles) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string contents;
    std::string message;
  };
  const Case cases[] = {
      {"empty.json", "", "job file is not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"nomodel.json", R"({"baseUrl":"x"})", "job file is not valid JSON: missing field `model` at line 1 column 15"},
      {"utf8.json", "{\"baseUrl\":\"\xc3\x28\"}", "job file could not be read: stream did not contain valid UTF-8"},
      {"deep.json", std::string(200000, '['),
       "job file is not valid JSON: invalid type: sequence, expected a string at line 1 column 1"},
      {"deepkey.json", "{\"x\":" + std::string(200000, '['),
       "job file is not valid JSON: recursion limit exceeded at line 1 column 132"},
      {"hugeint.json", R"({"maxParallel":)" + std::string(400, '9') + "}",
       "job file is not valid JSON: number out of range at line 1 column 415"},
      {"profile.json", R"({"baseUrl":"u","model":"m","profile":"balanced "})",
       "job is invalid: unknown profile 'balanced '"},
      {"suite.json", R"({"baseUrl":"u","model":"m","profile":"balanced","suite":"bench-v1"})",
       "suite version bench-v1 is not supported by this binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(bench({"--job", dir.file(c.name, c.contents)}), c.message);
  }
  expect_failure(bench({"--job", (fs::temp_directory_path()).string()}), "job file could not be read: Is a directory");
}

TEST(CliBinary, HundredMegabyteJobFile) {
  TempDir dir;
  // A valid job followed by 100 MB of padding and one stray byte at the very end.
  std::string big = R"({"baseUrl":"u","model":"m","profile":"balanced"})";
  big.append(100u << 20, ' ');
  big += 'x';
  const auto r = bench({"--job", dir.file("big.json", big)});
  expect_failure(r, "job file is not valid JSON: trailing characters at line 1 column " +
                        std::to_string(big.size()));
}

// The settings reach the run: BENCH_CORPUS_DIR is where the corpus is looked
// for, and a key that cannot be sent is refused before the job file is read.
TEST(CliBinary, EnvironmentReachesTheRun) {
  TempDir dir;
  const std::string job = dir.file("job.json", R"({"baseUrl":"http://127.0.0.1:9/","model":"m","profile":"balanced"})");
  const std::string corpus = dir.file("balanced.jsonl", "not json\n");
  const std::string corpus_dir = fs::path(corpus).parent_path().string();
  ProcessOptions env_dir;
  env_dir.env = {{"BENCH_CORPUS_DIR", corpus_dir}};
  const auto bad_corpus = bench({"--job", job}, env_dir);
  EXPECT_EQ(bad_corpus.status, 1);
  EXPECT_EQ(bad_corpus.out, "");
  EXPECT_TRUE(bad_corpus.err.starts_with("[bench] harness failure: corpus error: bad line in " + corpus + ": "))
      << bad_corpus.err;

  ProcessOptions bad_key;
  bad_key.env = {{"OPENAI_API_KEY", "sk-\xc3\xa9t\xc3\xa9"}};
  expect_failure(bench({"--job", (fs::path(corpus_dir) / "missing.json").string()}, bad_key),
                 "usage error: OPENAI_API_KEY must hold only visible ASCII characters (no spaces, no other letters)");
}

// An engine that is down: the warm-up fails in silence, the probe measures
// nothing, and the first ladder point's lack of completions fails the run.
TEST(CliBinary, EngineDownFailsAtTheFirstPoint) {
  TempDir dir;
  const std::string job =
      dir.file("job.json", R"({"baseUrl":"http://127.0.0.1:9/","model":"m","profile":"balanced","maxParallel":1})");
  ProcessOptions options;
  options.unset_env = {"LD_LIBRARY_PATH"};
  const auto r = bench({"--job", job}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"event\":\"phase\",\"phase\":\"warmup\"}\n{\"event\":\"phase\",\"phase\":\"probe\"}\n"
            "{\"event\":\"phase\",\"phase\":\"ladder\"}\n");
  EXPECT_EQ(r.err,
            "[bench] NVML unavailable \u2014 power/throttle/VRAM columns will be null\n"
            "[bench] harness failure: engine produced no measurable response: first ladder point completed no "
            "requests\n");
}

}  // namespace
