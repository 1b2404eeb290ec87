// Tests of the flow layer solver: the banded product and its transpose against a
// dense reference, the row scaling, the iteration counts of the
// biconjugate-gradient solve, its accuracy against a direct solution, and its
// behaviour on systems that break the iteration down or carry non-numbers.
#include "flow/layer_solver.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include "model/model_state.h"

namespace bhs {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A small deterministic sequence of values in [-1, 1).
class Sequence {
 public:
  explicit Sequence(unsigned seed) : state_(seed) {}
  double next() {
    state_ = state_ * 1664525u + 1013904223u;
    return double(state_ >> 8) / double(1u << 23) - 1.0;
  }

 private:
  unsigned state_;
};

using DenseMatrix = std::vector<std::vector<double>>;

class LayerSolverTest : public ::testing::Test {
 protected:
  LayerSystem& system() { return *layer; }

  // Diagonally dominant, nonsymmetric five-point system with every coupling
  // set, including the couplings that point out of the layer (which the
  // product must ignore). The diagonal sign alternates from row to row.
  void fill_dominant_system(int nx, int ny, unsigned seed) {
    Sequence values(seed);
    for (int n = 1; n <= nx * ny; ++n) {
      system().coef_east(n) = values.next();
      system().coef_west(n) = values.next();
      system().coef_north(n) = values.next();
      system().coef_south(n) = values.next();
      const double magnitude = 4.5 + values.next();
      system().coef_center(n) = (n % 3 == 0) ? -magnitude : magnitude;
      system().rhs(n) = 10.0 * values.next();
    }
  }

  // The matrix the coefficients stand for, couplings out of the layer dropped.
  DenseMatrix dense_matrix(int nx, int ny) {
    const int count = nx * ny;
    DenseMatrix a(count + 1, std::vector<double>(count + 1, 0.0));
    for (int j = 1; j <= ny; ++j) {
      for (int i = 1; i <= nx; ++i) {
        const int n = (j - 1) * nx + i;
        a[n][n] = system().coef_center(n);
        if (i > 1) a[n][n - 1] = system().coef_west(n);
        if (i < nx) a[n][n + 1] = system().coef_east(n);
        if (j > 1) a[n][n - nx] = system().coef_south(n);
        if (j < ny) a[n][n + nx] = system().coef_north(n);
      }
    }
    return a;
  }

  // Gaussian elimination with partial pivoting on a copy of the system.
  static std::vector<double> direct_solution(DenseMatrix a, std::vector<double> b) {
    const int count = int(b.size()) - 1;
    for (int c = 1; c <= count; ++c) {
      int pivot = c;
      for (int r = c + 1; r <= count; ++r)
        if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
      std::swap(a[c], a[pivot]);
      std::swap(b[c], b[pivot]);
      for (int r = c + 1; r <= count; ++r) {
        const double factor = a[r][c] / a[c][c];
        for (int k = c; k <= count; ++k) a[r][k] -= factor * a[c][k];
        b[r] -= factor * b[c];
      }
    }
    std::vector<double> x(count + 1, 0.0);
    for (int r = count; r >= 1; --r) {
      double sum = b[r];
      for (int k = r + 1; k <= count; ++k) sum -= a[r][k] * x[k];
      x[r] = sum / a[r][r];
    }
    return x;
  }

  std::vector<double> rhs_vector(int count) {
    std::vector<double> b(count + 1, 0.0);
    for (int n = 1; n <= count; ++n) b[n] = system().rhs(n);
    return b;
  }

  std::unique_ptr<LayerSystem> layer = std::make_unique<LayerSystem>();
};

TEST_F(LayerSolverTest, ProductsMatchTheDenseMatrixAndIgnoreCouplingsOutOfTheLayer) {
  const int nx = 5, ny = 4, count = nx * ny;
  fill_dominant_system(nx, ny, 7u);
  const DenseMatrix a = dense_matrix(nx, ny);
  Sequence values(99u);
  LayerVector v{};
  for (int n = 1; n <= count; ++n) v(n) = values.next();
  // Entries beyond the layer must never be read.
  v(count + 1) = not_a_number;
  v(0) = not_a_number;

  LayerVector plain{};
  LayerVector transposed{};
  band_multiply(system(), nx, ny, v, plain, BandProduct::plain);
  band_multiply(system(), nx, ny, v, transposed, BandProduct::transposed);
  for (int n = 1; n <= count; ++n) {
    double row = 0.0;
    double column = 0.0;
    for (int m = 1; m <= count; ++m) {
      row += a[n][m] * v(m);
      column += a[m][n] * v(m);
    }
    EXPECT_NEAR(plain(n), row, 1e-13) << "node " << n;
    EXPECT_NEAR(transposed(n), column, 1e-13) << "node " << n;
  }
}

TEST_F(LayerSolverTest, TransposedProductOfASymmetricPatternEqualsThePlainProduct) {
  const int nx = 4, ny = 5, count = nx * ny;
  Sequence values(3u);
  for (int n = 1; n <= count; ++n) {
    system().coef_center(n) = 3.0 + values.next();
    system().coef_east(n) = values.next();
    system().coef_north(n) = values.next();
  }
  for (int n = 1; n <= count; ++n) {
    system().coef_west(n) = (n > 1) ? system().coef_east(n - 1) : 0.0;
    system().coef_south(n) = (n > nx) ? system().coef_north(n - nx) : 0.0;
  }
  LayerVector v{};
  for (int n = 1; n <= count; ++n) v(n) = values.next();
  LayerVector plain{};
  LayerVector transposed{};
  band_multiply(system(), nx, ny, v, plain, BandProduct::plain);
  band_multiply(system(), nx, ny, v, transposed, BandProduct::transposed);
  for (int n = 1; n <= count; ++n) EXPECT_EQ(transposed(n), plain(n)) << "node " << n;
}

TEST_F(LayerSolverTest, SolvesANonsymmetricSystemToTheToleranceOfTheDirectSolution) {
  const int nx = 4, ny = 4, count = nx * ny;
  fill_dominant_system(nx, ny, 11u);
  const DenseMatrix a = dense_matrix(nx, ny);
  const std::vector<double> exact = direct_solution(a, rhs_vector(count));

  bicg_solve(system(), nx, ny, 0, 1.0e-7f);

  double largest = 0.0;
  for (int n = 1; n <= count; ++n) largest = std::max(largest, std::fabs(exact[n]));
  for (int n = 1; n <= count; ++n) EXPECT_NEAR(system().solution(n), exact[n], 1e-7 * largest) << "node " << n;
  EXPECT_EQ(system().solver_iterations, 101);
}

struct IterationCase {
  const char* name;
  int max_flow_iterations;
  float tolerance;
  int expected_iterations;
};
void PrintTo(const IterationCase& c, std::ostream* out) { *out << c.name; }

class IterationCountTest : public LayerSolverTest, public ::testing::WithParamInterface<IterationCase> {};

// The system converges within a few tens of iterations, long before the
// minimum count; its residual stays non-zero for more than 150 iterations, so
// only the count rules decide when it ends.
TEST_P(IterationCountTest, CountFollowsTheMinimumAndTheBound) {
  const IterationCase& c = GetParam();
  const int nx = 6, ny = 6;
  fill_dominant_system(nx, ny, 5u);
  bicg_solve(system(), nx, ny, c.max_flow_iterations, c.tolerance);
  EXPECT_EQ(system().solver_iterations, c.expected_iterations);
  for (int n = 1; n <= nx * ny; ++n) EXPECT_TRUE(std::isfinite(system().solution(n)));
}

INSTANTIATE_TEST_SUITE_P(
    LayerSolver, IterationCountTest,
    ::testing::Values(IterationCase{"bound_zero", 0, 1.0e-7f, 101}, IterationCase{"bound_negative", -3, 1.0e-7f, 101},
                      IterationCase{"bound_below_minimum", 40, 1.0e-7f, 101},
                      IterationCase{"converged_before_a_larger_bound", 500, 1.0e-7f, 101},
                      IterationCase{"converged_before_the_largest_bound", std::numeric_limits<int>::max(), 1.0e-7f,
                                    101},
                      IterationCase{"unreachable_tolerance_runs_to_bound_plus_one", 150, 0.0f, 151}),
    [](const ::testing::TestParamInfo<IterationCase>& info) { return std::string(info.param.name); });

struct StartCase {
  const char* name;
  double residual;  // right-hand side of an identity system started from 0
  bool iterates;
};
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class StartValueTest : public LayerSolverTest, public ::testing::WithParamInterface<StartCase> {};

// The start value is kept, and the iteration count of the last solve left as
// it was, when the largest initial residual is at most the single-precision
// value of 1e-10.
TEST_P(StartValueTest, NegligibleInitialResidualReturnsTheStartValue) {
  const StartCase& c = GetParam();
  const int nx = 3, ny = 2;
  for (int n = 1; n <= nx * ny; ++n) {
    system().coef_center(n) = 1.0;
    system().rhs(n) = (n == 4) ? c.residual : 0.0;
  }
  system().guess.fill(0.0f);
  system().solver_iterations = 37;
  bicg_solve(system(), nx, ny, 0, 1.0e-7f);
  if (c.iterates) {
    EXPECT_NE(system().solver_iterations, 37);
    EXPECT_NEAR(system().solution(4), c.residual, 1e-20);
  } else {
    EXPECT_EQ(system().solver_iterations, 37);
    EXPECT_EQ(system().solution(4), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(LayerSolver, StartValueTest,
                         ::testing::Values(StartCase{"zero", 0.0, false},
                                           StartCase{"exactly_one_e_minus_10", 1.0e-10, false},
                                           StartCase{"between_double_and_single_threshold", 1.000000005e-10, false},
                                           StartCase{"above_single_threshold", 1.00000002e-10, true},
                                           StartCase{"order_one", 2.5, true}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(LayerSolverTest, StartValueThatSolvesTheSystemIsKept) {
  const int nx = 4, ny = 3, count = nx * ny;
  fill_dominant_system(nx, ny, 21u);
  // Right-hand side made from a start value the single-precision plane holds.
  Sequence values(8u);
  LayerVector start{};
  for (int j = 1; j <= ny; ++j) {
    for (int i = 1; i <= nx; ++i) {
      const float value = float(values.next());
      system().guess(i, j) = value;
      start((j - 1) * nx + i) = value;
    }
  }
  LayerVector product{};
  band_multiply(system(), nx, ny, start, product, BandProduct::plain);
  for (int n = 1; n <= count; ++n) system().rhs(n) = product(n);
  system().solver_iterations = 12;

  bicg_solve(system(), nx, ny, 0, 1.0e-7f);

  EXPECT_EQ(system().solver_iterations, 12);
  for (int n = 1; n <= count; ++n) EXPECT_EQ(system().solution(n), start(n)) << "node " << n;
}

struct ScalingCase {
  const char* name;
  double center, east, west, north, south, rhs;
  double scale;  // the factor the row is expected to be divided by
};
void PrintTo(const ScalingCase& c, std::ostream* out) { *out << c.name; }

class RowScalingTest : public LayerSolverTest, public ::testing::WithParamInterface<ScalingCase> {};

// Each row is divided by its largest coefficient magnitude, rounded to single
// precision and negated when the diagonal is not positive.
TEST_P(RowScalingTest, RowIsDividedByItsSignedLargestCoefficient) {
  const ScalingCase& c = GetParam();
  const int nx = 3, ny = 3, row = 5;  // the centre node, all four neighbours inside
  for (int n = 1; n <= nx * ny; ++n) {
    system().coef_center(n) = 2.0;
    system().rhs(n) = 1.0;
  }
  system().coef_center(row) = c.center;
  system().coef_east(row) = c.east;
  system().coef_west(row) = c.west;
  system().coef_north(row) = c.north;
  system().coef_south(row) = c.south;
  system().rhs(row) = c.rhs;

  bicg_solve(system(), nx, ny, 0, 1.0e-7f);

  EXPECT_EQ(system().coef_center(row), c.center / c.scale);
  EXPECT_EQ(system().coef_east(row), c.east / c.scale);
  EXPECT_EQ(system().coef_west(row), c.west / c.scale);
  EXPECT_EQ(system().coef_north(row), c.north / c.scale);
  EXPECT_EQ(system().coef_south(row), c.south / c.scale);
  EXPECT_EQ(system().rhs(row), c.rhs / c.scale);
  EXPECT_GT(system().coef_center(row), 0.0);
  EXPECT_EQ(system().coef_center(1), 1.0);
  EXPECT_EQ(system().rhs(1), 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    LayerSolver, RowScalingTest,
    ::testing::Values(ScalingCase{"positive_diagonal_largest", 4.0, -1.0, -0.5, -1.5, -1.0, 3.0, 4.0},
                      ScalingCase{"negative_diagonal_scaled_by_negative_factor", -4.0, 1.0, 0.5, 2.0, 1.0, 3.0, -4.0},
                      ScalingCase{"off_diagonal_largest", 2.0, -0.5, -0.5, -5.0, -0.5, 1.0, 5.0},
                      ScalingCase{"negative_diagonal_with_larger_coupling", -2.0, 0.5, 3.0, 0.5, 0.5, 1.0, -3.0},
                      // 3 + 1e-10 rounds to 3 in single precision: the row is divided by 3,
                      // so its diagonal is not exactly 1.
                      ScalingCase{"scale_rounded_to_single_precision", 3.0000000001, -1.0, -1.0, -0.25, -0.25, 2.0,
                                  3.0}),
    [](const ::testing::TestParamInfo<ScalingCase>& info) { return std::string(info.param.name); });

TEST_F(LayerSolverTest, NegativeDiagonalRowsKeepTheSolutionOfTheUnscaledSystem) {
  const int nx = 4, ny = 3, count = nx * ny;
  fill_dominant_system(nx, ny, 31u);  // every third diagonal negative
  const std::vector<double> exact = direct_solution(dense_matrix(nx, ny), rhs_vector(count));
  bicg_solve(system(), nx, ny, 0, 1.0e-7f);
  for (int n = 1; n <= count; ++n) {
    EXPECT_GT(system().coef_center(n), 0.0) << "node " << n;
    EXPECT_NEAR(system().solution(n), exact[n], 1e-6) << "node " << n;
  }
}

TEST_F(LayerSolverTest, ExactlySolvedIdentitySystemEndsWithoutNonNumbers) {
  // A scaled identity is solved exactly by the first iteration; the second
  // finds a zero residual and ends there instead of dividing 0 by 0.
  const int nx = 4, ny = 3, count = nx * ny;
  for (int n = 1; n <= count; ++n) {
    system().coef_center(n) = 2.5;
    system().rhs(n) = double(n) - 4.0;
  }
  system().guess.fill(0.0f);
  bicg_solve(system(), nx, ny, 0, 1.0e-7f);
  EXPECT_EQ(system().solver_iterations, 2);
  for (int n = 1; n <= count; ++n) {
    EXPECT_TRUE(std::isfinite(system().solution(n))) << "node " << n;
    EXPECT_NEAR(system().solution(n), (double(n) - 4.0) / 2.5, 1e-15) << "node " << n;
  }
}

TEST_F(LayerSolverTest, ResidualThatUnderflowsToZeroEndsTheSolveWithTheConvergedIterate) {
  // On a 3 x 3 layer the recursive residual keeps shrinking after convergence
  // until r . rs underflows to exactly zero, well before the minimum count.
  const int nx = 3, ny = 3, count = nx * ny;
  fill_dominant_system(nx, ny, 5u);
  const std::vector<double> exact = direct_solution(dense_matrix(nx, ny), rhs_vector(count));
  bicg_solve(system(), nx, ny, 0, 1.0e-7f);
  EXPECT_GT(system().solver_iterations, 1);
  EXPECT_LT(system().solver_iterations, 101);
  for (int n = 1; n <= count; ++n) EXPECT_NEAR(system().solution(n), exact[n], 1e-12) << "node " << n;
}

TEST_F(LayerSolverTest, VanishingSigmaEndsTheSolveAtTheCurrentIterate) {
  // Two nodes coupled skew-symmetrically: r . A r is exactly zero in the first
  // iteration while r . r is not, so alpha would be a division by zero.
  const int nx = 2, ny = 1;
  system().coef_center(1) = 0.0;
  system().coef_east(1) = 1.0;
  system().coef_center(2) = 0.0;
  system().coef_west(2) = -1.0;
  system().rhs(1) = 1.0;
  system().rhs(2) = 2.0;
  system().guess(1, 1) = 0.25f;
  system().guess(2, 1) = -0.5f;
  bicg_solve(system(), nx, ny, 0, 1.0e-7f);
  EXPECT_EQ(system().solver_iterations, 1);
  EXPECT_EQ(system().solution(1), 0.25);
  EXPECT_EQ(system().solution(2), -0.5);
}

enum class Entry { rhs, guess, diagonal, coupling };

struct NonFiniteCase {
  const char* name;
  Entry entry;  // where the non-finite value is put
  double value;
};
void PrintTo(const NonFiniteCase& c, std::ostream* out) { *out << c.name; }

class NonFiniteInputTest : public LayerSolverTest, public ::testing::WithParamInterface<NonFiniteCase> {};

// A non-number never meets the tolerance; with the largest iteration bound the
// solve would otherwise run for 2^31 iterations and overflow its counter.
TEST_P(NonFiniteInputTest, EndsAtOnceEvenWithTheLargestIterationBound) {
  const NonFiniteCase& c = GetParam();
  const int nx = 4, ny = 4, node = 6;
  fill_dominant_system(nx, ny, 17u);
  switch (c.entry) {
    case Entry::rhs:
      system().rhs(node) = c.value;
      break;
    case Entry::guess:
      system().guess(2, 2) = float(c.value);
      break;
    case Entry::diagonal:
      system().coef_center(node) = c.value;
      break;
    case Entry::coupling:
      system().coef_north(node) = c.value;
      break;
  }
  bicg_solve(system(), nx, ny, std::numeric_limits<int>::max(), 1.0e-7f);
  EXPECT_EQ(system().solver_iterations, 1);
}

INSTANTIATE_TEST_SUITE_P(LayerSolver, NonFiniteInputTest,
                         ::testing::Values(NonFiniteCase{"nan_rhs", Entry::rhs, not_a_number},
                                           NonFiniteCase{"infinite_rhs", Entry::rhs, infinity},
                                           NonFiniteCase{"nan_guess", Entry::guess, not_a_number},
                                           NonFiniteCase{"infinite_guess", Entry::guess, -infinity},
                                           NonFiniteCase{"nan_diagonal", Entry::diagonal, not_a_number},
                                           NonFiniteCase{"infinite_coupling", Entry::coupling, infinity}),
                         [](const ::testing::TestParamInfo<NonFiniteCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace bhs
