// Four tridiagonal line systems held side by side, one line per lane of a
// vector of four doubles, for the sweeps that solve lines in batches. Each
// worker thread owns one (model/workers.h).
#pragma once

#include "model/model_state.h"

namespace bhs {

using LaneDoubles = double __attribute__((vector_size(32)));
using LaneSingles = float __attribute__((vector_size(16)));
inline constexpr int line_lanes = 4;

struct alignas(64) LineBatch {
  LaneDoubles upper[max_nx + 1];   // coefficient of X(p+1), lane by lane
  LaneDoubles diag[max_nx + 1];    // coefficient of X(p)
  LaneDoubles lower[max_nx + 1];   // coefficient of X(p-1)
  LaneDoubles rhs[max_nx + 1];     // right-hand side
  LaneDoubles ratio[max_nx + 1];   // P(p) of X(p) = P(p) X(p-1) + Q(p)
  LaneDoubles offset[max_nx + 1];  // Q(p)
  LaneSingles solution[max_nx + 1];  // X(p), rounded to single precision
};

}  // namespace bhs
