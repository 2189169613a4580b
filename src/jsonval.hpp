#pragma once
// JSON values as the program holds them, and the statistics helpers that read
// timings and summary members. Non-finite numbers always count as absent.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bench {
// Objects are std::map-backed, so members come out in ascending byte order.
using Json = nlohmann::json;
}  // namespace bench

namespace bench::jsonval {

// Linear interpolation between closest ranks (Hyndman & Fan 7) over the finite values.
std::optional<double> percentile(std::span<const double> values, double p);

// Sequential mean of the finite values, summed from -0.0.
std::optional<double> mean(std::span<const double> values);

// The member `key` of an object when it is a finite JSON number.
std::optional<double> num(const Json* value, std::string_view key);
inline std::optional<double> num(const Json& value, std::string_view key) { return num(&value, key); }

// round(x * 10^decimals) / 10^decimals, halves away from zero on the binary value.
double round_dp(double x, int decimals);

// A finite number as a JSON float; absent or non-finite as null.
Json number_or_null(std::optional<double> x);

}  // namespace bench::jsonval
