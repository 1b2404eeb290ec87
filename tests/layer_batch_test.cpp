// Tests of the batched flow sweep against the layer-by-layer path: the start
// values that one layer hands the next are exactly zero, layers solved side by
// side in lanes reproduce the one-layer assembly and solve bit for bit
// (solutions and iteration counts, including layers that return at once) with
// any number of lanes, a layer ended by non-numbers leaves the others as the
// layer-by-layer order does, and the number of threads changes nothing.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/flow_console.h"
#include "flow/flow_step.h"
#include "flow/layer_solver.h"
#include "flow_block.h"
#include "model/model_state.h"
#include "output/text_units.h"

namespace bhs {
namespace {

constexpr int block_nx = 12;
constexpr int block_ny = 11;
constexpr int block_nz = 11;  // nine interior layers: more than one batch

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

class LayerBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = testing_blocks::make_flow_block({block_nx, block_ny, block_nz, 1000.0f, 150, 6.0f, 0.7f, 9.0f, 0.5f});
  }

  // A warm body around (3, 4) in layers lowest..highest, and a pressure field
  // that is not yet in balance with it.
  void disturb(int lowest, int highest) {
    for (int k = lowest; k <= highest; ++k)
      for (int j = 1; j <= block_ny - 1; ++j)
        for (int i = 1; i <= block_nx - 1; ++i) {
          const float distance = std::sqrt(float((i - 3) * (i - 3) + (j - 4) * (j - 4)));
          state->temperature(i, j, k) += 40.0f * std::exp(-distance / 3.0f);
          state->pressure(i, j, k) = 3.0f * std::sin(0.7f * float(i) + 0.3f * float(j * k));
        }
    refresh_fluid_properties(*state);
  }

  // The layer-by-layer path of one sweep: each layer assembled and solved in
  // one lane, its start values at the fixed-pressure nodes handed on from the
  // layer before (zero below the lowest). Returns the last iteration count
  // as a sweep would show it; outcomes[k - 2] reports layer k.
  int reference_sweep(Field<float>& solution, int iterations_before, LayerOutcome* outcomes = nullptr) {
    LayerOutcome own[block_nz];
    if (outcomes == nullptr) outcomes = own;
    state->pressure_iterate.fill(0.0f);
    for (int k = 2; k <= block_nz - 1; ++k) assemble_layer_terms(*state, terms, k);
    solve_layers_in_order(*state, terms, 2, block_nz - 1, storage, outcomes);
    int iterations = iterations_before;
    for (int k = 2; k <= block_nz - 1; ++k) {
      if (outcomes[k - 2].iterated) iterations = outcomes[k - 2].iterations;
      for (int j = 1; j <= block_ny; ++j)
        for (int i = 1; i <= block_nx; ++i) solution(i, j, k) = state->pressure_iterate(i, j, k);
    }
    return iterations;
  }

  std::unique_ptr<ModelState> state;
  LaneStorage storage{block_nx * block_ny, layer_batch_lanes};
  LayerTerms terms{block_nx * block_ny, block_nz - 1};
};

TEST_F(LayerBatchTest, FixedPressureNodesOfEveryLayerSolutionAreExactlyZero) {
  disturb(2, block_nz - 1);
  auto solution = std::make_unique<Field<float>>();
  reference_sweep(*solution, 0);
  for (int k = 2; k <= block_nz - 1; ++k) {
    for (int i = 1; i <= block_nx; ++i) EXPECT_EQ(bits_of((*solution)(i, block_ny, k)), 0u) << i << ", k " << k;
    for (int j = 1; j <= block_ny; ++j) EXPECT_EQ(bits_of((*solution)(block_nx, j, k)), 0u) << j << ", k " << k;
  }
  // The interior really moved: the zero is not that of an idle solve.
  EXPECT_NE((*solution)(3, 4, 5), 0.0f);
}

struct BatchCase {
  std::string name;
  int lowest_warm, highest_warm;  // disturbed layers; the others return at once
  int max_flow_iterations;
};

class BatchReproductionTest : public LayerBatchTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchReproductionTest, BatchesReproduceTheLayerByLayerSolveBitForBit) {
  const BatchCase& c = GetParam();
  state->run.max_flow_iterations = c.max_flow_iterations;
  disturb(c.lowest_warm, c.highest_warm);
  auto expected = std::make_unique<Field<float>>();
  const int iterations_before = 57;
  LayerOutcome expected_outcomes[block_nz];
  const int expected_count = reference_sweep(*expected, iterations_before, expected_outcomes);

  // Every number of lanes: with fewer lanes than layers, each lane takes
  // the next layer when its solve ends, beside lanes still iterating.
  for (int width = 1; width <= layer_batch_lanes; ++width) {
    state->pressure_iterate.fill(-1.0f);
    LayerQueue queue(2, block_nz - 1);
    LayerOutcome outcomes[block_nz];
    solve_layers(*state, terms, queue, storage, width, outcomes);
    for (int k = 2; k <= block_nz - 1; ++k) {
      const LayerOutcome& outcome = outcomes[k - 2];
      EXPECT_TRUE(outcome.boundary_zero) << "layer " << k;
      EXPECT_EQ(outcome.iterated, expected_outcomes[k - 2].iterated) << "layer " << k;
      if (outcome.iterated) {
        EXPECT_EQ(outcome.iterations, expected_outcomes[k - 2].iterations) << "layer " << k;
      }
    }
    for (int k = 2; k <= block_nz - 1; ++k)
      for (int j = 1; j <= block_ny; ++j)
        for (int i = 1; i <= block_nx; ++i)
          ASSERT_EQ(bits_of(state->pressure_iterate(i, j, k)), bits_of((*expected)(i, j, k)))
              << "width " << width << " node " << i << "," << j << "," << k;
  }
  // And the count that the sweep's progress line shows.
  state->flow.layer_iterations = iterations_before;
  testing::internal::CaptureStdout();
  text::TextUnits units;
  FlowConsole report(units);
  solve_pressure(*state, &report);
  const std::string console = testing::internal::GetCapturedStdout();
  char first_line[64];
  std::snprintf(first_line, sizeof first_line, "\r       2%8d", expected_count);
  EXPECT_EQ(console.substr(2, std::strlen(first_line)), first_line) << console.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(Layers, BatchReproductionTest,
                         testing::Values(BatchCase{"AllLayersWarm", 2, block_nz - 1, 150},
                                         // Upper layers undisturbed: their solves return at once and
                                         // the progress line keeps the count of the last layer that iterated.
                                         BatchCase{"LowerLayersWarm", 2, 4, 150},
                                         // Lower layers undisturbed, upper ones iterate.
                                         BatchCase{"UpperLayersWarm", 6, block_nz - 1, 150},
                                         // The bound below the minimum still gives 101 iterations.
                                         BatchCase{"SmallBound", 2, block_nz - 1, 0},
                                         BatchCase{"LargeBound", 3, 7, 400}),
                         [](const testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

TEST_F(LayerBatchTest, NonFiniteCouplingGivesTheLayerByLayerResult) {
  disturb(2, block_nz - 1);
  // An infinite viscosity in layer 4 ends that layer's solves on non-numbers;
  // the other layers, before and after it, must not notice.
  state->relative_kinematic_viscosity(5, 5, 4) = std::numeric_limits<float>::infinity();
  auto reference = std::make_unique<ModelState>(*state);

  state->flow.layer_iterations = 9;
  text::TextUnits units;
  FlowConsole report(units);
  testing::internal::CaptureStdout();
  solve_pressure(*state, &report);
  testing::internal::GetCapturedStdout();
  const int sweeps = state->flow.sweep_count - 1;
  ASSERT_GE(sweeps, 1);

  // The same number of sweeps, layer by layer, with the one-layer solver.
  std::swap(state, reference);
  auto solution = std::make_unique<Field<float>>();
  int iterations = 9;
  for (int sweep = 1; sweep <= sweeps; ++sweep) {
    iterations = reference_sweep(*solution, iterations);
    for (int j = 1; j <= block_ny; ++j)
      for (int i = 1; i <= block_nx; ++i) {
        (*solution)(i, j, 1) = (*solution)(i, j, 2);
        (*solution)(i, j, block_nz) = (*solution)(i, j, block_nz - 1);
      }
    for (int k = 1; k <= block_nz; ++k)
      for (int j = 1; j <= block_ny; ++j)
        for (int i = 1; i <= block_nx; ++i) state->pressure(i, j, k) = (*solution)(i, j, k);
  }
  std::swap(state, reference);

  EXPECT_EQ(state->flow.layer_iterations, iterations);
  for (int k = 1; k <= block_nz; ++k)
    for (int j = 1; j <= block_ny; ++j)
      for (int i = 1; i <= block_nx; ++i) {
        const float got = state->pressure(i, j, k);
        const float want = reference->pressure(i, j, k);
        ASSERT_TRUE(bits_of(got) == bits_of(want) || (std::isnan(got) && std::isnan(want)))
            << i << "," << j << "," << k << ": " << got << " vs " << want;
      }
}

TEST_F(LayerBatchTest, ThreadCountChangesNothing) {
  disturb(2, 6);
  auto single = std::make_unique<ModelState>(*state);
  text::TextUnits units;
  FlowConsole report(units);
  std::string consoles[2];
  const std::unique_ptr<ModelState>* states[2] = {&single, &state};
  const int thread_counts[2] = {1, 3};
  const int threads_before = omp_get_max_threads();
  for (int run = 0; run < 2; ++run) {
    omp_set_num_threads(thread_counts[run]);
    ModelState& s = **states[run];
    FlowWork work(s);
    EXPECT_EQ(work.threads(), thread_counts[run]);
    testing::internal::CaptureStdout();
    solve_pressure(s, work, &report);
    compute_darcy_velocities(s);
    consoles[run] = testing::internal::GetCapturedStdout();
  }
  omp_set_num_threads(threads_before);
  EXPECT_EQ(consoles[0], consoles[1]);
  for (const auto field : {&ModelState::pressure, &ModelState::velocity_z}) {
    const auto& one = (*single).*field;
    const auto& three = (*state).*field;
    ASSERT_EQ(one.data.size(), three.data.size());
    EXPECT_EQ(std::memcmp(one.data.data(), three.data.data(), one.data.size() * sizeof(float)), 0);
  }
  EXPECT_EQ(single->flow.layer_iterations, state->flow.layer_iterations);
}

}  // namespace
}  // namespace bhs
