// Tests of the flow step on a small block: the property refresh of every step,
// the sweeps of steps 1, 6, 11, ... with their console lines and counts, the
// boundary conditions of the solved pressure and velocities, the direction of
// the buoyancy-driven flow around a warm column, and the ending of the sweeps
// on non-finite pressures.
#include "flow/flow_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/flow_console.h"
#include "flow_block.h"
#include "model/model_state.h"
#include "output/text_units.h"
#include "properties/fluid_property.h"

namespace bhs {
namespace {

constexpr int block_nx = 11;
constexpr int block_ny = 11;
constexpr int block_nz = 6;

class FlowStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = testing_blocks::make_flow_block({block_nx, block_ny, block_nz, 500.0f, 100, 8.0f, 0.6f, 10.0f, 0.4f});
  }

  // Heats the columns (i, j) with |i - ic| <= 1 and |j - jc| <= 1 in the interior layers.
  void heat_column(int ic, int jc, float excess) {
    for (int k = 2; k <= block_nz - 1; ++k)
      for (int j = jc - 1; j <= jc + 1; ++j)
        for (int i = ic - 1; i <= ic + 1; ++i) state->temperature(i, j, k) += excess;
  }

  // One flow step with the console captured.
  std::string flow_step_output(int step) {
    testing::internal::CaptureStdout();
    state->clock.step = step;
    advance_flow(*state, &report);
    return testing::internal::GetCapturedStdout();
  }

  std::unique_ptr<ModelState> state;
  text::TextUnits units;
  FlowConsole report{units};
};

// Largest |f| over all nodes of the block.
float largest_magnitude(const Field<float>& f) {
  float largest = 0.0f;
  for (int k = 1; k <= block_nz; ++k)
    for (int j = 1; j <= block_ny; ++j)
      for (int i = 1; i <= block_nx; ++i) largest = std::max(largest, std::fabs(f(i, j, k)));
  return largest;
}

TEST_F(FlowStepTest, UndisturbedColumnStaysAtRestThroughTheMinimumSweeps) {
  state->flow.layer_iterations = 57;  // every layer solve returns at once and keeps it
  const std::string console = flow_step_output(1);

  EXPECT_EQ(state->flow.sweep_count, 101);
  EXPECT_EQ(largest_magnitude(state->pressure), 0.0f);
  EXPECT_EQ(largest_magnitude(state->velocity_x), 0.0f);
  EXPECT_EQ(largest_magnitude(state->velocity_y), 0.0f);
  EXPECT_EQ(largest_magnitude(state->velocity_z), 0.0f);
  EXPECT_EQ(state->flow.max_speed, std::sqrt(1.0e-20f));
  EXPECT_FLOAT_EQ(state->flow.max_speed, 1.0e-10f);
  EXPECT_EQ(state->flow.layer_iterations, 57);

  // An empty record, 100 overwriting progress lines counting 2..101 (the
  // first showing the count 2), then an empty record.
  const std::string first_line = "\r\n\r       2      57   .0000E+00   .0000E+00";
  ASSERT_GE(console.size(), first_line.size());
  EXPECT_EQ(console.substr(0, first_line.size()), first_line);
  const std::string last_line = "\r     101      57   .0000E+00   .0000E+00\r\n";
  ASSERT_GE(console.size(), last_line.size());
  EXPECT_EQ(console.substr(console.size() - last_line.size()), last_line);
  EXPECT_EQ(std::count(console.begin(), console.end(), '\r'), 102);
}

struct SweepCountCase {
  const char* name;
  int max_flow_iterations;
  float flow_tolerance;
  int final_sweep_count;  // one more than the sweeps made
};

void PrintTo(const SweepCountCase& c, std::ostream* out) { *out << c.name; }

class SweepCountTest : public FlowStepTest, public ::testing::WithParamInterface<SweepCountCase> {};

// On the undisturbed column the largest change is 0, so a tolerance of 0 is
// never met and a positive one always is.
TEST_P(SweepCountTest, SweepsRunAtLeast100AndAtMostTheBound) {
  const SweepCountCase& c = GetParam();
  state->run.max_flow_iterations = c.max_flow_iterations;
  state->run.flow_tolerance = c.flow_tolerance;
  const std::string console = flow_step_output(1);
  EXPECT_EQ(state->flow.sweep_count, c.final_sweep_count);
  EXPECT_EQ(std::count(console.begin(), console.end(), '\r'), c.final_sweep_count - 1 + 2);
}

INSTANTIATE_TEST_SUITE_P(FlowStep, SweepCountTest,
                         ::testing::Values(SweepCountCase{"bound_zero", 0, 0.0f, 101},
                                           SweepCountCase{"bound_negative", -7, 0.0f, 101},
                                           SweepCountCase{"tolerance_met_below_a_larger_bound", 500, 1.0e-3f, 101},
                                           SweepCountCase{"tolerance_never_met_runs_to_the_bound", 130, 0.0f, 131}),
                         [](const ::testing::TestParamInfo<SweepCountCase>& info) {
                           return std::string(info.param.name);
                         });

struct StepCase {
  int step;
  bool solves;
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << "step " << c.step; }

class StepOrdinalTest : public FlowStepTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepOrdinalTest, FlowIsSolvedOnSteps1_6_11) {
  const StepCase& c = GetParam();
  state->flow.sweep_count = -1;
  const std::string console = flow_step_output(c.step);
  EXPECT_EQ(state->flow.sweep_count, c.solves ? 101 : -1);
  EXPECT_EQ(console.empty(), !c.solves);
}

INSTANTIATE_TEST_SUITE_P(FlowStep, StepOrdinalTest,
                         ::testing::Values(StepCase{1, true}, StepCase{2, false}, StepCase{5, false}, StepCase{6, true},
                                           StepCase{7, false}, StepCase{10, false}, StepCase{11, true},
                                           StepCase{16, true}),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                           return "step_" + std::to_string(info.param.step);
                         });

TEST_F(FlowStepTest, PropertiesFollowTheAbsolutePressureAndTheTemperature) {
  // A pressure deviation and a temperature that vary from node to node.
  for (int k = 1; k <= block_nz; ++k)
    for (int j = 1; j <= block_ny; ++j)
      for (int i = 1; i <= block_nx; ++i) {
        state->pressure(i, j, k) = 3.0e4f * float((i + 2 * j + 3 * k) % 7) - 9.0e4f;
        state->temperature(i, j, k) += 4.0f * float((3 * i + j + k) % 5);
      }
  refresh_fluid_properties(*state);

  float nu_max = 0.0f;
  for (int k = 1; k <= block_nz; ++k)
    for (int j = 1; j <= block_ny; ++j)
      for (int i = 1; i <= block_nx; ++i) {
        const float p = state->pressure(i, j, k) + state->column.column_pressure(k);
        const float t = state->temperature(i, j, k);
        const float rho = fluid_property(state->properties, p, t, PropertySelector::density);
        const float mu = fluid_property(state->properties, p, t, PropertySelector::viscosity);
        ASSERT_EQ(state->density(i, j, k), rho) << i << " " << j << " " << k;
        ASSERT_EQ(state->viscosity(i, j, k), mu) << i << " " << j << " " << k;
        nu_max = std::max(nu_max, mu / rho);
      }
  float largest_relative = 0.0f;
  for (int k = 1; k <= block_nz; ++k)
    for (int j = 1; j <= block_ny; ++j)
      for (int i = 1; i <= block_nx; ++i) {
        const float expected = state->viscosity(i, j, k) / state->density(i, j, k) / nu_max;
        ASSERT_EQ(state->relative_kinematic_viscosity(i, j, k), expected) << i << " " << j << " " << k;
        largest_relative = std::max(largest_relative, state->relative_kinematic_viscosity(i, j, k));
      }
  EXPECT_EQ(largest_relative, 1.0f);
  EXPECT_EQ(state->flow.pseudo_time_step, 2.5f);  // dz = 100 m: 1e4 / 2 * 5e-4
}

// A block with a warm column, solved once.
class WarmColumnTest : public FlowStepTest {
 protected:
  void SetUp() override {
    FlowStepTest::SetUp();
    heat_column(6, 6, 40.0f);
    flow_step_output(1);
  }
};

TEST_F(WarmColumnTest, BuoyancyDrivesUpflowAboveTheColumnAndDownflowAtTheSides) {
  for (int k = 2; k <= block_nz - 1; ++k) {
    EXPECT_GT(state->velocity_z(6, 6, k), 0.0f) << "layer " << k;
    EXPECT_LT(state->velocity_z(2, 2, k), 0.0f) << "layer " << k;
    EXPECT_LT(state->velocity_z(10, 6, k), 0.0f) << "layer " << k;
    EXPECT_LT(state->velocity_z(6, 10, k), 0.0f) << "layer " << k;
  }
  // Near the top the water leaves the column sideways, near the bottom it comes in.
  EXPECT_GT(state->velocity_x(8, 6, block_nz - 1), 0.0f);
  EXPECT_LT(state->velocity_x(4, 6, block_nz - 1), 0.0f);
  EXPECT_LT(state->velocity_x(8, 6, 2), 0.0f);
  EXPECT_GT(state->velocity_x(4, 6, 2), 0.0f);
  EXPECT_GT(state->flow.max_speed, 1.0e-10f);
  EXPECT_EQ(state->flow.sweep_count, 101);
}

TEST_F(WarmColumnTest, BoundaryConditionsHoldAfterTheSolve) {
  const float largest_pressure = largest_magnitude(state->pressure);
  ASSERT_GT(largest_pressure, 0.0f);
  for (int k = 1; k <= block_nz; ++k) {
    for (int j = 1; j <= block_ny; ++j) {
      for (int i = 1; i <= block_nx; ++i) {
        // Open lateral boundary held at the hydrostatic pressure.
        if (i == block_nx || j == block_ny) {
          EXPECT_LE(std::fabs(state->pressure(i, j, k)), 1.0e-7f * largest_pressure) << i << " " << j << " " << k;
        }
        // Symmetry planes carry no normal flow.
        if (i == 1) {
          EXPECT_EQ(state->velocity_x(i, j, k), 0.0f) << j << " " << k;
        }
        if (j == 1) {
          EXPECT_EQ(state->velocity_y(i, j, k), 0.0f) << i << " " << k;
        }
        // Velocities are never computed on the outer planes.
        if (i == block_nx || j == block_ny || k == 1 || k == block_nz) {
          EXPECT_EQ(state->velocity_x(i, j, k), 0.0f);
          EXPECT_EQ(state->velocity_y(i, j, k), 0.0f);
          EXPECT_EQ(state->velocity_z(i, j, k), 0.0f);
        }
      }
    }
  }
  // No vertical gradient at the bottom and the top.
  for (int j = 1; j <= block_ny; ++j) {
    for (int i = 1; i <= block_nx; ++i) {
      EXPECT_EQ(state->pressure(i, j, 1), state->pressure(i, j, 2));
      EXPECT_EQ(state->pressure(i, j, block_nz), state->pressure(i, j, block_nz - 1));
    }
  }
}

TEST_F(WarmColumnTest, StepsBetweenSolvesKeepPressureAndVelocitiesButRefreshProperties) {
  const auto pressure = std::make_unique<Field<float>>(state->pressure);
  const auto velocity_z = std::make_unique<Field<float>>(state->velocity_z);
  const auto velocity_x = std::make_unique<Field<float>>(state->velocity_x);
  const float max_speed = state->flow.max_speed;

  for (int step = 2; step <= 5; ++step) {
    heat_column(3, 8, 5.0f);
    const std::string console = flow_step_output(step);
    EXPECT_TRUE(console.empty()) << "step " << step;
    EXPECT_EQ(state->pressure.data, pressure->data) << "step " << step;
    EXPECT_EQ(state->velocity_z.data, velocity_z->data) << "step " << step;
    EXPECT_EQ(state->velocity_x.data, velocity_x->data) << "step " << step;
    EXPECT_EQ(state->flow.max_speed, max_speed);
    const float p = state->pressure(3, 8, 3) + state->column.column_pressure(3);
    EXPECT_EQ(state->density(3, 8, 3), testing_blocks::density_at(*state, p, state->temperature(3, 8, 3)))
        << "step " << step;
    EXPECT_EQ(state->viscosity(3, 8, 3),
              fluid_property(state->properties, p, state->temperature(3, 8, 3), PropertySelector::viscosity));
  }
}

TEST_F(FlowStepTest, WarmWellOnBothSymmetryPlanesGivesAFlowSymmetricInXAndY) {
  // With the same node coordinates along x and y, a heat source straddling
  // both symmetry planes must give a field that is unchanged when x and y
  // swap; the two directions are assembled by separate formulas (including
  // their mirror forms on i = 1 and j = 1), so any slip in one shows here.
  for (int n = 1; n <= block_nx; ++n) state->grid.y(n) = state->grid.x(n);
  heat_column(2, 2, 40.0f);
  flow_step_output(1);
  const float largest_pressure = largest_magnitude(state->pressure);
  const float largest_speed = state->flow.max_speed;
  ASSERT_GT(largest_pressure, 0.0f);
  for (int k = 1; k <= block_nz; ++k) {
    for (int j = 1; j <= block_ny; ++j) {
      for (int i = 1; i <= block_nx; ++i) {
        EXPECT_NEAR(state->pressure(i, j, k), state->pressure(j, i, k), 1.0e-5f * largest_pressure)
            << i << " " << j << " " << k;
        EXPECT_NEAR(state->velocity_x(i, j, k), state->velocity_y(j, i, k), 1.0e-5f * largest_speed)
            << i << " " << j << " " << k;
        EXPECT_NEAR(state->velocity_z(i, j, k), state->velocity_z(j, i, k), 1.0e-5f * largest_speed)
            << i << " " << j << " " << k;
      }
    }
  }
  EXPECT_GT(state->velocity_z(1, 1, 3), 0.0f);
  EXPECT_GT(state->velocity_x(3, 1, block_nz - 1), 0.0f);
}

TEST_F(FlowStepTest, NonFinitePressureEndsTheSweepsAtOnceEvenWithTheLargestBound) {
  state->run.max_flow_iterations = std::numeric_limits<int>::max();
  state->run.flow_tolerance = 1.0e-12f;
  refresh_fluid_properties(*state);
  state->pressure(5, 5, 3) = std::numeric_limits<float>::infinity();
  testing::internal::CaptureStdout();
  solve_pressure(*state, &report);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(state->flow.sweep_count, 2);
  EXPECT_FALSE(std::isfinite(state->flow.largest_change));
}

// The flow step reports what it did and writes nothing itself: every sweep's
// record in order, with the count, iterations and changes the state is left
// with, the end of the march once, and no steady solve; without a report
// the console stays empty.
class RecordedFlow : public FlowReport {
 public:
  void sweep_done(const SweepRecord& sweep) override { sweeps.push_back(sweep); }
  void march_done() override { ++marches; }
  void steady_solved(const SteadyOutcome&) override { ++steady_solves; }
  std::vector<SweepRecord> sweeps;
  int marches = 0;
  int steady_solves = 0;
};

TEST_F(FlowStepTest, MarchReportsEverySweepAndWritesNothingItself) {
  state->temperature(4, 4, 3) += 30.0f;
  auto silent = std::make_unique<ModelState>(*state);
  RecordedFlow recorded;
  testing::internal::CaptureStdout();
  state->clock.step = 1;
  advance_flow(*state, &recorded);
  silent->clock.step = 1;
  advance_flow(*silent);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ASSERT_EQ(int(recorded.sweeps.size()), state->flow.sweep_count - 1);
  for (std::size_t n = 0; n < recorded.sweeps.size(); ++n) ASSERT_EQ(recorded.sweeps[n].sweep_count, int(n) + 2);
  const SweepRecord& last = recorded.sweeps.back();
  EXPECT_EQ(last.layer_iterations, state->flow.layer_iterations);
  EXPECT_EQ(last.largest_change, state->flow.largest_change);
  EXPECT_EQ(last.relative_change, state->flow.largest_change / state->flow.pseudo_time_step);
  EXPECT_EQ(recorded.marches, 1);
  EXPECT_EQ(recorded.steady_solves, 0);
  // The report changes nothing of the flow.
  EXPECT_EQ(silent->flow.sweep_count, state->flow.sweep_count);
  EXPECT_EQ(silent->flow.max_speed, state->flow.max_speed);
  EXPECT_EQ(silent->pressure(4, 4, 3), state->pressure(4, 4, 3));
}

}  // namespace
}  // namespace bhs
