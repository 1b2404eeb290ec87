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
// Precision: fields, velocities, dispersion, the upwind parts and the source
// strength are single precision; the line coefficients and right-hand sides are
// double precision, formed from single values widened before any arithmetic.
#include "transport/solute_step.h"

#include <cmath>

#include "model/arithmetic.h"
#include "model/workers.h"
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

// Calls solve_line(index, line, first) for every line index 0 .. count - 1 of
// a sweep, the indices split into contiguous shares among the threads. Each
// thread assembles and solves its lines in its own line system; `first` marks
// the first line of a share, before which the sweep's fixed rows are set.
template <class SolveLine>
void for_lines_on_threads(Workers& workers, int count, SolveLine&& solve_line) {
  auto share = [&](int thread) {
    LineSystem& line = workers.line_system(thread);
    const int begin = share_begin(count, workers.thread_count(), thread);
    const int end = share_begin(count, workers.thread_count(), thread + 1);
    for (int index = begin; index < end; ++index) solve_line(index, line, index == begin);
  };
  workers.run_on_all(share);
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

// x sweep, implicit along x with half weight, y and z explicit with full weight:
//   (I - dt/2 Lx) s1 = c + dt/2 Lx c + dt Ly c + dt Lz c + source.
// Row i, with d = -(a + b):
//   rhs = (2 - (1 + dx)) c - ax c(i+1) - ay c(j+1) - dy c - az c(k+1) - dz c - bz c(k-1)
//         - bx c(i-1) - by c(j-1) + sigma (c + 1).
void sweep_x(ModelState& state, const StepConstants& constants, Workers& workers) {
  const RunParameters& run = state.run;
  const Field<float>& c = state.concentration;
  const int lines_per_layer = run.ny - 1;
  for_lines_on_threads(workers, (run.nz - 2) * lines_per_layer, [&](int line_index, LineSystem& line, bool first) {
    const int k = 2 + line_index / lines_per_layer;
    const int j = 1 + line_index % lines_per_layer;
    if (first) set_fixed_row(line, run.nx, 0.0);
    {
      for (int i = 1; i <= run.nx - 1; ++i) {
        const NodeCouplings m = node_couplings(state, constants, i, j, k, constants.half_weight,
                                               constants.full_weight, constants.full_weight);
        const double centre = wide(c(i, j, k));
        double rhs = (2.0 - (1.0 + m.x.centre())) * centre - m.x.forward * wide(c(i + 1, j, k)) -
                     m.y.forward * wide(c(i, j + 1, k)) - m.y.centre() * centre -
                     m.z.forward * wide(c(i, j, k + 1)) - m.z.centre() * centre -
                     m.z.backward * wide(c(i, j, k - 1));
        if (i > 1) rhs = rhs - m.x.backward * wide(c(i - 1, j, k));
        if (j > 1) rhs = rhs - m.y.backward * wide(c(i, j - 1, k));
        set_row(state, line, constants, i, m.x, rhs, i, j, k);
      }
      solve_tridiagonal(run.nx, line);
      for (int i = 1; i <= run.nx; ++i) state.stage_x(i, j, k) = line.tri_solution(i);
    }
  });
}

// y sweep, implicit along y with half weight, x at half weight on c + s1, z
// explicit with full weight:
//   (I - dt/2 Ly) s2 = c + dt/2 Lx (c + s1) + dt/2 Ly c + dt Lz c + source.
// Row j, with X = s1:
//   rhs = -ax (c+X)(i+1) - dx (c+X) - ay c(j+1) + (2 - (1 + dy)) c - az c(k+1) - dz c
//         - bz c(k-1) - bx (c+X)(i-1) - by c(j-1) + sigma (c + 1).
void sweep_y(ModelState& state, const StepConstants& constants, Workers& workers) {
  const RunParameters& run = state.run;
  const Field<float>& c = state.concentration;
  const Field<float>& s1 = state.stage_x;
  const int lines_per_layer = run.nx - 1;
  for_lines_on_threads(workers, (run.nz - 2) * lines_per_layer, [&](int line_index, LineSystem& line, bool first) {
    const int k = 2 + line_index / lines_per_layer;
    const int i = 1 + line_index % lines_per_layer;
    if (first) set_fixed_row(line, run.ny, 0.0);
    {
      for (int j = 1; j <= run.ny - 1; ++j) {
        const NodeCouplings m = node_couplings(state, constants, i, j, k, constants.half_weight,
                                               constants.half_weight, constants.full_weight);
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
  });
}

// z sweep, implicit along z, all directions at half weight:
//   (I - dt/2 Lz) s3 = c + dt/2 Lx (c + s1) + dt/2 Ly (c + s2) + dt/2 Lz c + source.
// Row k, with X = s1 and Y = s2:
//   rhs = -ax (c+X)(i+1) - dx (c+X) - ay (c+Y)(j+1) - dy (c+Y) - az c(k+1)
//         + (2 - (1 + dz)) c - bz c(k-1) - bx (c+X)(i-1) - by (c+Y)(j-1) + sigma (c + 1).
// Row 1 holds zero, row nz copies row nz - 1.
void sweep_z(ModelState& state, const StepConstants& constants, Workers& workers) {
  const RunParameters& run = state.run;
  const Field<float>& c = state.concentration;
  const Field<float>& s1 = state.stage_x;
  const Field<float>& s2 = state.stage_y;
  const int lines_per_column = run.ny - 1;
  for_lines_on_threads(workers, (run.nx - 1) * lines_per_column, [&](int line_index, LineSystem& line, bool first) {
    const int i = 1 + line_index / lines_per_column;
    const int j = 1 + line_index % lines_per_column;
    if (first) {
      set_fixed_row(line, 1, 0.0);
      set_fixed_row(line, run.nz, -1.0);
    }
    {
      for (int k = 2; k <= run.nz - 1; ++k) {
        const NodeCouplings m = node_couplings(state, constants, i, j, k, constants.half_weight,
                                               constants.half_weight, constants.half_weight);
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
    compute_transport_velocities(state, retardation_porosity);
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
