// Assembly of the steady flow system (see flow/steady_system.h).
//
// One sweep of the march solves, for every interior layer,
//   C P' - sum_nb |a_nb| P'_nb = (2 - C) P + sum_nb |a_nb| P_nb + D(P) + B,
// C = 1 + sum_nb |a_nb|, with the couplings a_nb = E, W, N, S of the layer
// terms (each carrying the pseudo-time step C0, which cancels), the explicit
// vertical term D and the buoyancy B. Its fixed point P' = P is
//   2 sum_nb |a_nb| (P_nb - P) + D(P) + B = 0,
// with P = 0 on the nodes i = nx and j = ny and layers 1 and nz equal to
// layers 2 and nz - 1 (so D has no flux through the bottom of layer 2 or
// the top of layer nz - 1).
#include "flow/steady_system.h"

#include <cmath>

#include "model/arithmetic.h"

namespace bhs {
namespace {

// Cell extent of node i along one axis (half-way to each neighbour), and half
// of it on the symmetry plane i = 1, whose cell ends at the plane.
double cell_width(const Coordinates& x, int i) {
  if (i == 1) return (wide(x(2)) - wide(x(1))) / 2.0;
  return (wide(x(i + 1)) - wide(x(i - 1))) / 2.0;
}

}  // namespace

SteadySystem::SteadySystem(const RunParameters& run)
    : nx_(run.nx),
      ny_(run.ny),
      nz_(run.nz),
      entries_(std::size_t(unknowns()) * steady_entries),
      rhs_(std::size_t(unknowns())) {}

// The rows. For unknown (i, j, k), with E, W, N, S (negative) and B of the
// layer terms, f = 2 C0 / dz^2 and
//   v_above = f / (nu(k+1) + nu(k))   (0 in layer nz - 1),
//   v_below = f / (nu(k-1) + nu(k))   (0 in layer 2),
// the fixed-point equation, multiplied by -1, reads
//   (-2 (N + E + W + S) + v_above + v_below) P + 2 E P(i+1) + 2 W P(i-1)
//     + 2 N P(j+1) + 2 S P(j-1) - v_above P(k+1) - v_below P(k-1) = B,
// a term left out where its neighbour holds P = 0 (i + 1 = nx, j + 1 = ny).
// As it stands the matrix is not symmetric: E(i) / W(i+1) = (x(i+2) - x(i))
// / (x(i+1) - x(i-1)). Each row is multiplied by the volume of its cell,
//   V = w_x(i) w_y(j) dz,  w_x(i) = (x(i+1) - x(i-1)) / 2,  w_x(1) = (x(2) - x(1)) / 2,
// which makes the coupling of a face the same from both sides,
//   2 E(i) w_x(i) = -4 C0 / (nu(i+1) + nu(i)) / (x(i+1) - x(i)) = 2 W(i+1) w_x(i+1)
// (also between i = 1, whose coupling uses (x(2) - x(1))^2, and i = 2), and
// likewise along y and, with the uniform dz, along z. The scaled matrix is
// symmetric with positive diagonal and non-positive couplings, its rows
// weakly diagonally dominant and strictly so next to the fixed-pressure
// nodes, and connected: symmetric positive definite.
void SteadySystem::assemble(const ModelState& state, const LayerTerms& terms) {
  const Grid& grid = state.grid;
  const Field<float>& nu = state.relative_kinematic_viscosity;
  const int nx = nx_, ny = ny_, nz = nz_;
  const double vertical_factor = vertical_coupling_factor(state);
  const double dz = wide(state.run.dz);
  for (int k = 2; k <= nz - 1; ++k) {
    const double* east = terms.term(k, term_east);
    const double* west = terms.term(k, term_west);
    const double* north = terms.term(k, term_north);
    const double* south = terms.term(k, term_south);
    const double* buoyancy = terms.term(k, term_buoyancy);
    for (int j = 1; j <= ny - 1; ++j) {
      for (int i = 1; i <= nx - 1; ++i) {
        const int n = (j - 1) * nx + i;
        const double nu_here = wide(nu(i, j, k));
        const double above = k < nz - 1 ? vertical_factor / (wide(nu(i, j, k + 1)) + nu_here) : 0.0;
        const double below = k > 2 ? vertical_factor / (wide(nu(i, j, k - 1)) + nu_here) : 0.0;
        const double volume = cell_width(grid.x, i) * cell_width(grid.y, j) * dz;
        double* row = &entries_[std::size_t(unknown(i, j, k)) * steady_entries];
        row[entry_center] = volume * (-2.0 * (north[n] + east[n] + west[n] + south[n]) + above + below);
        row[entry_west] = volume * 2.0 * west[n];
        row[entry_east] = i + 1 < nx ? volume * 2.0 * east[n] : 0.0;
        row[entry_south] = volume * 2.0 * south[n];
        row[entry_north] = j + 1 < ny ? volume * 2.0 * north[n] : 0.0;
        row[entry_below] = -volume * below;
        row[entry_above] = -volume * above;
        rhs_[std::size_t(unknown(i, j, k))] = volume * buoyancy[n];
      }
    }
  }
}

void SteadySystem::multiply(const std::vector<double>& p, std::vector<double>& out) const {
  out.assign(std::size_t(unknowns()), 0.0);
  const int sx = 1, sy = nx_ - 1, sz = (nx_ - 1) * (ny_ - 1);
  for (int k = 2; k <= nz_ - 1; ++k)
    for (int j = 1; j <= ny_ - 1; ++j)
      for (int i = 1; i <= nx_ - 1; ++i) {
        const int u = unknown(i, j, k);
        const double* row = &entries_[std::size_t(u) * steady_entries];
        double sum = row[entry_center] * p[std::size_t(u)];
        if (i > 1) sum += row[entry_west] * p[std::size_t(u - sx)];
        if (i < nx_ - 1) sum += row[entry_east] * p[std::size_t(u + sx)];
        if (j > 1) sum += row[entry_south] * p[std::size_t(u - sy)];
        if (j < ny_ - 1) sum += row[entry_north] * p[std::size_t(u + sy)];
        if (k > 2) sum += row[entry_below] * p[std::size_t(u - sz)];
        if (k < nz_ - 1) sum += row[entry_above] * p[std::size_t(u + sz)];
        out[std::size_t(u)] = sum;
      }
}

double SteadySystem::relative_residual(const std::vector<double>& p) const {
  std::vector<double> product;
  multiply(p, product);
  double residual = 0.0, reference = 0.0;
  for (std::size_t u = 0; u < rhs_.size(); ++u) {
    residual += (rhs_[u] - product[u]) * (rhs_[u] - product[u]);
    reference += rhs_[u] * rhs_[u];
  }
  return reference > 0.0 ? std::sqrt(residual / reference) : std::sqrt(residual);
}

}  // namespace bhs
