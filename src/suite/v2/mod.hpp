#pragma once
// Suite "bench-v2": every constant that makes two runs comparable, as data in
// one place. `constants_json()` publishes the same values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench::suite::v2 {

enum class LoadProfile : std::uint8_t { balanced, prefill_heavy, decode_heavy, context_max, vision };
enum class Objective : std::uint8_t { interactive, single_shot, serving, throughput, efficiency };

inline constexpr std::array<LoadProfile, 5> kProfiles = {LoadProfile::balanced, LoadProfile::prefill_heavy,
                                                         LoadProfile::decode_heavy, LoadProfile::context_max,
                                                         LoadProfile::vision};
inline constexpr std::array<Objective, 5> kObjectives = {Objective::interactive, Objective::single_shot,
                                                         Objective::serving, Objective::throughput,
                                                         Objective::efficiency};

struct ImageSpec {
  std::uint32_t count = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend constexpr bool operator==(const ImageSpec&, const ImageSpec&) = default;
};

// "ImageSpec { count: 1, width: 336, height: 336 }"
std::string to_string(const ImageSpec& spec);
// "Some(ImageSpec { ... })" or "None"
std::string to_string(const std::optional<ImageSpec>& spec);

struct ProfileInfo {
  std::string_view name;
  double ttft_cap_ms;                    // probe first-token limit and disqualification cap
  double itl_cap_ms;                     // disqualification cap on the probe's mean gap
  std::uint32_t nominal_output_tokens;   // max_tokens under the "fixed" policy; request-time estimate
  std::uint32_t nominal_prompt_tokens;   // with the output tokens: one request's KV footprint
  std::optional<ImageSpec> image;        // images per request (vision only)
  std::uint32_t sampled_median_tokens;   // median of the log-normal output-length draw
  std::uint32_t sampled_cap_tokens;      // upper clamp of a drawn length
};

struct ObjectiveInfo {
  std::string_view name;
  std::string_view primary_point;   // "c1", "goodput", "saturation"
  std::string_view primary_metric;  // point-summary key; also the repeat metric
  bool per_watt;
  std::string_view bar_metric;      // result column compared with incumbents
  bool higher_is_better;
  std::string_view output_len_policy;  // "fixed" or "sampled"
};

inline constexpr ImageSpec kVisionImage{1, 336, 336};

inline constexpr std::array<ProfileInfo, 5> kProfileInfo = {{
    {"balanced", 10000.0, 500.0, 256, 256, std::nullopt, 256, 1024},
    {"prefill_heavy", 30000.0, 500.0, 128, 2048, std::nullopt, 128, 16},
    {"decode_heavy", 10000.0, 500.0, 1024, 128, std::nullopt, 1024, 1856},
    {"context_max", 60000.0, 500.0, 128, 8192, std::nullopt, 128, 16},
    {"vision", 30000.0, 500.0, 128, 256, kVisionImage, 128, 512},
}};

inline constexpr std::array<ObjectiveInfo, 5> kObjectiveInfo = {{
    {"interactive", "c1", "median_itl_ms", false, "itl_p50_ms", false, "fixed"},
    {"single_shot", "c1", "median_e2el_ms", false, "e2e_p50_ms", false, "fixed"},
    {"serving", "goodput", "request_goodput", false, "goodput_rps", true, "sampled"},
    {"throughput", "saturation", "output_throughput", false, "tokens_per_sec_multi", true, "fixed"},
    {"efficiency", "saturation", "output_throughput", true, "tps_per_watt", true, "fixed"},
}};

constexpr const ProfileInfo& info(LoadProfile p) { return kProfileInfo[static_cast<std::size_t>(p)]; }
constexpr const ObjectiveInfo& info(Objective o) { return kObjectiveInfo[static_cast<std::size_t>(o)]; }
constexpr std::string_view name(LoadProfile p) { return info(p).name; }
constexpr std::string_view name(Objective o) { return info(o).name; }
// Exact, byte-for-byte name lookups.
std::optional<LoadProfile> parse_profile(std::string_view text);
std::optional<Objective> parse_objective(std::string_view text);

inline constexpr std::string_view kSuite = "bench-v2";
inline constexpr std::uint32_t kSuiteSeed = 20260711;
inline constexpr std::uint32_t kCorpusConversations = 1000;
inline constexpr std::uint32_t kMinOutputTokens = 16;
inline constexpr double kOutputLenSigma = 0.6;
inline constexpr std::uint32_t kSharegptMaxTotalTokens = 2048;
inline constexpr double kLadderPointTargetSeconds = 75.0;
inline constexpr std::uint32_t kMinPromptsC1 = 15;
inline constexpr std::uint32_t kMinPromptsGoodputPoint = 100;
inline constexpr std::uint32_t kMaxPromptsPerPoint = 2000;
inline constexpr double kLadderPlateauGain = 0.05;
inline constexpr std::uint32_t kSloBisectionMaxSteps = 3;
inline constexpr std::uint32_t kBenchRepeats = 3;
inline constexpr double kPruningMargin = 0.1;
inline constexpr std::uint32_t kMetricsBlobVersion = 6;
inline constexpr std::string_view kCapacityMetricCacheInfo = "vllm:cache_config_info";
inline constexpr double kSloTtftMs = 1000.0;
inline constexpr double kSloItlMs = 50.0;
inline constexpr double kSloGoodFraction = 0.99;
inline constexpr std::string_view kSloVersion = "ttft1000-itl50-p99";
inline constexpr std::array<std::string_view, 5> kEnvWarnings = {
    "thermal_throttle", "clock_below_bucket", "cpu_below_floor", "pcie_errors", "pcie_bandwidth_low"};

// The pretty-printed constants document, without a trailing line feed.
std::string constants_json();

// The ladder's rungs in ascending order, and the order the walk visits them.
std::vector<std::uint32_t> ladder_concurrencies(std::uint32_t max_parallel);
std::vector<std::uint32_t> progressive_order(std::uint32_t max_parallel);

}  // namespace bench::suite::v2
