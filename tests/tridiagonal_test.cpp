// The line solver of the alternating-direction sweeps: small systems with known
// solutions, fixed-value rows, diagonally dominant systems against a dense
// elimination, independence from earlier calls and the single-precision
// storage of each unknown.
#include "transport/tridiagonal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace bhs {
namespace {

class TridiagonalTest : public ::testing::Test {
 protected:
  // Row j: lower x(j-1) + diag x(j) + upper x(j+1) = rhs.
  void set_row(int j, double lower, double diag, double upper, double rhs) {
    LineSystem& line = system;
    line.lower[j] = lower;
    line.diag[j] = diag;
    line.upper[j] = upper;
    line.rhs[j] = rhs;
  }

  // Rows as the sweeps build them: off-diagonals not positive, diagonal
  // 1 - upper - lower, right-hand sides of temperature size.
  void set_dominant_system(int n, std::mt19937& random) {
    std::uniform_real_distribution<double> coupling(-3.0, 0.0);
    std::uniform_real_distribution<double> value(-80.0, 80.0);
    for (int j = 1; j <= n; ++j) {
      const double lower = j > 1 ? coupling(random) : 0.0;
      const double upper = j < n ? coupling(random) : 0.0;
      set_row(j, lower, 1.0 - upper - lower, upper, value(random));
    }
  }

  // The same system by dense Gaussian elimination with partial pivoting.
  std::vector<double> dense_solution(int n) const {
    const LineSystem& line = system;
    std::vector<std::vector<double>> matrix(n, std::vector<double>(n + 1, 0.0));
    for (int j = 1; j <= n; ++j) {
      auto& row = matrix[j - 1];
      if (j > 1) row[j - 2] = line.lower[j];
      row[j - 1] = line.diag[j];
      if (j < n) row[j] = line.upper[j];
      row[n] = line.rhs[j];
    }
    for (int column = 0; column < n; ++column) {
      int pivot = column;
      for (int row = column + 1; row < n; ++row) {
        if (std::fabs(matrix[row][column]) > std::fabs(matrix[pivot][column])) pivot = row;
      }
      std::swap(matrix[pivot], matrix[column]);
      for (int row = column + 1; row < n; ++row) {
        const double factor = matrix[row][column] / matrix[column][column];
        for (int c = column; c <= n; ++c) matrix[row][c] -= factor * matrix[column][c];
      }
    }
    std::vector<double> x(n);
    for (int row = n - 1; row >= 0; --row) {
      double sum = matrix[row][n];
      for (int c = row + 1; c < n; ++c) sum -= matrix[row][c] * x[c];
      x[row] = sum / matrix[row][row];
    }
    return x;
  }

  std::unique_ptr<LineSystem> system_storage = std::make_unique<LineSystem>();
  LineSystem& system = *system_storage;
};

TEST_F(TridiagonalTest, SingleUnknownIsRightHandSideOverDiagonal) {
  // Leftovers of an earlier, longer line must not leak into a one-unknown solve.
  LineSystem& line = system;
  std::ranges::fill(line.ratio, std::numeric_limits<double>::quiet_NaN());
  std::ranges::fill(line.offset, std::numeric_limits<double>::quiet_NaN());
  set_row(1, 7.0, 4.0, -9.0, 3.0);
  solve_tridiagonal(1, line);
  EXPECT_EQ(line.solution[1], 0.75f);
}

struct SmallSystemCase {
  const char* name;
  int n;
  std::vector<std::array<double, 4>> rows;  // lower, diag, upper, rhs
  std::vector<float> solution;
};

TEST_F(TridiagonalTest, SmallSystemsWithExactSolutions) {
  const std::vector<SmallSystemCase> cases = {
      // 4 x1 - x2 = 2, -2 x1 + 5 x2 = 8
      {"two unknowns", 2, {{0, 4, -1, 2}, {-2, 5, 0, 8}}, {1.0f, 2.0f}},
      // the two unknowns of a line closed by fixed values on both sides
      {"two fixed rows", 2, {{0, 1, 0, -3.5}, {0, 1, 0, 12.25}}, {-3.5f, 12.25f}},
      // 2 x1 - x2 = 0, -x1 + 2 x2 - x3 = 0, -x2 + 2 x3 = 4: x = (1, 2, 3)
      {"three unknowns", 3, {{0, 2, -1, 0}, {-1, 2, -1, 0}, {-1, 2, 0, 4}}, {1.0f, 2.0f, 3.0f}},
      // a fixed value between two coupled unknowns
      {"fixed middle row", 3, {{0, 3, -1, 1}, {0, 1, 0, 5}, {-1, 2, 0, 1}}, {2.0f, 5.0f, 3.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int j = 1; j <= c.n; ++j) {
      const auto& r = c.rows[j - 1];
      set_row(j, r[0], r[1], r[2], r[3]);
    }
    solve_tridiagonal(c.n, system);
    for (int j = 1; j <= c.n; ++j) EXPECT_EQ(system.solution[j], c.solution[j - 1]) << "unknown " << j;
  }
}

TEST_F(TridiagonalTest, FixedValueRowsReturnTheirValueExactly) {
  // A line of the sweeps closed by fixed-value rows (0, 1, 0 | v) at either
  // end must hand back v itself, not a value a rounding away from it.
  const std::vector<float> values = {0.1f, 12.345f, -7.77f, 1.0e-7f, 3.0e4f};
  std::mt19937 random(11);
  for (int n : {2, 5, 41}) {
    for (float v : values) {
      SCOPED_TRACE(::testing::Message() << "n = " << n << ", v = " << v);
      set_dominant_system(n, random);
      set_row(1, 0.0, 1.0, 0.0, double(v));
      set_row(n, 0.0, 1.0, 0.0, double(v) * 2.0);
      solve_tridiagonal(n, system);
      EXPECT_EQ(system.solution[1], v);
      EXPECT_EQ(system.solution[n], float(double(v) * 2.0));
    }
  }
}

TEST_F(TridiagonalTest, DominantSystemsMatchDenseElimination) {
  std::mt19937 random(2024);
  for (int n : {2, 3, 11, 41, 101}) {
    SCOPED_TRACE(::testing::Message() << "n = " << n);
    set_dominant_system(n, random);
    const std::vector<double> expected = dense_solution(n);
    solve_tridiagonal(n, system);
    for (int j = 1; j <= n; ++j) {
      const double tolerance = 1.0e-6 * (std::fabs(expected[j - 1]) + 1.0);
      EXPECT_NEAR(system.solution[j], expected[j - 1], tolerance) << "unknown " << j;
    }
  }
}

TEST_F(TridiagonalTest, ResultDoesNotDependOnEarlierCalls) {
  std::mt19937 random(5);
  const int n = 23;
  set_dominant_system(n, random);
  const LineSystem original = system;

  solve_tridiagonal(n, system);
  const auto first = system.solution;

  // An unrelated, longer line in between leaves different work vectors behind.
  set_dominant_system(101, random);
  solve_tridiagonal(101, system);

  system.upper = original.upper;
  system.diag = original.diag;
  system.lower = original.lower;
  system.rhs = original.rhs;
  solve_tridiagonal(n, system);
  for (int j = 1; j <= n; ++j) EXPECT_EQ(system.solution[j], first[j]) << "unknown " << j;
}

TEST_F(TridiagonalTest, EntriesBeyondTheLineAreLeftAlone) {
  // Lines of every length are solved in the same storage and the coefficient
  // vectors are refilled row by row: a solve of n unknowns may write nothing
  // beyond entry n and must not change its inputs.
  const float solution_mark = -123.5f;
  const double work_mark = 987.25;
  LineSystem& line = system;
  std::ranges::fill(line.solution, solution_mark);
  std::ranges::fill(line.ratio, work_mark);
  std::ranges::fill(line.offset, work_mark);
  std::mt19937 random(3);
  set_dominant_system(101, random);
  const int n = 7;
  set_dominant_system(n, random);
  const LineSystem before = line;

  solve_tridiagonal(n, line);
  for (int j = n + 1; j <= 101; ++j) {
    EXPECT_EQ(line.solution[j], solution_mark) << "entry " << j;
    EXPECT_EQ(line.ratio[j], work_mark) << "entry " << j;
    EXPECT_EQ(line.offset[j], work_mark) << "entry " << j;
  }
  for (int j = 1; j <= 101; ++j) {
    EXPECT_EQ(line.upper[j], before.upper[j]) << "entry " << j;
    EXPECT_EQ(line.diag[j], before.diag[j]) << "entry " << j;
    EXPECT_EQ(line.lower[j], before.lower[j]) << "entry " << j;
    EXPECT_EQ(line.rhs[j], before.rhs[j]) << "entry " << j;
  }
}

TEST_F(TridiagonalTest, SubstitutionContinuesFromTheStoredSingleValue) {
  // x1 = 1/3 is stored as the single value 11184811 * 2^-25. Row 2 gives
  // x2 = 3 x1 + 2^-24: from the stored x1 that is 1 + 3 * 2^-25, which rounds
  // up to 1 + 2^-23; from the unrounded x1 it would be 1 + 2^-24, a tie that
  // rounds to 1.
  set_row(1, 0.0, 3.0, 0.0, 1.0);
  set_row(2, -3.0, 1.0, 0.0, std::ldexp(1.0, -24));
  solve_tridiagonal(2, system);
  EXPECT_EQ(system.solution[1], 1.0f / 3.0f);
  EXPECT_EQ(system.solution[2], std::nextafter(1.0f, 2.0f));
}

}  // namespace
}  // namespace bhs
