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
// hands its solution over and takes the next layer, so that no lane waits
// for the slowest solve of a fixed group.
#pragma once

#include <algorithm>
#include <atomic>

#include "model/model_state.h"
#include "model/workers.h"

namespace bhs {

// Lanes of a batch: layers solved side by side by one thread.
inline constexpr int layer_batch_lanes = 4;

// What the solve of one layer of a batch reports.
struct LayerOutcome {
  bool iterated;        // false: the start value solved the system and the solve returned at once
  int iterations;       // iterations made, when it iterated
  bool boundary_zero;   // every fixed-pressure node of the solution is exactly +0
};

// Hands out the interior layers first..last of one sweep, a few at a time, to
// whichever thread asks; the thread assembles them together and moves them
// one by one into lanes as these fall free. Which lane or thread solves a
// layer changes nothing in its solution.
class LayerQueue {
 public:
  LayerQueue(int first, int last) : first_(first), last_(last), next_(first) {}
  int first() const { return first_; }
  // Up to `most` consecutive layers not yet handed out: returns the first and
  // sets `count` to their number (0 once every layer has been handed out).
  int take(int most, int& count) {
    const int k = next_.fetch_add(most, std::memory_order_relaxed);
    count = k <= last_ ? std::min(most, last_ - k + 1) : 0;
    return k;
  }

 private:
  const int first_;
  const int last_;
  std::atomic<int> next_;
};

// Allocates the lane-wise arrays of one thread for layers of layer_nodes nodes.
void allocate_layer_batch_storage(LayerBatchStorage& storage, int layer_nodes);

// Solves layers taken from the queue in lanes 0 .. lanes_used - 1 (at most
// layer_batch_lanes) until the queue is empty: each layer is assembled from
// state.pressure, as the one-layer path does with a zero start value at the
// fixed-pressure nodes, and its solution written to state.pressure_iterate. A
// lane whose solve has ended takes the next layer while the others go on.
// outcomes[k - queue.first()] receives the report of layer k. Several threads
// may share one queue, each with its own storage.
void solve_layers(ModelState& state, LayerQueue& queue, LayerBatchStorage& storage, int lanes_used,
                  LayerOutcome* outcomes);

}  // namespace bhs
