// Batched assembly and biconjugate-gradient solve of several flow layers, one
// layer per lane of a vector of doubles.
//
// Each lane repeats, for its own layer, the arithmetic of the one-layer path
// (assemble_layer_system in flow_step.cpp and bicg_solve in layer_solver.cpp)
// operation for operation: the couplings, the right-hand side, the row
// scaling, the products with the matrix and its transpose (terms added in the
// same order), the dot products summed in increasing node number, the
// single-precision magnitudes of the stopping test and its breakdown and
// non-finite exits. Vector arithmetic is element-wise IEEE arithmetic, so each
// lane rounds exactly as the scalar code does; only the schedule differs.
//
// One iteration makes two passes over the nodes instead of five loops:
//   A: d = d beta + r, ds = ds beta + rs, and (one row behind, once the rows
//      around it are updated) q = A d, qt = A^T ds, sigma += ds q;
//   B: r -= alpha q, x += alpha d, rs -= alpha qt, the maxima of |r| and |x|, and the
//      next iteration's rho = sum rs r.
// A lane whose solve has ended hands its solution to the new pressure at the
// start of the next iteration and takes the next layer: layers are taken from
// the sweep's queue four at a time, assembled together into a staging area
// (the couplings and right-hand sides of four layers in one vector pass) and
// moved into lanes one by one as these fall free, each with its own initial
// residual. While its lane waits, a solution is protected by a lane select.
//
// The functions are compiled for the baseline x86-64 and for the AVX2 and
// AVX-512 levels and chosen when the program starts; every version performs
// the same element-wise operations (no contraction into fused multiply-adds).
#include "flow/layer_batch.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "model/arithmetic.h"

namespace bhs {
namespace {

using Lanes = double __attribute__((vector_size(8 * layer_batch_lanes)));
using LaneMask = long long __attribute__((vector_size(8 * layer_batch_lanes)));
using LaneFloats = float __attribute__((vector_size(4 * layer_batch_lanes)));
using LaneFloatMask = int __attribute__((vector_size(4 * layer_batch_lanes)));

static_assert(sizeof(Lanes) / sizeof(double) == layer_batch_lanes);

#define BATCH_INLINE inline __attribute__((always_inline))

// Arrays of the batch, each node_capacity lane vectors.
// The first twelve hold the lanes' systems and solver vectors, the last six a
// group of assembled layers waiting for a free lane.
enum BatchArray { array_center, array_east, array_west, array_north, array_south,
                  array_solution, array_residual, array_shadow_residual, array_direction,
                  array_shadow_direction, array_product, array_transposed_product,
                  array_staged_center, array_staged_east, array_staged_west, array_staged_north,
                  array_staged_south, array_staged_rhs, array_count };

constexpr int minimum_iterations = 100;
constexpr float negligible_initial_residual = 1.0e-10f;
constexpr float layer_tolerance = 1.0e-7f;
constexpr float gravity = 9.8f;

BATCH_INLINE Lanes magnitude(Lanes v) {
  return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & std::numeric_limits<long long>::max());
}
BATCH_INLINE LaneFloats magnitude(LaneFloats v) {
  return reinterpret_cast<LaneFloats>(reinterpret_cast<LaneFloatMask>(v) & std::numeric_limits<int>::max());
}
BATCH_INLINE LaneFloats to_single(Lanes v) { return __builtin_convertvector(v, LaneFloats); }
BATCH_INLINE Lanes to_double(LaneFloats v) { return __builtin_convertvector(v, Lanes); }

// Running maximum that takes over a non-number (and then keeps one), as the
// one-layer solver's running maximum does.
BATCH_INLINE LaneFloats running_maximum(LaneFloats current, LaneFloats candidate) {
  return (candidate > current || candidate != candidate) ? candidate : current;
}
BATCH_INLINE Lanes running_maximum(Lanes current, Lanes candidate) {
  return (candidate > current || candidate != candidate) ? candidate : current;
}

// Same conditions as another_iteration in the one-layer solver.
bool another_iteration(int iterations, int max_flow_iterations, double solution_maximum, float residual_maximum) {
  if (iterations <= minimum_iterations) return true;
  const bool converged = double(layer_tolerance) * solution_maximum > double(residual_maximum);
  return !converged && iterations <= max_flow_iterations && iterations < std::numeric_limits<int>::max();
}

bool breaks_down(double value) { return value == 0.0 || !std::isfinite(value); }

struct BatchArrays {
  Lanes* center;
  Lanes* east;
  Lanes* west;
  Lanes* north;
  Lanes* south;
  Lanes* x;
  Lanes* r;
  Lanes* rs;
  Lanes* d;
  Lanes* ds;
  Lanes* q;
  Lanes* qt;
};

// Calls node(n, has_west, has_east) for the nodes of row j in increasing i,
// with the first and last node of the row peeled off so that the loop over
// the others has no neighbour tests.
template <class Node>
BATCH_INLINE void for_row(int j, int nx, Node&& node) {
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

// (A v)(n): C v(n) + W v(n-1) + E v(n+1) + S v(n-nx) + N v(n+nx), a term only
// where the neighbour lies in the layer.
BATCH_INLINE Lanes plain_product(const BatchArrays& a, const Lanes* v, int n, int nx, bool has_west, bool has_east,
                                 bool has_south, bool has_north) {
  Lanes sum = a.center[n] * v[n];
  if (has_west) sum = sum + a.west[n] * v[n - 1];
  if (has_east) sum = sum + a.east[n] * v[n + 1];
  if (has_south) sum = sum + a.south[n] * v[n - nx];
  if (has_north) sum = sum + a.north[n] * v[n + nx];
  return sum;
}

// (A^T v)(n): C(n) v(n) + E(n-1) v(n-1) + W(n+1) v(n+1) + N(n-nx) v(n-nx) + S(n+nx) v(n+nx).
BATCH_INLINE Lanes transposed_product(const BatchArrays& a, const Lanes* v, int n, int nx, bool has_west,
                                      bool has_east, bool has_south, bool has_north) {
  Lanes sum = a.center[n] * v[n];
  if (has_west) sum = sum + a.east[n - 1] * v[n - 1];
  if (has_east) sum = sum + a.west[n + 1] * v[n + 1];
  if (has_south) sum = sum + a.north[n - nx] * v[n - nx];
  if (has_north) sum = sum + a.south[n + nx] * v[n + nx];
  return sum;
}

// One value per lane from a field, lane l at layer layer[l].
BATCH_INLINE Lanes gather(const Field<float>& field, int i, int j, const int* layer) {
  LaneFloats values;
  for (int l = 0; l < layer_batch_lanes; ++l) values[l] = field(i, j, layer[l]);
  return to_double(values);
}

Lanes splat(double value) { return Lanes{} + value; }

// Where each lane stands in its solve.
struct LaneState {
  int layer = 0;            // layer being solved, 0 when the lane is idle
  bool running = false;     // the solve has not ended
  int iterations = 0;       // iterations made so far
  double rho_old = 1.0;     // sum rs r of the previous iteration
  double rho = 0.0;         // sum rs r of this iteration
  double solution_maximum = 0.0;
  float residual_maximum = 1.0e10f;
};

// A group of up to layer_batch_lanes layers assembled side by side, slot s
// holding layer layer[s], waiting to be moved into free lanes.
struct StagedGroup {
  Lanes* center;
  Lanes* east;
  Lanes* west;
  Lanes* north;
  Lanes* south;
  Lanes* rhs;
  int layer[layer_batch_lanes];
  int count = 0;  // slots assembled
  int next = 0;   // next slot to move into a lane
};

// Assembles the scaled five-point rows and right-hand sides of the group's
// layers, one per slot (slots beyond the count repeat the last layer).
//   E = -2 C0 / (nu(i+1) + nu) / (x(i+1) - x(i-1)) / (x(i+1) - x(i)), W, N, S alike;
//   at i = 1: E = -2 C0 / (nu(2) + nu(1)) / (x(2) - x(1))^2, W = 0 (and N, S at j = 1)
//   C = 1 - N - E - W - S
//   D = [ (P(k+1) - P) / (nu(k+1) + nu) - (P - P(k-1)) / (nu(k-1) + nu) ] 2 C0 / dz^2
//   B = [ (rho(k+1) - rho_col(k+1)) / nu(k+1) - (rho(k-1) - rho_col(k-1)) / nu(k-1) ] 9.8 C0 / 2 / dz
//   rhs = (2 - C) P - N P(j+1) - S P(j-1) - E P(i+1) - W P(i-1) + B + D
// Fixed-pressure rows (i = nx or j = ny): C = 1, the rest 0, rhs = 0.
// Scaling: s = max(|C|, |N|, |E|, |W|, |S|) in single precision, negated
// when C <= 0; the row and rhs are divided by s unless s = 0.
BATCH_INLINE void assemble_group(const ModelState& state, StagedGroup& group) {
  const RunParameters& run = state.run;
  const Grid& grid = state.grid;
  const Field<float>& nu = state.relative_kinematic_viscosity;
  const Field<float>& P = state.pressure;
  const Field<float>& density = state.density;
  const auto& rho_column = state.column.column_density;
  const int nx = run.nx;
  const int ny = run.ny;

  const int* layer = group.layer;
  for (int l = group.count; l < layer_batch_lanes; ++l) group.layer[l] = group.layer[group.count - 1];
  const double C0 = wide(state.flow.pseudo_time_step);
  const double vertical_factor = 2.0 * C0 / wide(run.dz_squared);
  const double buoyancy_factor = wide(gravity) * C0 / 2.0 / wide(run.dz);
  const double coupling_numerator = -2.0 * C0;

  Lanes column_above, column_below;
  int layer_above[layer_batch_lanes], layer_below[layer_batch_lanes];
  for (int l = 0; l < layer_batch_lanes; ++l) {
    column_above[l] = wide(rho_column(layer[l] + 1));
    column_below[l] = wide(rho_column(layer[l] - 1));
    layer_above[l] = layer[l] + 1;
    layer_below[l] = layer[l] - 1;
  }

  for (int j = 1; j <= ny; ++j) {
    for (int i = 1; i <= nx; ++i) {
      const int n = (j - 1) * nx + i;
      Lanes center, east, west, north, south, rhs;
      if (i == nx || j == ny) {
        center = splat(1.0);
        east = west = north = south = rhs = splat(0.0);
      } else {
        const Lanes nu_here = gather(nu, i, j, layer);
        if (i == 1) {
          east = coupling_numerator / (gather(nu, 2, j, layer) + nu_here) / square(wide(grid.x(2)) - wide(grid.x(1)));
          west = splat(0.0);
        } else {
          const double span = wide(grid.x(i + 1)) - wide(grid.x(i - 1));
          east = coupling_numerator / (gather(nu, i + 1, j, layer) + nu_here) / span /
                 (wide(grid.x(i + 1)) - wide(grid.x(i)));
          west = coupling_numerator / (gather(nu, i - 1, j, layer) + nu_here) / span /
                 (wide(grid.x(i)) - wide(grid.x(i - 1)));
        }
        if (j == 1) {
          north = coupling_numerator / (gather(nu, i, 2, layer) + nu_here) / square(wide(grid.y(2)) - wide(grid.y(1)));
          south = splat(0.0);
        } else {
          const double span = wide(grid.y(j + 1)) - wide(grid.y(j - 1));
          north = coupling_numerator / (gather(nu, i, j + 1, layer) + nu_here) / span /
                  (wide(grid.y(j + 1)) - wide(grid.y(j)));
          south = coupling_numerator / (gather(nu, i, j - 1, layer) + nu_here) / span /
                  (wide(grid.y(j)) - wide(grid.y(j - 1)));
        }
        center = 1.0 - north - east - west - south;

        const Lanes P_here = gather(P, i, j, layer);
        const Lanes nu_above = gather(nu, i, j, layer_above);
        const Lanes nu_below = gather(nu, i, j, layer_below);
        const Lanes vertical = ((gather(P, i, j, layer_above) - P_here) / (nu_above + nu_here) -
                                (P_here - gather(P, i, j, layer_below)) / (nu_below + nu_here)) *
                               vertical_factor;
        const Lanes buoyancy = ((gather(density, i, j, layer_above) - column_above) / nu_above -
                                (gather(density, i, j, layer_below) - column_below) / nu_below) *
                               buoyancy_factor;
        rhs = (2.0 - center) * P_here;
        rhs = rhs - north * gather(P, i, j + 1, layer);
        if (j > 1) rhs = rhs - south * gather(P, i, j - 1, layer);
        rhs = rhs - east * gather(P, i + 1, j, layer);
        if (i > 1) rhs = rhs - west * gather(P, i - 1, j, layer);
        rhs = rhs + buoyancy + vertical;
      }

      LaneFloats scale = magnitude(to_single(center));
      scale = running_maximum(scale, magnitude(to_single(north)));
      scale = running_maximum(scale, magnitude(to_single(east)));
      scale = running_maximum(scale, magnitude(to_single(west)));
      scale = running_maximum(scale, magnitude(to_single(south)));
      const LaneMask unscaled = __builtin_convertvector(scale == 0.0f, LaneMask);
      const LaneFloatMask flip = __builtin_convertvector(center <= 0.0, LaneFloatMask);
      scale = flip ? -scale : scale;
      const Lanes divisor = to_double(scale);
      group.center[n] = unscaled ? center : center / divisor;
      group.north[n] = unscaled ? north : north / divisor;
      group.east[n] = unscaled ? east : east / divisor;
      group.west[n] = unscaled ? west : west / divisor;
      group.south[n] = unscaled ? south : south / divisor;
      group.rhs[n] = unscaled ? rhs : rhs / divisor;
    }
  }
  group.next = 0;
}

// Moves the layer of staged slot `slot` into lane `lane` with its start
// value (the previous sweep's pressure, 0 at the fixed-pressure nodes), and
// forms the initial residual r = b - A x, rs = r, d = ds = 0, its largest
// magnitude and rho = sum rs r of the first iteration, the terms of A x added
// in the order of the products below.
BATCH_INLINE void load_lane(const ModelState& state, const BatchArrays& a, const StagedGroup& group, int slot,
                            int lane, LaneState& solve) {
  const int nx = state.run.nx;
  const int ny = state.run.ny;
  const int k = group.layer[slot];
  for (int j = 1; j <= ny; ++j) {
    for (int i = 1; i <= nx; ++i) {
      const int n = (j - 1) * nx + i;
      a.center[n][lane] = group.center[n][slot];
      a.east[n][lane] = group.east[n][slot];
      a.west[n][lane] = group.west[n][slot];
      a.north[n][lane] = group.north[n][slot];
      a.south[n][lane] = group.south[n][slot];
      a.x[n][lane] = (i == nx || j == ny) ? 0.0 : wide(state.pressure(i, j, k));
    }
  }
  double initial_maximum = 0.0;
  double rho_sum = 0.0;
  for (int j = 1; j <= ny; ++j) {
    for (int i = 1; i <= nx; ++i) {
      const int n = (j - 1) * nx + i;
      double product = a.center[n][lane] * a.x[n][lane];
      if (i > 1) product = product + a.west[n][lane] * a.x[n - 1][lane];
      if (i < nx) product = product + a.east[n][lane] * a.x[n + 1][lane];
      if (j > 1) product = product + a.south[n][lane] * a.x[n - nx][lane];
      if (j < ny) product = product + a.north[n][lane] * a.x[n + nx][lane];
      const double residual = group.rhs[n][slot] - product;
      a.r[n][lane] = residual;
      a.rs[n][lane] = residual;
      a.d[n][lane] = 0.0;
      a.ds[n][lane] = 0.0;
      const double size = std::fabs(residual);
      if (size > initial_maximum || size != size) initial_maximum = size;
      rho_sum = rho_sum + residual * residual;
    }
  }

  solve = LaneState{};
  solve.layer = k;
  solve.solution_maximum = initial_maximum;
  solve.rho = rho_sum;
  // A start value that already solves the system is kept.
  solve.running = !(initial_maximum <= wide(negligible_initial_residual));
}

// Writes the solution of lane `lane` (layer solve.layer) to the new pressure
// and reports the solve; the fixed-pressure nodes are checked for +0.
BATCH_INLINE void finish_layer(ModelState& state, const BatchArrays& a, int lane, const LaneState& solve,
                               LayerOutcome& outcome) {
  const int nx = state.run.nx;
  const int ny = state.run.ny;
  outcome.iterated = solve.iterations > 0;
  outcome.iterations = solve.iterations;
  outcome.boundary_zero = true;
  for (int j = 1; j <= ny; ++j) {
    for (int i = 1; i <= nx; ++i) {
      const float value = float(a.x[(j - 1) * nx + i][lane]);
      state.pressure_iterate(i, j, solve.layer) = value;
      if (i == nx || j == ny) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        if (bits != 0) outcome.boundary_zero = false;
      }
    }
  }
}

// Gives lane `lane` the next layer whose solve iterates: the next slot of the
// staged group, and once that is used up a new group taken from the queue and
// assembled. Layers whose start value already solves the system are finished
// at once. The lane is left idle when the queue is empty.
BATCH_INLINE void refill_lane(ModelState& state, LayerQueue& queue, const BatchArrays& a, StagedGroup& group,
                              int lane, LaneState& solve, LayerOutcome* outcomes) {
  for (;;) {
    if (group.next == group.count) {
      int count = 0;
      const int first = queue.take(layer_batch_lanes, count);
      if (count == 0) {
        solve = LaneState{};
        return;
      }
      for (int slot = 0; slot < count; ++slot) group.layer[slot] = first + slot;
      group.count = count;
      assemble_group(state, group);
    }
    load_lane(state, a, group, group.next++, lane, solve);
    if (solve.running) return;
    finish_layer(state, a, lane, solve, outcomes[solve.layer - queue.first()]);
  }
}

}  // namespace

void allocate_layer_batch_storage(LayerBatchStorage& storage, int layer_nodes) {
  storage.node_capacity = std::size_t(layer_nodes < 1 ? 1 : layer_nodes);
  // One block per array; a few doubles more so that the start can be moved to a vector boundary.
  // Zeros to start with: a lane left idle only ever sees beta = alpha = 0.
  storage.values.reset(new double[storage.node_capacity * layer_batch_lanes * array_count + layer_batch_lanes]());
}

__attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
void solve_layers(ModelState& state, LayerQueue& queue, LayerBatchStorage& storage, int lanes_used,
                  LayerOutcome* outcomes) {
  const int nx = state.run.nx;
  const int ny = state.run.ny;
  const int node_count = nx * ny;
  if (std::size_t(node_count) > storage.node_capacity) throw std::logic_error("layer batch storage too small");
  if (lanes_used < 1 || lanes_used > layer_batch_lanes) throw std::logic_error("lane count out of range");

  double* base = storage.values.get();
  while (reinterpret_cast<std::uintptr_t>(base) % sizeof(Lanes) != 0) ++base;
  Lanes* block = reinterpret_cast<Lanes*>(base);
  const std::size_t stride = storage.node_capacity;
  // Arrays indexed by node number n = 1..N (entry n - 1 of each block).
  BatchArrays a{block + 0 * stride - 1, block + 1 * stride - 1, block + 2 * stride - 1, block + 3 * stride - 1,
                block + 4 * stride - 1, block + 5 * stride - 1, block + 6 * stride - 1, block + 7 * stride - 1,
                block + 8 * stride - 1, block + 9 * stride - 1, block + 10 * stride - 1,
                block + 11 * stride - 1};
  StagedGroup group{block + array_staged_center * stride - 1, block + array_staged_east * stride - 1,
                    block + array_staged_west * stride - 1,   block + array_staged_north * stride - 1,
                    block + array_staged_south * stride - 1,  block + array_staged_rhs * stride - 1,
                    {},
                    0,
                    0};

  LaneState lanes[layer_batch_lanes];
  for (int l = 0; l < lanes_used; ++l) refill_lane(state, queue, a, group, l, lanes[l], outcomes);

  const int max_flow_iterations = state.run.max_flow_iterations;
  for (;;) {
    // Loop test and the start of the iteration, lane by lane. A lane whose
    // solve has ended hands its solution over and takes the next layer. A
    // lane that does not step gets beta = alpha = 0, which keeps its vectors
    // bounded; its solution is protected by a lane select.
    Lanes beta = splat(0.0);
    LaneMask stepping = LaneMask{} + 0;
    bool any = false;
    for (int l = 0; l < lanes_used; ++l) {
      LaneState& solve = lanes[l];
      while (solve.layer != 0) {
        if (solve.running &&
            another_iteration(solve.iterations, max_flow_iterations, solve.solution_maximum, solve.residual_maximum)) {
          ++solve.iterations;
          if (!breaks_down(solve.rho)) {
            beta[l] = solve.rho / solve.rho_old;
            solve.rho_old = solve.rho;
            stepping[l] = -1;
            any = true;
            break;
          }
        }
        finish_layer(state, a, l, solve, outcomes[solve.layer - queue.first()]);
        refill_lane(state, queue, a, group, l, solve, outcomes);
      }
    }
    if (!any) break;

    // Pass A: d = d beta + r, ds = ds beta + rs; q = A d and qt = A^T ds one
    // row behind; sigma = sum ds q.
    Lanes sigma_sum = splat(0.0);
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
          const Lanes product = plain_product(a, a.d, n, nx, has_west, has_east, has_south, has_north);
          a.q[n] = product;
          a.qt[n] = transposed_product(a, a.ds, n, nx, has_west, has_east, has_south, has_north);
          sigma_sum = sigma_sum + a.ds[n] * product;
        });
      }
    }

    Lanes alpha = splat(0.0);
    for (int l = 0; l < lanes_used; ++l) {
      if (!stepping[l]) continue;
      if (breaks_down(sigma_sum[l])) {
        lanes[l].running = false;
        stepping[l] = 0;
        continue;
      }
      alpha[l] = lanes[l].rho / sigma_sum[l];
    }

    // Pass B: r = r - alpha q, x = x + alpha d, rs = rs - alpha qt; the
    // largest |r| and |x| and the next rho = sum rs r. The maxima are taken
    // in double and rounded to single precision once: rounding is monotonic,
    // so that equals the largest of the rounded magnitudes. Non-numbers are
    // flagged separately (a maximum would drop them).
    Lanes residual_max = splat(0.0);
    Lanes solution_max = splat(0.0);
    LaneMask unordered = LaneMask{} + 0;
    Lanes next_rho = splat(0.0);
    for (int n = 1; n <= node_count; ++n) {
      const Lanes r_new = a.r[n] - alpha * a.q[n];
      const Lanes x_new = a.x[n] + alpha * a.d[n];
      const Lanes rs_new = a.rs[n] - alpha * a.qt[n];
      a.r[n] = r_new;
      a.x[n] = stepping ? x_new : a.x[n];
      a.rs[n] = rs_new;
      const Lanes r_magnitude = magnitude(r_new);
      const Lanes x_magnitude = magnitude(x_new);
      residual_max = r_magnitude > residual_max ? r_magnitude : residual_max;
      solution_max = x_magnitude > solution_max ? x_magnitude : solution_max;
      unordered = unordered | (r_new != r_new) | (x_new != x_new);
      next_rho = next_rho + rs_new * r_new;
    }

    for (int l = 0; l < lanes_used; ++l) {
      if (!stepping[l]) continue;
      LaneState& solve = lanes[l];
      // A residual or iterate that has left the finite numbers cannot meet the tolerance.
      solve.residual_maximum = float(residual_max[l]);
      solve.solution_maximum = wide(float(solution_max[l]));
      solve.rho = next_rho[l];
      if (unordered[l] || !std::isfinite(solve.residual_maximum) || !std::isfinite(solve.solution_maximum))
        solve.running = false;
    }
  }
}

}  // namespace bhs
