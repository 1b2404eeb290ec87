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
// each line with solve_tridiagonal, and Z becomes the new temperature. The
// planes x = 0 and y = 0 are mirror planes (no flux, no advection across them);
// the far planes i = nx, j = ny and the bottom and surface layers hold the
// undisturbed column temperature.
//
// Per-node factors, upwind parts and the stored stage values are single
// precision; coefficients and right-hand sides are double, every single
// operand widened before it enters them. Called once per time step by the run
// driver after the flow update and the decay heat.
#include "transport/heat_step.h"

#include <cmath>

#include "model/arithmetic.h"
#include "model/workers.h"
#include "transport/tridiagonal.h"

namespace bhs {
namespace {

constexpr float water_heat_capacity = 4200.0f;  // J/(kg K)

// Factors of one node, recomputed from the node's own density in every sweep.
struct NodeFactors {
  float r;           // dt / Cb, temperature rise per unit of heat density (K m^3/J)
  float advection;   // a = r rho_w (s)
  float conduction;  // kappa = r lambda (m^2)
};

NodeFactors node_factors(const ModelState& state, float dt_seconds, int i, int j, int k) {
  const RunParameters& run = state.run;
  const float water_rho_c = state.density(i, j, k) * water_heat_capacity;
  const float bulk_heat_capacity = run.rock_rho_c * run.solid_fraction + water_rho_c * run.porosity;
  NodeFactors factors;
  factors.r = dt_seconds / bulk_heat_capacity;
  factors.advection = factors.r * water_rho_c;
  factors.conduction = factors.r * run.thermal_conductivity;
  return factors;
}

// Upwind split of a velocity component into its positive part |v/2| + v/2 and
// its negative part v/2 - |v/2|.
struct UpwindParts {
  float positive;
  float negative;
};

UpwindParts upwind_parts(float velocity) {
  const float half = velocity / 2.0f;
  return {std::fabs(half) + half, half - std::fabs(half)};
}

// Coefficients of the forward (index + 1) and backward (index - 1) neighbours
// of one direction; both are never positive.
struct NeighbourCoefficients {
  double forward;
  double backward;
};

// x direction, half weight. Interior: conduction through the control width
// (x(i+1) - x(i-1))/2 and upwind advection. At the mirror plane i = 1 the
// control width halves, so the coefficient of node 2 doubles, and nothing is
// advected across the plane.
NeighbourCoefficients x_coefficients(const Grid& grid, int i, const NodeFactors& f, float velocity) {
  const double kappa = wide(f.conduction);
  if (i == 1) {
    return {-kappa / square(wide(grid.x(2)) - wide(grid.x(1))), 0.0};
  }
  const UpwindParts v = upwind_parts(velocity);
  const double a = wide(f.advection);
  const double g = kappa / (wide(grid.x(i + 1)) - wide(grid.x(i - 1)));
  const double east = ((wide(v.negative) * a) / 2.0 - g) / (wide(grid.x(i + 1)) - wide(grid.x(i)));
  const double west = (-(wide(v.positive) * a) / 2.0 - g) / (wide(grid.x(i)) - wide(grid.x(i - 1)));
  return {east, west};
}

// y direction, full weight (explicit part of the x sweep).
NeighbourCoefficients y_coefficients_full(const Grid& grid, int j, const NodeFactors& f, float velocity) {
  const double kappa = wide(f.conduction);
  if (j == 1) {
    return {-(kappa * 2.0) / square(wide(grid.y(2)) - wide(grid.y(1))), 0.0};
  }
  const UpwindParts v = upwind_parts(velocity);
  const double a = wide(f.advection);
  const double g = (kappa * 2.0) / (wide(grid.y(j + 1)) - wide(grid.y(j - 1)));
  const double north = (a * wide(v.negative) - g) / (wide(grid.y(j + 1)) - wide(grid.y(j)));
  const double south = (-(a * wide(v.positive)) - g) / (wide(grid.y(j)) - wide(grid.y(j - 1)));
  return {north, south};
}

// y direction, half weight (implicit in the y sweep, explicit in the z sweep).
NeighbourCoefficients y_coefficients_half(const Grid& grid, int j, const NodeFactors& f, float velocity) {
  const double kappa = wide(f.conduction);
  if (j == 1) {
    return {-kappa / square(wide(grid.y(2)) - wide(grid.y(1))), 0.0};
  }
  const UpwindParts v = upwind_parts(velocity);
  const double a = wide(f.advection);
  const double g = kappa / (wide(grid.y(j + 1)) - wide(grid.y(j - 1)));
  const double north = ((a * wide(v.negative)) / 2.0 - g) / (wide(grid.y(j + 1)) - wide(grid.y(j)));
  const double south = (-(a * wide(v.positive)) / 2.0 - g) / (wide(grid.y(j)) - wide(grid.y(j - 1)));
  return {north, south};
}

// z direction, full weight (explicit part of the x and y sweeps); uniform
// layer spacing dz, upward velocity positive.
NeighbourCoefficients z_coefficients_full(float dz, const NodeFactors& f, float velocity) {
  const UpwindParts v = upwind_parts(velocity);
  const double a = wide(f.advection);
  const double layer = wide(dz);
  const double g = wide(f.conduction) / layer;
  const double top = (wide(v.negative) * a - g) / layer;
  const double bottom = (-(wide(v.positive) * a) - g) / layer;
  return {top, bottom};
}

// z direction, half weight (implicit part of the z sweep).
NeighbourCoefficients z_coefficients_half(float dz, const NodeFactors& f, float velocity) {
  const UpwindParts v = upwind_parts(velocity);
  const double a = wide(f.advection);
  const double layer = wide(dz);
  const double g = wide(f.conduction) / layer;
  const double top = ((wide(v.negative) * a - g) / layer) / 2.0;
  const double bottom = ((-(wide(v.positive) * a) - g) / layer) / 2.0;
  return {top, bottom};
}

bool in_waste_zone(const RunParameters& run, int k) {
  return run.zone_first_layer <= k && k <= run.zone_last_layer;
}

// Temperature rise of one step from the waste's heat: W H dt / Cb.
double heat_source(const ModelState& state, int i, int j, const NodeFactors& f) {
  return (wide(state.grid.well_coverage(i, j)) * wide(state.clock.heat_production)) * wide(f.r);
}

// Row m of the line holds the given value: 0, 1, 0 | value.
void set_fixed_row(LineSystem& line, int m, float value) {
  line.tri_upper(m) = 0.0;
  line.tri_diag(m) = 1.0;
  line.tri_lower(m) = 0.0;
  line.tri_rhs(m) = wide(value);
}

// Bottom and surface layers of a stage field take the column temperature.
void fill_bottom_and_surface(ModelState& state, Field<float>& stage) {
  const int nx = state.run.nx, ny = state.run.ny, nz = state.run.nz;
  const auto& column = state.column.column_temperature;
  for (int j = 1; j <= ny; ++j) {
    for (int i = 1; i <= nx; ++i) {
      stage(i, j, 1) = column(1);
      stage(i, j, nz) = column(nz);
    }
  }
}

// The far plane j = ny of a stage field takes the column temperature.
void fill_far_y_plane(ModelState& state, Field<float>& stage) {
  const int nx = state.run.nx, ny = state.run.ny, nz = state.run.nz;
  const auto& column = state.column.column_temperature;
  for (int k = 1; k <= nz; ++k) {
    for (int i = 1; i <= nx; ++i) stage(i, ny, k) = column(k);
  }
}

// The far plane i = nx of a stage field takes the column temperature.
void fill_far_x_plane(ModelState& state, Field<float>& stage) {
  const int nx = state.run.nx, ny = state.run.ny, nz = state.run.nz;
  const auto& column = state.column.column_temperature;
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= ny; ++j) stage(nx, j, k) = column(k);
  }
}

// Calls solve_line(index, line) for every line index 0 .. count - 1 of a
// sweep, the indices split into contiguous shares among the threads; each
// thread assembles and solves its lines in its own line system.
template <class SolveLine>
void for_lines_on_threads(Workers& workers, int count, SolveLine&& solve_line) {
  auto share = [&](int thread) {
    LineSystem& line = workers.line_system(thread);
    const int end = share_begin(count, workers.thread_count(), thread + 1);
    for (int index = share_begin(count, workers.thread_count(), thread); index < end; ++index)
      solve_line(index, line);
  };
  workers.run_on_all(share);
}

// Sweep 1: implicit along x with half weight, y and z explicit with full weight.
// Row i of the line (j, k):
//   w X(i-1) + cx X(i) + e X(i+1)
//     = (2 - cx) T - e T(i+1) - w T(i-1) - n T(j+1) - cy T - s T(j-1)
//       - t T(k+1) - cz T - b T(k-1) + S,
// cx = 1 - e - w, cy = -n - s, cz = -t - b; row nx holds the column temperature.
void sweep_along_x(ModelState& state, float dt_seconds, Workers& workers) {
  const int nx = state.run.nx, ny = state.run.ny, nz = state.run.nz;
  const float dz = state.run.dz;
  const Grid& grid = state.grid;
  const auto& T = state.temperature;

  for_lines_on_threads(workers, (nz - 2) * (ny - 1), [&](int line_index, LineSystem& line) {
    const int k = 2 + line_index / (ny - 1);
    const int j = 1 + line_index % (ny - 1);
    const bool source_layer = in_waste_zone(state.run, k);
    {
      for (int i = 1; i <= nx - 1; ++i) {
        const NodeFactors f = node_factors(state, dt_seconds, i, j, k);
        const auto [e, w] = x_coefficients(grid, i, f, state.velocity_x(i, j, k));
        const auto [n, s] = y_coefficients_full(grid, j, f, state.velocity_y(i, j, k));
        const auto [t, b] = z_coefficients_full(dz, f, state.velocity_z(i, j, k));
        const double cx = 1.0 - e - w;
        const double cy = -n - s;
        const double cz = -t - b;
        line.tri_upper(i) = e;
        line.tri_diag(i) = cx;
        line.tri_lower(i) = w;

        const double centre = wide(T(i, j, k));
        double rhs = (2.0 - cx) * centre;
        rhs = rhs - e * wide(T(i + 1, j, k));
        if (i > 1) rhs = rhs - w * wide(T(i - 1, j, k));
        rhs = rhs - n * wide(T(i, j + 1, k));
        rhs = rhs - cy * centre;
        if (j > 1) rhs = rhs - s * wide(T(i, j - 1, k));
        rhs = rhs - t * wide(T(i, j, k + 1));
        rhs = rhs - cz * centre;
        rhs = rhs - b * wide(T(i, j, k - 1));
        if (source_layer) rhs = rhs + heat_source(state, i, j, f);
        line.tri_rhs(i) = rhs;
      }
      set_fixed_row(line, nx, state.column.column_temperature(k));
      solve_tridiagonal(nx, line);
      for (int i = 1; i <= nx; ++i) state.stage_x(i, j, k) = line.tri_solution(i);
    }
  });
  fill_bottom_and_surface(state, state.stage_x);
  fill_far_y_plane(state, state.stage_x);
}

// Sweep 2: implicit along y with half weight; x half weight on X + T, z full
// weight on T. Row j of the line (i, k):
//   s Y(j-1) + cy Y(j) + n Y(j+1)
//     = (2 - cy) T - n T(j+1) - s T(j-1)
//       - e (X+T)(i+1) - cx (X+T) - w (X+T)(i-1)
//       - t T(k+1) - cz T - b T(k-1) + S,
// cx = -e - w, cy = 1 - n - s, cz = -t - b; row ny holds the column temperature.
void sweep_along_y(ModelState& state, float dt_seconds, Workers& workers) {
  const int nx = state.run.nx, ny = state.run.ny, nz = state.run.nz;
  const float dz = state.run.dz;
  const Grid& grid = state.grid;
  const auto& T = state.temperature;
  const auto& X = state.stage_x;
  auto x_plus_t = [&](int i, int j, int k) { return wide(X(i, j, k)) + wide(T(i, j, k)); };

  for_lines_on_threads(workers, (nz - 2) * (nx - 1), [&](int line_index, LineSystem& line) {
    const int k = 2 + line_index / (nx - 1);
    const int i = 1 + line_index % (nx - 1);
    const bool source_layer = in_waste_zone(state.run, k);
    {
      for (int j = 1; j <= ny - 1; ++j) {
        const NodeFactors f = node_factors(state, dt_seconds, i, j, k);
        const auto [e, w] = x_coefficients(grid, i, f, state.velocity_x(i, j, k));
        const auto [n, s] = y_coefficients_half(grid, j, f, state.velocity_y(i, j, k));
        const auto [t, b] = z_coefficients_full(dz, f, state.velocity_z(i, j, k));
        const double cx = -e - w;
        const double cy = 1.0 - n - s;
        const double cz = -t - b;
        line.tri_upper(j) = n;
        line.tri_diag(j) = cy;
        line.tri_lower(j) = s;

        const double centre = wide(T(i, j, k));
        double rhs = (2.0 - cy) * centre;
        rhs = rhs - n * wide(T(i, j + 1, k));
        if (j > 1) rhs = rhs - s * wide(T(i, j - 1, k));
        rhs = rhs - e * x_plus_t(i + 1, j, k);
        rhs = rhs - cx * x_plus_t(i, j, k);
        if (i > 1) rhs = rhs - w * x_plus_t(i - 1, j, k);
        rhs = rhs - t * wide(T(i, j, k + 1));
        rhs = rhs - cz * centre;
        rhs = rhs - b * wide(T(i, j, k - 1));
        if (source_layer) rhs = rhs + heat_source(state, i, j, f);
        line.tri_rhs(j) = rhs;
      }
      set_fixed_row(line, ny, state.column.column_temperature(k));
      solve_tridiagonal(ny, line);
      for (int j = 1; j <= ny; ++j) state.stage_y(i, j, k) = line.tri_solution(j);
    }
  });
  fill_bottom_and_surface(state, state.stage_y);
  fill_far_x_plane(state, state.stage_y);
}

// Sweep 3: implicit along z with half weight; x half weight on X + T, y half
// weight on Y + T. Row k of the line (i, j):
//   b Z(k-1) + cz Z(k) + t Z(k+1)
//     = (2 - cz) T - t T(k+1) - b T(k-1)
//       - e (X+T)(i+1) - cx (X+T) - w (X+T)(i-1)
//       - n (Y+T)(j+1) - cy (Y+T) - s (Y+T)(j-1) + S,
// cx = -e - w, cy = -n - s, cz = 1 - t - b; rows 1 and nz hold the column
// temperature of the bottom and the surface.
void sweep_along_z(ModelState& state, float dt_seconds, Workers& workers) {
  const int nx = state.run.nx, ny = state.run.ny, nz = state.run.nz;
  const float dz = state.run.dz;
  const Grid& grid = state.grid;
  const auto& T = state.temperature;
  const auto& X = state.stage_x;
  const auto& Y = state.stage_y;
  auto x_plus_t = [&](int i, int j, int k) { return wide(X(i, j, k)) + wide(T(i, j, k)); };
  auto y_plus_t = [&](int i, int j, int k) { return wide(Y(i, j, k)) + wide(T(i, j, k)); };

  for_lines_on_threads(workers, (nx - 1) * (ny - 1), [&](int line_index, LineSystem& line) {
    const int i = 1 + line_index / (ny - 1);
    const int j = 1 + line_index % (ny - 1);
    {
      set_fixed_row(line, 1, state.column.column_temperature(1));
      for (int k = 2; k <= nz - 1; ++k) {
        const NodeFactors f = node_factors(state, dt_seconds, i, j, k);
        const auto [e, w] = x_coefficients(grid, i, f, state.velocity_x(i, j, k));
        const auto [n, s] = y_coefficients_half(grid, j, f, state.velocity_y(i, j, k));
        const auto [t, b] = z_coefficients_half(dz, f, state.velocity_z(i, j, k));
        const double cx = -e - w;
        const double cy = -n - s;
        const double cz = 1.0 - t - b;
        line.tri_upper(k) = t;
        line.tri_diag(k) = cz;
        line.tri_lower(k) = b;

        const double centre = wide(T(i, j, k));
        double rhs = (2.0 - cz) * centre;
        rhs = rhs - t * wide(T(i, j, k + 1));
        rhs = rhs - b * wide(T(i, j, k - 1));
        rhs = rhs - e * x_plus_t(i + 1, j, k);
        rhs = rhs - cx * x_plus_t(i, j, k);
        if (i > 1) rhs = rhs - w * x_plus_t(i - 1, j, k);
        rhs = rhs - n * y_plus_t(i, j + 1, k);
        rhs = rhs - cy * y_plus_t(i, j, k);
        if (j > 1) rhs = rhs - s * y_plus_t(i, j - 1, k);
        if (in_waste_zone(state.run, k)) rhs = rhs + heat_source(state, i, j, f);
        line.tri_rhs(k) = rhs;
      }
      set_fixed_row(line, nz, state.column.column_temperature(nz));
      solve_tridiagonal(nz, line);
      for (int k = 1; k <= nz; ++k) state.stage_z(i, j, k) = line.tri_solution(k);
    }
  });
  fill_far_x_plane(state, state.stage_z);
  fill_far_y_plane(state, state.stage_z);
}

}  // namespace

void heat_step(ModelState& state, float dt_seconds) {
  WorkersInUse workers(state);
  sweep_along_x(state, dt_seconds, *workers);
  sweep_along_y(state, dt_seconds, *workers);
  sweep_along_z(state, dt_seconds, *workers);

  const int nx = state.run.nx, ny = state.run.ny, nz = state.run.nz;
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= ny; ++j) {
      for (int i = 1; i <= nx; ++i) state.temperature(i, j, k) = state.stage_z(i, j, k);
    }
  }
}

}  // namespace bhs
