// The five-point systems of the flow layers and their solver, written once for
// any number of vector lanes.
//
// Each interior layer k of a flow sweep gives one five-point system over the
// layer's nodes (node (i, j) numbered n = (j - 1) nx + i). Its rows are
// assembled from the previous sweep's pressure, scaled so that the diagonal
// is positive and no coefficient exceeds 1 in magnitude, and solved by the
// unpreconditioned biconjugate-gradient method (at least 101 iterations,
// stopping test relative to the solution's size).
//
// The layers of a sweep are independent: each takes the previous sweep's
// pressure for its couplings, right-hand side and interior start values, and
// the start values of its fixed-pressure nodes (i = nx, j = ny), handed on
// from the layer solved before it, are exactly zero (those rows are identity
// rows with a zero right-hand side, and the solver never moves such a node
// away from zero while its neighbours stay finite). So several layers are
// solved side by side, one per lane of a vector of doubles: every lane
// performs the operations of the one-layer solve in the same order (vector
// arithmetic is element-wise IEEE arithmetic), its dot products accumulated
// in increasing node number. One lane is the layer-by-layer solve; the same
// source serves every lane count, so the lane count cannot change a bit.
//
// Reads: pressure, density, relative_kinematic_viscosity, the reference
// column, grid, run parameters, flow.pseudo_time_step.
// Writes: pressure_iterate (the solved interior layers), the layer terms of
// the update, the per-thread lane storage, the outcomes of the layers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

#include "model/model_state.h"

namespace bhs {

// Relative tolerance of every layer solve.
inline constexpr float layer_tolerance = 1.0e-7f;

// Lanes of a batch where the machine's vectors are widest: layers solved side
// by side by one thread.
inline constexpr int layer_batch_lanes = 4;

// What the solve of one layer reports.
struct LayerOutcome {
  bool iterated;       // false: the start value solved the system and the solve returned at once
  int iterations;      // iterations made, when it iterated
  bool boundary_zero;  // every fixed-pressure node of the solution is exactly +0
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
  // Hands every layer out again (between sweeps, while no thread takes).
  void refill() { next_.store(first_, std::memory_order_relaxed); }

 private:
  const int first_;
  const int last_;
  std::atomic<int> next_;
};

// Work storage of one thread's lanes: the scaled couplings and the solver
// vectors of the layers in its lanes, and the right-hand sides of a group of
// layers waiting for a lane, interleaved node by node (lane fastest). Zeros to start with:
// a lane left idle only ever sees beta = alpha = 0.
class LaneStorage {
 public:
  // Storage for layers of up to layer_nodes nodes in up to `lanes` lanes.
  LaneStorage(int layer_nodes, int lanes);
  // Bytes the storage for layers of layer_nodes nodes in `lanes` lanes takes.
  static double bytes(int layer_nodes, int lanes);
  int node_capacity() const { return node_capacity_; }
  int lanes() const { return lanes_; }
  // Start of the storage, on a 64-byte boundary.
  double* values() const { return aligned_; }

 private:
  int node_capacity_;
  int lanes_;
  std::unique_ptr<double[]> block_;
  double* aligned_;
};

// The parts of the layer rows that stay the same through a flow update: they
// depend on the viscosity, the density and the coordinates only. For every
// interior layer and node, the unscaled couplings E, W, N, S, the row's
// divisor (0 where the row is left unscaled), the buoyancy term and the
// scaled couplings C, E, W, N, S.
class LayerTerms {
 public:
  static constexpr int term_arrays = 11;
  // Storage for layers of up to layer_nodes nodes, interior layers 2..last_layer.
  LayerTerms(int layer_nodes, int last_layer);
  // Bytes the storage for layers of layer_nodes nodes, interior layers 2..last_layer, takes.
  static double bytes(int layer_nodes, int last_layer);
  int node_capacity() const { return node_capacity_; }
  int layers() const { return layers_; }
  // Array `array` (0 .. term_arrays - 1) of interior layer k, indexed by the
  // node number n = 1 .. nx ny.
  double* term(int k, int array) const {
    return values_.get() + (std::size_t(k - 2) * term_arrays + std::size_t(array)) * std::size_t(node_capacity_) - 1;
  }

 private:
  int node_capacity_;
  int layers_;
  std::unique_ptr<double[]> values_;
};

// The fixed terms of layer k: arrays of node_capacity doubles in this order.
// The unscaled couplings E, W, N, S enter the right-hand side (with C, formed
// from them again); the scaled C, E, W, N, S are the solver's matrix.
enum TermArray : int {
  term_east,
  term_west,
  term_north,
  term_south,
  term_divisor,
  term_buoyancy,
  term_scaled_center,
  term_scaled_east,
  term_scaled_west,
  term_scaled_north,
  term_scaled_south
};

// The factor 2 C0 / dz^2 of the vertical diffusion between two layers: the
// vertical coupling of a node is this factor over (nu(k+1) + nu(k)).
double vertical_coupling_factor(const ModelState& state);

// Forms the fixed terms of interior layer k from the state's viscosity,
// density, reference column, grid and C0.
void assemble_layer_terms(const ModelState& state, LayerTerms& terms, int k);

// Forms the layer terms of every interior layer of the state (the fixed
// terms of the sweep's rows, flow/layer_solver.h), the threads sharing the layers.
void assemble_all_layer_terms(const ModelState& state, LayerTerms& terms);

// Solves the interior layers taken from the queue, `lanes_used` at a time
// (1 .. layer_batch_lanes), until the queue is empty: each layer is assembled
// from its fixed terms and state.pressure, started from that pressure with
// zero at its fixed-pressure nodes, and its solution written to
// state.pressure_iterate. With one lane every layer is solved on its own (the
// layer-by-layer solve); with more, a lane whose solve has ended takes the
// next layer while the others go on. outcomes[k - queue.first()] receives the
// report of layer k. Several threads may share one queue, each with its own
// storage.
void solve_layers(ModelState& state, const LayerTerms& terms, LayerQueue& queue, LaneStorage& storage, int lanes_used,
                  LayerOutcome* outcomes);

// Solves the interior layers first..last one after the other, one lane, the
// start values of each layer's fixed-pressure nodes taken from the solution
// of the layer below it in state.pressure_iterate (as handed on from layer to
// layer when these are not zero). outcomes[k - first] receives the report of
// layer k.
void solve_layers_in_order(ModelState& state, const LayerTerms& terms, int first, int last, LaneStorage& storage,
                           LayerOutcome* outcomes);

// A five-point system given coefficient by coefficient, for the one-layer
// solve of a system made by hand.
class LayerSystem {
 public:
  explicit LayerSystem(int layer_nodes = max_layer_nodes);
  double& coef_center(int n) { return entry(array_center, n); }  // diagonal
  double& coef_east(int n) { return entry(array_east, n); }      // couples node n to n + 1 (i + 1)
  double& coef_west(int n) { return entry(array_west, n); }      // couples node n to n - 1 (i - 1)
  double& coef_north(int n) { return entry(array_north, n); }    // couples node n to n + nx (j + 1)
  double& coef_south(int n) { return entry(array_south, n); }    // couples node n to n - nx (j - 1)
  double& rhs(int n) { return entry(array_rhs, n); }             // right-hand side
  double& solution(int n) { return entry(array_solution, n); }   // solution of the last solve
  Plane<float> guess{};                                          // starting values of the solve
  int solver_iterations{};                                       // iterations of the last solve that iterated
  LaneStorage& storage() { return storage_; }

  // Arrays of the one-lane storage that the system's coefficients stand in.
  enum Array { array_center, array_east, array_west, array_north, array_south, array_solution, array_rhs };

 private:
  double& entry(Array array, int n);
  LaneStorage storage_;
};

// Scales every row of the system and solves it from system.guess into
// system.solution, with the given iteration bound and tolerance.
void bicg_solve(LayerSystem& system, int nx, int ny, int max_flow_iterations, float tolerance);

using LayerVector = Vector1<double, max_layer_nodes>;

// Which product band_multiply forms: with the matrix A or with its transpose.
enum class BandProduct { plain, transposed };

// out = A v (BandProduct::plain) or out = A^T v (BandProduct::transposed) for the
// coefficients of the system as they stand.
void band_multiply(LayerSystem& system, int nx, int ny, const LayerVector& v, LayerVector& out, BandProduct product);

}  // namespace bhs
