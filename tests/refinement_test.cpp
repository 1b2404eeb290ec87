// Tests of the nested grid refinement: the refined grid keeps every node of
// the base grid at every R-th index and divides the intervals between them
// evenly, the wells stay at their centres, and the waste zone, the output
// layer and the output maps keep their physical place for every R.
#include "setup/refinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "driver/input.h"
#include "model/model_state.h"
#include "model/run_error.h"
#include "setup/grid.h"

namespace bhs {
namespace {

// A state with the grid of the input below built from it, unrefined.
struct BaseCase {
  float well_radius, spacing, length;
  int nodes, layers;
  float depth, zone_bottom, zone_length;
};

std::unique_ptr<ModelState> base_state(const BaseCase& c) {
  auto state = std::make_unique<ModelState>();
  reset_model_state(*state);
  RunParameters& run = state->run;
  run.well_radius = c.well_radius;
  run.well_spacing_x = run.well_spacing_y = c.spacing;
  run.domain_length_x = run.domain_length_y = c.length;
  run.nx = run.ny = c.nodes;
  run.nz = c.layers;
  run.domain_depth = c.depth;
  run.zone_bottom_depth = c.zone_bottom;
  run.zone_length = c.zone_length;
  run.porosity = 0.1f;
  derive_run_parameters(run);
  EXPECT_EQ(build_grid(*state), GridOutcome::built);
  return state;
}

// The area of the block's nodes inside a well: coverage times control area.
double covered_area(const ModelState& state) {
  const Grid& grid = state.grid;
  double covered = 0.0;
  for (int i = 1; i < state.run.nx; ++i)
    for (int j = 1; j < state.run.ny; ++j) {
      const double wx = i == 1 ? grid.x(2) / 2.0 : (grid.x(i + 1) - grid.x(i - 1)) / 2.0;
      const double wy = j == 1 ? grid.y(2) / 2.0 : (grid.y(j + 1) - grid.y(j - 1)) / 2.0;
      covered += grid.well_coverage(i, j) * wx * wy;
    }
  return covered;
}

// The small example, the conduction case of the verification, a grid of
// metre-sized wells whose zone reaches the bottom layer, and one whose
// refined grids exceed 101 nodes in plan and 101 layers from R = 3 on.
const BaseCase cases[] = {
    {0.2f, 50.0f, 500.0f, 21, 11, 2000.0f, 1500.0f, 600.0f},
    {1.0f, 20.0f, 300.0f, 17, 7, 6000.0f, 5000.0f, 2000.0f},
    {1.0f, 50.0f, 500.0f, 11, 5, 400.0f, 400.0f, 150.0f},
    {0.2f, 50.0f, 500.0f, 52, 41, 2000.0f, 1500.0f, 600.0f},
};

TEST(Refinement, BaseNodesStayEveryRthNodeAndIntervalsDivideEvenly) {
  for (const BaseCase& c : cases) {
    const auto base = base_state(c);
    for (int refine : {1, 2, 3, 6}) {
      SCOPED_TRACE("nodes " + std::to_string(c.nodes) + ", R " + std::to_string(refine));
      auto state = base_state(c);
      refine_grid(*state, refine);
      const RunParameters& run = state->run;
      const Grid& grid = state->grid;
      ASSERT_EQ(run.nx, refine * (c.nodes - 1) + 1);
      ASSERT_EQ(run.nz, refine * (c.layers - 1) + 1);
      // The grid's tables hold the refined nodes, the default capacity at the least.
      ASSERT_EQ(grid.x.count(), std::max(run.nx, max_nx));
      ASSERT_EQ(grid.y.count(), std::max(run.ny, max_ny));
      ASSERT_EQ(grid.well_coverage.row_stride(), std::size_t(grid.x.count()));
      ASSERT_EQ(grid.well_index.data.size(), std::size_t(grid.x.count()) * std::size_t(grid.y.count()));
      for (int i = 1; i <= c.nodes; ++i) {
        EXPECT_EQ(grid.x(refine * (i - 1) + 1), base->grid.x(i)) << "x node " << i;
        EXPECT_EQ(grid.y(refine * (i - 1) + 1), base->grid.y(i)) << "y node " << i;
      }
      for (int i = 1; i < run.nx; ++i) {
        const int b = (i - 1) / refine + 1;
        const float base_interval = base->grid.x(b + 1) - base->grid.x(b);
        EXPECT_NEAR(grid.x(i + 1) - grid.x(i), base_interval / float(refine), 1e-5f * base->grid.x(c.nodes));
      }
      // The finest spacing, the wells at their centres.
      EXPECT_FLOAT_EQ(grid.x(2), c.well_radius / (2.0f * float(refine)));
      EXPECT_EQ(grid.well_column, refine * (base->grid.well_column - 1) + 1);
      EXPECT_EQ(grid.x(grid.well_column), c.spacing);
      EXPECT_EQ(grid.y(grid.well_row), c.spacing);
      // The output maps sample the same points, so maps of any R compare point by point.
      EXPECT_EQ(grid.out_dx, base->grid.out_dx);
      EXPECT_EQ(grid.out_extent_y, base->grid.out_extent_y);
      for (int io = 1; io <= 101; ++io) {
        const int k = grid.out_ix(io);
        const float point = grid.x(k) + grid.out_wx(io) * (grid.x(k + 1) - grid.x(k));
        EXPECT_NEAR(point, float(io - 1) * base->grid.out_dx, 1e-4f * c.length) << "output column " << io;
      }
    }
  }
}

TEST(Refinement, WasteZoneOutputLayerAndWellCoverageKeepTheirPlace) {
  for (const BaseCase& c : cases) {
    const auto base = base_state(c);
    const RunParameters& b = base->run;
    for (int refine : {2, 3, 4}) {
      SCOPED_TRACE("nodes " + std::to_string(c.nodes) + ", R " + std::to_string(refine));
      auto state = base_state(c);
      refine_grid(*state, refine);
      const RunParameters& run = state->run;
      EXPECT_FLOAT_EQ(run.dz * float(refine), b.dz);
      // The output layer: the same height above the bottom.
      EXPECT_FLOAT_EQ(float(run.zone_mid_layer - 1) * run.dz, float(b.zone_mid_layer - 1) * b.dz);
      // The zone's control length, its layers of dz with the end layers
      // counted by their weight (1/2 at even R), and its middle the base
      // zone's: centred at every R.
      EXPECT_EQ(run.zone_end_weight, refine % 2 == 0 ? 0.5f : 1.0f);
      EXPECT_FLOAT_EQ(held_waste_zone(*state).length, held_waste_zone(*base).length);
      // The base zone's layers with their control intervals, cut at the block's bottom and surface.
      const float base_bottom = std::max(float(b.zone_first_layer) - 0.5f, 1.0f);
      const float base_top = std::min(float(b.zone_last_layer) + 0.5f, float(b.nz));
      EXPECT_FLOAT_EQ(float(held_waste_zone(*base).length), (base_top - base_bottom) * b.dz);
      const float base_middle = float(b.zone_first_layer + b.zone_last_layer - 2) / 2.0f * b.dz;
      const float middle = float(run.zone_first_layer + run.zone_last_layer - 2) / 2.0f * run.dz;
      EXPECT_NEAR(middle, base_middle, 1e-4f * b.dz);
      // The sampled area of the wells in the block stays 9/4 of a well
      // (quarter, halves and whole), to the sampling's accuracy on the base grid.
      const double wells = 2.25 * 3.14159265 * c.well_radius * c.well_radius;
      const double base_error = std::abs(covered_area(*base) / wells - 1.0);
      EXPECT_NEAR(covered_area(*state) / wells, 1.0, std::max(0.02, base_error));
    }
  }
}

TEST(Refinement, ZoneLayersCoverTheBaseZoneCentred) {
  struct Case {
    int first, last, refine, refined_first, refined_last;
    float end_weight;
  };
  const Case table[] = {
      {5, 8, 1, 5, 8, 1.0f},    // unrefined: unchanged
      {5, 8, 2, 8, 16, 0.5f},   // layers 8 and 16 sit on the base zone's ends, half inside it
      {5, 8, 3, 12, 23, 1.0f},  // odd R: the base nodes' own control intervals, tiled exactly
      {5, 8, 4, 15, 31, 0.5f},  // 4 x 4 layers + 1, centred on base layers 5 .. 8
      {5, 5, 2, 8, 10, 0.5f},   // a zone of one base layer: three refined ones, 1/2 + 1 + 1/2
      {1, 3, 2, 0, 6, 0.5f},    // a zone from the bottom layer starts below the block, as its base does
      {6, 4, 2, 10, 9, 1.0f},   // an empty zone stays empty
      {6, 5, 2, 10, 9, 1.0f},   // so does one of no layer (where R/2 either side would make one)
  };
  for (const Case& c : table) {
    const ZoneLayers zone = refined_zone_layers(c.first, c.last, c.refine);
    EXPECT_EQ(zone.first, c.refined_first) << c.first << ".." << c.last << " R " << c.refine;
    EXPECT_EQ(zone.last, c.refined_last) << c.first << ".." << c.last << " R " << c.refine;
    EXPECT_EQ(zone.end_weight, c.end_weight) << c.first << ".." << c.last << " R " << c.refine;
    if (c.first <= c.last) {
      // Centred: the refined zone's middle node is the base zone's middle.
      EXPECT_EQ(zone.first + zone.last, int(refined_node(c.first, c.refine) + refined_node(c.last, c.refine)));
    }
  }
}

// Node numbers, the nodes of a layer and of the grid are 32-bit counts: a
// refinement whose grid has more nodes along a direction, in a layer or in
// all is refused before anything changes; one just within them is not refused
// for its size.
TEST(Refinement, GridBeyondA32BitNodeCountIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    int refine;
  };
  const Case table[] = {
      {"nodes along a direction", 200000000},  // 4 000 000 001 nodes along x
      {"nodes in a layer", 2400},              // 48 001 x 48 001 = 2.3e9 nodes in a layer
      {"nodes in the grid", 500},              // 10 001 x 10 001 x 5 001 = 5.0e11 nodes
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    auto state = base_state(cases[0]);
    const float first_interval = state->grid.x(2);
    try {
      refine_grid(*state, c.refine);
      ADD_FAILURE() << "a grid beyond a 32-bit node count was accepted";
    } catch (const RunError& error) {
      EXPECT_NE(std::string(error.what()).find("32-bit count"), std::string::npos) << error.what();
    }
    EXPECT_EQ(state->run.nx, 21);
    EXPECT_EQ(state->run.nz, 11);
    EXPECT_EQ(state->grid.x.count(), max_nx);
    EXPECT_EQ(state->grid.x(2), first_interval);
  }
}

}  // namespace
}  // namespace bhs
