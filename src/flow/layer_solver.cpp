// Solver of the five-point system of one flow layer.
//
// The flow step fills the coefficients and the right-hand side of one interior
// layer (node (i, j) numbered n = (j - 1) nx + i) and calls `bicg_solve`, which
// scales every row by its largest coefficient (sign chosen so that the diagonal
// becomes positive) and runs the unpreconditioned biconjugate-gradient method
// from the single-precision guess plane. The matrix is never formed: the five
// coefficient vectors are the matrix, and `band_multiply` applies it or its
// transpose. All vectors are double precision; the row scale and the residual
// maximum are single precision, which fixes the rounding of the scaled system
// and of the stopping test.
#include "flow/layer_solver.h"

#include <cmath>
#include <limits>

#include "model/arithmetic.h"

namespace bhs {
namespace {

// Fewest iterations of a solve that iterates at all: the stopping test is only
// consulted once the count has passed this value.
constexpr int minimum_iterations = 100;

// Largest initial residual below which the start value is taken as the solution.
constexpr float negligible_initial_residual = 1.0e-10f;

// Running maximum that lets a non-number through, so that a non-finite entry
// shows up in the maximum instead of being silently skipped. For finite values
// it is the plain maximum.
template <class Real>
Real running_maximum(Real current, Real candidate) {
  return (candidate > current || std::isnan(candidate)) ? candidate : current;
}

// Sum over n = 1..N of a(n) b(n), accumulated in increasing n.
double dot_product(const LayerVector& a, const LayerVector& b, int node_count) {
  double sum = 0.0;
  for (int n = 1; n <= node_count; ++n) sum += a(n) * b(n);
  return sum;
}

// Whether another iteration is made. Converged means tol * xmax > rmax, the
// product formed in double because xmax is double. At least 101 iterations
// (counts 0..100 pass); beyond that the iteration goes on while unconverged and
// the count has not passed max_flow_iterations. The count never passes the
// largest int, so max_flow_iterations = INT_MAX cannot overflow it.
bool another_iteration(int iterations, int max_flow_iterations, float tolerance, double solution_maximum,
                       float residual_maximum) {
  if (iterations <= minimum_iterations) return true;
  const bool converged = double(tolerance) * solution_maximum > double(residual_maximum);
  return !converged && iterations <= max_flow_iterations && iterations < std::numeric_limits<int>::max();
}

// A dot product whose value makes the next division meaningless: exactly zero
// (the residual or its shadow has vanished, 0/0 would follow) or not finite.
bool breaks_down(double value) { return value == 0.0 || !std::isfinite(value); }

}  // namespace

// out = A v (mode 1) or out = A^T v (any other mode), nodes visited with i outer
// and j inner. Plain product, terms added in this order:
//   out(n) = C(n) v(n) + W(n) v(n-1) + E(n) v(n+1) + S(n) v(n-nx) + N(n) v(n+nx)
// Transposed product, the coupling taken from the neighbouring row:
//   out(n) = C(n) v(n) + E(n-1) v(n-1) + W(n+1) v(n+1) + N(n-nx) v(n-nx) + S(n+nx) v(n+nx)
// A neighbour outside the layer contributes no term.
void band_multiply(const LayerSystem& system, int nx, int ny, const LayerVector& v, LayerVector& out, int mode) {
  const bool transposed = mode != 1;
  for (int i = 1; i <= nx; ++i) {
    for (int j = 1; j <= ny; ++j) {
      const int n = (j - 1) * nx + i;
      double sum = system.coef_center(n) * v(n);
      if (!transposed) {
        if (i > 1) sum += system.coef_west(n) * v(n - 1);
        if (i < nx) sum += system.coef_east(n) * v(n + 1);
        if (j > 1) sum += system.coef_south(n) * v(n - nx);
        if (j < ny) sum += system.coef_north(n) * v(n + nx);
      } else {
        if (i > 1) sum += system.coef_east(n - 1) * v(n - 1);
        if (i < nx) sum += system.coef_west(n + 1) * v(n + 1);
        if (j > 1) sum += system.coef_north(n - nx) * v(n - nx);
        if (j < ny) sum += system.coef_south(n + nx) * v(n + nx);
      }
      out(n) = sum;
    }
  }
}

void bicg_solve(LayerSystem& system, int nx, int ny, int max_flow_iterations, float tolerance) {
  const int node_count = nx * ny;
  LayerVector& x = system.solution;
  LayerVector& r = system.residual;
  LayerVector& rs = system.shadow_residual;
  LayerVector& d = system.direction;
  LayerVector& ds = system.shadow_direction;
  LayerVector& q = system.product;

  float residual_maximum = 1.0e10f;  // rmax
  double solution_maximum = 0.0;     // xmax

  // Row scaling: s = the largest coefficient magnitude of the row, rounded to
  // single precision, negated when the diagonal is not positive; the row and
  // its right-hand side are divided by s. Afterwards every diagonal is
  // positive and no coefficient exceeds 1 in magnitude. A row without any
  // coefficient has nothing to scale and is left as it is (dividing it by its
  // zero scale would only turn it into non-numbers).
  for (int i = 1; i <= nx; ++i) {
    for (int j = 1; j <= ny; ++j) {
      const int n = (j - 1) * nx + i;
      x(n) = wide(system.guess(i, j));
      float scale = float(std::fabs(system.coef_center(n)));
      scale = running_maximum(scale, float(std::fabs(system.coef_north(n))));
      scale = running_maximum(scale, float(std::fabs(system.coef_east(n))));
      scale = running_maximum(scale, float(std::fabs(system.coef_west(n))));
      scale = running_maximum(scale, float(std::fabs(system.coef_south(n))));
      if (scale == 0.0f) continue;
      if (system.coef_center(n) <= 0.0) scale = -scale;
      const double divisor = wide(scale);
      system.coef_center(n) /= divisor;
      system.coef_north(n) /= divisor;
      system.coef_east(n) /= divisor;
      system.coef_west(n) /= divisor;
      system.coef_south(n) /= divisor;
      system.rhs(n) /= divisor;
    }
  }

  // Initial residual r = b - A x; the shadow residual starts equal to it.
  band_multiply(system, nx, ny, x, q, 1);
  for (int n = 1; n <= node_count; ++n) {
    r(n) = system.rhs(n) - q(n);
    rs(n) = r(n);
    d(n) = 0.0;
    ds(n) = 0.0;
    solution_maximum = running_maximum(solution_maximum, std::fabs(r(n)));
  }
  // The start value already solves the system: keep it, and keep the
  // iteration count of the last solve that iterated.
  if (solution_maximum <= wide(negligible_initial_residual)) return;

  double rho_old = 1.0;
  system.solver_iterations = 0;
  while (another_iteration(system.solver_iterations, max_flow_iterations, tolerance, solution_maximum,
                           residual_maximum)) {
    ++system.solver_iterations;

    // A zero rho means the residual (or its shadow) has vanished exactly: the
    // current iterate is the answer and the next step would divide 0 by 0. A
    // non-finite rho can never recover. Either way the solve ends here.
    const double rho = dot_product(rs, r, node_count);
    if (breaks_down(rho)) return;
    const double beta = rho / rho_old;
    rho_old = rho;

    // d = d beta + r,  ds = ds beta + rs
    for (int n = 1; n <= node_count; ++n) {
      d(n) = d(n) * beta + r(n);
      ds(n) = ds(n) * beta + rs(n);
    }

    // alpha = rho / (ds . A d)
    band_multiply(system, nx, ny, d, q, 1);
    const double sigma = dot_product(ds, q, node_count);
    if (breaks_down(sigma)) return;
    const double alpha = rho / sigma;

    // r = r - alpha A d,  x = x + alpha d
    for (int n = 1; n <= node_count; ++n) {
      r(n) = r(n) - alpha * q(n);
      x(n) = x(n) + alpha * d(n);
    }

    // rs = rs - alpha A^T ds
    band_multiply(system, nx, ny, ds, q, 2);
    for (int n = 1; n <= node_count; ++n) rs(n) = rs(n) - alpha * q(n);

    // Largest residual and largest solution component, each magnitude rounded
    // to single precision.
    residual_maximum = 0.0f;
    solution_maximum = 0.0;
    for (int i = 1; i <= nx; ++i) {
      for (int j = 1; j <= ny; ++j) {
        const int n = (j - 1) * nx + i;
        residual_maximum = running_maximum(residual_maximum, float(std::fabs(r(n))));
        solution_maximum = running_maximum(solution_maximum, wide(float(std::fabs(x(n)))));
      }
    }
    // A residual or iterate that has left the finite numbers cannot meet the
    // tolerance; iterating on would only run to the iteration bound.
    if (!std::isfinite(residual_maximum) || !std::isfinite(solution_maximum)) return;
  }
}

}  // namespace bhs
