// Flow step: fluid properties every time step, and on steps 1, 6, 11, ... of a
// pass the pressure of the buoyancy-driven groundwater flow and its Darcy
// velocities.
//
// The pressure is held as its deviation P from the hydrostatic reference column.
// It is marched in pseudo-time with step C0 towards the steady state of
//   div[ (1/nu) (grad P + (rho - rho_column) g e_z) ] = 0,   g = 9.8 m/s^2,
// nu being the kinematic viscosity relative to its largest value. Each sweep
// solves one implicit horizontal problem per interior layer, Crank-Nicolson in
// the horizontal: the layer matrix is 1 plus half the horizontal operator and
// the right-hand side applies 1 minus that half to the old pressure (hence its
// factor 2 - diagonal); the vertical diffusion and the buoyancy are
// taken explicitly from the previous sweep, so all layers of a sweep see the
// same old pressure. The driver calls `flow_step` once per time step; the heat
// and solute steps advect with the velocities it leaves.
#include "flow/flow_step.h"

#include <cmath>
#include <limits>

#include "flow/layer_batch.h"
#include "flow/layer_solver.h"
#include "model/arithmetic.h"
#include "model/workers.h"
#include "properties/fluid_property.h"

namespace bhs {
namespace {

// Fewest sweeps of a flow update: the stopping rule is only consulted once the
// sweep count has passed this value.
constexpr int minimum_sweeps = 100;

// Relative tolerance of every layer solve.
constexpr float layer_tolerance = 1.0e-7f;

// Gravitational acceleration (m/s^2).
constexpr float gravity = 9.8f;

// Whether another sweep is made: always while the count is at most 100, then
// while the relative change has not fallen below the tolerance and the count
// has not passed max_flow_iterations. A non-finite change ends the sweeps at
// once (it can never meet the tolerance), and the count never passes the
// largest int, so max_flow_iterations = INT_MAX cannot overflow it.
bool another_sweep(const FlowScalars& flow, const RunParameters& run) {
  if (!std::isfinite(flow.largest_change)) return false;
  const float relative_change = flow.largest_change / flow.pseudo_time_step;
  return (relative_change >= run.flow_tolerance && flow.sweep_count <= run.max_flow_iterations &&
          flow.sweep_count < std::numeric_limits<int>::max()) ||
         flow.sweep_count <= minimum_sweeps;
}


// One sweep: every interior layer solved from the previous sweep's pressure,
// the bottom and top layers copied from their neighbours, the largest change
// recorded and the new pressure taken over.
//
// The layers are solved several at a time in the vector lanes of the worker
// threads, each lane taking the next layer from a common queue when its
// solve ends (flow/layer_batch.h). The start values of a layer's
// fixed-pressure nodes come from the layer solved before it; they are exactly
// zero unless non-numbers have reached that layer's solution. In that case the
// layers after it are solved again, one after the other, with the one-layer
// solver from the values handed on. The iteration count shown in the progress
// line is that of the last layer that iterated, as in a layer-by-layer sweep.
void sweep(ModelState& state, Workers& workers) {
  const RunParameters& run = state.run;
  const int nx = run.nx;
  const int ny = run.ny;
  const int nz = run.nz;
  LayerSystem& system = state.layer;
  Field<float>& iterate = state.pressure_iterate;
  Field<float>& P = state.pressure;

  float largest_change = 0.0f;
  const int layer_count = nz - 2;
  LayerOutcome outcomes[max_nz];
  LayerQueue queue(2, nz - 1);
  auto solve_share = [&](int thread) {
    solve_layers(state, queue, workers.layer_batch_storage(thread), layer_batch_lanes, outcomes);
  };
  workers.run_on_all(solve_share);

  int iterations = system.solver_iterations;
  for (int index = 0; index < layer_count; ++index) {
    if (outcomes[index].iterated) iterations = outcomes[index].iterations;
    if (outcomes[index].boundary_zero || index + 1 == layer_count) continue;
    // Non-zero (non-finite) values at the fixed-pressure nodes of layer k are
    // the start values of layer k + 1: solve the rest layer by layer.
    const int solved = 2 + index;
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) system.guess(i, j) = iterate(i, j, solved);
    system.solver_iterations = iterations;
    for (int k = solved + 1; k <= nz - 1; ++k) {
      assemble_layer_system(state, k);
      bicg_solve(system, nx, ny, run.max_flow_iterations, layer_tolerance);
      for (int j = 1; j <= ny; ++j) {
        for (int i = 1; i <= nx; ++i) {
          const float value = float(system.solution((j - 1) * nx + i));
          iterate(i, j, k) = value;
          system.guess(i, j) = value;
        }
      }
    }
    iterations = system.solver_iterations;
    break;
  }
  system.solver_iterations = iterations;

  // No vertical gradient at the bottom and the top of the block.
  for (int j = 1; j <= ny; ++j) {
    for (int i = 1; i <= nx; ++i) {
      iterate(i, j, 1) = iterate(i, j, 2);
      iterate(i, j, nz) = iterate(i, j, nz - 1);
    }
  }

  // Largest change over all layers; a non-number is carried into it so that
  // the sweeps can stop on it.
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= ny; ++j) {
      for (int i = 1; i <= nx; ++i) {
        const float change = std::fabs(iterate(i, j, k) - P(i, j, k));
        if (change > largest_change || std::isnan(change)) largest_change = change;
        P(i, j, k) = iterate(i, j, k);
      }
    }
  }
  state.flow.largest_change = largest_change;
}

}  // namespace

// Fills the five-point system of interior layer k from the previous sweep's
// pressure, and the guess plane's interior entries from that pressure.
void assemble_layer_system(ModelState& state, int k) {
  const RunParameters& run = state.run;
  const Grid& grid = state.grid;
  const Field<float>& nu = state.relative_kinematic_viscosity;
  const Field<float>& P = state.pressure;
  const Field<float>& rho = state.density;
  const Vector1<float, max_nz>& rho_column = state.column.column_density;
  LayerSystem& system = state.layer;
  const int nx = run.nx;
  const int ny = run.ny;

  const double C0 = wide(state.flow.pseudo_time_step);
  const double vertical_factor = 2.0 * C0 / wide(run.dz_squared);       // 2 C0 / dz^2
  const double buoyancy_factor = wide(gravity) * C0 / 2.0 / wide(run.dz);  // 9.8 C0 / 2 / dz

  // Horizontal couplings: the face mobility 2 / (nu_a + nu_b), the inverse of
  // the arithmetic mean of the two nodes' nu, over the centred and one-sided
  // spacings:
  //   E = -2 C0 / (nu(i+1) + nu(i)) / (x(i+1) - x(i-1)) / (x(i+1) - x(i))
  //   W = -2 C0 / (nu(i-1) + nu(i)) / (x(i+1) - x(i-1)) / (x(i) - x(i-1))
  // and likewise N, S along y. On the symmetry planes i = 1 and j = 1 the outer
  // coupling vanishes and the inner one uses the single spacing squared.
  //   C = 1 - N - E - W - S
  // Explicit vertical diffusion and buoyancy:
  //   D = [ (P(k+1) - P(k)) / (nu(k+1) + nu(k)) - (P(k) - P(k-1)) / (nu(k-1) + nu(k)) ] 2 C0 / dz^2
  //   B = [ (rho(k+1) - rho_col(k+1)) / nu(k+1) - (rho(k-1) - rho_col(k-1)) / nu(k-1) ] 9.8 C0 / 2 / dz
  // Right-hand side, the explicit half of the horizontal terms:
  //   rhs = (2 - C) P - N P(j+1) - S P(j-1) - E P(i+1) - W P(i-1) + B + D
  for (int i = 1; i <= nx - 1; ++i) {
    for (int j = 1; j <= ny - 1; ++j) {
      const int n = (j - 1) * nx + i;
      const double nu_here = wide(nu(i, j, k));

      double east;
      double west;
      if (i == 1) {
        east = -2.0 * C0 / (wide(nu(2, j, k)) + nu_here) / square(wide(grid.x(2)) - wide(grid.x(1)));
        west = 0.0;
      } else {
        const double span = wide(grid.x(i + 1)) - wide(grid.x(i - 1));
        east = -2.0 * C0 / (wide(nu(i + 1, j, k)) + nu_here) / span / (wide(grid.x(i + 1)) - wide(grid.x(i)));
        west = -2.0 * C0 / (wide(nu(i - 1, j, k)) + nu_here) / span / (wide(grid.x(i)) - wide(grid.x(i - 1)));
      }
      double north;
      double south;
      if (j == 1) {
        north = -2.0 * C0 / (wide(nu(i, 2, k)) + nu_here) / square(wide(grid.y(2)) - wide(grid.y(1)));
        south = 0.0;
      } else {
        const double span = wide(grid.y(j + 1)) - wide(grid.y(j - 1));
        north = -2.0 * C0 / (wide(nu(i, j + 1, k)) + nu_here) / span / (wide(grid.y(j + 1)) - wide(grid.y(j)));
        south = -2.0 * C0 / (wide(nu(i, j - 1, k)) + nu_here) / span / (wide(grid.y(j)) - wide(grid.y(j - 1)));
      }
      const double center = 1.0 - north - east - west - south;

      const double P_here = wide(P(i, j, k));
      const double vertical =
          ((wide(P(i, j, k + 1)) - P_here) / (wide(nu(i, j, k + 1)) + nu_here) -
           (P_here - wide(P(i, j, k - 1))) / (wide(nu(i, j, k - 1)) + nu_here)) *
          vertical_factor;
      const double buoyancy =
          ((wide(rho(i, j, k + 1)) - wide(rho_column(k + 1))) / wide(nu(i, j, k + 1)) -
           (wide(rho(i, j, k - 1)) - wide(rho_column(k - 1))) / wide(nu(i, j, k - 1))) *
          buoyancy_factor;

      double rhs = (2.0 - center) * P_here;
      rhs -= north * wide(P(i, j + 1, k));
      if (j > 1) rhs -= south * wide(P(i, j - 1, k));
      rhs -= east * wide(P(i + 1, j, k));
      if (i > 1) rhs -= west * wide(P(i - 1, j, k));
      rhs = rhs + buoyancy + vertical;

      system.coef_east(n) = east;
      system.coef_west(n) = west;
      system.coef_north(n) = north;
      system.coef_south(n) = south;
      system.coef_center(n) = center;
      system.rhs(n) = rhs;
      system.guess(i, j) = P(i, j, k);
    }
  }

  // Open lateral boundary at hydrostatic pressure: the nodes j = ny and i = nx
  // hold P = 0 through identity rows.
  const auto fix_to_zero = [&system](int n) {
    system.coef_center(n) = 1.0;
    system.coef_east(n) = 0.0;
    system.coef_west(n) = 0.0;
    system.coef_north(n) = 0.0;
    system.coef_south(n) = 0.0;
    system.rhs(n) = 0.0;
  };
  for (int i = 1; i <= nx; ++i) fix_to_zero((ny - 1) * nx + i);
  for (int j = 1; j <= ny; ++j) fix_to_zero((j - 1) * nx + nx);
}

void refresh_fluid_properties(ModelState& state) {
  const RunParameters& run = state.run;
  const int nx = run.nx;
  const int ny = run.ny;
  const int nz = run.nz;
  Field<float>& relative_nu = state.relative_kinematic_viscosity;

  // Density and viscosity at the node's absolute pressure; the kinematic
  // viscosity nu = viscosity / density and its largest value.
  float nu_max = 0.0f;
  for (int i = 1; i <= nx; ++i) {
    for (int j = 1; j <= ny; ++j) {
      for (int k = nz; k >= 1; --k) {
        const float absolute_pressure = state.pressure(i, j, k) + state.column.column_pressure(k);
        const float temperature = state.temperature(i, j, k);
        const float density =
            fluid_property(state.properties, absolute_pressure, temperature, PropertySelector::density);
        const float viscosity =
            fluid_property(state.properties, absolute_pressure, temperature, PropertySelector::viscosity);
        state.density(i, j, k) = density;
        state.viscosity(i, j, k) = viscosity;
        const float nu = viscosity / density;
        relative_nu(i, j, k) = nu;
        if (nu > nu_max) nu_max = nu;
      }
    }
  }

  // Relative to the largest value, so at most 1.
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= ny; ++j) {
      for (int i = 1; i <= nx; ++i) relative_nu(i, j, k) = relative_nu(i, j, k) / nu_max;
    }
  }

  // Pseudo-time step C0 = dz^2 / 2 * 5e-4.
  state.flow.pseudo_time_step = (run.dz_squared / 2.0f) * 5.0e-4f;
}

void solve_pressure(ModelState& state, text::TextUnits& units) {
  FlowScalars& flow = state.flow;
  WorkersInUse workers(state);
  flow.sweep_count = 1;
  do {
    sweep(state, *workers);
    ++flow.sweep_count;
    if (flow.sweep_count == 2) units.console_list_directed({});
    units.console_formatted("(1h+,2i8,2e12.4)", {flow.sweep_count, state.layer.solver_iterations,
                                                  flow.largest_change,
                                                  flow.largest_change / flow.pseudo_time_step});
  } while (another_sweep(flow, state.run));
  units.console_list_directed({});
}

void compute_darcy_velocities(ModelState& state) {
  const RunParameters& run = state.run;
  const Grid& grid = state.grid;
  const Field<float>& P = state.pressure;

  // Darcy's law with m = k / mu:
  //   q_x = -(P(i+1) - P(i-1)) m / (x(i+1) - x(i-1)),   0 on the symmetry plane i = 1
  //   q_y = -(P(j+1) - P(j-1)) m / (y(j+1) - y(j-1)),   0 on the symmetry plane j = 1
  //   q_z = -((P(k+1) - P(k-1)) / 2 / dz + (rho - rho_column) 9.8) m,  upward positive
  float max_sq = 1.0e-20f;
  for (int k = 2; k <= run.nz - 1; ++k) {
    for (int j = 1; j <= run.ny - 1; ++j) {
      for (int i = 1; i <= run.nx - 1; ++i) {
        const float m = run.permeability / state.viscosity(i, j, k);
        const float vx = (i == 1) ? 0.0f : -((P(i + 1, j, k) - P(i - 1, j, k)) * m / (grid.x(i + 1) - grid.x(i - 1)));
        const float vy = (j == 1) ? 0.0f : -((P(i, j + 1, k) - P(i, j - 1, k)) * m / (grid.y(j + 1) - grid.y(j - 1)));
        const float vz = -(((P(i, j, k + 1) - P(i, j, k - 1)) / 2.0f / run.dz +
                            (state.density(i, j, k) - state.column.column_density(k)) * gravity) *
                           m);
        state.velocity_x(i, j, k) = vx;
        state.velocity_y(i, j, k) = vy;
        state.velocity_z(i, j, k) = vz;
        const float speed_sq = vz * vz + vy * vy + vx * vx;
        if (speed_sq > max_sq) max_sq = speed_sq;
      }
    }
  }
  state.flow.max_speed = std::sqrt(max_sq);
}

void flow_step(ModelState& state, text::TextUnits& units, int step) {
  refresh_fluid_properties(state);
  if ((step - 1) % flow_period != 0) return;
  solve_pressure(state, units);
  compute_darcy_velocities(state);
}

}  // namespace bhs
