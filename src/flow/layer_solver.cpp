// Assembly, row scaling and biconjugate-gradient solve of the flow layers,
// written once as templates on the number of lanes L: lane l of a vector of L
// doubles carries one layer, and L = 1 is the layer-by-layer solve.
//
// Every lane performs, for its own layer, the same operations in the same
// order: the couplings, the right-hand side, the row scaling, the products
// with the matrix and its transpose (terms added in one fixed order), the dot
// products summed in increasing node number, the single-precision magnitudes
// of the stopping test and its breakdown and non-finite exits. Vector
// arithmetic is element-wise IEEE arithmetic, so each lane rounds exactly as
// one lane alone does; only the schedule differs with L.
//
// One iteration makes two passes over the nodes:
//   A: d = d beta + r, ds = ds beta + rs, and (one row behind, once the rows
//      around it are updated) q = A d, qt = A^T ds, sigma += ds q;
//   B: r -= alpha q, x += alpha d, rs -= alpha qt, the maxima of |r| and |x|,
//      and the next iteration's rho = sum rs r.
// A lane whose solve has ended hands its solution over at the start of the
// next iteration and takes the next layer: layers are taken from the sweep's
// queue L at a time, their right-hand sides formed together into a staging
// area, and moved into lanes one by one as these fall free (with their scaled
// couplings, formed once per flow update), each with its own initial residual.
// While its lane waits, a solution is protected by a lane select.
//
// The entry points are compiled for the baseline x86-64 and for the AVX2 and
// AVX-512 levels and chosen when the program starts; every version performs
// the same element-wise operations (no contraction into fused multiply-adds).
#include "flow/layer_solver.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "model/arithmetic.h"
#include "model/instruction_set.h"
#include "model/lanes.h"
#include "model/parallel.h"
#include "model/physical_constants.h"

namespace bhs {
namespace {

// Fewest iterations of a solve that iterates at all: the stopping test is only
// consulted once the count has passed this value.
constexpr int minimum_iterations = 100;

// Largest initial residual below which the start value is taken as the solution.
constexpr float negligible_initial_residual = 1.0e-10f;

// Arrays of the lane storage, each node_capacity lane vectors. The first
// twelve hold the lanes' systems and solver vectors, the last the right-hand
// sides of a group of layers waiting for a free lane.
enum BatchArray {
  array_center,
  array_east,
  array_west,
  array_north,
  array_south,
  array_solution,
  array_residual,
  array_shadow_residual,
  array_direction,
  array_shadow_direction,
  array_product,
  array_transposed_product,
  array_staged_rhs,
  array_count
};

// Running maximum that takes over a non-number (and then keeps one), so that
// a non-finite entry shows up in the maximum instead of being skipped. For
// finite values it is the plain maximum.
template <int L>
BHS_LANE_INLINE Singles<L> running_maximum(Singles<L> current, Singles<L> candidate) {
  return (candidate > current || candidate != candidate) ? candidate : current;
}

// Whether another iteration is made. Converged means tol * xmax > rmax, the
// product formed in double because xmax is double. At least 101 iterations
// (counts 0..100 pass); beyond that the iteration goes on while unconverged and
// the count has not passed max_flow_iterations. The count never passes the
// largest int, so max_flow_iterations = INT_MAX cannot overflow it.
bool another_iteration(int iterations, int max_flow_iterations, float tolerance, double solution_maximum,
                       float residual_maximum) {
  if (iterations <= minimum_iterations) return true;
  const bool converged = double(tolerance) * solution_maximum > double(residual_maximum);
  return !converged && iterations <= max_flow_iterations && iterations < std::numeric_limits<int>::max();
}

// A dot product whose value makes the next division meaningless: exactly zero
// (the residual or its shadow has vanished, 0/0 would follow) or not finite.
bool breaks_down(double value) { return value == 0.0 || !std::isfinite(value); }

// The lanes' systems and solver vectors, indexed by node number n = 1..N.
template <int L>
struct LaneArrays {
  Doubles<L>* center;
  Doubles<L>* east;
  Doubles<L>* west;
  Doubles<L>* north;
  Doubles<L>* south;
  Doubles<L>* x;
  Doubles<L>* r;
  Doubles<L>* rs;
  Doubles<L>* d;
  Doubles<L>* ds;
  Doubles<L>* q;
  Doubles<L>* qt;
};

// The right-hand sides of a group of up to L layers, formed side by side,
// slot s holding layer layer[s], waiting to be moved into free lanes.
template <int L>
struct StagedGroup {
  Doubles<L>* rhs;
  int layer[L];
  int count = 0;  // slots assembled
  int next = 0;   // next slot to move into a lane
};

// Array `array` of the storage viewed with L lanes, indexed from 1.
template <int L>
Doubles<L>* lane_array(const LaneStorage& storage, int array) {
  return reinterpret_cast<Doubles<L>*>(storage.values() +
                                       std::size_t(array) * std::size_t(storage.node_capacity()) * L) -
         1;
}

template <int L>
LaneArrays<L> lane_arrays(const LaneStorage& storage) {
  return {lane_array<L>(storage, array_center),    lane_array<L>(storage, array_east),
          lane_array<L>(storage, array_west),      lane_array<L>(storage, array_north),
          lane_array<L>(storage, array_south),     lane_array<L>(storage, array_solution),
          lane_array<L>(storage, array_residual),  lane_array<L>(storage, array_shadow_residual),
          lane_array<L>(storage, array_direction), lane_array<L>(storage, array_shadow_direction),
          lane_array<L>(storage, array_product),   lane_array<L>(storage, array_transposed_product)};
}

template <int L>
StagedGroup<L> staged_group(const LaneStorage& storage) {
  StagedGroup<L> group;
  group.rhs = lane_array<L>(storage, array_staged_rhs);
  return group;
}

void require_fits(const LaneStorage& storage, int node_count, int lanes) {
  if (node_count > storage.node_capacity()) throw std::logic_error("layer lane storage too small for the layer");
  if (lanes > storage.lanes()) throw std::logic_error("layer lane storage has too few lanes");
}

// Calls node(n, has_west, has_east) for the nodes of row j in increasing i,
// with the first and last node of the row peeled off so that the loop over
// the others has no neighbour tests.
template <class Node>
BHS_LANE_INLINE void for_row(int j, int nx, Node&& node) {
  const int first = (j - 1) * nx + 1;
  const int last = j * nx;
  if (nx == 1) {
    node(first, false, false);
    return;
  }
  node(first, false, true);
  for (int n = first + 1; n < last; ++n) node(n, true, true);
  node(last, true, false);
}

// (A v)(n) = C(n) v(n) + W(n) v(n-1) + E(n) v(n+1) + S(n) v(n-nx) + N(n) v(n+nx),
// terms added in this order, a term only where the neighbour lies in the layer.
template <int L>
BHS_LANE_INLINE Doubles<L> plain_product(const LaneArrays<L>& a, const Doubles<L>* v, int n, int nx, bool has_west,
                                         bool has_east, bool has_south, bool has_north) {
  Doubles<L> sum = a.center[n] * v[n];
  if (has_west) sum = sum + a.west[n] * v[n - 1];
  if (has_east) sum = sum + a.east[n] * v[n + 1];
  if (has_south) sum = sum + a.south[n] * v[n - nx];
  if (has_north) sum = sum + a.north[n] * v[n + nx];
  return sum;
}

// (A^T v)(n) = C(n) v(n) + E(n-1) v(n-1) + W(n+1) v(n+1) + N(n-nx) v(n-nx) + S(n+nx) v(n+nx),
// the coupling taken from the neighbouring row.
template <int L>
BHS_LANE_INLINE Doubles<L> transposed_product(const LaneArrays<L>& a, const Doubles<L>* v, int n, int nx, bool has_west,
                                              bool has_east, bool has_south, bool has_north) {
  Doubles<L> sum = a.center[n] * v[n];
  if (has_west) sum = sum + a.east[n - 1] * v[n - 1];
  if (has_east) sum = sum + a.west[n + 1] * v[n + 1];
  if (has_south) sum = sum + a.north[n - nx] * v[n - nx];
  if (has_north) sum = sum + a.south[n + nx] * v[n + nx];
  return sum;
}

// One five-point row and its right-hand side, lane by lane.
template <int L>
struct Row {
  Doubles<L> center, east, west, north, south, rhs;
};

// Row scaling: s = the largest coefficient magnitude of the row, rounded to
// single precision, negated when the diagonal is not positive; the row and
// its right-hand side are divided by s. Afterwards every diagonal is positive
// and no coefficient exceeds 1 in magnitude. A row without any coefficient
// (s = 0) has nothing to scale and is left as it is (dividing it by its zero
// scale would only turn it into non-numbers).
//
// The divisor s of each lane's row, in double precision (0 where the row is
// left unscaled).
template <int L>
BHS_LANE_INLINE Doubles<L> row_divisor(const Row<L>& row) {
  Singles<L> scale = magnitude<L>(narrow<L>(row.center));
  scale = running_maximum<L>(scale, magnitude<L>(narrow<L>(row.north)));
  scale = running_maximum<L>(scale, magnitude<L>(narrow<L>(row.east)));
  scale = running_maximum<L>(scale, magnitude<L>(narrow<L>(row.west)));
  scale = running_maximum<L>(scale, magnitude<L>(narrow<L>(row.south)));
  const SingleMask<L> flip = convert<SingleMask<L>>(row.center <= 0.0);
  scale = flip ? -scale : scale;
  return widen<L>(scale);
}

// A coefficient or right-hand side divided by its row's divisor.
template <int L>
BHS_LANE_INLINE Doubles<L> scaled(Doubles<L> value, Doubles<L> divisor) {
  return divisor == 0.0 ? value : value / divisor;
}

template <int L>
BHS_LANE_INLINE void scale_row(Row<L>& row, Doubles<L> divisor) {
  row.center = scaled<L>(row.center, divisor);
  row.north = scaled<L>(row.north, divisor);
  row.east = scaled<L>(row.east, divisor);
  row.west = scaled<L>(row.west, divisor);
  row.south = scaled<L>(row.south, divisor);
  row.rhs = scaled<L>(row.rhs, divisor);
}

// The layers of the lanes and what their rows need beyond the node's own values.
template <int L>
struct LayerSet {
  int layer[L];               // layer of each lane
  int layer_above[L];         // layer + 1
  int layer_below[L];         // layer - 1
  Doubles<L> column_above;    // reference-column density of the layer above (kg/m^3)
  Doubles<L> column_below;    // reference-column density of the layer below (kg/m^3)
  double coupling_numerator;  // -2 C0
  double vertical_factor;     // 2 C0 / dz^2
  double buoyancy_factor;     // g C0 / 2 / dz
};

template <int L>
LayerSet<L> layer_set(const ModelState& state, const int* layer) {
  LayerSet<L> set;
  for (int l = 0; l < L; ++l) {
    set.layer[l] = layer[l];
    set.layer_above[l] = layer[l] + 1;
    set.layer_below[l] = layer[l] - 1;
    lane(set.column_above, l) = wide(state.column.column_density(layer[l] + 1));
    lane(set.column_below, l) = wide(state.column.column_density(layer[l] - 1));
  }
  const double C0 = wide(state.flow.pseudo_time_step);
  set.coupling_numerator = -2.0 * C0;
  set.vertical_factor = vertical_coupling_factor(state);
  set.buoyancy_factor = wide(gravity) * C0 / 2.0 / wide(state.run.dz);
  return set;
}

// One value per lane from a field, lane l at layer layer[l].
template <int L>
BHS_LANE_INLINE Doubles<L> gather(const Field<float>& field, int i, int j, const int* layer) {
  // The node's place in layer 1 once, then one layer's extent per lane.
  const float* node = &field.data[field.index(i, j, 1)];
  const std::size_t layer_size = field.layer_size();
  Singles<L> values;
  for (int l = 0; l < L; ++l) lane(values, l) = node[layer_size * std::size_t(layer[l] - 1)];
  return widen<L>(values);
}

// The rows of the flow layers. Crank-Nicolson in the horizontal: the matrix is
// 1 plus half the horizontal operator, the right-hand side applies 1 minus
// that half to the previous sweep's pressure; vertical diffusion and buoyancy
// are explicit. The couplings and the buoyancy depend on the viscosity, the
// density and the coordinates only, so they are formed once per flow update
// (with the row's divisor); the right-hand side is formed every sweep.
//
// Open lateral boundary at hydrostatic pressure: the nodes i = nx and j = ny
// hold P = 0 through identity rows (C = 1, the rest 0, rhs = 0).
BHS_LANE_INLINE bool fixed_pressure_node(const RunParameters& run, int i, int j) { return i == run.nx || j == run.ny; }

// Horizontal couplings of node (i, j): the face mobility 2 / (nu_a + nu_b),
// the inverse of the arithmetic mean of the two nodes' nu, over the centred
// and one-sided spacings:
//   E = -2 C0 / (nu(i+1) + nu(i)) / (x(i+1) - x(i-1)) / (x(i+1) - x(i))
//   W = -2 C0 / (nu(i-1) + nu(i)) / (x(i+1) - x(i-1)) / (x(i) - x(i-1))
// and likewise N, S along y. On the symmetry planes i = 1 and j = 1 the outer
// coupling vanishes and the inner one uses the single spacing squared.
//   C = 1 - N - E - W - S
template <int L>
BHS_LANE_INLINE Doubles<L> center_coupling(Doubles<L> north, Doubles<L> east, Doubles<L> west, Doubles<L> south) {
  return 1.0 - north - east - west - south;
}

template <int L>
BHS_LANE_INLINE Row<L> coupling_row(const ModelState& state, const LayerSet<L>& set, int i, int j) {
  const Grid& grid = state.grid;
  const Field<float>& nu = state.relative_kinematic_viscosity;
  const int* layer = set.layer;
  Row<L> row;
  row.rhs = broadcast<Doubles<L>>(0.0);
  if (fixed_pressure_node(state.run, i, j)) {
    row.center = broadcast<Doubles<L>>(1.0);
    row.east = row.west = row.north = row.south = broadcast<Doubles<L>>(0.0);
    return row;
  }
  const double numerator = set.coupling_numerator;
  const Doubles<L> nu_here = gather<L>(nu, i, j, layer);
  if (i == 1) {
    row.east = numerator / (gather<L>(nu, 2, j, layer) + nu_here) / square(wide(grid.x(2)) - wide(grid.x(1)));
    row.west = broadcast<Doubles<L>>(0.0);
  } else {
    const double span = wide(grid.x(i + 1)) - wide(grid.x(i - 1));
    row.east = numerator / (gather<L>(nu, i + 1, j, layer) + nu_here) / span / (wide(grid.x(i + 1)) - wide(grid.x(i)));
    row.west = numerator / (gather<L>(nu, i - 1, j, layer) + nu_here) / span / (wide(grid.x(i)) - wide(grid.x(i - 1)));
  }
  if (j == 1) {
    row.north = numerator / (gather<L>(nu, i, 2, layer) + nu_here) / square(wide(grid.y(2)) - wide(grid.y(1)));
    row.south = broadcast<Doubles<L>>(0.0);
  } else {
    const double span = wide(grid.y(j + 1)) - wide(grid.y(j - 1));
    row.north = numerator / (gather<L>(nu, i, j + 1, layer) + nu_here) / span / (wide(grid.y(j + 1)) - wide(grid.y(j)));
    row.south = numerator / (gather<L>(nu, i, j - 1, layer) + nu_here) / span / (wide(grid.y(j)) - wide(grid.y(j - 1)));
  }
  row.center = center_coupling<L>(row.north, row.east, row.west, row.south);
  return row;
}

// Explicit buoyancy of node (i, j), not at a fixed-pressure node:
//   B = [ (rho(k+1) - rho_col(k+1)) / nu(k+1) - (rho(k-1) - rho_col(k-1)) / nu(k-1) ] g C0 / 2 / dz
template <int L>
BHS_LANE_INLINE Doubles<L> buoyancy_term(const ModelState& state, const LayerSet<L>& set, int i, int j) {
  const Field<float>& nu = state.relative_kinematic_viscosity;
  const Field<float>& density = state.density;
  return ((gather<L>(density, i, j, set.layer_above) - set.column_above) / gather<L>(nu, i, j, set.layer_above) -
          (gather<L>(density, i, j, set.layer_below) - set.column_below) / gather<L>(nu, i, j, set.layer_below)) *
         set.buoyancy_factor;
}

// Right-hand side of node (i, j), not at a fixed-pressure node, from the
// row's unscaled couplings and buoyancy B. Explicit vertical diffusion:
//   D = [ (P(k+1) - P(k)) / (nu(k+1) + nu(k)) - (P(k) - P(k-1)) / (nu(k-1) + nu(k)) ] 2 C0 / dz^2
// and the explicit half of the horizontal terms:
//   rhs = (2 - C) P - N P(j+1) - S P(j-1) - E P(i+1) - W P(i-1) + B + D
template <int L>
BHS_LANE_INLINE Doubles<L> right_hand_side(const ModelState& state, const LayerSet<L>& set, const Row<L>& row,
                                           Doubles<L> buoyancy, int i, int j) {
  const Field<float>& nu = state.relative_kinematic_viscosity;
  const Field<float>& P = state.pressure;
  const int* layer = set.layer;
  const Doubles<L> nu_here = gather<L>(nu, i, j, layer);
  const Doubles<L> P_here = gather<L>(P, i, j, layer);
  const Doubles<L> vertical =
      ((gather<L>(P, i, j, set.layer_above) - P_here) / (gather<L>(nu, i, j, set.layer_above) + nu_here) -
       (P_here - gather<L>(P, i, j, set.layer_below)) / (gather<L>(nu, i, j, set.layer_below) + nu_here)) *
      set.vertical_factor;
  Doubles<L> rhs = (2.0 - row.center) * P_here;
  rhs = rhs - row.north * gather<L>(P, i, j + 1, layer);
  if (j > 1) rhs = rhs - row.south * gather<L>(P, i, j - 1, layer);
  rhs = rhs - row.east * gather<L>(P, i + 1, j, layer);
  if (i > 1) rhs = rhs - row.west * gather<L>(P, i - 1, j, layer);
  return rhs + buoyancy + vertical;
}

static_assert(term_scaled_south + 1 == LayerTerms::term_arrays);

// Forms the scaled right-hand sides of the group's layers, one per slot
// (slots beyond the count repeat the last layer), from the fixed terms of the
// update and the previous sweep's pressure.
template <int L>
BHS_LANE_INLINE void assemble_group(const ModelState& state, const LayerTerms& terms, StagedGroup<L>& group) {
  const RunParameters& run = state.run;
  const int nx = run.nx;
  const int ny = run.ny;
  if constexpr (L > 1) {
    for (int l = group.count; l < L; ++l) group.layer[l] = group.layer[group.count - 1];
  }
  const LayerSet<L> set = layer_set<L>(state, group.layer);
  const auto term = [&](TermArray array, int n) {
    Doubles<L> values;
    for (int l = 0; l < L; ++l) lane(values, l) = terms.term(group.layer[l], array)[n];
    return values;
  };
  for (int j = 1; j <= ny; ++j) {
    for (int i = 1; i <= nx; ++i) {
      const int n = (j - 1) * nx + i;
      Doubles<L> rhs = broadcast<Doubles<L>>(0.0);
      if (!fixed_pressure_node(run, i, j)) {
        Row<L> row;
        row.east = term(term_east, n);
        row.west = term(term_west, n);
        row.north = term(term_north, n);
        row.south = term(term_south, n);
        row.center = center_coupling<L>(row.north, row.east, row.west, row.south);
        rhs = right_hand_side<L>(state, set, row, term(term_buoyancy, n), i, j);
      }
      group.rhs[n] = scaled<L>(rhs, term(term_divisor, n));
    }
  }
  group.next = 0;
}

// Where each lane stands in its solve.
struct LaneState {
  int layer = 0;         // layer being solved, 0 when the lane is idle
  bool running = false;  // the solve has not ended
  int iterations = 0;    // iterations made so far
  double rho_old = 1.0;  // sum rs r of the previous iteration
  double rho = 0.0;      // sum rs r of this iteration
  double solution_maximum = 0.0;
  float residual_maximum = 1.0e10f;
};

// Starts the solve of the system in lane `lane` (couplings, start value x and,
// in r, the right-hand side in place): the initial residual
// r = b - A x, rs = r, d = ds = 0, its largest magnitude and rho = sum rs r
// of the first iteration. A start value that already solves the system is
// kept.
template <int L>
BHS_LANE_INLINE void start_lane(const LaneArrays<L>& a, int nx, int ny, int l, int layer, LaneState& solve) {
  double initial_maximum = 0.0;
  double rho_sum = 0.0;
  for (int j = 1; j <= ny; ++j) {
    const bool has_south = j > 1, has_north = j < ny;
    for_row(j, nx, [&](int n, bool has_west, bool has_east) {
      const Doubles<L> product = plain_product<L>(a, a.x, n, nx, has_west, has_east, has_south, has_north);
      const double residual = lane(a.r[n], l) - lane(product, l);
      lane(a.r[n], l) = residual;
      lane(a.rs[n], l) = residual;
      lane(a.d[n], l) = 0.0;
      lane(a.ds[n], l) = 0.0;
      const double size = std::fabs(residual);
      if (size > initial_maximum || size != size) initial_maximum = size;
      rho_sum = rho_sum + residual * residual;
    });
  }
  solve = LaneState{};
  solve.layer = layer;
  solve.solution_maximum = initial_maximum;
  solve.rho = rho_sum;
  solve.running = !(initial_maximum <= wide(negligible_initial_residual));
}

// Runs the solves of lanes 0 .. lanes_used - 1 until every lane is idle.
// `source.refill(lane, solve)` loads the next system into a lane and starts
// it (leaving solve.layer = 0 when there is none); `source.finish(lane,
// solve)` takes over a lane's solution once its solve has ended.
template <int L, class Source>
BHS_LANE_INLINE void iterate_lanes(const LaneArrays<L>& a, int nx, int ny, int lanes_used, int max_flow_iterations,
                                   float tolerance, Source& source) {
  const int node_count = nx * ny;
  // Gives a lane the next system whose solve iterates; systems whose start
  // value already solves them are finished at once.
  const auto refill = [&](int l, LaneState& solve) {
    for (;;) {
      source.refill(l, solve);
      if (solve.layer == 0 || solve.running) return;
      source.finish(l, solve);
    }
  };
  LaneState lanes[L];
  for (int l = 0; l < lanes_used; ++l) refill(l, lanes[l]);

  for (;;) {
    // Loop test and the start of the iteration, lane by lane. A lane whose
    // solve has ended hands its solution over and takes the next layer. A
    // lane that does not step gets beta = alpha = 0, which keeps its vectors
    // bounded; its solution is protected by a lane select.
    Doubles<L> beta = broadcast<Doubles<L>>(0.0);
    DoubleMask<L> stepping = broadcast<DoubleMask<L>>(0);
    bool any = false;
    for (int l = 0; l < lanes_used; ++l) {
      LaneState& solve = lanes[l];
      while (solve.layer != 0) {
        if (solve.running && another_iteration(solve.iterations, max_flow_iterations, tolerance, solve.solution_maximum,
                                               solve.residual_maximum)) {
          ++solve.iterations;
          // A zero rho means the residual (or its shadow) has vanished
          // exactly: the current iterate is the answer and the next step
          // would divide 0 by 0. A non-finite rho can never recover. Either
          // way the solve ends here.
          if (!breaks_down(solve.rho)) {
            lane(beta, l) = solve.rho / solve.rho_old;
            solve.rho_old = solve.rho;
            lane(stepping, l) = -1;
            any = true;
            break;
          }
        }
        source.finish(l, solve);
        refill(l, solve);
      }
    }
    if (!any) break;

    // Pass A: d = d beta + r, ds = ds beta + rs; q = A d and qt = A^T ds one
    // row behind; sigma = sum ds q.
    Doubles<L> sigma_sum = broadcast<Doubles<L>>(0.0);
    for (int j = 1; j <= ny + 1; ++j) {
      if (j <= ny) {
        for (int n = (j - 1) * nx + 1; n <= j * nx; ++n) {
          a.d[n] = a.d[n] * beta + a.r[n];
          a.ds[n] = a.ds[n] * beta + a.rs[n];
        }
      }
      if (j >= 2) {
        const int row = j - 1;
        const bool has_south = row > 1, has_north = row < ny;
        for_row(row, nx, [&](int n, bool has_west, bool has_east) {
          const Doubles<L> product = plain_product<L>(a, a.d, n, nx, has_west, has_east, has_south, has_north);
          a.q[n] = product;
          a.qt[n] = transposed_product<L>(a, a.ds, n, nx, has_west, has_east, has_south, has_north);
          sigma_sum = sigma_sum + a.ds[n] * product;
        });
      }
    }

    // alpha = rho / (ds . A d)
    Doubles<L> alpha = broadcast<Doubles<L>>(0.0);
    for (int l = 0; l < lanes_used; ++l) {
      if (!lane(stepping, l)) continue;
      if (breaks_down(lane(sigma_sum, l))) {
        lanes[l].running = false;
        lane(stepping, l) = 0;
        continue;
      }
      lane(alpha, l) = lanes[l].rho / lane(sigma_sum, l);
    }

    // Pass B: r = r - alpha q, x = x + alpha d, rs = rs - alpha qt; the
    // largest |r| and |x|, each magnitude rounded to single precision, and
    // the next rho = sum rs r. The maxima are taken in double and rounded to
    // single precision once: rounding is monotonic, so that equals the
    // largest of the rounded magnitudes. Non-finite values are flagged
    // separately (a maximum would drop a non-number): v - v is +0 for every
    // finite v and a non-number otherwise, and its bits are or-ed together.
    Doubles<L> residual_max = broadcast<Doubles<L>>(0.0);
    Doubles<L> solution_max = broadcast<Doubles<L>>(0.0);
    DoubleMask<L> non_finite = broadcast<DoubleMask<L>>(0);
    Doubles<L> next_rho = broadcast<Doubles<L>>(0.0);
    for (int n = 1; n <= node_count; ++n) {
      const Doubles<L> r_new = a.r[n] - alpha * a.q[n];
      const Doubles<L> x_new = a.x[n] + alpha * a.d[n];
      const Doubles<L> rs_new = a.rs[n] - alpha * a.qt[n];
      a.r[n] = r_new;
      a.x[n] = stepping ? x_new : a.x[n];
      a.rs[n] = rs_new;
      const Doubles<L> r_magnitude = magnitude<L>(r_new);
      const Doubles<L> x_magnitude = magnitude<L>(x_new);
      residual_max = r_magnitude > residual_max ? r_magnitude : residual_max;
      solution_max = x_magnitude > solution_max ? x_magnitude : solution_max;
      non_finite = non_finite | bits_of<L>(r_new - r_new) | bits_of<L>(x_new - x_new);
      next_rho = next_rho + rs_new * r_new;
    }

    for (int l = 0; l < lanes_used; ++l) {
      if (!lane(stepping, l)) continue;
      LaneState& solve = lanes[l];
      solve.residual_maximum = float(lane(residual_max, l));
      solve.solution_maximum = wide(float(lane(solution_max, l)));
      solve.rho = lane(next_rho, l);
      // A residual or iterate that has left the finite numbers cannot meet
      // the tolerance; iterating on would only run to the iteration bound.
      if (lane(non_finite, l) != 0 || !std::isfinite(solve.residual_maximum) || !std::isfinite(solve.solution_maximum))
        solve.running = false;
    }
  }
}

// The layers of a sweep as the source of the lanes' systems: taken from the
// queue L at a time, their right-hand sides formed into the staging area, and
// moved into lanes one by one with their scaled couplings. The start value is the previous sweep's pressure, and at the
// fixed-pressure nodes either zero or, when `hand_on`, the solution of the
// layer below.
template <int L>
struct SweepLayers {
  ModelState& state;
  const LayerTerms& terms;
  LayerQueue& queue;
  const LaneArrays<L>& a;
  StagedGroup<L>& group;
  LayerOutcome* outcomes;
  int take_at_once;
  bool hand_on;

  BHS_LANE_INLINE void refill(int l, LaneState& solve) {
    const int nx = state.run.nx;
    const int ny = state.run.ny;
    if (group.next == group.count) {
      int count = 0;
      const int first = queue.take(take_at_once, count);
      if (count == 0) {
        solve = LaneState{};
        return;
      }
      for (int slot = 0; slot < count; ++slot) group.layer[slot] = first + slot;
      group.count = count;
      assemble_group<L>(state, terms, group);
    }
    const int slot = group.next++;
    const int k = group.layer[slot];
    const double* center = terms.term(k, term_scaled_center);
    const double* east = terms.term(k, term_scaled_east);
    const double* west = terms.term(k, term_scaled_west);
    const double* north = terms.term(k, term_scaled_north);
    const double* south = terms.term(k, term_scaled_south);
    for (int j = 1; j <= ny; ++j) {
      const float* pressure_row = &state.pressure(1, j, k);
      const float* below_row = hand_on ? &state.pressure_iterate(1, j, k - 1) : nullptr;
      for (int i = 1; i <= nx; ++i) {
        const int n = (j - 1) * nx + i;
        lane(a.center[n], l) = center[n];
        lane(a.east[n], l) = east[n];
        lane(a.west[n], l) = west[n];
        lane(a.north[n], l) = north[n];
        lane(a.south[n], l) = south[n];
        lane(a.r[n], l) = lane(group.rhs[n], slot);
        const bool fixed = i == nx || j == ny;
        const float start = !fixed ? pressure_row[i - 1] : hand_on ? below_row[i - 1] : 0.0f;
        lane(a.x[n], l) = wide(start);
      }
    }
    start_lane<L>(a, nx, ny, l, k, solve);
  }

  // Writes the lane's solution to the new pressure and reports the solve;
  // the fixed-pressure nodes are checked for +0.
  BHS_LANE_INLINE void finish(int l, const LaneState& solve) {
    const int nx = state.run.nx;
    const int ny = state.run.ny;
    LayerOutcome& outcome = outcomes[solve.layer - queue.first()];
    outcome.iterated = solve.iterations > 0;
    outcome.iterations = solve.iterations;
    outcome.boundary_zero = true;
    for (int j = 1; j <= ny; ++j) {
      float* iterate_row = &state.pressure_iterate(1, j, solve.layer);
      for (int i = 1; i <= nx; ++i) {
        const float value = float(lane(a.x[(j - 1) * nx + i], l));
        iterate_row[i - 1] = value;
        if (i == nx || j == ny) {
          std::uint32_t bits;
          std::memcpy(&bits, &value, sizeof bits);
          if (bits != 0) outcome.boundary_zero = false;
        }
      }
    }
  }
};

template <int L>
BHS_LANE_INLINE void solve_sweep_layers(ModelState& state, const LayerTerms& terms, LayerQueue& queue,
                                        LaneStorage& storage, int lanes_used, bool hand_on, LayerOutcome* outcomes) {
  const int nx = state.run.nx;
  const int ny = state.run.ny;
  require_fits(storage, nx * ny, L);
  if (lanes_used < 1 || lanes_used > L) throw std::logic_error("lane count out of range");
  const LaneArrays<L> a = lane_arrays<L>(storage);
  StagedGroup<L> group = staged_group<L>(storage);
  SweepLayers<L> source{state, terms, queue, a, group, outcomes, L, hand_on};
  iterate_lanes<L>(a, nx, ny, lanes_used, state.run.max_flow_iterations, layer_tolerance, source);
}

// Compiled for each vector instruction set (model/instruction_set.h).
BHS_LANE_INLINE void solve_layers_one_lane_body(ModelState& state, const LayerTerms& terms, LayerQueue& queue,
                                                LaneStorage& storage, bool hand_on, LayerOutcome* outcomes) {
  solve_sweep_layers<1>(state, terms, queue, storage, 1, hand_on, outcomes);
}

BHS_LANE_INLINE void solve_layers_in_lanes_body(ModelState& state, const LayerTerms& terms, LayerQueue& queue,
                                                LaneStorage& storage, int lanes_used, LayerOutcome* outcomes) {
  solve_sweep_layers<layer_batch_lanes>(state, terms, queue, storage, lanes_used, false, outcomes);
}

void solve_layers_one_lane(ModelState& state, const LayerTerms& terms, LayerQueue& queue, LaneStorage& storage,
                           bool hand_on, LayerOutcome* outcomes) {
  call_for_instruction_set<&solve_layers_one_lane_body>(state, terms, queue, storage, hand_on, outcomes);
}

void solve_layers_in_lanes(ModelState& state, const LayerTerms& terms, LayerQueue& queue, LaneStorage& storage,
                           int lanes_used, LayerOutcome* outcomes) {
  call_for_instruction_set<&solve_layers_in_lanes_body>(state, terms, queue, storage, lanes_used, outcomes);
}

// A hand-made system in one lane as the source of the solve: loaded once.
struct SingleSystem {
  LayerSystem& system;
  const LaneArrays<1>& a;
  int nx, ny;
  bool loaded;

  void refill(int l, LaneState& solve) {
    if (loaded) {
      solve = LaneState{};
      return;
    }
    loaded = true;
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) a.x[(j - 1) * nx + i] = wide(system.guess(i, j));
    const Doubles<1>* rhs = lane_array<1>(system.storage(), array_staged_rhs);
    for (int n = 1; n <= nx * ny; ++n) a.r[n] = rhs[n];
    start_lane<1>(a, nx, ny, l, 1, solve);
  }
  void finish(int, const LaneState& solve) {
    if (solve.iterations > 0) system.solver_iterations = solve.iterations;
  }
};

}  // namespace

double vertical_coupling_factor(const ModelState& state) {
  return 2.0 * wide(state.flow.pseudo_time_step) / wide(state.run.dz_squared);
}

namespace {

// Doubles of a lane storage: one block per array, a few doubles more so that
// the start can be moved to a 64-byte boundary.
std::size_t lane_storage_count(int node_capacity, int lanes) {
  return std::size_t(node_capacity) * std::size_t(lanes) * array_count + 8;
}

// Doubles of the layer terms: term_arrays arrays per interior layer.
std::size_t layer_terms_count(int node_capacity, int layers) {
  return std::size_t(node_capacity) * LayerTerms::term_arrays * std::size_t(layers) + 1;
}

}  // namespace

LaneStorage::LaneStorage(int layer_nodes, int lanes)
    : node_capacity_(layer_nodes < 1 ? 1 : layer_nodes), lanes_(lanes < 1 ? 1 : lanes) {
  block_.reset(new double[lane_storage_count(node_capacity_, lanes_)]());
  aligned_ = block_.get();
  while (reinterpret_cast<std::uintptr_t>(aligned_) % 64 != 0) ++aligned_;
}

double LaneStorage::bytes(int layer_nodes, int lanes) {
  return double(lane_storage_count(layer_nodes < 1 ? 1 : layer_nodes, lanes < 1 ? 1 : lanes)) * sizeof(double);
}

LayerTerms::LayerTerms(int layer_nodes, int last_layer)
    : node_capacity_(layer_nodes < 1 ? 1 : layer_nodes), layers_(last_layer < 2 ? 0 : last_layer - 1) {
  values_.reset(new double[layer_terms_count(node_capacity_, layers_)]());
}

double LayerTerms::bytes(int layer_nodes, int last_layer) {
  return double(layer_terms_count(layer_nodes < 1 ? 1 : layer_nodes, last_layer < 2 ? 0 : last_layer - 1)) *
         sizeof(double);
}

namespace {

// The terms of layer k, compiled for each vector instruction set.
BHS_LANE_INLINE void assemble_layer_terms_body(const ModelState& state, LayerTerms& terms, int k) {
  const RunParameters& run = state.run;
  if (run.nx * run.ny > terms.node_capacity() || k < 2 || k - 1 > terms.layers())
    throw std::logic_error("layer term storage too small for the layer");
  const LayerSet<1> set = layer_set<1>(state, &k);
  const auto store = [&](TermArray array, int n, double value) { terms.term(k, array)[n] = value; };
  for (int j = 1; j <= run.ny; ++j) {
    for (int i = 1; i <= run.nx; ++i) {
      const int n = (j - 1) * run.nx + i;
      Row<1> row = coupling_row<1>(state, set, i, j);
      const Doubles<1> divisor = row_divisor<1>(row);
      store(term_east, n, row.east);
      store(term_west, n, row.west);
      store(term_north, n, row.north);
      store(term_south, n, row.south);
      store(term_divisor, n, divisor);
      store(term_buoyancy, n, fixed_pressure_node(run, i, j) ? 0.0 : buoyancy_term<1>(state, set, i, j));
      row.rhs = broadcast<Doubles<1>>(0.0);
      scale_row<1>(row, divisor);
      store(term_scaled_center, n, row.center);
      store(term_scaled_east, n, row.east);
      store(term_scaled_west, n, row.west);
      store(term_scaled_north, n, row.north);
      store(term_scaled_south, n, row.south);
    }
  }
}

}  // namespace

void assemble_layer_terms(const ModelState& state, LayerTerms& terms, int k) {
  call_for_instruction_set<&assemble_layer_terms_body>(state, terms, k);
}

void assemble_all_layer_terms(const ModelState& state, LayerTerms& terms) {
  LayerQueue layers(2, state.run.nz - 1);
  run_on_threads([&](int, int) {
    int count = 0;
    for (int k = layers.take(1, count); count != 0; k = layers.take(1, count)) assemble_layer_terms(state, terms, k);
  });
}

void solve_layers(ModelState& state, const LayerTerms& terms, LayerQueue& queue, LaneStorage& storage, int lanes_used,
                  LayerOutcome* outcomes) {
  if (lanes_used == 1)
    solve_layers_one_lane(state, terms, queue, storage, false, outcomes);
  else
    solve_layers_in_lanes(state, terms, queue, storage, lanes_used, outcomes);
}

void solve_layers_in_order(ModelState& state, const LayerTerms& terms, int first, int last, LaneStorage& storage,
                           LayerOutcome* outcomes) {
  LayerQueue queue(first, last);
  solve_layers_one_lane(state, terms, queue, storage, true, outcomes);
}

LayerSystem::LayerSystem(int layer_nodes) : storage_(layer_nodes, 1) {}

double& LayerSystem::entry(Array array, int n) {
  static constexpr int storage_array[] = {array_center, array_east,     array_west,      array_north,
                                          array_south,  array_solution, array_staged_rhs};
  return storage_
      .values()[std::size_t(storage_array[array]) * std::size_t(storage_.node_capacity()) + std::size_t(n - 1)];
}

void bicg_solve(LayerSystem& system, int nx, int ny, int max_flow_iterations, float tolerance) {
  require_fits(system.storage(), nx * ny, 1);
  const LaneArrays<1> a = lane_arrays<1>(system.storage());
  Doubles<1>* rhs = lane_array<1>(system.storage(), array_staged_rhs);
  for (int n = 1; n <= nx * ny; ++n) {
    Row<1> row{a.center[n], a.east[n], a.west[n], a.north[n], a.south[n], rhs[n]};
    scale_row<1>(row, row_divisor<1>(row));
    a.center[n] = row.center;
    a.east[n] = row.east;
    a.west[n] = row.west;
    a.north[n] = row.north;
    a.south[n] = row.south;
    rhs[n] = row.rhs;
  }
  SingleSystem source{system, a, nx, ny, false};
  iterate_lanes<1>(a, nx, ny, 1, max_flow_iterations, tolerance, source);
}

void band_multiply(LayerSystem& system, int nx, int ny, const LayerVector& v, LayerVector& out, BandProduct product) {
  const LaneArrays<1> a = lane_arrays<1>(system.storage());
  const Doubles<1>* in = reinterpret_cast<const Doubles<1>*>(v.data.data());
  Doubles<1>* result = reinterpret_cast<Doubles<1>*>(out.data.data());
  for (int j = 1; j <= ny; ++j) {
    const bool has_south = j > 1, has_north = j < ny;
    for_row(j, nx, [&](int n, bool has_west, bool has_east) {
      result[n] = product == BandProduct::plain
                      ? plain_product<1>(a, in, n, nx, has_west, has_east, has_south, has_north)
                      : transposed_product<1>(a, in, n, nx, has_west, has_east, has_south, has_north);
    });
  }
}

}  // namespace bhs
