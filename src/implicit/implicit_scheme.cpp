// The implicit scheme: the model as one coupled differential-algebraic system
// on the run's nodes, integrated by BDF2 with adaptive steps.
//
// Unknowns at node (i, j, k): temperature T (deg C), concentration c (-) and
// the pressure deviation P from the hydrostatic column (Pa). Time t is in the
// model's years. Each interior node owns a control volume V = wx wy dz (wx,
// wy the control widths, half a width on the mirror planes x = 0 and y = 0);
// a face f to neighbour n has area A_f and node distance d_f. On every face
// the Darcy mass flux density of the water, positive along the axis, is
//
//   G_f = -K (2 / (nu_a + nu_b)) [ (P_b - P_a) / d_f + g (b_a + b_b) / 2 ]
//
// with K the permeability, nu = mu / rho the kinematic viscosity of the two
// nodes (the inverse of their mean), and the buoyancy b = rho - rho_column on
// vertical faces only (0 on horizontal ones). With M_f = G_f A_f taken outward
// from the node, the balances of an interior node are
//
//   pressure (algebraic):  sum_f M_f = 0                     (mass of water)
//   heat:   Cb dT/dt = [ sum_f lambda A_f (T_n - T) / d_f
//                        + cw sum_{M_f < 0} (-M_f) (T_n - T) ] / V + Q fz fp
//   solute: dc/dt = [ sum_f (rhoD)_f A_f (c_n - c) / d_f
//                     + (1 / phi) sum_{M_f < 0} (-M_f) (c_n - c) ] / (R rho V)
//                   + fz fp exp(-c) r(t, T, rho)
//
// with Cb = (rho c)_rock (1 - phi) + rho cw phi, upwind advection (first
// order) and central conduction and dispersion (second order on the smooth
// stretched grid); (rhoD)_f the mean of rho D at the two nodes, D = (alpha /
// phi) |q| + D_m from the node's Darcy velocity (the mean of its face
// velocities); Q the decay heat of the waste per volume of waste zone; fz and
// fp the parts of the control interval and control area inside the waste
// zone and the wells; r the instantaneous release rate, the time derivative of
// the t^0.43 law scaled by the model's one-twentieth-year release interval so
// that a twentieth of a year releases what it releases in the faithful scheme.
// Fixed rows: T = column temperature, c = 0 and P = 0 on the open lateral
// faces (last column and row); T = column temperature, c = 0 and P = P above
// on the bottom layer; T = surface temperature, c = c below, P = P below on the
// top layer. Rows are scaled to kelvin and units of c per year and to pascals.
//
// The water's density and viscosity come from the property table of the run,
// interpolated in double precision.
#include "implicit/implicit_scheme.h"

#include <mpi.h>
#include <petscdmda.h>
#include <petscts.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "implicit/source_geometry.h"
#include "model/decay_heat_law.h"
#include "model/physical_constants.h"
#include "model/release_law.h"
#include "model/run_error.h"
#include "model/waste_source.h"
#include "properties/fluid_property.h"

namespace bhs {
namespace {

// The three unknowns of a node, in the order the system holds them.
struct NodeValues {
  PetscScalar temperature;    // deg C
  PetscScalar concentration;  // -
  PetscScalar pressure;       // Pa, deviation from the hydrostatic column
};

// Diagnostic values of a node for the result files.
struct NodeDiagnostics {
  PetscScalar density;     // kg/m^3
  PetscScalar viscosity;   // Pa s
  PetscScalar velocity_x;  // Darcy velocity (m/s)
  PetscScalar velocity_y;
  PetscScalar velocity_z;  // upward
};
constexpr int diagnostic_count = 5;

// Turns a solver library error into a RunError that names what failed.
void check(PetscErrorCode code, const char* action) {
  if (code == 0) return;
  const char* text = nullptr;
  PetscErrorMessage(code, &text, nullptr);
  throw RunError(std::string("the implicit scheme could not ") + action + " (" +
                 (text != nullptr ? text : "solver library error") + ")");
}

// The model's year and the release interval the release law is scaled to:
// one twentieth of a year, the sub-step of the one-year step of Initdat.
constexpr double year_seconds = double(seconds_per_year);
constexpr double release_interval_seconds = year_seconds / double(substep_count);

// The share of the four wells' discs inside the block: a quarter of well 1,
// halves of wells 2 and 3 and the whole of well 4.
constexpr double well_discs_in_block = 0.25 + 0.5 + 0.5 + 1.0;

}  // namespace

struct ImplicitScheme::Implementation {
  // 1. The grid: node coordinates, control widths and the waste zone's parts.
  int nx = 0, ny = 0, nz = 0;
  std::vector<double> x, y;                // node coordinates (m), index from 0
  double dz = 0.0;                         // layer spacing (m)
  std::vector<double> width_x, width_y;    // control widths (m)
  std::vector<double> plan_fraction;       // part of the control area inside a well, (i + nx j) (-)
  std::vector<double> zone_fraction;       // part of the layer's control interval inside the zone, k (-)
  std::vector<double> column_temperature;  // undisturbed temperature of layer k (deg C)
  std::vector<double> column_pressure;     // hydrostatic pressure of layer k (Pa)
  std::vector<double> column_density;      // density of the column's water (kg/m^3)
  std::vector<double> column_nu;           // kinematic viscosity of the column's water (m^2/s)
  ImplicitZone zone{};

  // 2. Material and source parameters (SI units).
  double permeability = 0.0;    // K (m^2)
  double porosity = 0.0;        // phi (-)
  double conductivity = 0.0;    // lambda (W/(m K))
  double rock_heat = 0.0;       // (rho c)_rock (1 - phi) (J/(m^3 K))
  double retardation = 1.0;     // R (-)
  double dispersivity = 0.0;    // alpha / phi (m)
  double diffusion = 0.0;       // D_m (m^2/s)
  double release_factor = 0.0;  // parent fraction x release scale x release constant x interval (s m^-1 ...)
  PropertyTable properties{};   // the run's water property table
  DecayHeatState decay{};       // the waste's inventory
  float waste_age = 0.0f;       // years
  int record_layer = 0;         // layer of the time-series record (from 0)
  std::array<std::array<double, 3>, 4> member_mass{};  // scratch of the decay law

  // 3. The distributed system: grid objects, solution, scratch and solvers.
  DM grid = nullptr;             // 3 unknowns per node
  DM scalar_grid = nullptr;      // 1 value per node (dispersion)
  DM diagnostic_grid = nullptr;  // the diagnostics per node
  Vec solution = nullptr;
  Vec dispersion = nullptr, dispersion_local = nullptr;
  Vec diagnostics = nullptr;
  Vec natural = nullptr, natural_diagnostics = nullptr;
  Vec gathered = nullptr, gathered_diagnostics = nullptr;  // whole fields on process 0
  VecScatter to_first = nullptr, diagnostics_to_first = nullptr;
  Vec absolute_tolerance = nullptr, relative_tolerance = nullptr;
  Mat jacobian = nullptr;
  TS integrator = nullptr;
  // Properties of the ghosted patch of this process, recomputed by every
  // residual evaluation: density, viscosity and kinematic viscosity.
  std::vector<double> patch_density, patch_viscosity, patch_nu;
  PetscInt patch_x0 = 0, patch_y0 = 0, patch_z0 = 0, patch_nx = 0, patch_ny = 0, patch_nz = 0;

  // 4. Progress.
  ImplicitStatistics statistics{};
  const StepObserver* observer = nullptr;
  double last_time = 0.0;

  ~Implementation() {
    // Destroying a null object is a no-op for the library.
    TSDestroy(&integrator);
    MatDestroy(&jacobian);
    VecDestroy(&absolute_tolerance);
    VecDestroy(&relative_tolerance);
    VecScatterDestroy(&to_first);
    VecScatterDestroy(&diagnostics_to_first);
    VecDestroy(&gathered);
    VecDestroy(&gathered_diagnostics);
    VecDestroy(&natural);
    VecDestroy(&natural_diagnostics);
    VecDestroy(&diagnostics);
    VecDestroy(&dispersion_local);
    VecDestroy(&dispersion);
    VecDestroy(&solution);
    DMDestroy(&diagnostic_grid);
    DMDestroy(&scalar_grid);
    DMDestroy(&grid);
  }

  std::size_t patch_index(PetscInt i, PetscInt j, PetscInt k) const {
    return std::size_t((i - patch_x0) + patch_nx * ((j - patch_y0) + patch_ny * (k - patch_z0)));
  }

  // Heat production of the waste (W/m^3) at model time t (years).
  double heat_production(double t) { return decay_law::heat_production_at(decay, waste_age, t, member_mass); }

  // Release rate (1/s) at model time t (years), temperature T and density rho,
  // before the throttle exp(-c) and the zone's parts: the time derivative of
  // the t^0.43 law. That derivative is infinite at time 0; on a step from
  // time 0 the law's mean rate over the step, tau^0.43 / tau, stands for it,
  // so that the first step releases exactly what the law releases.
  double release_rate(double t, double step_start, double T, double rho) const {
    const double tau = t * year_seconds;
    if (!(tau > 0.0) || release_factor == 0.0) return 0.0;
    const double exponent = double(release_law::release_exponent);
    const double time_factor =
        step_start > 0.0 ? exponent * std::pow(tau, exponent - 1.0) : std::pow(tau, exponent) / tau;
    return release_factor * release_law::temperature_factor(T) * time_factor / rho;
  }

  // Water properties of every node of the ghosted patch from its temperature
  // and absolute pressure.
  void update_patch_properties(const NodeValues* const* const* u) {
    for (PetscInt k = patch_z0; k < patch_z0 + patch_nz; ++k)
      for (PetscInt j = patch_y0; j < patch_y0 + patch_ny; ++j)
        for (PetscInt i = patch_x0; i < patch_x0 + patch_nx; ++i) {
          const NodeValues& node = u[k][j][i];
          const double absolute_pressure = node.pressure + column_pressure[std::size_t(k)];
          const double rho =
              interpolate_property(properties, absolute_pressure, node.temperature, PropertySelector::density);
          const double mu =
              interpolate_property(properties, absolute_pressure, node.temperature, PropertySelector::viscosity);
          const std::size_t n = patch_index(i, j, k);
          patch_density[n] = rho;
          patch_viscosity[n] = mu;
          patch_nu[n] = mu / rho;
        }
  }

  // Darcy mass flux density (kg/(m^2 s)) from node a to node b, one step
  // along axis 0 (x), 1 (y) or 2 (z, upward), node a at (i, j, k).
  double mass_flux(const NodeValues* const* const* u, int axis, PetscInt i, PetscInt j, PetscInt k) const {
    const PetscInt ib = axis == 0 ? i + 1 : i, jb = axis == 1 ? j + 1 : j, kb = axis == 2 ? k + 1 : k;
    const std::size_t a = patch_index(i, j, k), b = patch_index(ib, jb, kb);
    const double distance = axis == 0   ? x[std::size_t(i + 1)] - x[std::size_t(i)]
                            : axis == 1 ? y[std::size_t(j + 1)] - y[std::size_t(j)]
                                        : dz;
    double drive = (u[kb][jb][ib].pressure - u[k][j][i].pressure) / distance;
    if (axis == 2) {
      const double buoyancy = 0.5 * ((patch_density[a] - column_density[std::size_t(k)]) +
                                     (patch_density[b] - column_density[std::size_t(kb)]));
      drive += double(gravity) * buoyancy;
    }
    return -permeability * (2.0 / (patch_nu[a] + patch_nu[b])) * drive;
  }

  // Darcy velocity (m/s) of node (i, j, k) along one axis: the mean mass flux
  // density of the faces it has along the axis over its density; zero on the
  // mirror planes.
  double node_velocity(const NodeValues* const* const* u, int axis, PetscInt i, PetscInt j, PetscInt k) const {
    const PetscInt index = axis == 0 ? i : axis == 1 ? j : k;
    const PetscInt count = axis == 0 ? nx : axis == 1 ? ny : nz;
    if (axis < 2 && index == 0) return 0.0;
    double sum = 0.0;
    int faces = 0;
    if (index > 0) {
      sum += mass_flux(u, axis, axis == 0 ? i - 1 : i, axis == 1 ? j - 1 : j, axis == 2 ? k - 1 : k);
      ++faces;
    }
    if (index + 1 < count) {
      sum += mass_flux(u, axis, i, j, k);
      ++faces;
    }
    return faces > 0 ? sum / faces / patch_density[patch_index(i, j, k)] : 0.0;
  }

  PetscErrorCode residual(PetscReal t, PetscReal step_start, Vec state, Vec rate, Vec balance);
  PetscErrorCode diagnose();
  void set_up(const ModelState& model, const ImplicitSettings& settings);
};

// The residual F(t, U, dU/dt) of the system, row by row (see the top of the file).
PetscErrorCode ImplicitScheme::Implementation::residual(PetscReal t, PetscReal step_start, Vec state, Vec rate,
                                                        Vec balance) {
  PetscFunctionBeginUser;
  Vec local;
  PetscCall(DMGetLocalVector(grid, &local));
  PetscCall(DMGlobalToLocalBegin(grid, state, INSERT_VALUES, local));
  PetscCall(DMGlobalToLocalEnd(grid, state, INSERT_VALUES, local));
  const NodeValues*** u;
  const NodeValues*** u_t;
  NodeValues*** f;
  PetscCall(DMDAVecGetArrayRead(grid, local, &u));
  PetscCall(DMDAVecGetArrayRead(grid, rate, &u_t));
  PetscCall(DMDAVecGetArray(grid, balance, &f));
  PetscInt xs, ys, zs, xm, ym, zm;
  PetscCall(DMDAGetCorners(grid, &xs, &ys, &zs, &xm, &ym, &zm));

  // 1. Water properties of the patch.
  update_patch_properties(u);

  // 2. Dispersion coefficient D = (alpha / phi) |q| + D_m of the owned nodes,
  //    then of their neighbours on other processes.
  {
    PetscScalar*** d;
    PetscCall(DMDAVecGetArray(scalar_grid, dispersion, &d));
    for (PetscInt k = zs; k < zs + zm; ++k)
      for (PetscInt j = ys; j < ys + ym; ++j)
        for (PetscInt i = xs; i < xs + xm; ++i) {
          const double qx = node_velocity(u, 0, i, j, k);
          const double qy = node_velocity(u, 1, i, j, k);
          const double qz = node_velocity(u, 2, i, j, k);
          d[k][j][i] = dispersivity * std::sqrt(qx * qx + qy * qy + qz * qz) + diffusion;
        }
    PetscCall(DMDAVecRestoreArray(scalar_grid, dispersion, &d));
    PetscCall(DMGlobalToLocalBegin(scalar_grid, dispersion, INSERT_VALUES, dispersion_local));
    PetscCall(DMGlobalToLocalEnd(scalar_grid, dispersion, INSERT_VALUES, dispersion_local));
  }
  const PetscScalar*** D;
  PetscCall(DMDAVecGetArrayRead(scalar_grid, dispersion_local, &D));

  // 3. The rows.
  const double heat = heat_production(t);
  for (PetscInt k = zs; k < zs + zm; ++k)
    for (PetscInt j = ys; j < ys + ym; ++j)
      for (PetscInt i = xs; i < xs + xm; ++i) {
        const NodeValues& node = u[k][j][i];
        NodeValues& row = f[k][j][i];
        const std::size_t kk = std::size_t(k);
        // Fixed rows: open lateral faces, bottom and top layers.
        if (i == nx - 1 || j == ny - 1) {
          row.temperature = node.temperature - column_temperature[kk];
          row.concentration = node.concentration;
          row.pressure = node.pressure;
          continue;
        }
        if (k == 0) {
          row.temperature = node.temperature - column_temperature[kk];
          row.concentration = node.concentration;
          row.pressure = node.pressure - u[k + 1][j][i].pressure;
          continue;
        }
        if (k == nz - 1) {
          row.temperature = node.temperature - column_temperature[kk];
          row.concentration = node.concentration - u[k - 1][j][i].concentration;
          row.pressure = node.pressure - u[k - 1][j][i].pressure;
          continue;
        }
        // Interior balances over the control volume.
        const std::size_t a = patch_index(i, j, k);
        const double rho = patch_density[a];
        const double wx = width_x[std::size_t(i)], wy = width_y[std::size_t(j)];
        const double volume = wx * wy * dz;
        double conduction = 0.0, heat_advection = 0.0, dispersion_sum = 0.0, solute_advection = 0.0;
        double mass_sum = 0.0, pressure_scale = 0.0;
        // One face to neighbour (in, jn, kn) of area `area` and distance
        // `distance`, with outward mass flux `outward` (kg/s).
        const auto face = [&](PetscInt in, PetscInt jn, PetscInt kn, double area, double distance, double outward) {
          const NodeValues& neighbour = u[kn][jn][in];
          const std::size_t b = patch_index(in, jn, kn);
          conduction += conductivity * area * (neighbour.temperature - node.temperature) / distance;
          const double rho_d = 0.5 * (rho * D[k][j][i] + patch_density[b] * D[kn][jn][in]);
          dispersion_sum += rho_d * area * (neighbour.concentration - node.concentration) / distance;
          if (outward < 0.0) {
            heat_advection += double(water_heat_capacity) * -outward * (neighbour.temperature - node.temperature);
            solute_advection += -outward * (neighbour.concentration - node.concentration);
          }
          mass_sum += outward;
          pressure_scale += permeability * area / distance / column_nu[kk];
        };
        const double area_x = wy * dz, area_y = wx * dz, area_z = wx * wy;
        face(i + 1, j, k, area_x, x[std::size_t(i + 1)] - x[std::size_t(i)], mass_flux(u, 0, i, j, k) * area_x);
        if (i > 0)
          face(i - 1, j, k, area_x, x[std::size_t(i)] - x[std::size_t(i - 1)], -mass_flux(u, 0, i - 1, j, k) * area_x);
        face(i, j + 1, k, area_y, y[std::size_t(j + 1)] - y[std::size_t(j)], mass_flux(u, 1, i, j, k) * area_y);
        if (j > 0)
          face(i, j - 1, k, area_y, y[std::size_t(j)] - y[std::size_t(j - 1)], -mass_flux(u, 1, i, j - 1, k) * area_y);
        face(i, j, k + 1, area_z, dz, mass_flux(u, 2, i, j, k) * area_z);
        face(i, j, k - 1, area_z, dz, -mass_flux(u, 2, i, j, k - 1) * area_z);

        const double zone_part = plan_fraction[std::size_t(i + nx * j)] * zone_fraction[kk];
        const double bulk_heat = rock_heat + rho * double(water_heat_capacity) * porosity;
        row.temperature = u_t[k][j][i].temperature -
                          year_seconds * ((conduction + heat_advection) / volume + heat * zone_part) / bulk_heat;
        const double release = zone_part > 0.0 ? zone_part * std::exp(-node.concentration) *
                                                     release_rate(t, step_start, node.temperature, rho)
                                               : 0.0;
        row.concentration =
            u_t[k][j][i].concentration -
            year_seconds * ((dispersion_sum + solute_advection / porosity) / (retardation * rho * volume) + release);
        row.pressure = permeability > 0.0 ? mass_sum / pressure_scale : node.pressure;
      }

  PetscCall(DMDAVecRestoreArrayRead(scalar_grid, dispersion_local, &D));
  PetscCall(DMDAVecRestoreArray(grid, balance, &f));
  PetscCall(DMDAVecRestoreArrayRead(grid, rate, &u_t));
  PetscCall(DMDAVecRestoreArrayRead(grid, local, &u));
  PetscCall(DMRestoreLocalVector(grid, &local));
  PetscFunctionReturn(0);
}

// Density, viscosity and Darcy velocities of the owned nodes, for the result
// files: the velocities on the fixed planes stay zero, as the faithful
// scheme leaves them.
PetscErrorCode ImplicitScheme::Implementation::diagnose() {
  PetscFunctionBeginUser;
  Vec local;
  PetscCall(DMGetLocalVector(grid, &local));
  PetscCall(DMGlobalToLocalBegin(grid, solution, INSERT_VALUES, local));
  PetscCall(DMGlobalToLocalEnd(grid, solution, INSERT_VALUES, local));
  const NodeValues*** u;
  NodeDiagnostics*** out;
  PetscCall(DMDAVecGetArrayRead(grid, local, &u));
  PetscCall(DMDAVecGetArray(diagnostic_grid, diagnostics, &out));
  update_patch_properties(u);
  PetscInt xs, ys, zs, xm, ym, zm;
  PetscCall(DMDAGetCorners(grid, &xs, &ys, &zs, &xm, &ym, &zm));
  for (PetscInt k = zs; k < zs + zm; ++k)
    for (PetscInt j = ys; j < ys + ym; ++j)
      for (PetscInt i = xs; i < xs + xm; ++i) {
        const std::size_t a = patch_index(i, j, k);
        NodeDiagnostics& node = out[k][j][i];
        node.density = patch_density[a];
        node.viscosity = patch_viscosity[a];
        const bool interior = i < nx - 1 && j < ny - 1 && k > 0 && k < nz - 1;
        node.velocity_x = interior ? node_velocity(u, 0, i, j, k) : 0.0;
        node.velocity_y = interior ? node_velocity(u, 1, i, j, k) : 0.0;
        node.velocity_z = interior ? node_velocity(u, 2, i, j, k) : 0.0;
      }
  PetscCall(DMDAVecRestoreArray(diagnostic_grid, diagnostics, &out));
  PetscCall(DMDAVecRestoreArrayRead(grid, local, &u));
  PetscCall(DMRestoreLocalVector(grid, &local));
  PetscFunctionReturn(0);
}

namespace {

// The residual at stage time t of the step that starts at the integrator's
// current time.
PetscErrorCode residual_callback(TS ts, PetscReal t, Vec state, Vec rate, Vec balance, void* context) {
  PetscReal step_start = 0.0;
  PetscCall(TSGetTime(ts, &step_start));
  return static_cast<ImplicitScheme::Implementation*>(context)->residual(t, step_start, state, rate, balance);
}

}  // namespace

void ImplicitScheme::Implementation::set_up(const ModelState& model, const ImplicitSettings& settings) {
  const RunParameters& run = model.run;
  const Grid& model_grid = model.grid;

  // 1. Grid, control widths and the waste zone's parts of each control volume.
  nx = run.nx;
  ny = run.ny;
  nz = run.nz;
  dz = double(run.dz);
  x.resize(std::size_t(nx));
  y.resize(std::size_t(ny));
  for (int i = 1; i <= nx; ++i) x[std::size_t(i - 1)] = double(model_grid.x(i));
  for (int j = 1; j <= ny; ++j) y[std::size_t(j - 1)] = double(model_grid.y(j));
  const std::vector<double> bounds_x = implicit::control_bounds(x), bounds_y = implicit::control_bounds(y);
  width_x.resize(std::size_t(nx));
  width_y.resize(std::size_t(ny));
  for (std::size_t i = 0; i < std::size_t(nx); ++i) width_x[i] = bounds_x[i + 1] - bounds_x[i];
  for (std::size_t j = 0; j < std::size_t(ny); ++j) width_y[j] = bounds_y[j + 1] - bounds_y[j];

  const double radius = double(run.well_radius);
  const std::array<double, 2> centres_x = {0.0, x[std::size_t(model_grid.well_column - 1)]};
  const std::array<double, 2> centres_y = {0.0, y[std::size_t(model_grid.well_row - 1)]};
  plan_fraction.assign(std::size_t(nx) * std::size_t(ny), 0.0);
  zone = {};
  for (int j = 0; j < ny - 1; ++j)
    for (int i = 0; i < nx - 1; ++i) {
      double area = 0.0;
      for (const double cx : centres_x)
        for (const double cy : centres_y)
          area += implicit::disc_rectangle_area(radius, cx, cy, bounds_x[std::size_t(i)], bounds_x[std::size_t(i + 1)],
                                                bounds_y[std::size_t(j)], bounds_y[std::size_t(j + 1)]);
      plan_fraction[std::size_t(i + nx * j)] = area / (width_x[std::size_t(i)] * width_y[std::size_t(j)]);
      zone.held_area += area;
    }
  zone.asked_area = well_discs_in_block * 3.14159265358979323846 * radius * radius;
  // The zone spans heights [bottom, bottom + length] above the block's base;
  // layer k (from 0) sits at height k dz with the control interval
  // [(k - 1/2) dz, (k + 1/2) dz]. The fixed bottom and top layers hold none.
  const double zone_bottom = double(run.domain_depth) - double(run.zone_bottom_depth);
  const double zone_top = zone_bottom + double(run.zone_length);
  zone_fraction.assign(std::size_t(nz), 0.0);
  for (int k = 1; k < nz - 1; ++k) {
    const double held = implicit::overlap((k - 0.5) * dz, (k + 0.5) * dz, zone_bottom, zone_top);
    zone_fraction[std::size_t(k)] = held / dz;
    zone.held_length += held;
  }
  zone.asked_length = double(run.zone_length);

  // 2. Reference column, materials, properties and inventory.
  column_temperature.resize(std::size_t(nz));
  column_pressure.resize(std::size_t(nz));
  column_density.resize(std::size_t(nz));
  column_nu.resize(std::size_t(nz));
  properties = model.properties;
  for (int k = 1; k <= nz; ++k) {
    const std::size_t kk = std::size_t(k - 1);
    column_temperature[kk] = double(model.column.column_temperature(k));
    column_pressure[kk] = double(model.column.column_pressure(k));
    column_density[kk] = double(model.column.column_density(k));
    const double rho =
        interpolate_property(properties, column_pressure[kk], column_temperature[kk], PropertySelector::density);
    const double mu =
        interpolate_property(properties, column_pressure[kk], column_temperature[kk], PropertySelector::viscosity);
    column_nu[kk] = mu / rho;
  }
  permeability = double(run.permeability);
  porosity = double(run.porosity);
  conductivity = double(run.thermal_conductivity);
  rock_heat = double(run.rock_rho_c) * (1.0 - porosity);
  retardation = double(run.retardation);
  dispersivity = double(run.dispersivity_over_porosity);
  diffusion = double(run.diffusion_coefficient);
  decay = model.decay;
  waste_age = run.waste_age;
  // The wells release where their source flag is set (the same for all four).
  const bool releases = releases_solute(source_flag(run));
  release_factor = releases ? double(model.decay.parent_fraction) * double(model.column.release_scale) *
                                  double(release_law::release_constant) * release_interval_seconds
                            : 0.0;
  record_layer = run.zone_mid_layer - 1;

  // 3. The distributed grid with three unknowns per node, one ghost layer.
  check(DMDACreate3d(PETSC_COMM_WORLD, DM_BOUNDARY_NONE, DM_BOUNDARY_NONE, DM_BOUNDARY_NONE, DMDA_STENCIL_STAR, nx, ny,
                     nz, PETSC_DECIDE, PETSC_DECIDE, PETSC_DECIDE, 3, 1, nullptr, nullptr, nullptr, &grid),
        "create its grid");
  check(DMSetFromOptions(grid), "read the grid's options");
  check(DMSetUp(grid), "set up its grid");
  check(DMDASetFieldName(grid, 0, "temperature"), "name a field");
  check(DMDASetFieldName(grid, 1, "concentration"), "name a field");
  check(DMDASetFieldName(grid, 2, "pressure"), "name a field");
  check(DMDACreateCompatibleDMDA(grid, 1, &scalar_grid), "create its scalar grid");
  check(DMDACreateCompatibleDMDA(grid, diagnostic_count, &diagnostic_grid), "create its diagnostic grid");
  check(DMCreateGlobalVector(grid, &solution), "allocate its state");
  check(DMCreateGlobalVector(scalar_grid, &dispersion), "allocate its scratch storage");
  check(DMCreateLocalVector(scalar_grid, &dispersion_local), "allocate its scratch storage");
  check(DMCreateGlobalVector(diagnostic_grid, &diagnostics), "allocate its scratch storage");
  PetscInt gx, gy, gz;
  check(DMDAGetGhostCorners(grid, &patch_x0, &patch_y0, &patch_z0, &gx, &gy, &gz), "read its grid");
  patch_nx = gx;
  patch_ny = gy;
  patch_nz = gz;
  const std::size_t patch_size = std::size_t(gx) * std::size_t(gy) * std::size_t(gz);
  patch_density.assign(patch_size, 0.0);
  patch_viscosity.assign(patch_size, 0.0);
  patch_nu.assign(patch_size, 0.0);
  // Whole fields gathered on process 0 in the natural node order.
  check(DMDACreateNaturalVector(grid, &natural), "allocate its output storage");
  check(DMDACreateNaturalVector(diagnostic_grid, &natural_diagnostics), "allocate its output storage");
  check(VecScatterCreateToZero(natural, &to_first, &gathered), "prepare its output");
  check(VecScatterCreateToZero(natural_diagnostics, &diagnostics_to_first, &gathered_diagnostics),
        "prepare its output");

  // 4. Initial state: the state of start-up (the undisturbed column, no
  //    solute, hydrostatic pressure).
  {
    NodeValues*** u;
    PetscInt xs, ys, zs, xm, ym, zm;
    check(DMDAGetCorners(grid, &xs, &ys, &zs, &xm, &ym, &zm), "read its grid");
    check(DMDAVecGetArray(grid, solution, &u), "set its initial state");
    for (PetscInt k = zs; k < zs + zm; ++k)
      for (PetscInt j = ys; j < ys + ym; ++j)
        for (PetscInt i = xs; i < xs + xm; ++i) {
          u[k][j][i].temperature = double(model.temperature(int(i) + 1, int(j) + 1, int(k) + 1));
          u[k][j][i].concentration = double(model.concentration(int(i) + 1, int(j) + 1, int(k) + 1));
          u[k][j][i].pressure = double(model.pressure(int(i) + 1, int(j) + 1, int(k) + 1));
        }
    check(DMDAVecRestoreArray(grid, solution, &u), "set its initial state");
  }

  // 5. Time integration: BDF of order 2, adaptive steps under error control.
  //    The error norm weighs the temperature by X (1 K + |T|) and the
  //    concentration by X (1e-2 + |c|); the pressure, an algebraic unknown
  //    that follows the temperature, is left out of it.
  const double tolerance = settings.time_tolerance;
  check(DMCreateGlobalVector(grid, &absolute_tolerance), "allocate its tolerances");
  check(VecDuplicate(absolute_tolerance, &relative_tolerance), "allocate its tolerances");
  {
    NodeValues*** atol;
    NodeValues*** rtol;
    PetscInt xs, ys, zs, xm, ym, zm;
    check(DMDAGetCorners(grid, &xs, &ys, &zs, &xm, &ym, &zm), "read its grid");
    check(DMDAVecGetArray(grid, absolute_tolerance, &atol), "set its tolerances");
    check(DMDAVecGetArray(grid, relative_tolerance, &rtol), "set its tolerances");
    for (PetscInt k = zs; k < zs + zm; ++k)
      for (PetscInt j = ys; j < ys + ym; ++j)
        for (PetscInt i = xs; i < xs + xm; ++i) {
          atol[k][j][i] = {tolerance * 1.0, tolerance * 1.0e-2, std::numeric_limits<double>::max() / 4.0};
          rtol[k][j][i] = {tolerance, tolerance, 0.0};
        }
    check(DMDAVecRestoreArray(grid, absolute_tolerance, &atol), "set its tolerances");
    check(DMDAVecRestoreArray(grid, relative_tolerance, &rtol), "set its tolerances");
  }
  check(TSCreate(PETSC_COMM_WORLD, &integrator), "create its time integrator");
  check(TSSetDM(integrator, grid), "create its time integrator");
  check(TSSetApplicationContext(integrator, this), "create its time integrator");
  check(TSSetProblemType(integrator, TS_NONLINEAR), "create its time integrator");
  check(TSSetEquationType(integrator, TS_EQ_DAE_IMPLICIT_INDEX1), "create its time integrator");
  check(TSSetType(integrator, TSBDF), "create its time integrator");
  check(TSBDFSetOrder(integrator, 2), "create its time integrator");
  check(TSSetIFunction(integrator, nullptr, residual_callback, this), "create its time integrator");
  check(DMCreateMatrix(grid, &jacobian), "allocate its Jacobian");
  check(TSSetIJacobian(integrator, jacobian, jacobian, TSComputeIJacobianDefaultColor, nullptr), "set up its Jacobian");
  check(TSSetTime(integrator, 0.0), "set its clock");
  // The first step: the heat and the release switch on at time 0 (the
  // release grows as t^0.43), so it starts short and the controller
  // lengthens it as the error allows.
  check(TSSetTimeStep(integrator, 1.0e-7), "set its first step");
  check(TSSetExactFinalTime(integrator, TS_EXACTFINALTIME_MATCHSTEP), "set its clock");
  check(TSSetMaxSNESFailures(integrator, -1), "set its step control");
  check(TSSetMaxStepRejections(integrator, -1), "set its step control");
  check(TSSetTolerances(integrator, 0.0, absolute_tolerance, 0.0, relative_tolerance), "set its tolerances");
  TSAdapt adapt;
  check(TSGetAdapt(integrator, &adapt), "set its step control");
  check(TSAdaptSetType(adapt, TSADAPTBASIC), "set its step control");
  check(TSAdaptSetStepLimits(adapt, 1.0e-10, 1.0e6), "set its step control");
  // Newton with the Jacobian by colored finite differences, kept for up to
  // five iterations across steps (the steps change it slowly); GMRES with
  // incomplete LU (block Jacobi with incomplete LU on several processes), to
  // a relative residual of 1e-4. Measured on the small example (6 years, 63
  // steps): 7.1 s of CPU time, against 10.9 s with the Jacobian made at
  // every iteration and 17.2 s with a field split of BoomerAMG per unknown.
  // Every choice can be changed through PETSC_OPTIONS.
  SNES newton;
  check(TSGetSNES(integrator, &newton), "set up its Newton solver");
  check(SNESSetTolerances(newton, 1.0e-12, 1.0e-8, 1.0e-12, 25, -1), "set up its Newton solver");
  check(SNESSetLagJacobian(newton, 5), "set up its Newton solver");
  check(SNESSetLagJacobianPersists(newton, PETSC_TRUE), "set up its Newton solver");
  check(SNESSetLagPreconditioner(newton, 5), "set up its Newton solver");
  check(SNESSetLagPreconditionerPersists(newton, PETSC_TRUE), "set up its Newton solver");
  KSP krylov;
  check(SNESGetKSP(newton, &krylov), "set up its linear solver");
  check(KSPSetType(krylov, KSPGMRES), "set up its linear solver");
  check(KSPSetTolerances(krylov, 1.0e-4, 1.0e-30, PETSC_DEFAULT, 1000), "set up its linear solver");
  check(TSSetFromOptions(integrator), "read its options");
}

// ---------------------------------------------------------------------------

namespace {

// The post-step hook of the integrator: the record of every accepted step.
PetscErrorCode record_step(TS ts);

}  // namespace

ImplicitScheme::ImplicitScheme(const ModelState& state, const ImplicitSettings& settings)
    : implementation_(std::make_unique<Implementation>()) {
  implementation_->set_up(state, settings);
  check(TSSetPostStep(implementation_->integrator, record_step), "set up its step records");
}

ImplicitScheme::~ImplicitScheme() = default;

namespace {

PetscErrorCode record_step(TS ts) {
  PetscFunctionBeginUser;
  void* context = nullptr;
  PetscCall(TSGetApplicationContext(ts, &context));
  auto& m = *static_cast<ImplicitScheme::Implementation*>(context);
  PetscReal time;
  PetscCall(TSGetTime(ts, &time));
  // The temperature at the centre of well 1 in the record layer, from the
  // process that holds it.
  PetscInt xs, ys, zs, xm, ym, zm;
  PetscCall(DMDAGetCorners(m.grid, &xs, &ys, &zs, &xm, &ym, &zm));
  double held = 0.0;
  if (xs == 0 && ys == 0 && m.record_layer >= zs && m.record_layer < zs + zm) {
    const NodeValues*** u;
    PetscCall(DMDAVecGetArrayRead(m.grid, m.solution, &u));
    held = u[m.record_layer][0][0].temperature;
    PetscCall(DMDAVecRestoreArrayRead(m.grid, m.solution, &u));
  }
  double well_temperature = 0.0;
  PetscCallMPI(MPI_Allreduce(&held, &well_temperature, 1, MPI_DOUBLE, MPI_SUM, PETSC_COMM_WORLD));
  const double step = time - m.last_time;
  m.last_time = time;
  ++m.statistics.accepted_steps;
  if (m.statistics.accepted_steps == 1 || step < m.statistics.shortest_step) m.statistics.shortest_step = step;
  m.statistics.longest_step = std::max(m.statistics.longest_step, step);
  if (m.observer != nullptr && *m.observer) {
    (*m.observer)({time, step, well_temperature, m.heat_production(time)});
  }
  PetscFunctionReturn(0);
}

}  // namespace

void ImplicitScheme::advance_to(double end_time, const StepObserver& observer) {
  Implementation& m = *implementation_;
  if (!(end_time > m.last_time)) return;
  m.observer = &observer;
  check(TSSetMaxTime(m.integrator, end_time), "set its end time");
  check(TSSetMaxSteps(m.integrator, PETSC_MAX_INT), "set its end time");
  PetscErrorCode code = TSSolve(m.integrator, m.solution);
  m.observer = nullptr;
  TSConvergedReason reason = TS_CONVERGED_ITERATING;
  TSGetConvergedReason(m.integrator, &reason);
  PetscInt rejected = 0, newton = 0, linear = 0;
  TSGetStepRejections(m.integrator, &rejected);
  TSGetSNESIterations(m.integrator, &newton);
  TSGetKSPIterations(m.integrator, &linear);
  m.statistics.rejected_steps = rejected;
  m.statistics.newton_iterations = newton;
  m.statistics.linear_iterations = linear;
  PetscReal norm = 0.0;
  VecNorm(m.solution, NORM_INFINITY, &norm);
  if (code != 0 || reason < 0 || !std::isfinite(norm)) {
    char text[240];
    std::snprintf(text, sizeof text,
                  "the implicit scheme could not advance beyond model time %.7g years (%s); the run stops "
                  "without writing results from this state",
                  m.last_time, reason < 0 ? TSConvergedReasons[reason] : "no finite solution");
    throw NonFiniteStateError(text);
  }
  // Continue from the output time exactly.
  check(TSSetTime(m.integrator, end_time), "set its clock");
  m.last_time = end_time;
}

void ImplicitScheme::copy_state_to(ModelState& state) {
  Implementation& m = *implementation_;
  check(m.diagnose(), "compute the velocities");
  check(DMDAGlobalToNaturalBegin(m.grid, m.solution, INSERT_VALUES, m.natural), "gather its fields");
  check(DMDAGlobalToNaturalEnd(m.grid, m.solution, INSERT_VALUES, m.natural), "gather its fields");
  check(VecScatterBegin(m.to_first, m.natural, m.gathered, INSERT_VALUES, SCATTER_FORWARD), "gather its fields");
  check(VecScatterEnd(m.to_first, m.natural, m.gathered, INSERT_VALUES, SCATTER_FORWARD), "gather its fields");
  check(DMDAGlobalToNaturalBegin(m.diagnostic_grid, m.diagnostics, INSERT_VALUES, m.natural_diagnostics),
        "gather its fields");
  check(DMDAGlobalToNaturalEnd(m.diagnostic_grid, m.diagnostics, INSERT_VALUES, m.natural_diagnostics),
        "gather its fields");
  check(VecScatterBegin(m.diagnostics_to_first, m.natural_diagnostics, m.gathered_diagnostics, INSERT_VALUES,
                        SCATTER_FORWARD),
        "gather its fields");
  check(VecScatterEnd(m.diagnostics_to_first, m.natural_diagnostics, m.gathered_diagnostics, INSERT_VALUES,
                      SCATTER_FORWARD),
        "gather its fields");
  if (implicit_rank() != 0) return;
  const PetscScalar* values;
  const PetscScalar* extra;
  check(VecGetArrayRead(m.gathered, &values), "read its fields");
  check(VecGetArrayRead(m.gathered_diagnostics, &extra), "read its fields");
  double max_sq = double(initial_max_speed) * double(initial_max_speed);
  for (int k = 1; k <= m.nz; ++k)
    for (int j = 1; j <= m.ny; ++j)
      for (int i = 1; i <= m.nx; ++i) {
        const std::size_t n =
            std::size_t(i - 1) + std::size_t(m.nx) * (std::size_t(j - 1) + std::size_t(m.ny) * std::size_t(k - 1));
        const NodeValues& node = reinterpret_cast<const NodeValues*>(values)[n];
        const NodeDiagnostics& more = reinterpret_cast<const NodeDiagnostics*>(extra)[n];
        state.temperature(i, j, k) = float(node.temperature);
        state.concentration(i, j, k) = float(node.concentration);
        state.pressure(i, j, k) = float(node.pressure);
        state.density(i, j, k) = float(more.density);
        state.viscosity(i, j, k) = float(more.viscosity);
        state.velocity_x(i, j, k) = float(more.velocity_x);
        state.velocity_y(i, j, k) = float(more.velocity_y);
        state.velocity_z(i, j, k) = float(more.velocity_z);
        max_sq = std::max(max_sq, more.velocity_x * more.velocity_x + more.velocity_y * more.velocity_y +
                                      more.velocity_z * more.velocity_z);
      }
  state.flow.max_speed = float(std::sqrt(max_sq));
  VecRestoreArrayRead(m.gathered_diagnostics, &extra);
  VecRestoreArrayRead(m.gathered, &values);
}

double ImplicitScheme::time() const { return implementation_->last_time; }
ImplicitStatistics ImplicitScheme::statistics() const { return implementation_->statistics; }
ImplicitZone ImplicitScheme::zone() const { return implementation_->zone; }

// ---------------------------------------------------------------------------
// The solver library's life in the process.

void start_implicit_solvers() {
  static std::once_flag once;
  std::call_once(once, [] {
    int initialized = 0;
    MPI_Initialized(&initialized);
    // MPI is the driver's to start, with its checks of the environment
    // (start_message_passing); the solver library runs on it.
    if (!initialized) throw RunError("the implicit scheme needs MPI started first");
    // The program keeps its own signal handling (checkpoints on SIGTERM, the
    // clean-up on SIGINT); options left unused are not reported.
    PetscOptionsSetValue(nullptr, "-no_signal_handler", nullptr);
    PetscOptionsSetValue(nullptr, "-options_left", "no");
    if (PetscInitializeNoArguments() != 0) throw RunError("the implicit scheme cannot start its solver library");
    // Errors come back as codes, turned into the run's own messages.
    PetscPushErrorHandler(PetscReturnErrorHandler, nullptr);
    const auto finish = [] {
      PetscBool finalized = PETSC_FALSE;
      PetscFinalized(&finalized);
      if (!finalized) PetscFinalize();
    };
    std::atexit(finish);
    std::at_quick_exit(finish);
  });
}

int implicit_rank() {
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (!initialized) return 0;
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int implicit_size() {
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (!initialized) return 1;
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

void abort_other_processes(int status) {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized || implicit_size() <= 1) return;
  std::fflush(nullptr);
  MPI_Abort(MPI_COMM_WORLD, status);
}

}  // namespace bhs
