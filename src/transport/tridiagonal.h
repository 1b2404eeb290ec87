// Line solver of the alternating-direction sweeps of the heat and solute
// steps, for L lines side by side (one per lane; L = 1 one line). Each system
// of n unknowns,
//
//   lower(p) x(p-1) + diag(p) x(p) + upper(p) x(p+1) = rhs(p),   p = 1 .. n,
//
// is solved by elimination from the last row towards the first and
// substitution forward from the first unknown. The recurrence runs in double
// precision; each unknown is rounded to single precision as it is stored, and
// the stored value is the one the next unknown is built from, so the sweeps see
// exactly the single-precision line they write into their stage fields.
//
// No pivoting: the sweeps build diagonally dominant rows (diagonal at least 1,
// off-diagonals not positive) or fixed-value rows (0, 1, 0, v).
//
// Reads: upper, diag, lower, rhs (entries 1..n). Writes: solution (1..n),
// ratio, offset.
#pragma once

#include <array>
#include <cstddef>

#include "transport/lanes.h"

namespace bhs {

// Longest line of a sweep: the largest node count of the three directions.
inline constexpr int max_line_nodes = max_nx > max_ny ? (max_nx > max_nz ? max_nx : max_nz)
                                                      : (max_ny > max_nz ? max_ny : max_nz);
static_assert(max_line_nodes >= max_refined_layers, "a refined column is one line of the vertical sweep");

// L tridiagonal line systems side by side, entry p of lane l holding row p of
// line l (entry 0 unused), and the elimination work vectors of their solver.
template <int L>
struct alignas(64) LineSystems {
  using Column = std::array<Doubles<L>, std::size_t(max_line_nodes) + 1>;
  Column upper;                                                      // coefficient of x(p+1)
  Column diag;                                                       // coefficient of x(p)
  Column lower;                                                      // coefficient of x(p-1)
  Column rhs;                                                        // right-hand side
  Column ratio;                                                      // P(p) of x(p) = P(p) x(p-1) + Q(p)
  Column offset;                                                     // Q(p)
  std::array<Singles<L>, std::size_t(max_line_nodes) + 1> solution;  // x(p), rounded to single precision
};

// One line system.
using LineSystem = LineSystems<1>;

template <int L>
BHS_LANE_INLINE void solve_tridiagonal(int n, LineSystems<L>& line) {
  const auto& upper = line.upper;
  const auto& diag = line.diag;
  const auto& lower = line.lower;
  const auto& rhs = line.rhs;
  auto& ratio = line.ratio;
  auto& offset = line.offset;
  auto& solution = line.solution;

  // A single unknown has no neighbours: the elimination below would read
  // P(2), Q(2) left over from an earlier line, so it is solved directly.
  if (n == 1) {
    solution[1] = narrow<L>(rhs[1] / diag[1]);
    return;
  }

  // Last row: x(n) = -lower(n)/diag(n) x(n-1) + rhs(n)/diag(n).
  ratio[n] = -lower[n] / diag[n];
  offset[n] = rhs[n] / diag[n];

  // Row p with x(p+1) = P(p+1) x(p) + Q(p+1) substituted:
  //   (upper(p) P(p+1) + diag(p)) x(p) = rhs(p) - upper(p) Q(p+1) - lower(p) x(p-1).
  for (int p = n - 1; p >= 2; --p) {
    const Doubles<L> pivot = upper[p] * ratio[p + 1] + diag[p];
    ratio[p] = -lower[p] / pivot;
    offset[p] = (rhs[p] - upper[p] * offset[p + 1]) / pivot;
  }

  // First row has no x(0): it gives x(1) directly.
  solution[1] = narrow<L>((rhs[1] - upper[1] * offset[2]) / (upper[1] * ratio[2] + diag[1]));

  // Forward substitution from the stored, rounded predecessor.
  for (int p = 2; p <= n; ++p) solution[p] = narrow<L>(ratio[p] * widen<L>(solution[p - 1]) + offset[p]);
}

}  // namespace bhs
