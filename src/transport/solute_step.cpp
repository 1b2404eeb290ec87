// Solute transport step: advances the concentration of the tracked nuclide over
// one time step and advances the model clock with it.
//
// The run driver calls advance_solute once per time step, after the flow update and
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
// The sweeps are those of transport/line_sweep.h (threads, lanes, line
// solver); this file gives their rows.
//
// Precision: fields, velocities, dispersion, the upwind parts and the source
// strength are single precision; the line coefficients and right-hand sides are
// double precision, formed from single values widened before any arithmetic.
#include "transport/solute_step.h"

#include <array>
#include <cmath>
#include <mutex>

#include "model/arithmetic.h"
#include "transport/lanes.h"
#include "transport/line_sweep.h"
#include "transport/release_rate.h"

namespace bhs {
namespace {

// Quantities fixed for the whole step, and the release interval of the sub-step.
struct StepConstants {
  double retardation;   // R
  double dz;            // layer spacing (m)
  double full_weight;   // tau = dt (s)
  double half_weight;   // tau = dt / 2 (s)
  float release_start;  // t1, model time at the start of the release interval (years)
  float release_end;    // t2 = t1 + dt_sub (years)
};

// Source strength of the row of node (i, j, k) in the waste zone:
//   sigma = exp(-c) W r dt,
// the release W r exp(-c_new) linearised about the starting value c:
//   exp(-c_new) ~ exp(-c) (1 + c - c_new),
// which adds sigma to the diagonal and sigma (c + 1) to the right-hand side.
float source_strength(const ModelState& state, const StepConstants& constants, int i, int j, int k) {
  const float rate = release_rate(state, state.grid.well_index(i, j), constants.release_start, constants.release_end,
                                  state.temperature(i, j, k), state.density(i, j, k), k);
  const float start_value = state.concentration(i, j, k);
  const float sigma = std::exp(-start_value) * state.grid.well_coverage(i, j) * rate * state.clock.dt_sub_seconds;
  // An end layer that straddles the end of the zone releases the share of
  // its control interval inside the zone.
  return weighted_zone_end(state.run, k) ? sigma * state.run.zone_end_weight : sigma;
}

// sigma of every row node in the waste-zone layers for the current sub-step
// (the same in the three sweeps), the layers' rows shared among the team.
void compute_source_strengths(const ModelState& state, const StepConstants& constants, Field<float>& source,
                              Team& team) {
  const RunParameters& run = state.run;
  const int first = run.zone_first_layer > 2 ? run.zone_first_layer : 2;
  const int last = run.zone_last_layer < run.nz - 1 ? run.zone_last_layer : run.nz - 1;
  const int rows = (last - first + 1) * (run.ny - 1);
  if (rows <= 0 || run.nx < 2) return;
  team.share(rows, [&](int first_row, int end_row) {
    for (int row = first_row; row < end_row; ++row) {
      const int k = first + row / (run.ny - 1);
      const int j = 1 + row % (run.ny - 1);
      for (int i = 1; i <= run.nx - 1; ++i) source(i, j, k) = source_strength(state, constants, i, j, k);
    }
  });
}

// Coupling of a node to its neighbours along one direction:
//   M(f)(P) = a f(P+) - (a + b) f(P) + b f(P-),
// where a couples to the next node and b to the previous one. M = -tau L, with L
// the discrete upwind advection and density-weighted dispersion operator.
template <int L>
struct Coupling {
  Doubles<L> forward;   // a
  Doubles<L> backward;  // b
  BHS_LANE_INLINE Doubles<L> centre() const { return -(forward + backward); }
};

// Rows of the solute sweeps. A sweep along D weights the directions up to D
// with tau = dt/2 and those after it with tau = dt, and applies the x and y
// operators to c + s1 and c + s2 once the x and y sweeps have given s1, s2:
//
//   x: (I - dt/2 Lx) s1 = c + dt/2 Lx c + dt Ly c + dt Lz c + source
//   y: (I - dt/2 Ly) s2 = c + dt/2 Lx (c + s1) + dt/2 Ly c + dt Lz c + source
//   z: (I - dt/2 Lz) s3 = c + dt/2 Lx (c + s1) + dt/2 Ly (c + s2) + dt/2 Lz c + source
//
// Row p along D, with d = -(a + b), F = c for x in the x sweep, y in the x
// and y sweeps and z always, else F = c + s1 (x) or c + s2 (y):
//   (1 - aD - bD) X(p) + aD X(p+1) + bD X(p-1) = rhs,
//   rhs = -ax Fx(i+1) - dx Fx - ay Fy(j+1) - dy Fy - az c(k+1) - dz c - bz c(k-1)
//         - bx Fx(i-1) - by Fy(j-1) + sigma (c + 1),
// where the term -dD FD of the sweep direction reads + (2 - (1 + dD)) c (it
// stands first in the x sweep), bx and by vanish on the mirror planes
// i = 1 and j = 1, and sigma is the linearised release in the waste zone.
// The sweep along x fixes row nx at 0, along y row ny at 0, along z row 1 at
// 0 and row nz at the value of row nz - 1.
struct SoluteLines {
  const ModelState& state;
  const StepConstants& constants;
  const Field<float>& source;        // sigma of the sub-step at the waste-zone nodes
  const SoluteCouplings& couplings;  // a and b of the step at the interior nodes

  template <Axis Along>
  FixedRow fixed_row(int k) const {
    return {Along == Axis::z && k == state.run.nz ? -1.0 : 0.0, 0.0};
  }

  // Twice the face value of rho D towards the neighbour s steps along a,
  // divided by rho at the centre node: E = D(n) rho(n) / rho(p) + D(p).
  template <int L, Axis Across>
  BHS_LANE_INLINE Doubles<L> doubled_face_dispersion(const LaneNodes<L, Across>& p, Axis a, int s) const {
    return widen<L>(p.at(state.dispersion, a, s)) * widen<L>(p.at(state.density, a, s)) /
               widen<L>(p.at(state.density)) +
           widen<L>(p.at(state.dispersion));
  }

  // Coupling along x or y on the non-uniform horizontal grid:
  //   a = tau (u- - E+ / (R (x(p+1) - x(p-1)))) / (x(p+1) - x(p))
  //   b = tau (-u+ - E- / (R (x(p+1) - x(p-1)))) / (x(p) - x(p-1))
  // and at the mirror node p = 1, where nothing crosses the plane:
  //   a = -tau E+ / (R (x(2) - x(1))^2),  b = 0.
  template <int L, Axis Across>
  BHS_LANE_INLINE Coupling<L> horizontal_coupling(const LaneNodes<L, Across>& p, Axis a, double tau,
                                                  const Field<float>& velocity) const {
    const double retardation = constants.retardation;
    const Doubles<L> face_forward = doubled_face_dispersion(p, a, 1);
    const Doubles<L> next = widen<L>(p.coordinate(state.grid, a, 1));
    const Doubles<L> centre = widen<L>(p.coordinate(state.grid, a, 0));
    if (p.index(a) == 1) {
      const Doubles<L> spacing = next - centre;
      return {-tau * face_forward / (retardation * (spacing * spacing)), broadcast<Doubles<L>>(0.0)};
    }
    const Doubles<L> face_backward = doubled_face_dispersion(p, a, -1);
    const Doubles<L> previous = widen<L>(p.coordinate(state.grid, a, -1));
    const Doubles<L> span = next - previous;
    const Doubles<L> spacing_forward = next - centre;
    const Doubles<L> spacing_backward = centre - previous;
    const UpwindParts<L> u = upwind_split<L>(p.at(velocity));
    return {tau * (widen<L>(u.negative) - face_forward / (retardation * span)) / spacing_forward,
            tau * (-widen<L>(u.positive) - face_backward / (retardation * span)) / spacing_backward};
  }

  // Coupling along z on the uniform layers, with the face means F = E / 2:
  //   a = tau (w- - F+ / (R dz)) / dz,  b = tau (-w+ - F- / (R dz)) / dz.
  template <int L, Axis Across>
  BHS_LANE_INLINE Coupling<L> vertical_coupling(const LaneNodes<L, Across>& p, double tau) const {
    const double retardation = constants.retardation, dz = constants.dz;
    const Doubles<L> face_forward = doubled_face_dispersion(p, Axis::z, 1) / 2.0;
    const Doubles<L> face_backward = doubled_face_dispersion(p, Axis::z, -1) / 2.0;
    const UpwindParts<L> w = upwind_split<L>(p.at(state.transport_velocity_z));
    return {tau * (widen<L>(w.negative) - face_forward / (retardation * dz)) / dz,
            tau * (-widen<L>(w.positive) - face_backward / (retardation * dz)) / dz};
  }

  // The couplings of the step's sets at the lanes' nodes (x along x).
  template <int L>
  BHS_LANE_INLINE void form_couplings(const LaneNodes<L, Axis::x>& p, SoluteCouplings& out) const {
    const double half = constants.half_weight, full = constants.full_weight;
    auto keep = [&](CouplingSet set, const Coupling<L>& m) __attribute__((always_inline)) {
      p.store(out.forward[set], m.forward);
      p.store(out.backward[set], m.backward);
    };
    keep(coupling_x_half, horizontal_coupling(p, Axis::x, half, state.transport_velocity_x));
    keep(coupling_y_half, horizontal_coupling(p, Axis::y, half, state.transport_velocity_y));
    keep(coupling_y_full, horizontal_coupling(p, Axis::y, full, state.transport_velocity_y));
    keep(coupling_z_half, vertical_coupling(p, half));
    keep(coupling_z_full, vertical_coupling(p, full));
  }

  // The stored coupling of a set at the lanes' nodes.
  template <int L, Axis Across>
  BHS_LANE_INLINE Coupling<L> coupling(const LaneNodes<L, Across>& p, CouplingSet set) const {
    return {p.at(couplings.forward[set]), p.at(couplings.backward[set])};
  }

  template <Axis Along, int L, Axis Across>
  BHS_LANE_INLINE LineRow<L> row(const LaneNodes<L, Across>& p) const {
    const Field<float>& c = state.concentration;
    // Weights: x at dt/2 in every sweep, y at dt/2 from its own sweep on, z at
    // dt/2 in its own sweep only.
    const Coupling<L> mx = coupling(p, coupling_x_half);
    const Coupling<L> my = coupling(p, Along == Axis::x ? coupling_y_full : coupling_y_half);
    const Coupling<L> mz = coupling(p, Along == Axis::z ? coupling_z_half : coupling_z_full);
    // c, or c + s1 and c + s2 for x and y once their sweeps are done.
    auto operand = [&](Axis a, int s) __attribute__((always_inline)) {
      const Doubles<L> value = widen<L>(p.at(c, a, s));
      if (int(a) >= int(Along) || a == Axis::z) return value;
      return value + widen<L>(p.at(a == Axis::x ? state.stage_x : state.stage_y, a, s));
    };
    const Doubles<L> centre = widen<L>(p.at(c));
    Doubles<L> rhs;
    if constexpr (Along == Axis::x) {
      rhs = (2.0 - (1.0 + mx.centre())) * centre - mx.forward * operand(Axis::x, 1);
    } else {
      rhs = -mx.forward * operand(Axis::x, 1) - mx.centre() * operand(Axis::x, 0);
    }
    rhs = rhs - my.forward * operand(Axis::y, 1);
    if constexpr (Along == Axis::y) {
      rhs = rhs + (2.0 - (1.0 + my.centre())) * centre;
    } else {
      rhs = rhs - my.centre() * operand(Axis::y, 0);
    }
    rhs = rhs - mz.forward * widen<L>(p.at(c, Axis::z, 1));
    if constexpr (Along == Axis::z) {
      rhs = rhs + (2.0 - (1.0 + mz.centre())) * centre;
    } else {
      rhs = rhs - mz.centre() * centre;
    }
    rhs = rhs - mz.backward * widen<L>(p.at(c, Axis::z, -1));
    if (p.i > 1) rhs = rhs - mx.backward * operand(Axis::x, -1);
    if (p.j > 1) rhs = rhs - my.backward * operand(Axis::y, -1);

    const Coupling<L>& implicit = Along == Axis::x ? mx : Along == Axis::y ? my : mz;
    LineRow<L> row{implicit.backward, 1.0 - implicit.forward - implicit.backward, implicit.forward, rhs};
    if (in_waste_zone(state.run, p.k)) {
      const Singles<L> sigma = p.at(source);
      row.diag = row.diag + widen<L>(sigma);
      row.rhs = row.rhs + widen<L>(sigma) * (centre + 1.0);
    }
    return row;
  }
};

// Couplings of the interior nodes i = 1..nx-1 of the rows (j, k) from
// `first_row` to before `end_row` (row = (k - 2) (ny - 1) + j - 1): node 1,
// whose x coupling is the mirror plane's, alone, the rest four at a time
// while four are left, then one at a time.
BHS_LANE_INLINE void form_coupling_rows(const SoluteLines& lines, SoluteCouplings& out, int first_row, int end_row) {
  const RunParameters& run = lines.state.run;
  const NodeLayout layout = NodeLayout::of(lines.state.temperature);
  for (int row = first_row; row < end_row; ++row) {
    const int k = 2 + row / (run.ny - 1);
    const int j = 1 + row % (run.ny - 1);
    lines.form_couplings(LaneNodes<1, Axis::x>{1, j, k, layout}, out);
    int i = 2;
    for (; i + 3 <= run.nx - 1; i += 4) lines.form_couplings(LaneNodes<4, Axis::x>{i, j, k, layout}, out);
    for (; i <= run.nx - 1; ++i) lines.form_couplings(LaneNodes<1, Axis::x>{i, j, k, layout}, out);
  }
}

// The couplings of the step at every interior node, the rows shared among the team.
void form_solute_couplings(const SoluteLines& lines, SoluteCouplings& out, Team& team) {
  const RunParameters& run = lines.state.run;
  const int rows = (run.nz - 2) * (run.ny - 1);
  if (rows <= 0 || run.nx < 2) return;
  team.share(rows, [&](int first_row, int end_row) {
    call_for_instruction_set<form_coupling_rows>(lines, out, first_row, end_row);
  });
}

// Dispersion coefficient D = (alpha / phi) |q| + D_m at the interior nodes of
// the interior layer k, copied outward to the planes i = nx and j = ny; and
// the pore velocities of the retarded solute, u = q / (R phi).
void disperse_and_retard_layer(ModelState& state, float retardation_porosity, int k) {
  const RunParameters& run = state.run;
  Field<float>& dispersion = state.dispersion;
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
  for (int j = 1; j <= run.ny - 1; ++j) {
    for (int i = 1; i <= run.nx - 1; ++i) {
      state.transport_velocity_x(i, j, k) = state.velocity_x(i, j, k) / retardation_porosity;
      state.transport_velocity_y(i, j, k) = state.velocity_y(i, j, k) / retardation_porosity;
      state.transport_velocity_z(i, j, k) = state.velocity_z(i, j, k) / retardation_porosity;
    }
  }
}

// The dispersion of the surface and bottom layers: that of the layer next to them.
void disperse_outer_layers(ModelState& state) {
  const RunParameters& run = state.run;
  Field<float>& dispersion = state.dispersion;
  for (int j = 1; j <= run.ny; ++j) {
    for (int i = 1; i <= run.nx; ++i) {
      dispersion(i, j, run.nz) = dispersion(i, j, run.nz - 1);
      dispersion(i, j, 1) = dispersion(i, j, 2);
    }
  }
}

// Largest change and largest magnitude of a pass, gathered from the team's
// layer shares (a largest value does not depend on the order it is gathered in).
struct PassExtremes {
  float largest_change = 0.0f;
  float largest_value = 0.0f;
  // The pass settled: its largest change from the previous pass is no more
  // than 1 % of its largest magnitude.
  bool settled() const { return !(0.01f * largest_value < largest_change); }
};

// Ends a pass in layer k. The planes i = nx and j = ny hold zero
// concentration. The pass's change is taken from the sub-step's starting
// field (the previous pass of the first pass), which becomes previous_pass;
// the new concentration is the pass with negative values set to zero (a
// non-number is kept, so that a diverged run stays visible, and never enters
// the largest change or magnitude).
void accept_pass_in_layer(ModelState& state, int k, PassExtremes& extremes) {
  const RunParameters& run = state.run;
  for (int j = 1; j <= run.ny; ++j) state.stage_z(run.nx, j, k) = 0.0f;
  for (int i = 1; i <= run.nx; ++i) state.stage_z(i, run.ny, k) = 0.0f;
  for (int j = 1; j <= run.ny; ++j) {
    for (int i = 1; i <= run.nx; ++i) {
      const float value = state.stage_z(i, j, k);
      const float start_value = state.concentration(i, j, k);
      const float change = std::fabs(value - start_value);
      const float magnitude = std::fabs(value);
      if (change > extremes.largest_change) extremes.largest_change = change;
      if (magnitude > extremes.largest_value) extremes.largest_value = magnitude;
      state.previous_pass(i, j, k) = start_value;
      state.concentration(i, j, k) = (value > 0.0f || std::isnan(value)) ? value : 0.0f;
    }
  }
}

// previous_pass = stage_z in layer k.
void keep_as_previous_pass(ModelState& state, int k) {
  const RunParameters& run = state.run;
  for (int j = 1; j <= run.ny; ++j)
    for (int i = 1; i <= run.nx; ++i) state.previous_pass(i, j, k) = state.stage_z(i, j, k);
}

}  // namespace

void advance_solute(ModelState& state) { advance_with_own_work(state, advance_solute); }

void advance_solute(ModelState& state, TransportWork& work) {
  require_layout_of_state(state, work);
  const RunParameters& run = state.run;
  const float retardation_porosity = run.retardation * run.porosity;
  StepConstants constants{};
  constants.retardation = wide(run.retardation);
  constants.dz = wide(run.dz);
  constants.full_weight = wide(state.clock.dt_sub_seconds);
  constants.half_weight = wide(state.clock.dt_sub_seconds) / 2.0;
  const SoluteLines lines{state, constants, work.source_strength(), work.solute_couplings()};
  // The largest change and magnitude of each sub-step's pass, and the lock
  // the threads gather them under.
  std::array<PassExtremes, substep_count> extremes{};
  std::mutex gather;

  // The whole step is one parallel region. Between its phases every thread
  // keeps the same model time and pass count of its own; they are stored at
  // the end.
  run_as_team([&](Team& team) {
    // 1. Dispersion and pore velocities, the same for every pass of the step
    //    (q, R and phi do not change during it), layer by layer.
    team.share(run.nz - 2, [&](int first, int end) {
      for (int k = 2 + first; k < 2 + end; ++k) disperse_and_retard_layer(state, retardation_porosity, k);
    });
    team.one([&] { disperse_outer_layers(state); });
    // 2. The couplings of the step's sweeps.
    form_solute_couplings(lines, work.solute_couplings(), team);

    float time = state.clock.time;
    int passes = 0;
    for (int substep = 1; substep <= substep_count; ++substep) {
      time = time + state.clock.dt_sub;
      // 3. The release interval runs from the sub-step's end time one sub-step on.
      StepConstants release = constants;
      release.release_start = time;
      release.release_end = time + state.clock.dt_sub;
      compute_source_strengths(state, release, work.source_strength(), team);

      // 4. The sweeps. The z sweep and the outer planes write every node of
      //    the block into stage_z. A pass depends only on the sub-step's
      //    starting field, the velocities and the coefficients, none of which
      //    a pass changes: a second pass reproduces the first bit for bit,
      //    its change from it is 0 (a non-number never enters the largest
      //    change) and the loop ends. So when the first pass does not settle,
      //    the second is counted and its comparison field set, but not
      //    computed again.
      sweep_lines<Axis::x>(lines, state, work, team);
      sweep_lines<Axis::y>(lines, state, work, team);
      sweep_lines<Axis::z>(lines, state, work, team);

      // 5. The pass accepted layer by layer, its extremes gathered.
      PassExtremes& pass = extremes[std::size_t(substep - 1)];
      team.share(run.nz, [&](int first, int end) {
        PassExtremes mine;
        for (int k = first + 1; k <= end; ++k) accept_pass_in_layer(state, k, mine);
        std::lock_guard<std::mutex> lock(gather);
        if (mine.largest_change > pass.largest_change) pass.largest_change = mine.largest_change;
        if (mine.largest_value > pass.largest_value) pass.largest_value = mine.largest_value;
      });
      ++passes;
      if (!pass.settled()) {
        team.share(run.nz, [&](int first, int end) {
          for (int k = first + 1; k <= end; ++k) keep_as_previous_pass(state, k);
        });
        ++passes;
      }
    }
    // 6. The model time and the pass count of the step.
    team.one([&] {
      state.clock.time = time;
      state.solute_pass_count = passes;
    });
  });
}

}  // namespace bhs
