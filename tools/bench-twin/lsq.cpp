/*
 * Fits weighted least squares by building the normal equations one row at a time, with some
 * columns held at fixed values instead of fitted. `add` removes the held columns' share from each
 * y and sums X'WX (lower triangle only), X'Wy, y'Wy, the weight total and the row count. `solve`
 * then rescales the free columns so each has unit diagonal and factors the result with Cholesky.
 * It returns the coefficients, the residual sigma and the standard errors, or nothing when the
 * data cannot pin down the free columns.
 */
#include "lsq.hpp"

#include <cmath>
#include <vector>

namespace twin::lsq {

Normal::Normal(std::size_t columns, const std::array<std::optional<double>, kMaxColumns>& held)
    : n_(columns), held_(held) {}

void Normal::add(const Vec& x, double y, double w) {
  // A zero, negative or NaN weight drops the row, and such rows are not counted in `rows_`.
  if (!(w > 0)) return;
  long double adjusted = y;
  for (std::size_t j = 0; j < n_; ++j) {
    if (held_[j]) adjusted -= static_cast<long double>(x[j]) * *held_[j];
  }
  for (std::size_t i = 0; i < n_; ++i) {
    if (held_[i]) continue;
    xty_[i] += w * x[i] * adjusted;
    // Only j <= i is stored, so `solve` reads each entry through the max/min of its indices.
    for (std::size_t j = 0; j <= i; ++j) {
      if (!held_[j]) xtx_[i][j] += static_cast<long double>(w) * x[i] * x[j];
    }
  }
  yty_ += w * adjusted * adjusted;
  wsum_ += w;
  ++rows_;
}

std::optional<Solution> Normal::solve() const {
  std::vector<std::size_t> free;
  for (std::size_t j = 0; j < n_; ++j) {
    if (!held_[j]) free.push_back(j);
  }
  const std::size_t m = free.size();
  Solution out;
  for (std::size_t j = 0; j < n_; ++j) {
    if (held_[j]) out.beta[j] = *held_[j];
  }
  // There must be more accepted rows than free columns; otherwise there is no solution.
  if (rows_ <= m) return std::nullopt;
  // Scaled normal matrix A = D^-1 X'WX D^-1, D the columns' norms.
  std::vector<long double> d(m), a(m * m), b(m);
  for (std::size_t i = 0; i < m; ++i) {
    const long double diag = xtx_[free[i]][free[i]];
    if (!(diag > 0)) return std::nullopt;  // a column of zeros
    d[i] = std::sqrt(diag);
  }
  for (std::size_t i = 0; i < m; ++i) {
    b[i] = xty_[free[i]] / d[i];
    for (std::size_t j = 0; j < m; ++j) {
      const auto fi = free[std::max(i, j)], fj = free[std::min(i, j)];
      a[i * m + j] = xtx_[fi][fj] / (d[i] * d[j]);
    }
  }
  // Cholesky A = L L'. A pivot this small means one column is (nearly) a
  // combination of the others: the data cannot tell them apart.
  std::vector<long double> l(m * m, 0.0L);
  for (std::size_t j = 0; j < m; ++j) {
    long double s = a[j * m + j];
    for (std::size_t k = 0; k < j; ++k) s -= l[j * m + k] * l[j * m + k];
    // Since the scaled matrix has a diagonal of 1, this threshold has the same meaning whatever
    // units each column is in.
    if (!(s > 1e-13L)) return std::nullopt;
    l[j * m + j] = std::sqrt(s);
    for (std::size_t i = j + 1; i < m; ++i) {
      long double t = a[i * m + j];
      for (std::size_t k = 0; k < j; ++k) t -= l[i * m + k] * l[j * m + k];
      l[i * m + j] = t / l[j * m + j];
    }
  }
  // Inverse of A from L, then the coefficients z = A^-1 b.
  std::vector<long double> inv(m * m, 0.0L);
  // Column c of the inverse comes from solving L y = e_c by forward substitution and then L' x = y
  // by back substitution.
  for (std::size_t c = 0; c < m; ++c) {
    std::vector<long double> e(m, 0.0L), y(m), x(m);
    e[c] = 1.0L;
    for (std::size_t i = 0; i < m; ++i) {
      long double s = e[i];
      for (std::size_t k = 0; k < i; ++k) s -= l[i * m + k] * y[k];
      y[i] = s / l[i * m + i];
    }
    for (std::size_t i = m; i-- > 0;) {
      long double s = y[i];
      for (std::size_t k = i + 1; k < m; ++k) s -= l[k * m + i] * x[k];
      x[i] = s / l[i * m + i];
    }
    for (std::size_t i = 0; i < m; ++i) inv[i * m + c] = x[i];
  }
  std::vector<long double> z(m, 0.0L);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) z[i] += inv[i * m + j] * b[j];
  }
  // Residual sum of squares y'Wy - z'b (the fitted part), never below 0.
  long double fitted = 0;
  for (std::size_t i = 0; i < m; ++i) fitted += z[i] * b[i];
  const long double rss = std::max<long double>(yty_ - fitted, 0.0L);
  // The degrees of freedom use the weight total, not the row count. For example, weights summing
  // to 10 with 3 free columns give 7; with 0 or fewer, sigma is 0.
  const long double dof = wsum_ - static_cast<long double>(m);
  const long double sigma2 = dof > 0 ? rss / dof : 0.0L;
  out.sigma = static_cast<double>(std::sqrt(sigma2));
  for (std::size_t i = 0; i < m; ++i) {
    // Undoes the scaling: beta = z/d and stderr = sqrt(sigma² · inv_ii)/d.
    out.beta[free[i]] = static_cast<double>(z[i] / d[i]);
    out.stderr_[free[i]] = static_cast<double>(std::sqrt(std::max<long double>(sigma2 * inv[i * m + i], 0)) / d[i]);
  }
  return out;
}

}  // namespace twin::lsq
