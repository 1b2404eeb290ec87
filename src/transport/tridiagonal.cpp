// Line solver shared by the alternating-direction sweeps of the heat and solute
// steps. One tridiagonal system of n unknowns,
//
//   tri_lower(j) x(j-1) + tri_diag(j) x(j) + tri_upper(j) x(j+1) = tri_rhs(j),
//
// is solved by elimination from the last row towards the first and
// substitution forward from the first unknown. The recurrence runs in double
// precision; each unknown is rounded to single precision as it is stored, and
// the stored value is the one the next unknown is built from, so the sweeps see
// exactly the single-precision line they write into their stage fields.
//
// No pivoting: the callers build diagonally dominant rows (diagonal at least 1,
// off-diagonals not positive) or fixed-value rows (0, 1, 0, v).
#include "transport/tridiagonal.h"

namespace bhs {

void solve_tridiagonal(int n, LineSystem& line) {
  const auto& upper = line.tri_upper;
  const auto& diag = line.tri_diag;
  const auto& lower = line.tri_lower;
  const auto& rhs = line.tri_rhs;
  auto& solution = line.tri_solution;
  auto& ratio = line.elim_ratio;    // P(j) of x(j) = P(j) x(j-1) + Q(j)
  auto& offset = line.elim_offset;  // Q(j)

  // A single unknown has no neighbours: the elimination below would read
  // P(2), Q(2) left over from an earlier line, so it is solved directly.
  if (n == 1) {
    solution(1) = static_cast<float>(rhs(1) / diag(1));
    return;
  }

  // Last row: x(n) = -lower(n)/diag(n) x(n-1) + rhs(n)/diag(n).
  ratio(n) = -lower(n) / diag(n);
  offset(n) = rhs(n) / diag(n);

  // Row j with x(j+1) = P(j+1) x(j) + Q(j+1) substituted:
  //   (upper(j) P(j+1) + diag(j)) x(j) = rhs(j) - upper(j) Q(j+1) - lower(j) x(j-1).
  for (int j = n - 1; j >= 2; --j) {
    const double pivot = upper(j) * ratio(j + 1) + diag(j);
    ratio(j) = -lower(j) / pivot;
    offset(j) = (rhs(j) - upper(j) * offset(j + 1)) / pivot;
  }

  // First row has no x(0): it gives x(1) directly.
  solution(1) = static_cast<float>((rhs(1) - upper(1) * offset(2)) / (upper(1) * ratio(2) + diag(1)));

  // Forward substitution from the stored, rounded predecessor.
  for (int j = 2; j <= n; ++j) {
    solution(j) = static_cast<float>(ratio(j) * static_cast<double>(solution(j - 1)) + offset(j));
  }
}

}  // namespace bhs
