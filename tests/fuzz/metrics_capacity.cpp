// Fuzz target: the engine's metrics page and the KV capacity derived from it.
// Promises: a label value read from the page is finite and above zero; every
// derived figure is finite (whole where it is a floor) and never negative,
// whatever the page holds and whichever maximum sequence length comes with it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "capacity.hpp"
#include "fuzz_check.hpp"

namespace {

void check_label(const std::optional<double>& v) {
  if (v) FUZZ_CHECK(std::isfinite(*v) && *v > 0.0);
}

void check_figure(const std::optional<double>& v, bool whole) {
  if (!v) return;
  FUZZ_CHECK(std::isfinite(*v) && *v >= 0.0);
  if (whole) FUZZ_CHECK(std::floor(*v) == *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const auto info = bench::capacity::parse_cache_config_info(page);
  check_label(info.num_gpu_blocks);
  check_label(info.block_size);

  // The model list's maximum length is present only as a number above 0; the
  // profile sizes are the suite's nominal request sizes.
  const std::optional<double> lengths[] = {std::nullopt, 1.0, 4096.0, 131072.0, 1e-300, 1e300};
  const std::optional<double> per_request[] = {std::nullopt, 384.0, 512.0, 8320.0};
  for (const auto& max_model_len : lengths) {
    for (const auto& tokens : per_request) {
      const auto kv =
          bench::capacity::compute_kv_capacity({info.num_gpu_blocks, info.block_size, max_model_len}, tokens);
      FUZZ_CHECK(kv.num_gpu_blocks == info.num_gpu_blocks && kv.block_size == info.block_size);
      FUZZ_CHECK(kv.basis.has_value() == kv.kv_tokens.has_value());
      check_figure(kv.kv_tokens, false);
      if (kv.kv_tokens) FUZZ_CHECK(*kv.kv_tokens > 0.0);
      check_figure(kv.kv_capacity, true);
      check_figure(kv.seats_at_profile, true);
    }
  }
  return 0;
}
