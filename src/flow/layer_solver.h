// The five-point system of one flow layer and its solver: diagonal-sign row
// scaling followed by the unpreconditioned biconjugate-gradient method, with at
// least 101 iterations and a stopping test relative to the solution's size.
//
// Reads and writes: state.layer (coefficients, rhs, work vectors, solution,
// solver_iterations). Reads: state.layer.guess as the starting value.
#pragma once

#include "model/model_state.h"

namespace bhs {

using LayerVector = Vector1<double, max_layer_nodes>;

// out = A v (mode 1) or out = A^T v (any other mode), node (i, j) numbered
// n = (j - 1) nx + i, nodes visited with i outer and j inner.
void band_multiply(const LayerSystem& system, int nx, int ny, const LayerVector& v, LayerVector& out, int mode);

// Solves the layer system into system.solution, starting from system.guess.
void bicg_solve(LayerSystem& system, int nx, int ny, int max_flow_iterations, float tolerance);

}  // namespace bhs
