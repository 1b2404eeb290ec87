// The sweeps of the heat and solute steps solved with every lane count and
// several thread counts against the same sweeps solved one line at a time on
// one thread, bit for bit. The block has line counts that leave lines over
// after the full lane groups, thread shares that begin and end inside a row
// of lines, and everything that makes rows differ: a stretched grid, flow in
// every direction, varying density and dispersion, the mirror planes and the
// waste-zone sources.
#include "transport/line_sweep.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "model/model_state.h"
#include "transport/heat_step.h"
#include "transport/solute_step.h"

namespace bhs {
namespace {

// 12 x 7 x 6 nodes: 11 lines across x (line 1, two groups of four, two left
// over; one group of eight and two), 6 across y.
void build_block(ModelState& state) {
  reset_model_state(state);
  RunParameters& run = state.run;
  run.nx = 12;
  run.ny = 7;
  run.nz = 6;
  run.dz = 40.0f;
  run.porosity = 0.1f;
  run.solid_fraction = 0.9f;
  run.rock_rho_c = 2.4e6f;
  run.thermal_conductivity = 2.5f;
  run.retardation = 1.7f;
  run.dispersivity_over_porosity = 30.0f;
  run.diffusion_coefficient = 1.0e-9f;
  run.zone_first_layer = 3;
  run.zone_last_layer = 4;
  float spacing = 3.0f;
  state.grid.x(1) = 0.0f;
  for (int i = 2; i <= run.nx; ++i, spacing *= 1.3f) state.grid.x(i) = state.grid.x(i - 1) + spacing;
  spacing = 2.0f;
  state.grid.y(1) = 0.0f;
  for (int j = 2; j <= run.ny; ++j, spacing *= 1.4f) state.grid.y(j) = state.grid.y(j - 1) + spacing;
  for (int k = 1; k <= run.nz; ++k) state.column.column_temperature(k) = 80.0f - 5.0f * float(k);
  for (int w = 1; w <= 4; ++w)
    for (int k = 3; k <= 4; ++k) state.column.zone_source_flag[w](k) = 1.0f;
  state.column.release_scale = 8.0f;
  state.decay.parent_fraction = 0.4f;
  // Wells over lanes of every kind: the mirror lines, a lane group and a leftover line.
  const int wells[][3] = {{1, 1, 1}, {2, 1, 2}, {5, 3, 3}, {11, 6, 4}, {1, 4, 2}};
  for (const auto& w : wells) {
    state.grid.well_index(w[0], w[1]) = w[2];
    state.grid.well_coverage(w[0], w[1]) = 0.2f * float(w[2]);
  }
  for (int k = 1; k <= run.nz; ++k) {
    for (int j = 1; j <= run.ny; ++j) {
      for (int i = 1; i <= run.nx; ++i) {
        const float x = float(i), y = float(j), z = float(k);
        state.temperature(i, j, k) = 60.0f + 10.0f * std::sin(0.7f * x + 0.3f * y) + z;
        state.density(i, j, k) = 990.0f - 0.3f * x * y + 2.0f * z;
        state.velocity_x(i, j, k) = 3.0e-9f * std::sin(1.3f * x - 0.9f * y + z);
        state.velocity_y(i, j, k) = 2.0e-9f * std::cos(0.8f * x + 1.1f * y - z);
        state.velocity_z(i, j, k) = 4.0e-9f * std::sin(0.5f * x * y + 0.7f * z);
        const float r2 = (x - 4.0f) * (x - 4.0f) + (y - 3.0f) * (y - 3.0f) + (z - 3.0f) * (z - 3.0f);
        state.concentration(i, j, k) = r2 < 12.0f ? 1.0f - r2 / 12.0f : 0.0f;
      }
    }
  }
  state.clock.time = 25.0f;
  state.clock.dt = 1.0f;
  state.clock.dt_sub = state.clock.dt / substep_count;
  state.clock.dt_seconds = state.clock.dt * seconds_per_year;
  state.clock.dt_sub_seconds = state.clock.dt_sub * seconds_per_year;
  state.clock.heat_production = 40.0f;
}

bool same_bits(const Field<float>& a, const Field<float>& b) {
  return a.data.size() == b.data.size() &&
         std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

// The same bits at every node of the block, whatever the extent the two
// fields are stored in.
bool same_nodes(const Field<float>& a, const Field<float>& b, const RunParameters& run) {
  for (int k = 1; k <= run.nz; ++k)
    for (int j = 1; j <= run.ny; ++j)
      for (int i = 1; i <= run.nx; ++i)
        if (std::memcmp(&a(i, j, k), &b(i, j, k), sizeof(float)) != 0) return false;
  return true;
}

struct SweepCase {
  std::string name;
  void (*step)(ModelState&, TransportWork&);
  friend void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }
};

class LineSweepTest : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override { threads_before = omp_get_max_threads(); }
  void TearDown() override { omp_set_num_threads(threads_before); }
  int threads_before = 1;
};

TEST_P(LineSweepTest, EveryLaneAndThreadCountGivesTheLineByLineBits) {
  auto initial = std::make_unique<ModelState>();
  build_block(*initial);
  auto reference = std::make_unique<ModelState>();
  auto result = std::make_unique<ModelState>();
  *reference = *initial;
  omp_set_num_threads(1);
  {
    TransportWork one_line(1, 1);
    GetParam().step(*reference, one_line);
  }
  // The check has the power to see a wrong row: the step changed the fields.
  ASSERT_FALSE(same_bits(reference->temperature, initial->temperature) &&
               same_bits(reference->concentration, initial->concentration));

  omp_set_num_threads(3);
  for (int lanes : {1, 4, 8}) {
    for (int threads : {1, 2, 3}) {
      *result = *initial;
      TransportWork work(threads, lanes);
      ASSERT_EQ(work.lane_count(), lanes);
      GetParam().step(*result, work);
      const std::string label = std::to_string(lanes) + " lanes, " + std::to_string(threads) + " threads";
      EXPECT_TRUE(same_bits(result->temperature, reference->temperature)) << label;
      EXPECT_TRUE(same_bits(result->concentration, reference->concentration)) << label;
      EXPECT_TRUE(same_bits(result->stage_x, reference->stage_x)) << label;
      EXPECT_TRUE(same_bits(result->stage_y, reference->stage_y)) << label;
      EXPECT_TRUE(same_bits(result->stage_z, reference->stage_z)) << label;
      EXPECT_EQ(result->solute_pass_count, reference->solute_pass_count) << label;
    }
  }
}

// Fields, well tables and lines stored in an extent beyond the default
// capacity (as a refined grid larger than the input's has them) hold the
// same block: each step gives the bits of the default extent at every node,
// for every lane count.
TEST_P(LineSweepTest, FieldsOfALargerExtentGiveTheBitsOfTheDefaultExtent) {
  auto reference = std::make_unique<ModelState>();
  build_block(*reference);
  omp_set_num_threads(2);
  {
    TransportWork work(2, 4);
    GetParam().step(*reference, work);
  }
  const FieldShape wide{max_nx + 29, max_ny + 18, max_refined_layers + 4};
  for (int lanes : {1, 4, 8}) {
    auto result = std::make_unique<ModelState>();
    size_fields(*result, wide);
    size_grid(result->grid, wide.columns, wide.rows);
    build_block(*result);
    ASSERT_EQ(result->temperature.shape(), wide);
    ASSERT_EQ(result->grid.well_index.row_stride(), std::size_t(wide.columns));
    ASSERT_EQ(result->column.column_temperature.count(), wide.layers);
    TransportWork work(2, lanes, wide);
    GetParam().step(*result, work);
    const std::string label = std::to_string(lanes) + " lanes";
    const RunParameters& run = reference->run;
    EXPECT_TRUE(same_nodes(result->temperature, reference->temperature, run)) << label;
    EXPECT_TRUE(same_nodes(result->concentration, reference->concentration, run)) << label;
    EXPECT_TRUE(same_nodes(result->stage_x, reference->stage_x, run)) << label;
    EXPECT_TRUE(same_nodes(result->stage_y, reference->stage_y, run)) << label;
    EXPECT_TRUE(same_nodes(result->stage_z, reference->stage_z, run)) << label;
    EXPECT_EQ(result->solute_pass_count, reference->solute_pass_count) << label;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, LineSweepTest,
                         testing::Values(SweepCase{"Heat", [](ModelState& s, TransportWork& w) { advance_heat(s, w); }},
                                         SweepCase{"Solute",
                                                   [](ModelState& s, TransportWork& w) { advance_solute(s, w); }}),
                         [](const testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

}  // namespace
}  // namespace bhs
