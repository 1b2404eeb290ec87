// Several flow layers of one sweep solved together, one layer per SIMD lane.
//
// The layers of a sweep are independent: each takes the previous sweep's
// pressure for its couplings, right-hand side and interior start values, and
// the start values of its fixed-pressure nodes (i = nx, j = ny), handed on
// from the layer solved before it, are exactly zero (those rows are identity
// rows with a zero right-hand side, and the solver never moves such a node
// away from zero while its neighbours stay finite). So a few layers are
// assembled and solved side by side: every lane performs exactly the
// operations of the one-layer solver (layer_solver.h) in the same order, its
// dot products accumulated in increasing node number, while the lanes share
// the latency of the long sums. A lane whose solve has ended (tolerance met,
// bound reached, start value already a solution, breakdown, non-numbers)
// stops changing and keeps its iteration count.
#pragma once

#include "model/model_state.h"
#include "model/workers.h"

namespace bhs {

// Layers per batch.
inline constexpr int layer_batch_lanes = 4;

// What the solve of one layer of a batch reports.
struct LayerOutcome {
  bool iterated;        // false: the start value solved the system and the solve returned at once
  int iterations;       // iterations made, when it iterated
  bool boundary_zero;   // every fixed-pressure node of the solution is exactly +0
};

// Allocates the lane-wise arrays of one thread for layers of layer_nodes nodes.
void allocate_layer_batch_storage(LayerBatchStorage& storage, int layer_nodes);

// Assembles and solves the interior layers first_layer .. first_layer +
// layer_count - 1 (layer_count from 1 to layer_batch_lanes) from state.pressure, as the
// one-layer path does with a zero start value at the fixed-pressure nodes, and
// writes the solutions to state.pressure_iterate. outcomes[l] receives the
// report of layer first_layer + l.
void solve_layer_batch(ModelState& state, int first_layer, int layer_count, LayerBatchStorage& storage,
                       LayerOutcome* outcomes);

}  // namespace bhs
