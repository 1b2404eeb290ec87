// Solute transport step: advances the concentration of the tracked nuclide over
// one time step and advances the model clock with it.
//
// The run driver calls solute_step once per time step, after the flow update and
// the heat step. The step is split into 20 sub-steps of dt_sub years. Each
// sub-step solves
//
//   dc/dt = (1/R) [ (1/rho) div(rho D grad c) - (q/phi) . grad c ] + W r exp(-c)
//
// with first-order upwind advection, density-weighted central dispersion and a
// three-stage Douglas alternating-direction scheme (x, y and z sweeps, each a
// set of tridiagonal line systems). The release W r exp(-c) from the waste zone
// is linearised about the sub-step's starting value. A pass (velocities and the
// three sweeps) is repeated until its result differs from the previous pass by
// no more than 1 % of the largest value; negative results are then set to zero.
//
// Boundaries: i = 1 and j = 1 are mirror planes; i = nx, j = ny and the bottom
// layer k = 1 hold zero; the surface layer k = nz copies the layer below.
//
// Lines of a sweep are independent: groups of them are shared among the
// worker threads, and within a group four lines are solved side by side in
// the lanes of a vector (see the batched line code below).
//
// Precision: fields, velocities, dispersion, the upwind parts and the source
// strength are single precision; the line coefficients and right-hand sides are
// double precision, formed from single values widened before any arithmetic.
#include "transport/solute_step.h"

#include <cmath>

#include "model/arithmetic.h"
#include "model/workers.h"

#include "transport/line_batch.h"
#include "transport/release_rate.h"
#include "transport/tridiagonal.h"

namespace bhs {
namespace {

// Values of one quantity at the nodes p - 1, p and p + 1 along one direction.
// At a mirror node (p = 1) the previous value does not exist and is left 0.
struct Stencil {
  float previous;
  float centre;
  float next;
};

Stencil along_x(const Field<float>& field, int i, int j, int k) {
  return {i > 1 ? field(i - 1, j, k) : 0.0f, field(i, j, k), field(i + 1, j, k)};
}

Stencil along_y(const Field<float>& field, int i, int j, int k) {
  return {j > 1 ? field(i, j - 1, k) : 0.0f, field(i, j, k), field(i, j + 1, k)};
}

Stencil along_z(const Field<float>& field, int i, int j, int k) {
  return {field(i, j, k - 1), field(i, j, k), field(i, j, k + 1)};
}

template <int N>
Stencil coordinates_around(const Vector1<float, N>& coordinate, int p) {
  return {p > 1 ? coordinate(p - 1) : 0.0f, coordinate(p), coordinate(p + 1)};
}

// Upwind parts of a velocity: max(u, 0) and min(u, 0), in single precision.
float upwind_positive_part(float u) { return u / 2.0f + std::fabs(u / 2.0f); }
float upwind_negative_part(float u) { return u / 2.0f - std::fabs(u / 2.0f); }

// Coupling of a node to its neighbours along one direction:
//   M(f)(P) = a f(P+) - (a + b) f(P) + b f(P-),
// where a couples to the next node and b to the previous one. M = -tau L, with L
// the discrete upwind advection and density-weighted dispersion operator.
struct Coupling {
  double forward;   // a
  double backward;  // b
  double centre() const { return -(forward + backward); }
};

// Twice the face value of rho D, divided by rho at the centre node:
//   E = D(n) rho(n) / rho(p) + D(p).
double doubled_face_dispersion(float neighbour_dispersion, float neighbour_density,
                               float centre_dispersion, float centre_density) {
  return wide(neighbour_dispersion) * wide(neighbour_density) / wide(centre_density) +
         wide(centre_dispersion);
}

// Coupling along x or y on the non-uniform horizontal grid:
//   a = tau (u- - E+ / (R (x(p+1) - x(p-1)))) / (x(p+1) - x(p))
//   b = tau (-u+ - E- / (R (x(p+1) - x(p-1)))) / (x(p) - x(p-1))
// and at the mirror node p = 1, where nothing crosses the plane:
//   a = -tau E+ / (R (x(2) - x(1))^2),  b = 0.
Coupling horizontal_coupling(double tau, double retardation, float velocity, const Stencil& dispersion,
                             const Stencil& density, const Stencil& coordinate, bool mirror) {
  const double face_forward =
      doubled_face_dispersion(dispersion.next, density.next, dispersion.centre, density.centre);
  if (mirror) {
    const double spacing = wide(coordinate.next) - wide(coordinate.centre);
    return {-tau * face_forward / (retardation * square(spacing)), 0.0};
  }
  const double face_backward =
      doubled_face_dispersion(dispersion.previous, density.previous, dispersion.centre, density.centre);
  const double span = wide(coordinate.next) - wide(coordinate.previous);
  const double spacing_forward = wide(coordinate.next) - wide(coordinate.centre);
  const double spacing_backward = wide(coordinate.centre) - wide(coordinate.previous);
  const double forward =
      tau * (wide(upwind_negative_part(velocity)) - face_forward / (retardation * span)) / spacing_forward;
  const double backward =
      tau * (-wide(upwind_positive_part(velocity)) - face_backward / (retardation * span)) / spacing_backward;
  return {forward, backward};
}

// Coupling along z on the uniform layers, with the face means F = E / 2:
//   a = tau (w- - F+ / (R dz)) / dz,  b = tau (-w+ - F- / (R dz)) / dz.
Coupling vertical_coupling(double tau, double retardation, double dz, float velocity, const Stencil& dispersion,
                           const Stencil& density) {
  const double face_forward =
      doubled_face_dispersion(dispersion.next, density.next, dispersion.centre, density.centre) / 2.0;
  const double face_backward =
      doubled_face_dispersion(dispersion.previous, density.previous, dispersion.centre, density.centre) / 2.0;
  const double forward = tau * (wide(upwind_negative_part(velocity)) - face_forward / (retardation * dz)) / dz;
  const double backward = tau * (-wide(upwind_positive_part(velocity)) - face_backward / (retardation * dz)) / dz;
  return {forward, backward};
}

// Quantities fixed for the whole step, and the release interval of the sub-step.
struct StepConstants {
  double retardation;  // R
  double dz;           // layer spacing (m)
  double full_weight;  // tau = dt (s)
  double half_weight;  // tau = dt / 2 (s)
  float release_start;  // t1, model time at the start of the release interval (years)
  float release_end;    // t2 = t1 + dt_sub (years)
};

// Couplings of node (i, j, k) in the three directions with the given weights.
struct NodeCouplings {
  Coupling x;
  Coupling y;
  Coupling z;
};

NodeCouplings node_couplings(const ModelState& state, const StepConstants& constants, int i, int j, int k,
                             double tau_x, double tau_y, double tau_z) {
  const Field<float>& dispersion = state.dispersion;
  const Field<float>& density = state.density;
  return {
      horizontal_coupling(tau_x, constants.retardation, state.transport_velocity_x(i, j, k),
                          along_x(dispersion, i, j, k), along_x(density, i, j, k),
                          coordinates_around(state.grid.x, i), i == 1),
      horizontal_coupling(tau_y, constants.retardation, state.transport_velocity_y(i, j, k),
                          along_y(dispersion, i, j, k), along_y(density, i, j, k),
                          coordinates_around(state.grid.y, j), j == 1),
      vertical_coupling(tau_z, constants.retardation, constants.dz, state.transport_velocity_z(i, j, k),
                        along_z(dispersion, i, j, k), along_z(density, i, j, k)),
  };
}

bool in_waste_zone(const RunParameters& run, int k) { return run.zone_first_layer <= k && k <= run.zone_last_layer; }

// Source strength of the row of node (i, j, k) in the waste zone:
//   sigma = exp(-c) W r dt,
// the release W r exp(-c_new) linearised about the starting value c:
//   exp(-c_new) ~ exp(-c) (1 + c - c_new),
// which adds sigma to the diagonal and sigma (c + 1) to the right-hand side.
float source_strength(const ModelState& state, const StepConstants& constants, int i, int j, int k) {
  const float rate = release_rate(state, state.grid.well_index(i, j), constants.release_start,
                                  constants.release_end, state.temperature(i, j, k), state.density(i, j, k), k);
  const float start_value = state.concentration(i, j, k);
  return std::exp(-start_value) * state.grid.well_coverage(i, j) * rate * state.clock.dt_sub_seconds;
}

// Row p of the line system: (1 - a - b) X(p) + a X(p+1) + b X(p-1) = rhs,
// plus the linearised source in the waste zone.
void set_row(const ModelState& state, LineSystem& line, const StepConstants& constants, int row,
             const Coupling& implicit, double rhs, int i, int j, int k) {
  line.tri_upper(row) = implicit.forward;
  line.tri_diag(row) = 1.0 - implicit.forward - implicit.backward;
  line.tri_lower(row) = implicit.backward;
  line.tri_rhs(row) = rhs;
  if (in_waste_zone(state.run, k)) {
    const float sigma = source_strength(state, constants, i, j, k);
    const double start_value = wide(state.concentration(i, j, k));
    line.tri_diag(row) = line.tri_diag(row) + wide(sigma);
    line.tri_rhs(row) = line.tri_rhs(row) + wide(sigma) * (start_value + 1.0);
  }
}

// Fixed-value row p: X(p) + lower X(p-1) = 0.
void set_fixed_row(LineSystem& line, int row, double lower) {
  line.tri_upper(row) = 0.0;
  line.tri_diag(row) = 1.0;
  line.tri_lower(row) = lower;
  line.tri_rhs(row) = 0.0;
}

// The same fixed row in every lane of a line batch.
void set_fixed_lane_row(LineBatch& b, int row, double lower) {
  b.upper[row] = LaneDoubles{} + 0.0;
  b.diag[row] = LaneDoubles{} + 1.0;
  b.lower[row] = LaneDoubles{} + lower;
  b.rhs[row] = LaneDoubles{} + 0.0;
}

// Dispersion coefficient D = (alpha / phi) |q| + D_m at the interior nodes,
// copied outward to the planes i = nx, j = ny and the layers 1 and nz.
void compute_dispersion(ModelState& state) {
  const RunParameters& run = state.run;
  Field<float>& dispersion = state.dispersion;
  for (int k = 2; k <= run.nz - 1; ++k) {
    for (int j = 1; j <= run.ny - 1; ++j) {
      for (int i = 1; i <= run.nx - 1; ++i) {
        const float qx = state.velocity_x(i, j, k);
        const float qy = state.velocity_y(i, j, k);
        const float qz = state.velocity_z(i, j, k);
        const float speed = std::sqrt(qx * qx + qy * qy + qz * qz);
        dispersion(i, j, k) = run.dispersivity_over_porosity * speed + run.diffusion_coefficient;
      }
    }
    for (int j = 1; j <= run.ny - 1; ++j) dispersion(run.nx, j, k) = dispersion(run.nx - 1, j, k);
    for (int i = 1; i <= run.nx; ++i) dispersion(i, run.ny, k) = dispersion(i, run.ny - 1, k);
  }
  for (int j = 1; j <= run.ny; ++j) {
    for (int i = 1; i <= run.nx; ++i) {
      dispersion(i, j, run.nz) = dispersion(i, j, run.nz - 1);
      dispersion(i, j, 1) = dispersion(i, j, 2);
    }
  }
}

// Pore velocities of the retarded solute: u = q / (R phi).
void compute_transport_velocities(ModelState& state, float retardation_porosity) {
  const RunParameters& run = state.run;
  for (int k = 2; k <= run.nz - 1; ++k) {
    for (int j = 1; j <= run.ny - 1; ++j) {
      for (int i = 1; i <= run.nx - 1; ++i) {
        state.transport_velocity_x(i, j, k) = state.velocity_x(i, j, k) / retardation_porosity;
        state.transport_velocity_y(i, j, k) = state.velocity_y(i, j, k) / retardation_porosity;
        state.transport_velocity_z(i, j, k) = state.velocity_z(i, j, k) / retardation_porosity;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Lines solved four at a time, one line per lane of a vector of four doubles.
// Every lane performs the operations of the one-line code below in the same
// order (element-wise IEEE arithmetic, no contraction), so a lane's line is
// bit for bit the line solved alone. The lanes of a batch differ in the index
// across the lines (j for the x sweep, i for the y and z sweeps) and never
// include index 1, whose mirror rows are solved one line at a time; every
// other condition is the same for all lanes of a row.

struct LaneNodes {
  int i[line_lanes], j[line_lanes], k[line_lanes];
};

inline __attribute__((always_inline)) LaneSingles lane_values(const Field<float>& field, const LaneNodes& p, int di,
                                                               int dj, int dk) {
  LaneSingles values;
  for (int l = 0; l < line_lanes; ++l) values[l] = field(p.i[l] + di, p.j[l] + dj, p.k[l] + dk);
  return values;
}
inline __attribute__((always_inline)) LaneDoubles widened(LaneSingles v) {
  return __builtin_convertvector(v, LaneDoubles);
}
inline __attribute__((always_inline)) LaneSingles single_magnitude(LaneSingles v) {
  using Bits = int __attribute__((vector_size(16)));
  return reinterpret_cast<LaneSingles>(reinterpret_cast<Bits>(v) & 0x7fffffff);
}

struct LaneCoupling {
  LaneDoubles forward;
  LaneDoubles backward;
  LaneDoubles centre() const { return -(forward + backward); }
};

// The couplings of horizontal_coupling for four nodes; `along` selects x (0) or y (1).
inline __attribute__((always_inline)) LaneCoupling lane_horizontal_coupling(
    const ModelState& state, double tau, double retardation, const Field<float>& velocity, const LaneNodes& p,
    int along, bool mirror) {
  const int di = along == 0 ? 1 : 0;
  const int dj = along == 0 ? 0 : 1;
  const Field<float>& dispersion = state.dispersion;
  const Field<float>& density = state.density;
  const LaneDoubles density_centre = widened(lane_values(density, p, 0, 0, 0));
  const LaneDoubles dispersion_centre = widened(lane_values(dispersion, p, 0, 0, 0));
  const LaneDoubles face_forward = widened(lane_values(dispersion, p, di, dj, 0)) *
                                       widened(lane_values(density, p, di, dj, 0)) / density_centre +
                                   dispersion_centre;
  LaneSingles next, centre, previous;
  for (int l = 0; l < line_lanes; ++l) {
    const int q = along == 0 ? p.i[l] : p.j[l];
    const auto& coordinate = along == 0 ? state.grid.x.data : state.grid.y.data;
    next[l] = coordinate[std::size_t(q + 1)];
    centre[l] = coordinate[std::size_t(q)];
    previous[l] = mirror ? 0.0f : coordinate[std::size_t(q - 1)];
  }
  if (mirror) {
    const LaneDoubles spacing = widened(next) - widened(centre);
    return {-tau * face_forward / (retardation * (spacing * spacing)), LaneDoubles{} + 0.0};
  }
  const LaneDoubles face_backward = widened(lane_values(dispersion, p, -di, -dj, 0)) *
                                        widened(lane_values(density, p, -di, -dj, 0)) / density_centre +
                                    dispersion_centre;
  const LaneDoubles span = widened(next) - widened(previous);
  const LaneDoubles spacing_forward = widened(next) - widened(centre);
  const LaneDoubles spacing_backward = widened(centre) - widened(previous);
  const LaneSingles u = lane_values(velocity, p, 0, 0, 0);
  const LaneSingles half = u / 2.0f;
  const LaneSingles negative = half - single_magnitude(half);
  const LaneSingles positive = half + single_magnitude(half);
  return {tau * (widened(negative) - face_forward / (retardation * span)) / spacing_forward,
          tau * (-widened(positive) - face_backward / (retardation * span)) / spacing_backward};
}

inline __attribute__((always_inline)) LaneCoupling lane_vertical_coupling(const ModelState& state, double tau,
                                                                           double retardation, double dz,
                                                                           const LaneNodes& p) {
  const Field<float>& dispersion = state.dispersion;
  const Field<float>& density = state.density;
  const LaneDoubles density_centre = widened(lane_values(density, p, 0, 0, 0));
  const LaneDoubles dispersion_centre = widened(lane_values(dispersion, p, 0, 0, 0));
  const LaneDoubles face_forward = (widened(lane_values(dispersion, p, 0, 0, 1)) *
                                        widened(lane_values(density, p, 0, 0, 1)) / density_centre +
                                    dispersion_centre) /
                                   2.0;
  const LaneDoubles face_backward = (widened(lane_values(dispersion, p, 0, 0, -1)) *
                                         widened(lane_values(density, p, 0, 0, -1)) / density_centre +
                                     dispersion_centre) /
                                    2.0;
  const LaneSingles w = lane_values(state.transport_velocity_z, p, 0, 0, 0);
  const LaneSingles half = w / 2.0f;
  const LaneSingles negative = half - single_magnitude(half);
  const LaneSingles positive = half + single_magnitude(half);
  return {tau * (widened(negative) - face_forward / (retardation * dz)) / dz,
          tau * (-widened(positive) - face_backward / (retardation * dz)) / dz};
}

// Row `row` of the four lines: (1 - a - b) X + a X(+) + b X(-) = rhs, plus the
// linearised source in the waste zone (sigma computed lane by lane).
inline __attribute__((always_inline)) void set_lane_row(const ModelState& state, LineBatch& batch,
                                                         const StepConstants& constants, int row,
                                                         const LaneCoupling& implicit, LaneDoubles rhs,
                                                         const LaneNodes& p, bool source_layer) {
  batch.upper[row] = implicit.forward;
  batch.diag[row] = 1.0 - implicit.forward - implicit.backward;
  batch.lower[row] = implicit.backward;
  batch.rhs[row] = rhs;
  if (source_layer) {
    LaneSingles sigma;
    for (int l = 0; l < line_lanes; ++l) sigma[l] = source_strength(state, constants, p.i[l], p.j[l], p.k[l]);
    const LaneDoubles start_value = widened(lane_values(state.concentration, p, 0, 0, 0));
    batch.diag[row] = batch.diag[row] + widened(sigma);
    batch.rhs[row] = batch.rhs[row] + widened(sigma) * (start_value + 1.0);
  }
}

// solve_tridiagonal for four lines of n unknowns at once.
inline __attribute__((always_inline)) void solve_lane_lines(LineBatch& b, int n) {
  if (n == 1) {
    b.solution[1] = __builtin_convertvector(b.rhs[1] / b.diag[1], LaneSingles);
    return;
  }
  b.ratio[n] = -b.lower[n] / b.diag[n];
  b.offset[n] = b.rhs[n] / b.diag[n];
  for (int j = n - 1; j >= 2; --j) {
    const LaneDoubles pivot = b.upper[j] * b.ratio[j + 1] + b.diag[j];
    b.ratio[j] = -b.lower[j] / pivot;
    b.offset[j] = (b.rhs[j] - b.upper[j] * b.offset[j + 1]) / pivot;
  }
  b.solution[1] = __builtin_convertvector((b.rhs[1] - b.upper[1] * b.offset[2]) / (b.upper[1] * b.ratio[2] + b.diag[1]),
                                          LaneSingles);
  for (int j = 2; j <= n; ++j)
    b.solution[j] = __builtin_convertvector(b.ratio[j] * widened(b.solution[j - 1]) + b.offset[j], LaneSingles);
}

// x sweep, implicit along x with half weight, y and z explicit with full weight:
//   (I - dt/2 Lx) s1 = c + dt/2 Lx c + dt Ly c + dt Lz c + source.
// Row i, with d = -(a + b):
//   rhs = (2 - (1 + dx)) c - ax c(i+1) - ay c(j+1) - dy c - az c(k+1) - dz c - bz c(k-1)
//         - bx c(i-1) - by c(j-1) + sigma (c + 1).
void x_line(ModelState& state, const StepConstants& constants, LineSystem& line, int j, int k) {
  const RunParameters& run = state.run;
  const Field<float>& c = state.concentration;
  set_fixed_row(line, run.nx, 0.0);
  for (int i = 1; i <= run.nx - 1; ++i) {
    const NodeCouplings m = node_couplings(state, constants, i, j, k, constants.half_weight, constants.full_weight,
                                           constants.full_weight);
    const double centre = wide(c(i, j, k));
    double rhs = (2.0 - (1.0 + m.x.centre())) * centre - m.x.forward * wide(c(i + 1, j, k)) -
                 m.y.forward * wide(c(i, j + 1, k)) - m.y.centre() * centre - m.z.forward * wide(c(i, j, k + 1)) -
                 m.z.centre() * centre - m.z.backward * wide(c(i, j, k - 1));
    if (i > 1) rhs = rhs - m.x.backward * wide(c(i - 1, j, k));
    if (j > 1) rhs = rhs - m.y.backward * wide(c(i, j - 1, k));
    set_row(state, line, constants, i, m.x, rhs, i, j, k);
  }
  solve_tridiagonal(run.nx, line);
  for (int i = 1; i <= run.nx; ++i) state.stage_x(i, j, k) = line.tri_solution(i);
}

__attribute__((target_clones("default", "arch=x86-64-v3")))
void x_lines(ModelState& state, const StepConstants& constants, LineBatch& b, int j0, int k) {
  const RunParameters& run = state.run;
  const Field<float>& c = state.concentration;
  const bool source_layer = in_waste_zone(run, k);
  set_fixed_lane_row(b, run.nx, 0.0);
  LaneNodes p;
  for (int l = 0; l < line_lanes; ++l) {
    p.j[l] = j0 + l;
    p.k[l] = k;
  }
  for (int i = 1; i <= run.nx - 1; ++i) {
    for (int l = 0; l < line_lanes; ++l) p.i[l] = i;
    const LaneCoupling mx = lane_horizontal_coupling(state, constants.half_weight, constants.retardation,
                                                     state.transport_velocity_x, p, 0, i == 1);
    const LaneCoupling my = lane_horizontal_coupling(state, constants.full_weight, constants.retardation,
                                                     state.transport_velocity_y, p, 1, false);
    const LaneCoupling mz = lane_vertical_coupling(state, constants.full_weight, constants.retardation, constants.dz, p);
    const LaneDoubles centre = widened(lane_values(c, p, 0, 0, 0));
    LaneDoubles rhs = (2.0 - (1.0 + mx.centre())) * centre - mx.forward * widened(lane_values(c, p, 1, 0, 0)) -
                      my.forward * widened(lane_values(c, p, 0, 1, 0)) - my.centre() * centre -
                      mz.forward * widened(lane_values(c, p, 0, 0, 1)) - mz.centre() * centre -
                      mz.backward * widened(lane_values(c, p, 0, 0, -1));
    if (i > 1) {
      rhs = rhs - mx.backward * widened(lane_values(c, p, -1, 0, 0));
    }
    rhs = rhs - my.backward * widened(lane_values(c, p, 0, -1, 0));
    set_lane_row(state, b, constants, i, mx, rhs, p, source_layer);
  }
  solve_lane_lines(b, run.nx);
  for (int i = 1; i <= run.nx; ++i)
    for (int l = 0; l < line_lanes; ++l) state.stage_x(i, j0 + l, k) = b.solution[i][l];
}

// y sweep, implicit along y with half weight, x at half weight on c + s1, z
// explicit with full weight:
//   (I - dt/2 Ly) s2 = c + dt/2 Lx (c + s1) + dt/2 Ly c + dt Lz c + source.
// Row j, with X = s1:
//   rhs = -ax (c+X)(i+1) - dx (c+X) - ay c(j+1) + (2 - (1 + dy)) c - az c(k+1) - dz c
//         - bz c(k-1) - bx (c+X)(i-1) - by c(j-1) + sigma (c + 1).
void y_line(ModelState& state, const StepConstants& constants, LineSystem& line, int i, int k) {
  const RunParameters& run = state.run;
  const Field<float>& c = state.concentration;
  const Field<float>& s1 = state.stage_x;
  set_fixed_row(line, run.ny, 0.0);
  for (int j = 1; j <= run.ny - 1; ++j) {
    const NodeCouplings m = node_couplings(state, constants, i, j, k, constants.half_weight, constants.half_weight,
                                           constants.full_weight);
    const double centre = wide(c(i, j, k));
    double rhs = -m.x.forward * (wide(c(i + 1, j, k)) + wide(s1(i + 1, j, k))) -
                 m.x.centre() * (centre + wide(s1(i, j, k))) - m.y.forward * wide(c(i, j + 1, k)) +
                 (2.0 - (1.0 + m.y.centre())) * centre - m.z.forward * wide(c(i, j, k + 1)) -
                 m.z.centre() * centre - m.z.backward * wide(c(i, j, k - 1));
    if (i > 1) rhs = rhs - m.x.backward * (wide(c(i - 1, j, k)) + wide(s1(i - 1, j, k)));
    if (j > 1) rhs = rhs - m.y.backward * wide(c(i, j - 1, k));
    set_row(state, line, constants, j, m.y, rhs, i, j, k);
  }
  solve_tridiagonal(run.ny, line);
  for (int j = 1; j <= run.ny; ++j) state.stage_y(i, j, k) = line.tri_solution(j);
}

__attribute__((target_clones("default", "arch=x86-64-v3")))
void y_lines(ModelState& state, const StepConstants& constants, LineBatch& b, int i0, int k) {
  const RunParameters& run = state.run;
  const Field<float>& c = state.concentration;
  const Field<float>& s1 = state.stage_x;
  const bool source_layer = in_waste_zone(run, k);
  set_fixed_lane_row(b, run.ny, 0.0);
  LaneNodes p;
  for (int l = 0; l < line_lanes; ++l) {
    p.i[l] = i0 + l;
    p.k[l] = k;
  }
  auto c_plus_x = [&](int di) { return widened(lane_values(c, p, di, 0, 0)) + widened(lane_values(s1, p, di, 0, 0)); };
  for (int j = 1; j <= run.ny - 1; ++j) {
    for (int l = 0; l < line_lanes; ++l) p.j[l] = j;
    const LaneCoupling mx = lane_horizontal_coupling(state, constants.half_weight, constants.retardation,
                                                     state.transport_velocity_x, p, 0, false);
    const LaneCoupling my = lane_horizontal_coupling(state, constants.half_weight, constants.retardation,
                                                     state.transport_velocity_y, p, 1, j == 1);
    const LaneCoupling mz = lane_vertical_coupling(state, constants.full_weight, constants.retardation, constants.dz, p);
    const LaneDoubles centre = widened(lane_values(c, p, 0, 0, 0));
    LaneDoubles rhs = -mx.forward * c_plus_x(1) - mx.centre() * (centre + widened(lane_values(s1, p, 0, 0, 0))) -
                      my.forward * widened(lane_values(c, p, 0, 1, 0)) + (2.0 - (1.0 + my.centre())) * centre -
                      mz.forward * widened(lane_values(c, p, 0, 0, 1)) - mz.centre() * centre -
                      mz.backward * widened(lane_values(c, p, 0, 0, -1));
    rhs = rhs - mx.backward * c_plus_x(-1);
    if (j > 1) rhs = rhs - my.backward * widened(lane_values(c, p, 0, -1, 0));
    set_lane_row(state, b, constants, j, my, rhs, p, source_layer);
  }
  solve_lane_lines(b, run.ny);
  for (int j = 1; j <= run.ny; ++j)
    for (int l = 0; l < line_lanes; ++l) state.stage_y(i0 + l, j, k) = b.solution[j][l];
}

// z sweep, implicit along z, all directions at half weight:
//   (I - dt/2 Lz) s3 = c + dt/2 Lx (c + s1) + dt/2 Ly (c + s2) + dt/2 Lz c + source.
// Row k, with X = s1 and Y = s2:
//   rhs = -ax (c+X)(i+1) - dx (c+X) - ay (c+Y)(j+1) - dy (c+Y) - az c(k+1)
//         + (2 - (1 + dz)) c - bz c(k-1) - bx (c+X)(i-1) - by (c+Y)(j-1) + sigma (c + 1).
// Row 1 holds zero, row nz copies row nz - 1.
void z_line(ModelState& state, const StepConstants& constants, LineSystem& line, int i, int j) {
  const RunParameters& run = state.run;
  const Field<float>& c = state.concentration;
  const Field<float>& s1 = state.stage_x;
  const Field<float>& s2 = state.stage_y;
  set_fixed_row(line, 1, 0.0);
  set_fixed_row(line, run.nz, -1.0);
  for (int k = 2; k <= run.nz - 1; ++k) {
    const NodeCouplings m = node_couplings(state, constants, i, j, k, constants.half_weight, constants.half_weight,
                                           constants.half_weight);
    const double centre = wide(c(i, j, k));
    double rhs = -m.x.forward * (wide(c(i + 1, j, k)) + wide(s1(i + 1, j, k))) -
                 m.x.centre() * (centre + wide(s1(i, j, k))) -
                 m.y.forward * (wide(c(i, j + 1, k)) + wide(s2(i, j + 1, k))) -
                 m.y.centre() * (centre + wide(s2(i, j, k))) - m.z.forward * wide(c(i, j, k + 1)) +
                 (2.0 - (1.0 + m.z.centre())) * centre - m.z.backward * wide(c(i, j, k - 1));
    if (i > 1) rhs = rhs - m.x.backward * (wide(c(i - 1, j, k)) + wide(s1(i - 1, j, k)));
    if (j > 1) rhs = rhs - m.y.backward * (wide(c(i, j - 1, k)) + wide(s2(i, j - 1, k)));
    set_row(state, line, constants, k, m.z, rhs, i, j, k);
  }
  solve_tridiagonal(run.nz, line);
  for (int k = 1; k <= run.nz; ++k) state.stage_z(i, j, k) = line.tri_solution(k);
}

__attribute__((target_clones("default", "arch=x86-64-v3")))
void z_lines(ModelState& state, const StepConstants& constants, LineBatch& b, int i0, int j) {
  const RunParameters& run = state.run;
  const Field<float>& c = state.concentration;
  const Field<float>& s1 = state.stage_x;
  const Field<float>& s2 = state.stage_y;
  set_fixed_lane_row(b, 1, 0.0);
  set_fixed_lane_row(b, run.nz, -1.0);
  LaneNodes p;
  for (int l = 0; l < line_lanes; ++l) {
    p.i[l] = i0 + l;
    p.j[l] = j;
  }
  auto c_plus_x = [&](int di) { return widened(lane_values(c, p, di, 0, 0)) + widened(lane_values(s1, p, di, 0, 0)); };
  auto c_plus_y = [&](int dj) { return widened(lane_values(c, p, 0, dj, 0)) + widened(lane_values(s2, p, 0, dj, 0)); };
  for (int k = 2; k <= run.nz - 1; ++k) {
    for (int l = 0; l < line_lanes; ++l) p.k[l] = k;
    const LaneCoupling mx = lane_horizontal_coupling(state, constants.half_weight, constants.retardation,
                                                     state.transport_velocity_x, p, 0, false);
    const LaneCoupling my = lane_horizontal_coupling(state, constants.half_weight, constants.retardation,
                                                     state.transport_velocity_y, p, 1, j == 1);
    const LaneCoupling mz = lane_vertical_coupling(state, constants.half_weight, constants.retardation, constants.dz, p);
    const LaneDoubles centre = widened(lane_values(c, p, 0, 0, 0));
    LaneDoubles rhs = -mx.forward * c_plus_x(1) - mx.centre() * (centre + widened(lane_values(s1, p, 0, 0, 0))) -
                      my.forward * c_plus_y(1) - my.centre() * (centre + widened(lane_values(s2, p, 0, 0, 0))) -
                      mz.forward * widened(lane_values(c, p, 0, 0, 1)) + (2.0 - (1.0 + mz.centre())) * centre -
                      mz.backward * widened(lane_values(c, p, 0, 0, -1));
    rhs = rhs - mx.backward * c_plus_x(-1);
    if (j > 1) rhs = rhs - my.backward * c_plus_y(-1);
    set_lane_row(state, b, constants, k, mz, rhs, p, in_waste_zone(run, k));
  }
  solve_lane_lines(b, run.nz);
  for (int k = 1; k <= run.nz; ++k)
    for (int l = 0; l < line_lanes; ++l) state.stage_z(i0 + l, j, k) = b.solution[k][l];
}

// The lines across index 1 .. last of one group: line 1 (the mirror line)
// alone, then four at a time, the rest alone.
template <class One, class Four>
void solve_group(int last, One&& one, Four&& four) {
  if (last < 1) return;
  one(1);
  int first = 2;
  for (; first + line_lanes - 1 <= last; first += line_lanes) four(first);
  for (; first <= last; ++first) one(first);
}

// Calls group(index, line, batch) for the groups 0 .. count - 1 of a sweep,
// split into contiguous shares among the threads.
template <class Group>
void for_groups_on_threads(Workers& workers, int count, Group&& group) {
  auto share = [&](int thread) {
    LineSystem& line = workers.line_system(thread);
    LineBatch& batch = workers.line_batch(thread);
    const int end = share_begin(count, workers.thread_count(), thread + 1);
    for (int index = share_begin(count, workers.thread_count(), thread); index < end; ++index)
      group(index, line, batch);
  };
  workers.run_on_all(share);
}

void sweep_x(ModelState& state, const StepConstants& constants, Workers& workers) {
  const RunParameters& run = state.run;
  for_groups_on_threads(workers, run.nz - 2, [&](int index, LineSystem& line, LineBatch& batch) {
    const int k = 2 + index;
    solve_group(run.ny - 1, [&](int j) { x_line(state, constants, line, j, k); },
                [&](int j0) { x_lines(state, constants, batch, j0, k); });
  });
}

void sweep_y(ModelState& state, const StepConstants& constants, Workers& workers) {
  const RunParameters& run = state.run;
  for_groups_on_threads(workers, run.nz - 2, [&](int index, LineSystem& line, LineBatch& batch) {
    const int k = 2 + index;
    solve_group(run.nx - 1, [&](int i) { y_line(state, constants, line, i, k); },
                [&](int i0) { y_lines(state, constants, batch, i0, k); });
  });
}

void sweep_z(ModelState& state, const StepConstants& constants, Workers& workers) {
  const RunParameters& run = state.run;
  for_groups_on_threads(workers, run.ny - 1, [&](int index, LineSystem& line, LineBatch& batch) {
    const int j = 1 + index;
    solve_group(run.nx - 1, [&](int i) { z_line(state, constants, line, i, j); },
                [&](int i0) { z_lines(state, constants, batch, i0, j); });
  });
}

// The planes i = nx and j = ny hold zero concentration.
void zero_outer_planes(ModelState& state) {
  const RunParameters& run = state.run;
  for (int k = 1; k <= run.nz; ++k) {
    for (int j = 1; j <= run.ny; ++j) state.stage_z(run.nx, j, k) = 0.0f;
    for (int i = 1; i <= run.nx; ++i) state.stage_z(i, run.ny, k) = 0.0f;
  }
}

// Convergence of the pass loop: the pass is accepted when its largest change
// from the previous pass is no more than 1 % of its largest magnitude.
bool pass_settled(const ModelState& state) {
  const RunParameters& run = state.run;
  float largest_change = 0.0f;
  float largest_value = 0.0f;
  for (int k = 1; k <= run.nz; ++k) {
    for (int j = 1; j <= run.ny; ++j) {
      for (int i = 1; i <= run.nx; ++i) {
        const float value = state.stage_z(i, j, k);
        const float change = std::fabs(value - state.previous_pass(i, j, k));
        const float magnitude = std::fabs(value);
        if (change > largest_change) largest_change = change;
        if (magnitude > largest_value) largest_value = magnitude;
      }
    }
  }
  return !(0.01f * largest_value < largest_change);
}

// New concentration: the accepted pass with negative values set to zero. A
// non-number is kept as it is, so that a diverged run stays visible.
void accept_clamped(ModelState& state) {
  const RunParameters& run = state.run;
  for (int k = 1; k <= run.nz; ++k) {
    for (int j = 1; j <= run.ny; ++j) {
      for (int i = 1; i <= run.nx; ++i) {
        const float value = state.stage_z(i, j, k);
        state.concentration(i, j, k) = (value > 0.0f || std::isnan(value)) ? value : 0.0f;
      }
    }
  }
}

}  // namespace

void solute_step(ModelState& state) {
  const RunParameters& run = state.run;
  const float retardation_porosity = run.retardation * run.porosity;
  StepConstants constants{};
  constants.retardation = wide(run.retardation);
  constants.dz = wide(run.dz);
  constants.full_weight = wide(state.clock.dt_sub_seconds);
  constants.half_weight = wide(state.clock.dt_sub_seconds) / 2.0;

  compute_dispersion(state);
  // The pore velocities q / (R phi) are the same for every pass of the call
  // (q, R and phi do not change during it), so they are formed once.
  compute_transport_velocities(state, retardation_porosity);
  state.solute_pass_count = 0;
  WorkersInUse workers(state);

  for (int substep = 1; substep <= substep_count; ++substep) {
    state.clock.time = state.clock.time + state.clock.dt_sub;
    // The release interval runs from the sub-step's end time one sub-step on.
    constants.release_start = state.clock.time;
    constants.release_end = state.clock.time + state.clock.dt_sub;

    state.stage_z.data = state.concentration.data;
    // A pass depends only on the sub-step's starting field, the velocities
    // and the coefficients, none of which a pass changes: a second pass
    // reproduces the first bit for bit, its change from it is 0 (a
    // non-number never enters the largest change) and the loop ends. So
    // when the first pass does not settle, the second is counted and its
    // comparison field set, but not computed again.
    state.previous_pass.data = state.stage_z.data;
    sweep_x(state, constants, *workers);
    sweep_y(state, constants, *workers);
    sweep_z(state, constants, *workers);
    zero_outer_planes(state);
    ++state.solute_pass_count;
    if (!pass_settled(state)) {
      state.previous_pass.data = state.stage_z.data;
      ++state.solute_pass_count;
    }
    accept_clamped(state);
  }
}

}  // namespace bhs
