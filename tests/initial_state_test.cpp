// Start-up state: property table bounds, the reference column built from the
// surface down, the starting 3-D fields and the solute source constants.
#include "setup/initial_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "model/run_error.h"
#include "properties/fluid_property.h"

namespace bhs {
namespace {

// A 1000 m deep block of 11 layers on a small horizontal grid, waste zone in
// layers 2 to 5.
class InitialStateTest : public testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<ModelState>();
    reset_model_state(*state);
    RunParameters& run = state->run;
    run.nx = 4;
    run.ny = 3;
    set_layers(11);
    run.domain_depth = 1000.0f;
    run.surface_temperature = 10.0f;
    run.geothermal_gradient = 0.03f;
    run.well_radius = 0.5f;
    run.waste_density = 2000.0f;
    run.release_area_factor = 0.5f;
    run.porosity = 0.25f;
    run.retardation = 8.95f;
    run.release_divisor = 4.0f;
    run.zone_first_layer = 2;
    run.zone_last_layer = 5;
  }
  void set_layers(int nz) {
    state->run.nz = nz;
    state->run.dz = 1000.0f / float(nz - 1);
  }
  std::unique_ptr<ModelState> state;
};

TEST_F(InitialStateTest, PropertyTablesSpanTheRunsRange) {
  build_initial_state(*state);
  const PropertyTable& table = state->properties;
  EXPECT_EQ(table.t_origin, 10.0f);
  EXPECT_EQ(table.t_step, (300.0f - 10.0f) / 50.0f);
  EXPECT_EQ(table.p_origin, 1.0e5f);
  // 1000 m * 10000 Pa/m + 1e5 Pa + 10 Pa = 10100010 Pa, summed in that order.
  EXPECT_EQ(table.p_step, (1000.0f * 10000.0f + 1.0e5f + 10.0f - 1.0e5f) / 50.0f);
  EXPECT_NEAR(table.p_origin + 50.0f * table.p_step, 10100010.0f, 1.0f);
  // The table really holds water properties, not an empty record.
  EXPECT_NEAR(table.density_table[1][1], 999.7f, 0.1f);
}

TEST_F(InitialStateTest, ColumnTemperatureGrowsLayerByLayerFromTheSurface) {
  build_initial_state(*state);
  const ReferenceColumn& column = state->column;
  for (int k = 1; k <= 11; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(column.column_temperature(k), 10.0f + 3.0f * float(11 - k), 1.0e-4f);
  }
  // Each layer adds dz * gradient to the one above, rounded as it goes.
  const float rise = state->run.dz * state->run.geothermal_gradient;
  for (int k = 10; k >= 1; --k) {
    EXPECT_EQ(column.column_temperature(k), column.column_temperature(k + 1) + rise) << k;
  }
}

TEST_F(InitialStateTest, ColumnIsHydrostaticWithTheDensityOfTheLayerAbove) {
  build_initial_state(*state);
  const ReferenceColumn& column = state->column;
  EXPECT_EQ(column.column_pressure(11), 1.0e5f);
  const float weight = state->run.dz * 9.8f;
  for (int k = 11; k >= 1; --k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(column.column_density(k), fluid_property(state->properties, column.column_pressure(k),
                                                       column.column_temperature(k), PropertySelector::density));
    if (k < 11) {
      EXPECT_EQ(column.column_pressure(k), column.column_pressure(k + 1) + column.column_density(k + 1) * weight);
    }
  }
  // Water just under 1000 kg/m^3 over 1000 m: about 9.8 MPa of water column.
  EXPECT_GT(column.column_pressure(1), 1.0e5f + 990.0f * 9.8f * 1000.0f);
  EXPECT_LT(column.column_pressure(1), 1.0e5f + 1001.0f * 9.8f * 1000.0f);
  // Warmer layers below are lighter despite the higher pressure.
  EXPECT_LT(column.column_density(1), column.column_density(11));
}

TEST_F(InitialStateTest, TwoLayersHoldTheSurfaceAndTheBottom) {
  set_layers(2);
  state->run.zone_first_layer = 1;
  state->run.zone_last_layer = 1;
  build_initial_state(*state);
  const ReferenceColumn& column = state->column;
  EXPECT_EQ(column.column_temperature(2), 10.0f);
  EXPECT_EQ(column.column_temperature(1), 10.0f + 1000.0f * 0.03f);
  const float surface_density = fluid_property(state->properties, 1.0e5f, 10.0f, PropertySelector::density);
  EXPECT_EQ(column.column_density(2), surface_density);
  EXPECT_EQ(column.column_pressure(1), 1.0e5f + surface_density * (1000.0f * 9.8f));
  EXPECT_EQ(column.column_temperature(3), 0.0f);  // nothing written beyond the block
}

TEST_F(InitialStateTest, FieldsStartUniformPerLayerWithNoPressureDeviationOrSolute) {
  // Leftovers in the fields must not survive start-up.
  state->pressure.fill(123.0f);
  state->concentration.fill(0.5f);
  build_initial_state(*state);
  const ReferenceColumn& column = state->column;
  for (int k = 1; k <= 11; ++k) {
    for (int j = 1; j <= 3; ++j) {
      for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(testing::Message() << i << "," << j << "," << k);
        EXPECT_EQ(state->temperature(i, j, k), column.column_temperature(k));
        EXPECT_EQ(state->density(i, j, k), column.column_density(k));
        EXPECT_EQ(state->pressure(i, j, k), 0.0f);
        EXPECT_EQ(state->concentration(i, j, k), 0.0f);
      }
    }
  }
}

TEST_F(InitialStateTest, SourceFlagsMarkOnlyTheWasteZoneOfEveryWell) {
  build_initial_state(*state);
  // r^2 * waste density * release factor * 3.14
  const float inventory = 0.5f * 0.5f * 2000.0f * 0.5f * 3.14f;
  for (int w = 1; w <= 4; ++w) {
    for (int k = 1; k <= 11; ++k) {
      SCOPED_TRACE(testing::Message() << "well " << w << " layer " << k);
      const bool in_zone = k >= 2 && k <= 5;
      EXPECT_EQ(state->column.zone_source_flag[w](k), in_zone ? inventory : 0.0f);
    }
  }
  // 2 * factor / (porosity * R * divisor * radius), divided left to right.
  EXPECT_EQ(state->column.release_scale, 0.5f * 2.0f / 0.25f / 8.95f / 4.0f / 0.5f);
  EXPECT_NEAR(state->column.release_scale, 0.5f * 2.0f / (0.25f * 8.95f * 4.0f * 0.5f), 1.0e-6f);
}

TEST_F(InitialStateTest, NoReleaseFactorLeavesEveryFlagAtZero) {
  state->run.release_area_factor = 0.0f;
  build_initial_state(*state);
  for (int w = 1; w <= 4; ++w) {
    for (int k = 1; k <= 11; ++k) EXPECT_EQ(state->column.zone_source_flag[w](k), 0.0f) << w << "," << k;
  }
  EXPECT_EQ(state->column.release_scale, 0.0f);
}

// Tables reaching beyond the correlations of liquid water (far below freezing,
// or the pressures of a block hundreds of kilometres deep) hold non-numbers
// or non-positive densities; start-up refuses them with a message naming the
// inputs instead of running on with such properties.
TEST_F(InitialStateTest, TablesBeyondTheWaterCorrelationsAreRefused) {
  const struct {
    float surface_temperature;
    float domain_depth;
    bool refused;
  } cases[] = {
      {-50.0f, 1000.0f, false},                           // cold, yet within the correlations
      {-81.0f, 1000.0f, true},                            // no real reduced volume
      {-219.45f, 1000.0f, true}, {10.0f, 1.0e5f, false},  // 1e9 Pa
      {10.0f, 1.0e6f, true},                              // 1e10 Pa: negative densities
      {10.0f, 1.0e30f, true},                             // non-numbers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.surface_temperature << " deg C, " << c.domain_depth << " m");
    state->run.surface_temperature = c.surface_temperature;
    state->run.domain_depth = c.domain_depth;
    if (!c.refused) {
      EXPECT_NO_THROW(build_initial_state(*state));
      continue;
    }
    try {
      build_initial_state(*state);
      ADD_FAILURE() << "not refused";
    } catch (const RunError& error) {
      EXPECT_NE(std::string(error.what())
                    .find("are not positive finite numbers; the property tables span "
                          "surface_temperature"),
                std::string::npos)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace bhs
