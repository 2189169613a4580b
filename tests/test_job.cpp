#include <gtest/gtest.h>

#include <string>

#include "job.hpp"

namespace {

using bench::error::Kind;
using bench::job::Job;
using bench::job::RawPruning;
using bench::job::unknown_key_note;
using bench::job::UnknownKey;
using bench::suite::v2::LoadProfile;
using bench::suite::v2::Objective;

// A minimal valid job with `extra` members appended.
std::string job_with(const std::string& extra) {
  return R"({"baseUrl":"http://127.0.0.1:8000","model":"m","profile":"balanced")" + extra + "}";
}

struct FailCase {
  std::string text;
  Kind kind;
  std::string payload;
};

void expect_failures(const std::vector<FailCase>& cases) {
  for (const auto& c : cases) {
    const auto r = Job::parse_json(c.text);
    if (r) {
      ADD_FAILURE() << "accepted: " << c.text;
      continue;
    }
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().payload, c.payload) << c.text;
  }
}

TEST(JobDecode, StructuralErrorsCarryTheirPosition) {
  expect_failures({
      {R"({"baseUrl":"x"})", Kind::JobJson, "missing field `model` at line 1 column 15"},
      {R"({"model":"m","profile":"balanced"})", Kind::JobJson, "missing field `baseUrl` at line 1 column 34"},
      {"{\n  \"baseUrl\": \"x\",\n  \"model\": \"m\"\n}", Kind::JobJson, "missing field `profile` at line 4 column 1"},
      {R"({"model":"a","model":"a"})", Kind::JobJson, "duplicate field `model` at line 1 column 20"},
      // Fails on the key, before the repeated value (which is not even valid here).
      {R"({"maxParallel":1,"maxParallel":[)", Kind::JobJson, "duplicate field `maxParallel` at line 1 column 30"},
      {R"(["u","m"])", Kind::JobJson, "invalid length 2, expected struct RawJob with 15 elements at line 1 column 9"},
      {"[]", Kind::JobJson, "invalid length 0, expected struct RawJob with 15 elements at line 1 column 2"},
      {R"(["u","m","balanced",null,null,4,[],null,null,null,null,null,null,null,null,1])", Kind::JobJson,
       "trailing characters at line 1 column 76"},
      {job_with(R"(,"pruning":{})"), Kind::JobJson, "missing field `margin` at line 1 column 80"},
      {job_with(R"(,"pruning":[])"), Kind::JobJson,
       "invalid length 0, expected struct RawPruning with 3 elements at line 1 column 80"},
      {job_with(R"(,"pruning":{"margin":0.1,"margin":0.2})"), Kind::JobJson,
       "duplicate field `margin` at line 1 column 100"},
      {R"("x")", Kind::JobJson, "invalid type: string \"x\", expected struct RawJob at line 1 column 3"},
      {"5", Kind::JobJson, "invalid type: integer `5`, expected struct RawJob at line 1 column 1"},
      {"null", Kind::JobJson, "invalid type: null, expected struct RawJob at line 1 column 4"},
  });
}

TEST(JobDecode, TypeAndValueErrors) {
  expect_failures({
      {job_with(R"(,"maxParallel":4.0)"), Kind::JobJson,
       "invalid type: floating point `4.0`, expected u32 at line 1 column 85"},
      {job_with(R"(,"maxParallel":4e0)"), Kind::JobJson,
       "invalid type: floating point `4.0`, expected u32 at line 1 column 85"},
      {job_with(R"(,"maxParallel":-1)"), Kind::JobJson,
       "invalid value: integer `-1`, expected u32 at line 1 column 84"},
      {job_with(R"(,"maxParallel":-0)"), Kind::JobJson,
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 84"},
      {job_with(R"(,"maxParallel":null)"), Kind::JobJson, "invalid type: null, expected u32 at line 1 column 86"},
      {job_with(R"(,"maxParallel":"4")"), Kind::JobJson,
       "invalid type: string \"4\", expected u32 at line 1 column 85"},
      {job_with(R"(,"gpuIds":[0,4294967296])"), Kind::JobJson,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 90"},
      {job_with(R"(,"gpuIds":null)"), Kind::JobJson, "invalid type: null, expected a sequence at line 1 column 81"},
      {job_with(R"(,"gpuIds":{})"), Kind::JobJson, "invalid type: map, expected a sequence at line 1 column 77"},
      {job_with(R"(,"cpuPhysicalCores":18446744073709551616)"), Kind::JobJson,
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 107"},
      {job_with(R"(,"lockedClockMhz":true)"), Kind::JobJson,
       "invalid type: boolean `true`, expected f64 at line 1 column 89"},
      {job_with(R"(,"pruning":5)"), Kind::JobJson,
       "invalid type: integer `5`, expected struct RawPruning at line 1 column 79"},
      {job_with(R"(,"pruning":{"margin":0.1,"bars":[]})"), Kind::JobJson,
       "invalid type: sequence, expected a map at line 1 column 99"},
      {job_with(R"(,"pruning":{"margin":0.1,"incumbents":{"x":1.5}})"), Kind::JobJson,
       "invalid type: floating point `1.5`, expected i64 at line 1 column 113"},
      {job_with(R"(,"pruning":{"margin":0.1,"incumbents":{"x":9223372036854775808}})"), Kind::JobJson,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 129"},
      {R"({"baseUrl":5})", Kind::JobJson, "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"model":["a\n"]})", Kind::JobJson, "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"model":"a\"b\n"})", Kind::JobJson, "missing field `baseUrl` at line 1 column 18"},
      {R"({"baseUrl":"a\tb\u0001","profile":1})", Kind::JobJson,
       "invalid type: integer `1`, expected a string at line 1 column 35"},
      {R"(["u",7])", Kind::JobJson, "invalid type: integer `7`, expected a string at line 1 column 6"},
      {job_with(R"(,"maxParallel":1e400)"), Kind::JobJson, "number out of range at line 1 column 87"},
      // A string found is shown quoted, its controls escaped; other text as it is.
      {R"({"maxParallel":"q\"b\\n\n\r\t\u0000\u0001\u001f\u007f\b\f\u00e9\/"})", Kind::JobJson,
       "invalid type: string \"q\\\"b\\\\n\\n\\r\\t\\0\\u{1}\\u{1f}\\u{7f}\\u{8}\\u{c}\u00e9/\", expected u32 "
       "at line 1 column 66"},
  });
}

TEST(JobDecode, SyntaxErrors) {
  expect_failures({
      {"", Kind::JobJson, "EOF while parsing a value at line 1 column 0"},
      {"   \n ", Kind::JobJson, "EOF while parsing a value at line 2 column 1"},
      {"{", Kind::JobJson, "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", Kind::JobJson, "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", Kind::JobJson, "EOF while parsing a value at line 1 column 5"},
      {R"({"a":"x)", Kind::JobJson, "EOF while parsing a string at line 1 column 7"},
      {"[", Kind::JobJson, "EOF while parsing a list at line 1 column 1"},
      {R"({"a":1 "b":2})", Kind::JobJson, "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", Kind::JobJson, "expected `:` at line 1 column 6"},
      {R"({a:1})", Kind::JobJson, "key must be a string at line 1 column 2"},
      {R"({"a":1,})", Kind::JobJson, "trailing comma at line 1 column 8"},
      {R"({"x":[1,]})", Kind::JobJson, "trailing comma at line 1 column 9"},
      {R"({"x":[1 2]})", Kind::JobJson, "expected `,` or `]` at line 1 column 9"},
      {R"({"a":x})", Kind::JobJson, "expected value at line 1 column 6"},
      {R"({"a":nul})", Kind::JobJson, "expected ident at line 1 column 9"},
      {R"({"a":01})", Kind::JobJson, "invalid number at line 1 column 7"},
      {R"({"a":1.})", Kind::JobJson, "invalid number at line 1 column 8"},
      {R"({"a":-})", Kind::JobJson, "invalid number at line 1 column 7"},
      {R"({"a":"\q"})", Kind::JobJson, "invalid escape at line 1 column 8"},
      // Refused even where the value would be skipped: no number may be infinite.
      {R"({"x":1e400})", Kind::JobJson, "number out of range at line 1 column 10"},
      {"{\"a\":\"x\ny\"}", Kind::JobJson,
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {job_with("") + " x", Kind::JobJson, "trailing characters at line 1 column 70"},
      {job_with("") + std::string(1, '\0'), Kind::JobJson, "trailing characters at line 1 column 69"},
  });
}

// Each key decodes as its own kind: a value of the wrong kind names what the key
// wanted, and null is refused where the key is not nullable.
TEST(JobDecode, EachKeyWantsItsKind) {
  struct Case {
    std::string text;
    std::string token;  // the offending value; reading stops just after it
    std::string phrase;
  };
  const auto top = [](const std::string& key, const std::string& value) {
    return job_with(",\"" + key + "\":" + value);
  };
  const auto pruning = [](const std::string& members) { return job_with(R"(,"pruning":{)" + members + "}"); };
  const std::vector<Case> cases = {
      {R"({"baseUrl":true})", "true", "invalid type: boolean `true`, expected a string"},
      {R"({"model":true})", "true", "invalid type: boolean `true`, expected a string"},
      {R"({"profile":null})", "null", "invalid type: null, expected a string"},
      {R"({"baseUrl":null})", "null", "invalid type: null, expected a string"},
      {top("objective", "true"), "true", "invalid type: boolean `true`, expected a string"},
      {top("pruning", "true"), "true", "invalid type: boolean `true`, expected struct RawPruning"},
      {top("maxParallel", "true"), "true", "invalid type: boolean `true`, expected u32"},
      {top("gpuIds", "true"), "true", "invalid type: boolean `true`, expected a sequence"},
      {top("gpuIds", "[1,true]"), "true", "invalid type: boolean `true`, expected u32"},
      {top("gpuIds", "[null]"), "null", "invalid type: null, expected u32"},
      {top("suite", "true"), "true", "invalid type: boolean `true`, expected a string"},
      {top("corpusDir", "true"), "true", "invalid type: boolean `true`, expected a string"},
      {top("lockedClockMhz", "true"), "true", "invalid type: boolean `true`, expected f64"},
      {top("cpuPhysicalCores", "true"), "true", "invalid type: boolean `true`, expected u32"},
      {top("pcieNewErrors", "true"), "true", "invalid type: boolean `true`, expected u32"},
      {top("pcieMinGen", "true"), "true", "invalid type: boolean `true`, expected u32"},
      {top("pcieMinWidth", "-1"), "-1", "invalid value: integer `-1`, expected u32"},
      {top("pcieBandwidthGbps", "\"x\""), "\"x\"", "invalid type: string \"x\", expected f64"},
      {pruning(R"("margin":true)"), "true", "invalid type: boolean `true`, expected f64"},
      {pruning(R"("margin":null)"), "null", "invalid type: null, expected f64"},
      {pruning(R"("margin":0,"bars":true)"), "true", "invalid type: boolean `true`, expected a map"},
      {pruning(R"("margin":0,"bars":null)"), "null", "invalid type: null, expected a map"},
      {pruning(R"("margin":0,"bars":{"a":true})"), "true", "invalid type: boolean `true`, expected f64"},
      {pruning(R"("margin":0,"incumbents":[])"), "", "invalid type: sequence, expected a map"},
      {pruning(R"("margin":0,"incumbents":{"a":"1"})"), "\"1\"", "invalid type: string \"1\", expected i64"},
      {top("arrivals", "true"), "true", "invalid type: boolean `true`, expected struct RawArrivals"},
      {top("arrivals", R"({"process":1})"), "1", "invalid type: integer `1`, expected a string"},
      {top("arrivals", R"({"rates":5})"), "5", "invalid type: integer `5`, expected a sequence"},
      {top("arrivals", R"({"rates":{}})"), "", "invalid type: map, expected a sequence"},
      {top("arrivals", R"({"rates":[1,"2"]})"), "\"2\"", "invalid type: string \"2\", expected f64"},
      {top("arrivals", R"({"rates":[null]})"), "null", "invalid type: null, expected f64"},
      {top("arrivals", R"({"seconds":"75"})"), "\"75\"", "invalid type: string \"75\", expected f64"},
      {top("arrivals", R"({"maxInFlight":1.5})"), "1.5", "invalid type: floating point `1.5`, expected u32"},
      {top("arrivals", R"({"maxInFlight":-1})"), "-1", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    const auto r = Job::parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, Kind::JobJson) << c.text;
    // A container refused is refused before its bracket is read.
    const std::size_t stop = c.token.empty()
                                 ? c.text.find_last_of(c.phrase.starts_with("invalid type: map") ? "{" : "[")
                                 : c.text.rfind(c.token) + c.token.size();
    EXPECT_EQ(r.error().payload, c.phrase + " at line 1 column " + std::to_string(stop)) << c.text;
  }
}

TEST(JobDecode, NestingIsBoundedEverywhere) {
  // 127 open containers are fine; the 128th is refused, also inside an unknown key.
  const std::string ok = job_with(R"(,"x":)" + std::string(126, '[') + std::string(126, ']'));
  EXPECT_TRUE(Job::parse_json(ok).has_value());
  const std::string deep = job_with(R"(,"x":)" + std::string(127, '['));
  const auto r = Job::parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload, "recursion limit exceeded at line 1 column 199");
  // A million brackets stop at the same place without using the call stack.
  const auto huge = Job::parse_json("{\"x\":" + std::string(1'000'000, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().payload, "recursion limit exceeded at line 1 column 132");
  const auto arrays = Job::parse_json(std::string(1'000'000, '['));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().payload, "invalid type: sequence, expected a string at line 1 column 1");
}

TEST(JobDecode, InvalidUtf8InStringsIsRejected) {
  const auto r = Job::parse_json("{\"model\":\"a\xff\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload, "invalid unicode code point at line 1 column 12");
}

// A trailing surrogate escape with no leading one before it would decode to
// bytes that are not UTF-8 (and reach the engine as a body it cannot read):
// refused where it stands, as a lone leading one is.
TEST(JobDecode, LoneSurrogateEscapesAreRefusedWhereTheyStand) {
  expect_failures({
      {R"({"baseUrl":"h","model":"m\udc00","profile":"balanced"})", Kind::JobJson,
       "lone leading surrogate in hex escape at line 1 column 31"},
      {R"({"baseUrl":"h","model":"m\udfff\udc00","profile":"balanced"})", Kind::JobJson,
       "lone leading surrogate in hex escape at line 1 column 31"},
      {R"({"baseUrl":"h","model":"m\ud800","profile":"balanced"})", Kind::JobJson,
       "lone leading surrogate in hex escape at line 1 column 31"},
      {R"({"baseUrl":"h","model":"\\u\"\n\uDC01","profile":"balanced"})", Kind::JobJson,
       "lone leading surrogate in hex escape at line 1 column 37"},
      {R"({"a\udc00":1})", Kind::JobJson, "lone leading surrogate in hex escape at line 1 column 9"},
  });
  // A surrogate pair is one character, and an escaped backslash is no escape.
  const auto pair = Job::parse_json(R"({"baseUrl":"h","model":"m\ud83d\ude00\\udc00","profile":"balanced"})");
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->model, "m\xF0\x9F\x98\x80\\udc00");
}

TEST(JobDecode, MinimalJobTakesDefaults) {
  const auto job = Job::parse_json(job_with(""));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->baseUrl, "http://127.0.0.1:8000");
  EXPECT_EQ(job->model, "m");
  EXPECT_EQ(job->profile, LoadProfile::balanced);
  EXPECT_EQ(job->objective, std::nullopt);
  EXPECT_EQ(job->pruning, std::nullopt);
  EXPECT_EQ(job->maxParallel, 4U);
  EXPECT_TRUE(job->gpuIds.empty());
  EXPECT_EQ(job->corpusDir, std::nullopt);
  EXPECT_EQ(job->lockedClockMhz, std::nullopt);
  EXPECT_EQ(job->cpuPhysicalCores, std::nullopt);
}

TEST(JobDecode, FullJobEveryField) {
  const auto ok = Job::parse_json(R"({
    "baseUrl": "http://127.0.0.1:8000//", "model": "llama", "profile": "vision", "objective": "efficiency",
    "pruning": {"margin": 0.1, "bars": {"tps_per_watt": 3, "x": 1.5, "tps_per_watt": 4.5},
                "incumbents": {"tps_per_watt": -42}, "extra": {"deep": [1, {"a": null}]}},
    "maxParallel": 4294967295, "gpuIds": [0, 3, 4294967295], "suite": "bench-v2:vision:fixed:0123456789abcdef",
    "corpusDir": "/data/corpus", "lockedClockMhz": 1980, "cpuPhysicalCores": 32, "pcieNewErrors": 0,
    "pcieMinGen": 4, "pcieMinWidth": 16, "pcieBandwidthGbps": 24.5, "unknown": [{"a": [true, false]}, "x"]
  })");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->baseUrl, "http://127.0.0.1:8000");
  EXPECT_EQ(ok->profile, LoadProfile::vision);
  EXPECT_EQ(ok->objective, Objective::efficiency);
  const RawPruning want{0.1, {{"tps_per_watt", -42}}, {{"tps_per_watt", 4.5}, {"x", 1.5}}};
  EXPECT_EQ(ok->pruning, want);
  EXPECT_EQ(ok->maxParallel, 4294967295U);
  EXPECT_EQ(ok->gpuIds, (std::vector<std::uint32_t>{0, 3, 4294967295U}));
  EXPECT_EQ(ok->corpusDir, "/data/corpus");
  EXPECT_EQ(ok->lockedClockMhz, 1980.0);
  EXPECT_EQ(ok->cpuPhysicalCores, 32U);
  EXPECT_EQ(ok->pcieNewErrors, 0U);
  EXPECT_EQ(ok->pcieMinGen, 4U);
  EXPECT_EQ(ok->pcieMinWidth, 16U);
  EXPECT_EQ(ok->pcieBandwidthGbps, 24.5);
}

TEST(JobDecode, UnknownKeysAreCollectedNotRefused) {
  const auto job = Job::parse_json(
      job_with(R"(,"max_parallel":64,"pruning":{"margin":0.1,"marign":2,"bars":{"free_name":1}},"x":{"nested":1},)"
               R"("max_parallel":65,"gpuIds":[1])"));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->maxParallel, 4U);  // the misspelt key changes nothing
  EXPECT_EQ(job->unknown_keys, (std::vector<UnknownKey>{{"", "max_parallel"}, {"pruning", "marign"}, {"", "x"}}));
  // The array form has no keys to miss.
  const auto array = Job::parse_json(R"(["u","m","balanced"])");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->unknown_keys.empty());
}

TEST(JobDecode, UnknownKeyNotesSuggestTheClosestKnownKey) {
  struct Case {
    UnknownKey key;
    std::string note;
  };
  const std::string dash = "\xe2\x80\x94";
  const std::vector<Case> cases = {
      {{"", "max_parallel"}, "unknown key `max_parallel` ignored " + dash + " did you mean `maxParallel`?"},
      {{"", "MAXPARALLEL"}, "unknown key `MAXPARALLEL` ignored " + dash + " did you mean `maxParallel`?"},
      {{"", "base-url"}, "unknown key `base-url` ignored " + dash + " did you mean `baseUrl`?"},
      {{"", "maxParalel"}, "unknown key `maxParalel` ignored " + dash + " did you mean `maxParallel`?"},
      {{"", "modle"}, "unknown key `modle` ignored " + dash + " did you mean `model`?"},
      {{"", "gpu_id"}, "unknown key `gpu_id` ignored " + dash + " did you mean `gpuIds`?"},
      {{"", "corpus_directory"}, "unknown key `corpus_directory` ignored"},
      {{"", "foo"}, "unknown key `foo` ignored"},
      {{"", "margin"}, "unknown key `margin` ignored"},  // a pruning key is not offered at the top
      {{"pruning", "marign"}, "unknown key `pruning.marign` ignored " + dash + " did you mean `pruning.margin`?"},
      {{"pruning", "bar"}, "unknown key `pruning.bar` ignored " + dash + " did you mean `pruning.bars`?"},
      {{"pruning", "bxr"}, "unknown key `pruning.bxr` ignored"},  // two edits from a four-letter key
      {{"", std::string(500, 'a')}, "unknown key `" + std::string(500, 'a') + "` ignored"},
  };
  for (const auto& c : cases) EXPECT_EQ(unknown_key_note(c.key), c.note) << c.key.name;
}

TEST(JobDecode, ArrayForms) {
  const auto job = Job::parse_json(R"(["http://h/","m","decode_heavy","serving",[0.2,{"a":7}],0,[1,2]])");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->baseUrl, "http://h");
  EXPECT_EQ(job->profile, LoadProfile::decode_heavy);
  EXPECT_EQ(job->objective, Objective::serving);
  EXPECT_EQ(job->pruning, (RawPruning{0.2, {{"a", 7}}, {}}));
  EXPECT_EQ(job->maxParallel, 1U);
  EXPECT_EQ(job->gpuIds, (std::vector<std::uint32_t>{1, 2}));

  // Every position lands in its own field.
  const auto full =
      bench::job::decode_raw(R"(["u","m","balanced","single_shot",[0.5],8,[9],"bench-v2","c",1.5,2,3,4,5,6.5])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->baseUrl, "u");
  EXPECT_EQ(full->model, "m");
  EXPECT_EQ(full->profile, "balanced");
  EXPECT_EQ(full->objective, "single_shot");
  EXPECT_EQ(full->pruning, (RawPruning{0.5, {}, {}}));
  EXPECT_EQ(full->maxParallel, 8U);
  EXPECT_EQ(full->gpuIds, (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(full->suite, "bench-v2");
  EXPECT_EQ(full->corpusDir, "c");
  EXPECT_EQ(full->lockedClockMhz, 1.5);
  EXPECT_EQ(full->cpuPhysicalCores, 2U);
  EXPECT_EQ(full->pcieNewErrors, 3U);
  EXPECT_EQ(full->pcieMinGen, 4U);
  EXPECT_EQ(full->pcieMinWidth, 5U);
  EXPECT_EQ(full->pcieBandwidthGbps, 6.5);
}

TEST(JobDecode, NullMeansAbsentWhereAllowed) {
  const auto job = Job::parse_json(job_with(
      R"(,"objective":null,"pruning":null,"suite":null,"corpusDir":null,"lockedClockMhz":null,)"
      R"("cpuPhysicalCores":null,"pcieNewErrors":null,"pcieMinGen":null,"pcieMinWidth":null,"pcieBandwidthGbps":null)"));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->objective, std::nullopt);
  EXPECT_EQ(job->pruning, std::nullopt);
  EXPECT_EQ(job->pcieMinGen, std::nullopt);
}

TEST(JobValidate, FailuresInTheirOrder) {
  const auto j = [](const std::string& base, const std::string& profile, const std::string& extra) {
    return R"({"baseUrl":")" + base + R"(","model":"m","profile":")" + profile + "\"" + extra + "}";
  };
  expect_failures({
      {j("u", "balanced", R"(,"suite":"bench-v1")"), Kind::UnsupportedSuite, "bench-v1"},
      {j("u", "balanced", R"(,"suite":"bench-v2x")"), Kind::UnsupportedSuite, "bench-v2x"},
      {j("u", "balanced", R"(,"suite":"")"), Kind::UnsupportedSuite, ""},
      {j("", "nope", R"(,"suite":"bench-v3")"), Kind::UnsupportedSuite, "bench-v3"},
      {j("u", "balanced ", ""), Kind::JobInvalid, "unknown profile 'balanced '"},
      {j("u", "Balanced", ""), Kind::JobInvalid, "unknown profile 'Balanced'"},
      {j("", "nope", ""), Kind::JobInvalid, "unknown profile 'nope'"},
      {j("u", "balanced", R"(,"objective":"Serving")"), Kind::JobInvalid, "unknown objective 'Serving'"},
      {j("", "balanced", R"(,"objective":"x")"), Kind::JobInvalid, "unknown objective 'x'"},
      {j("", "balanced", ""), Kind::JobInvalid, "baseUrl is empty"},
      // The open-loop record's values, checked after the others.
      {j("", "balanced", R"(,"arrivals":{"process":"x"})"), Kind::JobInvalid, "baseUrl is empty"},
      {j("u", "balanced", R"(,"arrivals":{"process":"Poisson"})"), Kind::JobInvalid,
       "unknown arrival process 'Poisson'"},
      {j("u", "balanced", R"(,"arrivals":{"process":"x","rates":[]})"), Kind::JobInvalid,
       "unknown arrival process 'x'"},
      {j("u", "balanced", R"(,"arrivals":{"rates":[]})"), Kind::JobInvalid, "arrivals.rates is empty"},
      {j("u", "balanced", R"(,"arrivals":{"rates":[2,0]})"), Kind::JobInvalid, "arrival rate 0.0 is not above 0"},
      {j("u", "balanced", R"(,"arrivals":{"rates":[-0.5]})"), Kind::JobInvalid, "arrival rate -0.5 is not above 0"},
      {j("u", "balanced", R"(,"arrivals":{"seconds":0})"), Kind::JobInvalid, "arrivals.seconds 0.0 is not above 0"},
      {j("u", "balanced", R"(,"arrivals":{"seconds":-3})"), Kind::JobInvalid, "arrivals.seconds -3.0 is not above 0"},
      {j("u", "balanced", R"(,"arrivals":{"maxInFlight":0})"), Kind::JobInvalid,
       "arrivals.maxInFlight is 0, expected at least 1"},
  });
  const auto message = Job::parse_json(j("u", "balanced", R"(,"suite":"bench-v1")")).error().message();
  EXPECT_EQ(message, "suite version bench-v1 is not supported by this binary");
}

// The open-loop record: its defaults (the in-flight cap follows maxParallel
// above 1024), its rates put in order once each, null as absent, repeated
// keys refused and unknown keys noted like the job's own.
TEST(JobDecode, ArrivalsRecord) {
  using bench::arrivals::Process;
  using bench::job::Arrivals;
  struct Case {
    std::string extra;
    std::optional<Arrivals> want;
  };
  for (const auto& c : std::vector<Case>{
           {"", std::nullopt},
           {R"(,"arrivals":null)", std::nullopt},
           {R"(,"arrivals":{})", Arrivals{Process::poisson, {}, 75.0, 1024}},
           {R"(,"maxParallel":2048,"arrivals":{"rates":null,"seconds":null})",
            Arrivals{Process::poisson, {}, 75.0, 2048}},
           {R"(,"arrivals":{"process":"constant","rates":[8,0.5,2,8],"seconds":20,"maxInFlight":3})",
            Arrivals{Process::constant, {0.5, 2, 8}, 20.0, 3}},
           {R"(,"arrivals":["poisson",[1],5])", Arrivals{Process::poisson, {1}, 5.0, 1024}},
       }) {
    const auto job = Job::parse_json(job_with(c.extra));
    ASSERT_TRUE(job) << c.extra << ": " << job.error().message();
    EXPECT_EQ(job->arrivals, c.want) << c.extra;
  }
  expect_failures({
      {job_with(R"(,"arrivals":{"seconds":5,"seconds":5})"), Kind::JobJson,
       "duplicate field `seconds` at line 1 column 101"},
      {job_with(R"(,"arrivals":{},"arrivals":{})"), Kind::JobJson, "duplicate field `arrivals` at line 1 column 92"},
      {job_with(R"(,"arrivals":["poisson",[1],5,6,7])"), Kind::JobJson, "trailing characters at line 1 column 99"},
  });
  const auto noted = Job::parse_json(job_with(R"(,"arrivals":{"rate":[1],"seconds":5})"));
  ASSERT_TRUE(noted) << noted.error().message();
  EXPECT_EQ(noted->arrivals->rates, std::vector<double>{});
  ASSERT_EQ(noted->unknown_keys, (std::vector<UnknownKey>{{"arrivals", "rate"}}));
  EXPECT_EQ(unknown_key_note(noted->unknown_keys[0]),
            "unknown key `arrivals.rate` ignored \u2014 did you mean `arrivals.rates`?");
}

TEST(JobValidate, AcceptedValues) {
  struct Case {
    std::string extra;
    std::optional<Objective> objective;
  };
  for (const auto& c :
       {Case{R"(,"suite":"bench-v2")", std::nullopt}, Case{R"(,"suite":"bench-v2:")", std::nullopt},
        Case{R"(,"suite":"bench-v2:anything at all")", std::nullopt}, Case{R"(,"objective":"")", std::nullopt},
        Case{R"(,"objective":"null")", std::nullopt}, Case{R"(,"objective":"interactive")", Objective::interactive},
        Case{R"(,"objective":"single_shot")", Objective::single_shot},
        Case{R"(,"objective":"throughput")", Objective::throughput}}) {
    const auto job = Job::parse_json(job_with(c.extra));
    ASSERT_TRUE(job) << c.extra << ": " << job.error().message();
    EXPECT_EQ(job->objective, c.objective) << c.extra;
  }
  struct Url {
    const char* in;
    const char* out;
  };
  for (const auto& u : {Url{"http://h:1", "http://h:1"}, Url{"http://h:1/", "http://h:1"},
                        Url{"http://h:1///", "http://h:1"}, Url{"/", ""}}) {
    const auto job = Job::parse_json(std::string(R"({"baseUrl":")") + u.in + R"(","model":"m","profile":"vision"})");
    ASSERT_TRUE(job) << u.in;
    EXPECT_EQ(job->baseUrl, u.out);
  }
}

}  // namespace
