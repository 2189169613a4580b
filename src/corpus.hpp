#pragma once
// The prompt corpus of one profile: 1000 session-tagged conversations, the
// probe prompt, optional sampled output lengths, the image declaration, the
// identity text, and the atomic image cursor shared by every request builder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "suite/v2/mod.hpp"

namespace bench::corpus {

using suite::v2::ImageSpec;
using suite::v2::LoadProfile;
using suite::v2::Objective;

// A relaxed atomic counter that can still be moved while nobody uses it
// (so a Corpus can travel inside std::expected).
class ImageCursor {
 public:
  ImageCursor() = default;
  explicit ImageCursor(std::uint64_t start) noexcept : value_(start) {}
  ImageCursor(ImageCursor&& other) noexcept : value_(other.value_.load(std::memory_order_relaxed)) {}
  ImageCursor& operator=(ImageCursor&& other) noexcept {
    value_.store(other.value_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  // Returns the value before the increment.
  std::uint64_t take() noexcept { return value_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t peek() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct Corpus {
  std::string bench_version;
  std::vector<std::string> prompts;  // always kCorpusConversations entries
  std::string probe_prompt;
  std::optional<std::vector<std::uint32_t>> output_lens;
  std::optional<ImageSpec> image;
  mutable ImageCursor image_cursor;
  bool sampled = false;
  LoadProfile profile = LoadProfile::balanced;
  std::filesystem::path dir;  // the directory the prompts were read from
};

// `environment_dir` is BENCH_CORPUS_DIR's value as the settings read it (absent
// when unset or not valid UTF-8); see corpus_dir_candidates.
Result<Corpus> load(LoadProfile profile, std::optional<Objective> objective,
                    const std::optional<std::string>& explicit_dir,
                    const std::optional<std::string>& environment_dir = std::nullopt);

// The first candidate directory holding "{profile}.jsonl".
Result<std::filesystem::path> resolve_corpus_dir(LoadProfile profile, const std::optional<std::string>& explicit_dir,
                                                 const std::optional<std::string>& environment_dir = std::nullopt);

// The directories resolve_corpus_dir examines, in order: the explicit one, the
// environment's (BENCH_CORPUS_DIR), the one recorded at build time, then two
// relative to the working directory.
std::vector<std::filesystem::path> corpus_dir_candidates(
    const std::optional<std::string>& explicit_dir, const std::optional<std::string>& environment_dir = std::nullopt);

// The first of `candidates` where "{profile}.jsonl" is a regular file (symbolic links followed).
Result<std::filesystem::path> first_corpus_dir(LoadProfile profile,
                                               std::span<const std::filesystem::path> candidates);

// One note for each directory the user named (the explicit one, whose origin
// `explicit_source` names, and BENCH_CORPUS_DIR) that the lookup passed over
// because it lacks the profile's file, naming `used`, the directory it chose.
std::vector<std::string> passed_over_notes(LoadProfile profile, const std::optional<std::string>& explicit_dir,
                                           std::string_view explicit_source, const std::filesystem::path& used,
                                           const std::optional<std::string>& environment_dir = std::nullopt);

// What one trimmed, non-empty corpus line gives: its prompt when "prompt" is a
// non-empty string (absent otherwise), or the parser's complaint ("... at line 1
// column C") that the load error quotes; loading reads each line the same way.
Result<std::optional<std::string>> line_prompt(std::string_view line);

// First 8 bytes of SHA-256 over the identity stream, as 16 lowercase hex digits.
std::string corpus_hash16_with_images(std::span<const std::string> conversations,
                                      const std::optional<std::vector<std::uint32_t>>& output_lens,
                                      const std::optional<ImageSpec>& image);

// An RGB 8-bit gradient PNG whose pixels are fixed by the seed.
Result<std::vector<std::uint8_t>> synthetic_gradient_png(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t seed);

// `count` data URLs for the next request; consumes one cursor value per call.
// Only meaningful when the corpus has an image declaration.
Result<std::vector<std::string>> next_image_urls(const Corpus& corpus);

}  // namespace bench::corpus
