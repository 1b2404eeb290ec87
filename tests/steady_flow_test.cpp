// Tests of the steady flow's solve: it meets its tolerance in the assembled
// equations and agrees between the preconditioners; an undisturbed block
// stays exactly at rest; a hierarchy kept across updates follows them; the
// steady pressure is a fixed point of the march's sweeps, and the march
// approaches it as its sweeps grow; the flow check measures the distance.
// (The system itself: steady_system_test.cpp.)
#include "flow/steady_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "driver/flow_console.h"
#include "driver/process_life.h"
#include "flow/flow_check.h"
#include "flow/flow_step.h"
#include "model/model_state.h"
#include "output/text_units.h"
#include "steady_block.h"

namespace bhs {
namespace {

using namespace testing_blocks;

// The largest |a - b| over the interior nodes, relative to the largest |b|.
double relative_distance(const ModelState& state, const Field<float>& a, const Field<float>& b) {
  double largest_difference = 0.0, largest = 0.0;
  for (int k = 2; k <= state.run.nz - 1; ++k)
    for (int j = 1; j <= state.run.ny - 1; ++j)
      for (int i = 1; i <= state.run.nx - 1; ++i) {
        largest_difference = std::max(largest_difference, std::fabs(double(a(i, j, k)) - double(b(i, j, k))));
        largest = std::max(largest, std::fabs(double(b(i, j, k))));
      }
  return largest_difference / largest;
}

// Each preconditioner reaches the tolerance in the assembled equations
// (checked here, not from the library's report) and all give one solution.
TEST(SteadySolver, EveryPreconditionerMeetsTheToleranceAndTheyAgree) {
  SystemOfBlock block;
  std::vector<std::vector<double>> solutions;
  for (SteadyPreconditioner preconditioner :
       {SteadyPreconditioner::smg, SteadyPreconditioner::boomeramg, SteadyPreconditioner::pfmg}) {
    start_message_passing();
    SteadySolver solver(block.state->run, preconditioner, 1e-10);
    std::vector<double> p(std::size_t(block.system.unknowns()), 0.0);
    const SteadyOutcome outcome = solver.solve(block.system, p);
    SCOPED_TRACE(preconditioner_name(preconditioner));
    EXPECT_GT(outcome.iterations, 0);
    EXPECT_LT(outcome.iterations, 200);
    EXPECT_LE(outcome.relative_residual, 1e-10);
    EXPECT_LE(block.system.relative_residual(p), 1.5e-10);
    // Started from the solution, the solve has (almost) nothing left to do.
    std::vector<double> again = p;
    EXPECT_LE(solver.solve(block.system, again).iterations, outcome.iterations / 2 + 1);
    solutions.push_back(p);
  }
  double largest = 0.0;
  for (double v : solutions[0]) largest = std::max(largest, std::fabs(v));
  ASSERT_GT(largest, 0.0);
  for (std::size_t s = 1; s < solutions.size(); ++s)
    for (std::size_t u = 0; u < solutions[0].size(); ++u) EXPECT_NEAR(solutions[s][u], solutions[0][u], 1e-8 * largest);
}

TEST(SteadySolver, SameSolveTwiceGivesTheSameBits) {
  SystemOfBlock block;
  start_message_passing();
  SteadySolver solver(block.state->run, SteadyPreconditioner::smg, 1e-10);
  std::vector<double> first(std::size_t(block.system.unknowns()), 0.0), second = first;
  solver.solve(block.system, first);
  solver.solve(block.system, second);
  EXPECT_EQ(first, second);
}

// A solver that keeps its multigrid hierarchy across updates refreshes the
// matrix's values: through a sequence of systems (a mild change, then one
// that turns the flow around) every solve meets the tolerance in the
// equations of its own update and agrees with a fresh hierarchy's solution
// within it; the same sequence gives the same bits again.
TEST(SteadySolver, KeptHierarchyFollowsTheUpdates) {
  SystemOfBlock block;
  LayerTerms terms{block_nx * block_ny, block_nz - 1};
  const auto warmings = std::vector<float>{0.0f, 5.0f, -150.0f, 0.0f};
  start_message_passing();
  SteadySolver kept(block.state->run, SteadyPreconditioner::boomeramg, 1e-10, true);
  SteadySolver kept_again(block.state->run, SteadyPreconditioner::boomeramg, 1e-10, true);
  ASSERT_TRUE(kept.keeps_hierarchy());
  std::vector<double> p(std::size_t(block.system.unknowns()), 0.0), p_again = p;
  for (std::size_t update = 0; update < warmings.size(); ++update) {
    SCOPED_TRACE("update " + std::to_string(update));
    for (int k = 3; k <= block_nz - 2; ++k)
      for (int j = 2; j <= 4; ++j)
        for (int i = 3; i <= 5; ++i) block.state->temperature(i, j, k) += warmings[update];
    refresh_fluid_properties(*block.state);
    assemble_all_layer_terms(*block.state, terms);
    block.system.assemble(*block.state, terms);
    const SteadyOutcome outcome = kept.solve(block.system, p);
    EXPECT_LE(outcome.relative_residual, 1e-10);
    EXPECT_LE(block.system.relative_residual(p), 1.5e-10);
    SteadySolver fresh(block.state->run, SteadyPreconditioner::boomeramg, 1e-10);
    std::vector<double> reference(p.size(), 0.0);
    fresh.solve(block.system, reference);
    double largest = 0.0;
    for (double v : reference) largest = std::max(largest, std::fabs(v));
    ASSERT_GT(largest, 0.0);
    for (std::size_t u = 0; u < p.size(); ++u) ASSERT_NEAR(p[u], reference[u], 1e-8 * largest) << "unknown " << u;
    kept_again.solve(block.system, p_again);
    EXPECT_EQ(p, p_again);
  }
}

// Every node at the reference column's temperature: no buoyancy, so the
// steady pressure is exactly 0 and so are the velocities.
TEST(SteadyFlow, UndisturbedBlockHasZeroPressureAndVelocities) {
  auto state = testing_blocks::make_flow_block({block_nx, block_ny, block_nz, 300.0f, 100, 2.0f, 0.4f, 2.5f, 0.3f});
  state->pressure.fill(0.0f);
  text::TextUnits units;
  FlowWork work(*state);
  start_message_passing();
  SteadyFlow steady(*state);
  refresh_fluid_properties(*state);
  testing::internal::CaptureStdout();
  state->clock.step = 1;
  FlowConsole report(units);
  advance_flow(*state, work, &report, &steady);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("steady flow: 0 iterations"), std::string::npos) << console;
  for (int k = 1; k <= block_nz; ++k)
    for (int j = 1; j <= block_ny; ++j)
      for (int i = 1; i <= block_nx; ++i) {
        ASSERT_EQ(state->pressure(i, j, k), 0.0f);
        ASSERT_EQ(state->velocity_x(i, j, k), 0.0f);
        ASSERT_EQ(state->velocity_y(i, j, k), 0.0f);
        ASSERT_EQ(state->velocity_z(i, j, k), 0.0f);
      }
  EXPECT_EQ(state->flow.max_speed, 1.0e-10f);
}

// Puts the steady pressure of `state`'s properties, solved from rest, into
// its pressure field (the console line of the solve is swallowed).
void solve_steady_pressure_from_rest(ModelState& state, FlowWork& work) {
  start_message_passing();
  SteadyFlow steady(state);
  state.pressure.fill(0.0f);
  solve_steady_pressure(state, work, steady);
}

// The steady pressure holds the march's boundary values, and the sweeps of
// the march started from it stay there (it is their fixed point), while from
// rest the march approaches it the closer the more sweeps it makes.
TEST(SteadyFlow, IsTheFixedPointOfTheSweepsAndTheMarchApproachesIt) {
  auto state = warm_block();
  FlowWork work(*state);
  solve_steady_pressure_from_rest(*state, work);
  auto steady_pressure = std::make_unique<Field<float>>(state->pressure);
  const int nx = block_nx, ny = block_ny, nz = block_nz;
  for (int k = 1; k <= nz; ++k)
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
        if ((i == nx || j == ny) && k > 1 && k < nz) {
          ASSERT_EQ(state->pressure(i, j, k), 0.0f);
        }
        if (k == 1) {
          ASSERT_EQ(state->pressure(i, j, 1), state->pressure(i, j, 2));
        }
        if (k == nz) {
          ASSERT_EQ(state->pressure(i, j, nz), state->pressure(i, j, nz - 1));
        }
      }

  // From the steady pressure: 100 sweeps leave it where it is.
  state->run.flow_tolerance = 0.0f;
  state->run.max_flow_iterations = 100;
  solve_pressure(*state, work);
  EXPECT_LT(relative_distance(*state, state->pressure, *steady_pressure), 1e-4);

  // From rest: the distance falls as the sweeps grow.
  double previous = 2.0;
  for (int sweeps : {100, 300, 900}) {
    state->pressure.fill(0.0f);
    state->run.max_flow_iterations = sweeps;
    solve_pressure(*state, work);
    const double distance = relative_distance(*state, state->pressure, *steady_pressure);
    SCOPED_TRACE(sweeps);
    EXPECT_LT(distance, previous * 0.7);
    previous = distance;
  }
  EXPECT_LT(previous, 0.25);
}

// The check compares the march's flow with the steady flow of the same
// properties: zero distances when the march stands at the steady pressure.
TEST(FlowCheck, MarchAtTheSteadyPressureIsAtDistanceZero) {
  auto state = warm_block();
  FlowWork work(*state);
  solve_steady_pressure_from_rest(*state, work);
  compute_darcy_velocities(*state);
  start_message_passing();
  FlowCheck check(*state);
  const FlowCheckRow row = check.compare(*state, work.terms());
  EXPECT_LT(row.pressure_l2, 1e-6);
  for (int c = 0; c < 3; ++c) EXPECT_LT(row.velocity_l2[c], 1e-5);
  EXPECT_NEAR(row.steady_max_speed, row.march_max_speed, 1e-5 * row.march_max_speed);
  EXPECT_GT(row.march_max_speed, 1.0e-10f);
}

}  // namespace
}  // namespace bhs
