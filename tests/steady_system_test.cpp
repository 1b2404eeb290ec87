// Tests of the steady flow system, without any library or MPI: the
// volume-scaled matrix is symmetric positive definite, and the assembled
// operator converges to second order on a stretched grid.
#include "flow/steady_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "flow/layer_solver.h"
#include "model/model_state.h"
#include "steady_block.h"

namespace bhs {
namespace {

using namespace testing_blocks;

TEST(SteadySystem, VolumeScaledMatrixIsSymmetricPositiveDefinite) {
  SystemOfBlock block;
  const SteadySystem& system = block.system;
  const int n = system.unknowns();
  // Dense copy of the matrix, every coupling checked against its mirror.
  std::vector<double> dense(std::size_t(n) * std::size_t(n), 0.0);
  const int strides[steady_entries] = {
      0, -1, 1, -(block_nx - 1), block_nx - 1, -(block_nx - 1) * (block_ny - 1), (block_nx - 1) * (block_ny - 1)};
  const SteadyEntry mirror[steady_entries] = {entry_center, entry_east,  entry_west, entry_north,
                                              entry_south,  entry_above, entry_below};
  for (int k = 2; k <= block_nz - 1; ++k)
    for (int j = 1; j <= block_ny - 1; ++j)
      for (int i = 1; i <= block_nx - 1; ++i) {
        const int u = system.unknown(i, j, k);
        const bool present[steady_entries] = {true, i > 1, i<block_nx - 1, j> 1, j<block_ny - 1, k> 2,
                                              k < block_nz - 1};
        EXPECT_GT(system.entry(u, entry_center), 0.0);
        double off_diagonal = 0.0;
        for (int e = 1; e < steady_entries; ++e) {
          const double value = system.entry(u, SteadyEntry(e));
          if (!present[e]) {
            EXPECT_EQ(value, 0.0) << "coupling to a node that is not an unknown";
            continue;
          }
          EXPECT_LE(value, 0.0);
          off_diagonal += -value;
          const double mirrored = system.entry(u + strides[e], mirror[e]);
          EXPECT_NEAR(value, mirrored, 1e-13 * std::fabs(value))
              << "at " << i << "," << j << "," << k << " entry " << e;
          dense[std::size_t(u) * std::size_t(n) + std::size_t(u + strides[e])] = value;
        }
        EXPECT_GE(system.entry(u, entry_center), off_diagonal * (1.0 - 1e-14));
        dense[std::size_t(u) * std::size_t(n) + std::size_t(u)] = system.entry(u, entry_center);
      }
  // Cholesky factorisation succeeds (every pivot positive): positive definite.
  for (int c = 0; c < n; ++c) {
    double pivot = dense[std::size_t(c) * n + c];
    for (int m = 0; m < c; ++m) pivot -= dense[std::size_t(c) * n + m] * dense[std::size_t(c) * n + m];
    ASSERT_GT(pivot, 0.0) << "pivot " << c;
    const double root = std::sqrt(pivot);
    dense[std::size_t(c) * n + c] = root;
    for (int r = c + 1; r < n; ++r) {
      double value = dense[std::size_t(r) * n + c];
      for (int m = 0; m < c; ++m) value -= dense[std::size_t(r) * n + m] * dense[std::size_t(c) * n + m];
      dense[std::size_t(r) * n + c] = value / root;
    }
  }
}

// The assembled operator applied to a smooth pressure approaches
// -C0 div((1/nu) grad P) to second order on a smoothly stretched grid, with
// a smooth viscosity. P = cos(pi x / 2L) cos(pi y / 2L) cos(pi z / H) is
// symmetric about x = 0 and y = 0 and vanishes at x = L and y = L, as the
// boundary rows assume; the layers next to the top and bottom are left out.
// Without `vertical` the pressure does not vary with z.
double operator_error(int n, int nz, bool vertical = true) {
  auto state = testing_blocks::make_flow_block({n, n, nz, 300.0f, 100, 1.0f, 0.0f, 1.0f, 0.0f});
  const double L = 200.0, H = 300.0, stretch = 2.5;
  const auto coordinate = [&](int i) {
    return L * (std::exp(stretch * double(i - 1) / double(n - 1)) - 1.0) / (std::exp(stretch) - 1.0);
  };
  for (int i = 1; i <= n; ++i) state->grid.x(i) = state->grid.y(i) = float(coordinate(i));
  state->flow.pseudo_time_step = 1.0f;
  const double pi = std::numbers::pi;
  const auto height = [&](int k) { return double(k - 1) * double(state->run.dz); };
  const double c = vertical ? pi / H : 0.0;
  // 1/nu = m(x, y, z) = 1.5 + 0.5 cos(pi x / L) cos(pi y / L) + 0.2 z / H
  for (int k = 1; k <= nz; ++k)
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        const double m =
            1.5 + 0.5 * std::cos(pi * state->grid.x(i) / L) * std::cos(pi * state->grid.y(j) / L) + 0.2 * height(k) / H;
        state->relative_kinematic_viscosity(i, j, k) = float(1.0 / m);
        state->density(i, j, k) = state->column.column_density(k);
      }
  LayerTerms terms(n * n, nz - 1);
  assemble_all_layer_terms(*state, terms);
  SteadySystem system(state->run);
  system.assemble(*state, terms);
  std::vector<double> p(std::size_t(system.unknowns())), product;
  for (int k = 2; k <= nz - 1; ++k)
    for (int j = 1; j <= n - 1; ++j)
      for (int i = 1; i <= n - 1; ++i)
        p[std::size_t(system.unknown(i, j, k))] = std::cos(pi * state->grid.x(i) / (2 * L)) *
                                                  std::cos(pi * state->grid.y(j) / (2 * L)) * std::cos(c * height(k));
  system.multiply(p, product);
  double largest = 0.0;
  for (int k = 3; k <= nz - 2; ++k)
    for (int j = 1; j <= n - 1; ++j)
      for (int i = 1; i <= n - 1; ++i) {
        const double x = state->grid.x(i), y = state->grid.y(j), z = height(k);
        const double a = pi / (2 * L);
        const double cx = std::cos(a * x), sx = std::sin(a * x), cy = std::cos(a * y), sy = std::sin(a * y);
        const double cz = std::cos(c * z), sz = std::sin(c * z);
        const double m = 1.5 + 0.5 * std::cos(pi * x / L) * std::cos(pi * y / L) + 0.2 * z / H;
        const double mx = -0.5 * pi / L * std::sin(pi * x / L) * std::cos(pi * y / L);
        const double my = -0.5 * pi / L * std::cos(pi * x / L) * std::sin(pi * y / L);
        const double mz = 0.2 / H;
        const double laplacian = -(2 * a * a + c * c) * cx * cy * cz;
        const double gradient_dot = mx * (-a * sx * cy * cz) + my * (-a * cx * sy * cz) + mz * (-c * cx * cy * sz);
        const double exact = -(m * laplacian + gradient_dot);
        const double wx = i == 1 ? (state->grid.x(2) - state->grid.x(1)) / 2.0
                                 : (double(state->grid.x(i + 1)) - double(state->grid.x(i - 1))) / 2.0;
        const double wy = j == 1 ? (state->grid.y(2) - state->grid.y(1)) / 2.0
                                 : (double(state->grid.y(j + 1)) - double(state->grid.y(j - 1))) / 2.0;
        const double volume = wx * wy * double(state->run.dz);
        largest = std::max(largest, std::fabs(product[std::size_t(system.unknown(i, j, k))] / volume - exact));
      }
  return largest;
}

// Halving the spacing divides the largest error by about four once the
// grid resolves the field: along the stretched horizontal axes alone (a
// pressure without vertical variation, 21 to 81 nodes), and with the
// vertical axis refined too (21 to 41 nodes and layers).
TEST(SteadySystem, OperatorConvergesToSecondOrderOnAStretchedGrid) {
  const double horizontal[3] = {operator_error(21, 5, false), operator_error(41, 5, false),
                                operator_error(81, 5, false)};
  EXPECT_GT(horizontal[0] / horizontal[1], 3.7) << horizontal[0] << " " << horizontal[1];
  EXPECT_GT(horizontal[1] / horizontal[2], 3.8) << horizontal[1] << " " << horizontal[2];
  const double coarse = operator_error(21, 21), fine = operator_error(41, 41);
  EXPECT_GT(coarse / fine, 3.5) << coarse << " " << fine;
}

}  // namespace
}  // namespace bhs
