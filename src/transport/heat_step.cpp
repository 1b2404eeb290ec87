// Heat transport step: advances the temperature of the saturated rock by one
// time step. The heat balance
//
//   Cb dT/dt = div(lambda grad T) - rho_w q . grad T + W H,   Cb = rho_r c_r (1 - phi) + rho_w phi,
//
// (conduction, upwind advection by the Darcy velocity q, the waste's heat H on
// the well-covered part W of a node in the waste-zone layers) is advanced by
// three alternating-direction sweeps. With Lx, Ly, Lz the full-weight discrete
// operators of the three directions and S the source, the sweeps solve
//
//   (1 - Lx/2) X = (1 + Lx/2 + Ly + Lz) T + S
//   (1 - Ly/2) Y = (1 + Ly/2 + Lz) T + Lx/2 (X + T) + S
//   (1 - Lz/2) Z = (1 + Lz/2) T + Lx/2 (X + T) + Ly/2 (Y + T) + S
//
// each line with the sweeps of transport/line_sweep.h, and Z becomes the new
// temperature. The
// planes x = 0 and y = 0 are mirror planes (no flux, no advection across them);
// the far planes i = nx, j = ny and the bottom and surface layers hold the
// undisturbed column temperature.
//
// Per-node factors, upwind parts and the stored stage values are single
// precision; coefficients and right-hand sides are double, every single
// operand widened before it enters them. Called once per time step by the run
// driver after the flow update and the decay heat.
#include "transport/heat_step.h"

#include "model/arithmetic.h"
#include "model/physical_constants.h"
#include "transport/lanes.h"
#include "transport/line_sweep.h"

namespace bhs {
namespace {

// Factors of the lanes' nodes, recomputed from the node's own density in every sweep.
template <int L>
struct NodeFactors {
  Singles<L> r;           // dt / Cb, temperature rise per unit of heat density (K m^3/J)
  Singles<L> advection;   // a = r rho_w (s)
  Singles<L> conduction;  // kappa = r lambda (m^2)
};

// Coefficients of the forward (index + 1) and backward (index - 1) neighbours
// of one direction; both are never positive.
template <int L>
struct NeighbourCoefficients {
  Doubles<L> forward;
  Doubles<L> backward;
};

// Rows of the heat sweeps. A sweep along D weights the directions up to D by
// one half and those after it fully, and applies the x and y operators to
// X + T and Y + T once their sweeps are done. Row p along D:
//
//   bD D(p-1) + cD D(p) + fD D(p+1)
//     = (2 - cD) T - fD T(+D) - bD T(-D)
//       - f F(+a) - c F - b F(-a)   for each other direction a in the order x, y, z,
//       + S,
//
// with F = T, X + T (x in the y and z sweeps) or Y + T (y in the z sweep),
// c = 1 - f - b for D and c = -f - b for the others, (f, b) = (e, w) along x,
// (n, s) along y, (t, b) along z, b = 0 on the mirror planes i = 1 and j = 1
// (their term left out), and S = W H dt / Cb in the waste-zone layers. The
// sweep along x fixes row nx, along y row ny and along z rows 1 and nz at the
// column temperature of their layer.
struct HeatLines {
  const ModelState& state;
  float dt_seconds;

  template <Axis Along>
  FixedRow fixed_row(int k) const {
    return {0.0, wide(state.column.column_temperature(k))};
  }

  template <Axis Along>
  static bool full_weight(Axis a) {
    return int(a) > int(Along);
  }

  template <int L, Axis Across>
  BHS_LANE_INLINE NodeFactors<L> node_factors(const LaneNodes<L, Across>& p) const {
    const RunParameters& run = state.run;
    const Singles<L> water_rho_c = p.at(state.density) * water_heat_capacity;
    const Singles<L> bulk_heat_capacity = run.rock_rho_c * run.solid_fraction + water_rho_c * run.porosity;
    NodeFactors<L> factors;
    factors.r = dt_seconds / bulk_heat_capacity;
    factors.advection = factors.r * water_rho_c;
    factors.conduction = factors.r * run.thermal_conductivity;
    return factors;
  }

  // Along x or y. Interior: conduction through the control width
  // (x(p+1) - x(p-1))/2 and upwind advection, half weight:
  //   g = kappa / (x(p+1) - x(p-1))
  //   f = ((a v-) / 2 - g) / (x(p+1) - x(p)),  b = (-(a v+) / 2 - g) / (x(p) - x(p-1)),
  // full weight with 2 kappa and a v in place of kappa and a v / 2. At the
  // mirror plane p = 1 the control width halves, so the coefficient of node 2
  // doubles, f = -kappa / (x(2) - x(1))^2 (half weight), and nothing is
  // advected across the plane.
  template <int L, Axis Across>
  BHS_LANE_INLINE NeighbourCoefficients<L> horizontal(const LaneNodes<L, Across>& p, Axis a, bool full,
                                                      const NodeFactors<L>& f, const Field<float>& velocity) const {
    const Doubles<L> kappa = full ? widen<L>(f.conduction) * 2.0 : widen<L>(f.conduction);
    const Doubles<L> next = widen<L>(p.coordinate(state.grid, a, 1));
    const Doubles<L> centre = widen<L>(p.coordinate(state.grid, a, 0));
    if (p.index(a) == 1) return {-kappa / square(next - centre), broadcast<Doubles<L>>(0.0)};
    const Doubles<L> previous = widen<L>(p.coordinate(state.grid, a, -1));
    const UpwindParts<L> v = upwind_split<L>(p.at(velocity));
    const Doubles<L> advection = widen<L>(f.advection);
    auto advected = [&](Singles<L> part) __attribute__((always_inline)) {
      const Doubles<L> flux = advection * widen<L>(part);
      return full ? flux : flux / 2.0;
    };
    const Doubles<L> g = kappa / (next - previous);
    return {(advected(v.negative) - g) / (next - centre), (-advected(v.positive) - g) / (centre - previous)};
  }

  // Along z, uniform layer spacing dz, upward velocity positive, full weight:
  //   g = kappa / dz,  t = (a w- - g) / dz,  b = (-(a w+) - g) / dz,
  // half weight t / 2 and b / 2.
  template <int L, Axis Across>
  BHS_LANE_INLINE NeighbourCoefficients<L> vertical(const LaneNodes<L, Across>& p, bool full,
                                                    const NodeFactors<L>& f) const {
    const UpwindParts<L> v = upwind_split<L>(p.at(state.velocity_z));
    const Doubles<L> advection = widen<L>(f.advection);
    const double layer = wide(state.run.dz);
    const Doubles<L> g = widen<L>(f.conduction) / layer;
    const Doubles<L> top = (widen<L>(v.negative) * advection - g) / layer;
    const Doubles<L> bottom = (-(widen<L>(v.positive) * advection) - g) / layer;
    if (full) return {top, bottom};
    return {top / 2.0, bottom / 2.0};
  }

  template <Axis Along, int L, Axis Across>
  BHS_LANE_INLINE LineRow<L> row(const LaneNodes<L, Across>& p) const {
    const Field<float>& T = state.temperature;
    const NodeFactors<L> f = node_factors(p);
    const NeighbourCoefficients<L> along[3] = {
        horizontal(p, Axis::x, full_weight<Along>(Axis::x), f, state.velocity_x),
        horizontal(p, Axis::y, full_weight<Along>(Axis::y), f, state.velocity_y),
        vertical(p, full_weight<Along>(Axis::z), f),
    };
    // T, or X + T and Y + T for x and y once their sweeps are done.
    auto operand = [&](Axis a, int s) __attribute__((always_inline)) {
      if (int(a) >= int(Along) || a == Axis::z) return widen<L>(p.at(T, a, s));
      return widen<L>(p.at(a == Axis::x ? state.stage_x : state.stage_y, a, s)) + widen<L>(p.at(T, a, s));
    };
    auto centre_coefficient = [&](Axis a) __attribute__((always_inline)) {
      const NeighbourCoefficients<L>& m = along[int(a)];
      return a == Along ? 1.0 - m.forward - m.backward : -m.forward - m.backward;
    };

    const NeighbourCoefficients<L>& implicit = along[int(Along)];
    const Doubles<L> implicit_centre = centre_coefficient(Along);
    Doubles<L> rhs = (2.0 - implicit_centre) * widen<L>(p.at(T));
    rhs = rhs - implicit.forward * operand(Along, 1);
    if (Along == Axis::z || p.index(Along) > 1) rhs = rhs - implicit.backward * operand(Along, -1);
    auto subtract_explicit = [&](Axis a) __attribute__((always_inline)) {
      const NeighbourCoefficients<L>& m = along[int(a)];
      rhs = rhs - m.forward * operand(a, 1);
      rhs = rhs - centre_coefficient(a) * operand(a, 0);
      if (a == Axis::z || p.index(a) > 1) rhs = rhs - m.backward * operand(a, -1);
    };
    if constexpr (Along != Axis::x) subtract_explicit(Axis::x);
    if constexpr (Along != Axis::y) subtract_explicit(Axis::y);
    if constexpr (Along != Axis::z) subtract_explicit(Axis::z);
    if (in_waste_zone(state.run, p.k)) {
      // Temperature rise of one step from the waste's heat: W H dt / Cb, in
      // an end layer that straddles the end of the zone times the share of
      // its control interval inside the zone.
      Doubles<L> heat = widen<L>(p.at(state.grid.well_coverage)) * wide(state.clock.heat_production);
      if (weighted_zone_end(state.run, p.k)) heat = heat * wide(state.run.zone_end_weight);
      rhs = rhs + heat * widen<L>(f.r);
    }
    return {implicit.backward, implicit_centre, implicit.forward, rhs};
  }
};

// The nodes of layer k that the sweeps hold at the column temperature and
// never compute or read: in stage_x the bottom and surface layers and the far
// plane j = ny, in stage_y the bottom and surface layers and the far plane
// i = nx, in stage_z the far planes i = nx and j = ny (its bottom and surface
// rows are the z sweep's fixed rows).
void fix_boundary_of_layer(ModelState& state, int k) {
  const int nx = state.run.nx, ny = state.run.ny, nz = state.run.nz;
  const float column = state.column.column_temperature(k);
  auto fill_layer = [&](Field<float>& stage) {
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) stage(i, j, k) = column;
  };
  auto fill_far_x = [&](Field<float>& stage) {
    for (int j = 1; j <= ny; ++j) stage(nx, j, k) = column;
  };
  auto fill_far_y = [&](Field<float>& stage) {
    for (int i = 1; i <= nx; ++i) stage(i, ny, k) = column;
  };
  const bool outer_layer = k == 1 || k == nz;
  if (outer_layer) fill_layer(state.stage_x);
  fill_far_y(state.stage_x);
  if (outer_layer) fill_layer(state.stage_y);
  fill_far_x(state.stage_y);
  fill_far_x(state.stage_z);
  fill_far_y(state.stage_z);
}

}  // namespace

void advance_heat(ModelState& state) { advance_with_own_work(state, advance_heat); }

void advance_heat(ModelState& state, TransportWork& work) {
  require_layout_of_state(state, work);
  const HeatLines lines{state, state.clock.dt_seconds};
  const int nx = state.run.nx, ny = state.run.ny, nz = state.run.nz;
  run_as_team([&](Team& team) {
    // 1-3. The sweeps along x, y and z, each one's lines shared among the threads.
    sweep_lines<Axis::x>(lines, state, work, team);
    sweep_lines<Axis::y>(lines, state, work, team);
    sweep_lines<Axis::z>(lines, state, work, team);
    // 4. Layer by layer: the fixed boundary nodes of the stage fields, and
    //    T = Z.
    team.share(nz, [&](int first, int end) {
      for (int k = first + 1; k <= end; ++k) {
        fix_boundary_of_layer(state, k);
        for (int j = 1; j <= ny; ++j) {
          for (int i = 1; i <= nx; ++i) state.temperature(i, j, k) = state.stage_z(i, j, k);
        }
      }
    });
  });
}

}  // namespace bhs
