// Line solver of the alternating-direction sweeps: elimination from the last row
// up and substitution forward, recurrence in double precision, each unknown
// rounded to single precision as it is stored.
//
// Reads: line.tri_upper, tri_diag, tri_lower, tri_rhs (entries 1..n).
// Writes: line.tri_solution (1..n), line.elim_ratio, line.elim_offset.
#pragma once

#include "model/model_state.h"

namespace bhs {

void solve_tridiagonal(int n, LineSystem& line);

}  // namespace bhs
