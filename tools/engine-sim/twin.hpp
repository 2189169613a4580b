// engine-sim --twin FILE: the serving model bench-twin fitted from a run
// (docs/twin.md) mapped onto engine-sim's knobs.
#pragma once

#include "config.hpp"

#include <expected>
#include <string>
#include <vector>

namespace engine_sim {

// Sets the knobs the twin describes (step cost, seats, KV cache, first-token
// delay) on `config`. Knobs the twin leaves open keep the value the fit held
// them at, or `config`'s own (the preset's) with a stated floor. Returns one
// line per knob saying what it became and why, or a one-line error.
std::expected<std::vector<std::string>, std::string> apply_twin(Config& config, const std::string& twin_json);

// Reads FILE (at most 4 MiB) and applies it; errors name the file.
std::expected<std::vector<std::string>, std::string> apply_twin_file(Config& config, const std::string& path);

}  // namespace engine_sim
