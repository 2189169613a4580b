// A small weighted least-squares solve over a handful of columns, for the
// step-time fit: normal equations accumulated row by row, columns scaled to
// unit size, Cholesky. Some columns may be held at fixed values.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace twin::lsq {

inline constexpr std::size_t kMaxColumns = 4;
using Vec = std::array<double, kMaxColumns>;

struct Solution {
  Vec beta{};        // every column's coefficient (held ones at their value)
  Vec stderr_{};     // standard errors of the free ones (0 for held ones)
  double sigma = 0;  // residual standard deviation, weighted
};

class Normal {
 public:
  // `columns` in use (at most kMaxColumns); `held[j]` set: column j is held at `value[j]`.
  Normal(std::size_t columns, const std::array<std::optional<double>, kMaxColumns>& held);
  void add(const Vec& x, double y, double w);
  // The solution, or nothing when the free columns are singular (a column
  // without variation of its own, or fewer rows than columns).
  std::optional<Solution> solve() const;

 private:
  std::size_t n_;
  std::array<std::optional<double>, kMaxColumns> held_;
  std::array<std::array<long double, kMaxColumns>, kMaxColumns> xtx_{};
  std::array<long double, kMaxColumns> xty_{};
  long double yty_ = 0, wsum_ = 0;
  std::size_t rows_ = 0;
};

}  // namespace twin::lsq
