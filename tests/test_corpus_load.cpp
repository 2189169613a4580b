// Corpus lookup, line rules, image declarations, failures and the shipped files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "support/temp_dir.hpp"
#include "suite/v2/rng.hpp"

namespace fs = std::filesystem;
namespace v2 = bench::suite::v2;
namespace corpus = bench::corpus;
using v2::LoadProfile;
using v2::Objective;

namespace {

using bench::testing::TempDir;

class WorkingDir {
 public:
  explicit WorkingDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

const std::string kShippedDir = std::string(BENCH_TEST_SOURCE_DIR) + "/prompt-corpus/bench-v2";
const std::string kVisionDecl = R"("images":[{"count":1,"width":336,"height":336}])";
const std::string kVisionSpec = "Some(ImageSpec { count: 1, width: 336, height: 336 })";

std::string file_of(LoadProfile p) { return std::string(v2::name(p)) + ".jsonl"; }

std::string replace_path(std::string text, const std::string& path) {
  const std::size_t at = text.find("{path}");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

}  // namespace

TEST(CorpusLoad, EachFailureRowGivesItsMessage) {
  struct Case {
    const char* what;
    LoadProfile profile;
    std::string content;
    std::string payload;  // "{path}" stands for the corpus file
  };
  const std::string vision_ok = "{\"prompt\":\"p\"," + kVisionDecl + "}\n";
  const std::vector<Case> cases = {
      {"invalid byte", LoadProfile::balanced, "{\"prompt\":\"a\xff\"}\n",
       "read {path}: stream did not contain valid UTF-8"},
      {"overlong form", LoadProfile::balanced, "{\"prompt\":\"\xc0\xaf\"}\n",
       "read {path}: stream did not contain valid UTF-8"},
      {"encoded surrogate", LoadProfile::balanced, "{\"prompt\":\"\xed\xa0\x80\"}\n",
       "read {path}: stream did not contain valid UTF-8"},
      {"cut-off sequence at the end", LoadProfile::balanced, "{\"prompt\":\"a\"}\n\xe2\x82",
       "read {path}: stream did not contain valid UTF-8"},
      {"not JSON", LoadProfile::balanced, "{\"prompt\":\"a\"}\n?\n",
       "bad line in {path}: expected value at line 1 column 1"},
      {"truncated object", LoadProfile::balanced, "{\"prompt\":\"a\"}\n{\"prompt\":\"b\"\n",
       "bad line in {path}: EOF while parsing an object at line 1 column 14"},
      {"trailing characters", LoadProfile::balanced, "{\"prompt\":\"a\"} x\n",
       "bad line in {path}: trailing characters at line 1 column 16"},
      {"two values", LoadProfile::balanced, "{\"prompt\":\"a\"}{}\n",
       "bad line in {path}: trailing characters at line 1 column 15"},
      {"NUL after the value", LoadProfile::balanced, std::string("{\"prompt\":\"a\"}\0x\n", 17),
       "bad line in {path}: trailing characters at line 1 column 15"},
      {"raw control character", LoadProfile::balanced, "{\"prompt\":\"a\x01\"}\n",
       "bad line in {path}: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      // The reader decodes these to bytes that are not UTF-8; they would reach request bodies.
      {"lone trailing surrogate escape in the prompt", LoadProfile::balanced,
       "{\"prompt\":\"ok\"}\n{\"prompt\":\"a\\udc00\"}\n",
       "bad line in {path}: lone leading surrogate in hex escape at line 1 column 18"},
      {"lone trailing surrogate escape in an ignored key", LoadProfile::balanced,
       "{\"x\\udfff\":1,\"prompt\":\"a\"}\n", "bad line in {path}: lone leading surrogate in hex escape at line 1 column 9"},
      {"vision declaration in balanced", LoadProfile::balanced, "{\"prompt\":\"a\"," + kVisionDecl + "}\n",
       "image declaration in {path} does not match None"},
      {"any one-element images array in balanced", LoadProfile::balanced, "{\"prompt\":\"a\",\"images\":[1]}\n",
       "image declaration in {path} does not match None"},
      {"declaration on a line without a prompt", LoadProfile::decode_heavy,
       "{\"prompt\":\"a\"}\n{\"images\":[{}]}\n", "image declaration in {path} does not match None"},
      {"vision line without images", LoadProfile::vision, vision_ok + "{\"prompt\":\"q\"}\n",
       "image declaration in {path} does not match " + kVisionSpec},
      {"count written 1.0", LoadProfile::vision,
       "{\"prompt\":\"a\",\"images\":[{\"count\":1.0,\"width\":336,\"height\":336}]}\n",
       "image declaration in {path} does not match " + kVisionSpec},
      {"count written as a string", LoadProfile::vision,
       "{\"prompt\":\"a\",\"images\":[{\"count\":\"1\",\"width\":336,\"height\":336}]}\n",
       "image declaration in {path} does not match " + kVisionSpec},
      {"other width", LoadProfile::vision,
       "{\"prompt\":\"a\",\"images\":[{\"count\":1,\"width\":335,\"height\":336}]}\n",
       "image declaration in {path} does not match " + kVisionSpec},
      {"missing height", LoadProfile::vision, "{\"prompt\":\"a\",\"images\":[{\"count\":1,\"width\":336}]}\n",
       "image declaration in {path} does not match " + kVisionSpec},
      {"two images in vision", LoadProfile::vision,
       "{\"prompt\":\"a\",\"images\":[{\"count\":1,\"width\":336,\"height\":336},{}]}\n",
       "image declaration in {path} does not match " + kVisionSpec},
      {"empty object in vision", LoadProfile::vision, vision_ok + "{}\n",
       "image declaration in {path} does not match " + kVisionSpec},
      {"array line in vision", LoadProfile::vision, vision_ok + "[" + vision_ok.substr(0, vision_ok.size() - 1) + "]\n",
       "image declaration in {path} does not match " + kVisionSpec},
      {"no usable prompt", LoadProfile::balanced,
       "{}\n[]\n\"text\"\n{\"prompt\":\"\"}\n{\"prompt\":5}\n{\"prompt\":null}\n{\"x\":{\"prompt\":\"nested\"}}\n",
       "no prompts in {path}"},
      {"empty file", LoadProfile::balanced, "", "no prompts in {path}"},
      {"blank lines only", LoadProfile::context_max, "\n \r\n\t\n\r\n", "no prompts in {path}"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir.write(file_of(c.profile), c.content);
    const auto got = corpus::load(c.profile, Objective::serving, dir.str());
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind, bench::error::Kind::Corpus) << c.what;
    EXPECT_EQ(got.error().payload, replace_path(c.payload, file.string())) << c.what;
  }
}

// A line that is not JSON is named in the job decoder's words, at the byte where
// the parser stopped.
TEST(CorpusLoad, SyntaxFaultsInTheDecodersWords) {
  struct Case {
    std::string line;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {R"({"prompt":"a",})", "trailing comma at line 1 column 15"},
      {R"({"prompt":"a","x":[1,]})", "trailing comma at line 1 column 22"},
      {R"({"prompt":"a",)", "EOF while parsing a value at line 1 column 15"},
      {R"({"prompt":"a","x":[)", "EOF while parsing a list at line 1 column 20"},
      {R"({"prompt":nul})", "expected ident at line 1 column 14"},
      {R"({"prompt":-})", "invalid number at line 1 column 12"},
      {R"({"prompt":"a\)", "EOF while parsing a string at line 1 column 13"},
      {R"({"prompt":"\u12"})", "invalid escape at line 1 column 12"},
      {R"({"prompt":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {std::string("\0{}", 3), "expected value at line 1 column 1"},
      {std::string("{\"prompt\":\"a\0\"}", 15),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {R"({"prompt":1e400})", "number out of range at line 1 column 11"},
  };
  for (const Case& c : cases) {
    const auto got = corpus::line_prompt(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_EQ(got.error().payload, c.fault) << c.line;
  }
}

TEST(CorpusLoad, LineRulesAndAcceptedShapes) {
  TempDir dir;
  // CR LF, blank and white-space lines (a no-break space included), lines that carry
  // no prompt, images arrays that are no declaration, and a last line without a terminator.
  dir.write("balanced.jsonl",
            "\r\n  \n{\"prompt\":\"a\",\"images\":[]}\r\n\t\n \xc2\xa0{\"prompt\":\"b\",\"images\":[{\"count\":1,"
            "\"width\":336,\"height\":336},{}]} \r\n{}\n[]\n\"s\"\n{\"prompt\":\"\"}\n{\"images\":{\"count\":1}}\n"
            "{\"deep\":[[[[{\"prompt\":\"x\"}]]]],\"prompt\":\"c\"}");
  const auto got = corpus::load(LoadProfile::balanced, Objective::throughput, dir.str());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->prompts.size(), 1000u);
  EXPECT_EQ(got->prompts[0], "Session 184arpy. a");
  EXPECT_EQ(got->prompts[1], "Session h0w7wl. b");
  EXPECT_EQ(got->prompts[999], "Session 2n591r. a");
  const char* raw[] = {"a", "b", "c"};
  for (std::uint32_t k = 0; k < 1000; ++k) {
    ASSERT_EQ(got->prompts[k], "Session " + v2::rng::session_tag(k, v2::kSuiteSeed) + ". " + raw[k % 3]) << k;
  }
  EXPECT_EQ(got->probe_prompt, "a");
  EXPECT_FALSE(got->output_lens.has_value());
  EXPECT_FALSE(got->sampled);
  EXPECT_FALSE(got->image.has_value());
  EXPECT_EQ(got->profile, LoadProfile::balanced);
  EXPECT_EQ(got->image_cursor.peek(), 0u);
}

TEST(CorpusLoad, SurrogatePairsAndEscapedBackslashesStillLoad) {
  TempDir dir;
  // A pair is one character; "\\udc00" is a backslash and letters, no escape.
  dir.write("balanced.jsonl", "{\"prompt\":\"a\\ud83d\\ude00\\\\udc00\"}\n");
  const auto got = corpus::load(LoadProfile::balanced, std::nullopt, dir.str());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->probe_prompt, "a\xF0\x9F\x98\x80\\udc00");
}

TEST(CorpusLoad, MoreThanAThousandPromptsUsesTheFirstThousand) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "{\"prompt\":\"p" + std::to_string(i) + "\"}\n";
  dir.write("decode_heavy.jsonl", text);
  const auto got = corpus::load(LoadProfile::decode_heavy, std::nullopt, dir.str());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->prompts.size(), 1000u);
  EXPECT_EQ(got->prompts[0], "Session 184arpy. p0");
  EXPECT_EQ(got->prompts[999], "Session 2n591r. p999");
  EXPECT_EQ(got->probe_prompt, "p0");
}

TEST(CorpusLoad, IdentityFollowsObjectiveAndProfile) {
  TempDir dir;
  dir.write("balanced.jsonl", "{\"prompt\":\"one\"}\n{\"prompt\":\"two\"}\n");
  dir.write("vision.jsonl", "{\"prompt\":\"look\"," + kVisionDecl + "}\n");

  const auto plain = corpus::load(LoadProfile::balanced, std::nullopt, dir.str());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->bench_version,
            "bench-v2:balanced@" + corpus::corpus_hash16_with_images(plain->prompts, std::nullopt, std::nullopt));
  for (Objective o : {Objective::interactive, Objective::single_shot, Objective::throughput, Objective::efficiency}) {
    const auto same = corpus::load(LoadProfile::balanced, o, dir.str());
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->bench_version, plain->bench_version) << v2::name(o);
  }

  const auto serving = corpus::load(LoadProfile::balanced, Objective::serving, dir.str());
  ASSERT_TRUE(serving.has_value());
  EXPECT_TRUE(serving->sampled);
  ASSERT_TRUE(serving->output_lens.has_value());
  EXPECT_EQ(*serving->output_lens, v2::rng::sample_output_lens(LoadProfile::balanced, v2::kSuiteSeed, 1000));
  EXPECT_EQ(serving->prompts, plain->prompts);
  EXPECT_EQ(serving->bench_version, "bench-v2:balanced+sampled-s20260711@" +
                                        corpus::corpus_hash16_with_images(serving->prompts, serving->output_lens,
                                                                          std::nullopt));
  EXPECT_NE(serving->bench_version.substr(serving->bench_version.size() - 16), plain->bench_version.substr(18));

  const auto vision = corpus::load(LoadProfile::vision, Objective::interactive, dir.str());
  ASSERT_TRUE(vision.has_value()) << vision.error().message();
  EXPECT_EQ(vision->image, v2::kVisionImage);
  EXPECT_EQ(vision->bench_version,
            "bench-v2:vision@" + corpus::corpus_hash16_with_images(vision->prompts, std::nullopt, v2::kVisionImage));
}

TEST(CorpusLookup, CandidatesInOrder) {
  TempDir env_dir;
  const auto dirs = corpus::corpus_dir_candidates(std::string("explicit"), env_dir.str());
  ASSERT_EQ(dirs.size(), 5u);
  EXPECT_EQ(dirs[0], fs::path("explicit"));
  EXPECT_EQ(dirs[1], env_dir.path());
  EXPECT_TRUE(dirs[2].string().ends_with("/../../apps/controller/api/prompt-corpus/bench-v2")) << dirs[2];
  EXPECT_EQ(dirs[3], fs::path("apps/controller/api/prompt-corpus/bench-v2"));
  EXPECT_EQ(dirs[4], fs::path("prompt-corpus/bench-v2"));

  EXPECT_EQ(corpus::corpus_dir_candidates(std::nullopt, std::nullopt).size(), 3u);
}

TEST(CorpusLookup, FirstDirectoryHoldingTheFileWins) {
  TempDir empty, with_file, other, link_dir, dir_named_like_file;
  with_file.write("balanced.jsonl", "{\"prompt\":\"w\"}\n");
  other.write("balanced.jsonl", "{\"prompt\":\"o\"}\n");
  fs::create_symlink(with_file.path() / "balanced.jsonl", link_dir.path() / "balanced.jsonl");
  fs::create_directory(dir_named_like_file.path() / "balanced.jsonl");

  const std::vector<fs::path> order{empty.path(), dir_named_like_file.path(), link_dir.path(), other.path()};
  const auto chosen = corpus::first_corpus_dir(LoadProfile::balanced, order);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, link_dir.path()) << "a symbolic link to a regular file counts; a directory does not";

  const std::vector<fs::path> none{empty.path(), dir_named_like_file.path()};
  const auto missing = corpus::first_corpus_dir(LoadProfile::vision, none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, bench::error::Kind::Corpus);
  EXPECT_EQ(missing.error().payload, "no vision.jsonl found in any corpus dir");
}

TEST(CorpusLookup, ExplicitAndEnvironmentDirsFallThroughWhenTheFileIsMissing) {
  TempDir empty, env_dir, explicit_dir;
  env_dir.write("balanced.jsonl", "{\"prompt\":\"from env\"}\n");
  explicit_dir.write("balanced.jsonl", "{\"prompt\":\"explicit\"}\n");
  {
    // An explicit dir that lacks the file is no error: the environment's dir is next.
    const auto got = corpus::load(LoadProfile::balanced, std::nullopt, empty.str(), env_dir.str());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->probe_prompt, "from env");
    // An explicit dir that has it wins over the environment.
    const auto expl = corpus::load(LoadProfile::balanced, std::nullopt, explicit_dir.str(), env_dir.str());
    ASSERT_TRUE(expl.has_value());
    EXPECT_EQ(expl->probe_prompt, "explicit");
  }
  {
    // BENCH_CORPUS_DIR without the file: the directory recorded at build time still finds
    // the shipped corpus, from a working directory that has no corpus of its own.
    WorkingDir cwd(empty.path());
    const auto dir = corpus::resolve_corpus_dir(LoadProfile::balanced, std::nullopt, empty.str());
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    EXPECT_EQ(fs::canonical(*dir), fs::canonical(kShippedDir));
    EXPECT_EQ(*dir, corpus::corpus_dir_candidates(std::nullopt, empty.str())[1]);  // [0] is the environment's
  }
}

TEST(CorpusLookup, NamedDirectoriesPassedOverAreNoted) {
  TempDir empty, env_dir, explicit_dir;
  env_dir.write("balanced.jsonl", "{\"prompt\":\"from env\"}\n");
  explicit_dir.write("balanced.jsonl", "{\"prompt\":\"explicit\"}\n");
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> explicit_dir;
    std::vector<std::string> notes;  // "{used}" stands for the directory the lookup chose
  };
  const Case cases[] = {
      {"nothing named", std::nullopt, std::nullopt, {}},
      {"the named directory supplies the file", std::nullopt, explicit_dir.str(), {}},
      {"explicit wins; the environment's is not looked at", empty.str(), explicit_dir.str(), {}},
      {"explicit passed over for the environment's",
       env_dir.str(),
       empty.str(),
       {"corpus directory `" + empty.str() + "` (--corpus-dir) has no balanced.jsonl \u2014 using `{used}`"}},
      {"both passed over",
       empty.str(),
       empty.str(),
       {"corpus directory `" + empty.str() + "` (--corpus-dir) has no balanced.jsonl \u2014 using `{used}`",
        "corpus directory `" + empty.str() + "` (BENCH_CORPUS_DIR) has no balanced.jsonl \u2014 using `{used}`"}},
      {"the environment's passed over",
       empty.str(),
       std::nullopt,
       {"corpus directory `" + empty.str() + "` (BENCH_CORPUS_DIR) has no balanced.jsonl \u2014 using `{used}`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = corpus::load(LoadProfile::balanced, std::nullopt, c.explicit_dir, c.env);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    std::vector<std::string> want;
    for (const auto& note : c.notes) {
      std::string text = note;
      text.replace(text.find("{used}"), 6, loaded->dir.string());
      want.push_back(text);
    }
    EXPECT_EQ(corpus::passed_over_notes(LoadProfile::balanced, c.explicit_dir, "--corpus-dir", loaded->dir, c.env),
              want);
    if (!c.notes.empty()) {
      EXPECT_NE(loaded->dir, fs::path(empty.str()));
    }
  }
}

TEST(CorpusLoad, HostileLinesFailCleanly) {
  TempDir dir;
  const fs::path file = dir.path() / "balanced.jsonl";

  // A million nested arrays: refused at the nesting limit, without recursion.
  dir.write("balanced.jsonl", "{\"prompt\":\"a\"}\n" + std::string(1000000, '[') + "\n");
  auto deep = corpus::load(LoadProfile::balanced, std::nullopt, dir.str());
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().payload, "bad line in " + file.string() + ": recursion limit exceeded at line 1 column 128");

  // Nesting below the limit is fine.
  dir.write("balanced.jsonl", "{\"prompt\":\"a\",\"x\":" + std::string(120, '[') + std::string(120, ']') + "}\n");
  EXPECT_TRUE(corpus::load(LoadProfile::balanced, std::nullopt, dir.str()).has_value());

  // A 50 MB line whose string never ends.
  const std::string big(50u << 20, 'x');
  dir.write("balanced.jsonl", "{\"prompt\":\"" + big + "\n");
  auto cut = corpus::load(LoadProfile::balanced, std::nullopt, dir.str());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, bench::error::Kind::Corpus);
  EXPECT_EQ(cut.error().payload, "bad line in " + file.string() +
                                     ": EOF while parsing a string at line 1 column " +
                                     std::to_string(big.size() + 12));

  // A well-formed prompt of 5 MB would be copied into all 1000 conversations (about 5 GB):
  // refused before any copy is made.
  dir.write("balanced.jsonl", "{\"prompt\":\"" + big.substr(0, 5u << 20) + "\"}\n");
  auto huge = corpus::load(LoadProfile::balanced, std::nullopt, dir.str());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, bench::error::Kind::Corpus);
  EXPECT_TRUE(huge.error().payload.starts_with("read " + file.string() + ": the 1000 conversations would take "))
      << huge.error().payload;
}

// The identities of the shipped files, cross-checked once against an independent
// implementation. A change to any shipped prompt, to the session tags, the
// output-length draw or the hash shows up here.
TEST(ShippedCorpus, EveryProfileLoadsWithItsIdentity) {
  struct Expect {
    LoadProfile profile;
    std::size_t min_distinct;
    const char* fixed;
    const char* serving;
  };
  const Expect expected[] = {
      {LoadProfile::balanced, 400, "bench-v2:balanced@acfad24e1ea2a7b8",
       "bench-v2:balanced+sampled-s20260711@77b0e4dc6b0626af"},
      {LoadProfile::prefill_heavy, 96, "bench-v2:prefill_heavy@9d2b3f8b78e7d69a",
       "bench-v2:prefill_heavy+sampled-s20260711@9911904e5f1f9c6c"},
      {LoadProfile::decode_heavy, 400, "bench-v2:decode_heavy@744d94d6dd5069d2",
       "bench-v2:decode_heavy+sampled-s20260711@53715b2e925d4d86"},
      {LoadProfile::context_max, 32, "bench-v2:context_max@fe177833011835de",
       "bench-v2:context_max+sampled-s20260711@a2307abddce1b3b9"},
      {LoadProfile::vision, 300, "bench-v2:vision@08b2a84cdcc02582",
       "bench-v2:vision+sampled-s20260711@56c9bfd245e7a345"},
  };
  for (const Expect& e : expected) {
    const auto fixed = corpus::load(e.profile, Objective::throughput, kShippedDir);
    ASSERT_TRUE(fixed.has_value()) << fixed.error().message();
    EXPECT_EQ(fixed->bench_version, e.fixed) << v2::name(e.profile);
    const auto serving = corpus::load(e.profile, Objective::serving, kShippedDir);
    ASSERT_TRUE(serving.has_value()) << serving.error().message();
    EXPECT_EQ(serving->bench_version, e.serving) << v2::name(e.profile);

    std::vector<std::string> raw;
    for (const std::string& p : fixed->prompts) raw.push_back(p.substr(p.find(". ") + 2));
    std::sort(raw.begin(), raw.end());
    EXPECT_GE(static_cast<std::size_t>(std::unique(raw.begin(), raw.end()) - raw.begin()), e.min_distinct)
        << v2::name(e.profile);
    EXPECT_EQ(fixed->image, v2::info(e.profile).image);
  }
}
