// A small block of water-saturated rock for the flow tests: node spacing that
// grows away from the symmetry planes, as around a well, the property tables,
// the undisturbed column (a geotherm of 30 K/km from 10 °C at the surface and
// the hydrostatic pressure built downwards with the density of the layer
// above), and every node at the column's temperature and density.
#pragma once

#include <memory>

#include "model/model_state.h"
#include "properties/fluid_property.h"
#include "properties/water_properties.h"

namespace bhs::testing_blocks {

struct FlowBlock {
  int nx, ny, nz;
  float depth;              // m
  int max_flow_iterations;  // bound of the layer solves
  float x_step, x_growth;   // x(i) = x_step (i - 1) + x_growth (i - 1)^2, m
  float y_step, y_growth;   // y(j) likewise
};

inline float density_at(const ModelState& state, float pressure, float temperature) {
  return fluid_property(state.properties, pressure, temperature, PropertySelector::density);
}

inline std::unique_ptr<ModelState> make_flow_block(const FlowBlock& block) {
  auto state = std::make_unique<ModelState>();
  reset_model_state(*state);
  RunParameters& run = state->run;
  run.nx = block.nx;
  run.ny = block.ny;
  run.nz = block.nz;
  run.domain_depth = block.depth;
  run.layer_intervals = block.nz - 1;
  run.dz = run.domain_depth / float(block.nz - 1);
  run.dz_squared = run.dz * run.dz;
  run.x_intervals = block.nx - 1;
  run.y_intervals = block.ny - 1;
  run.layer_node_count = block.nx * block.ny;
  run.permeability = 1.0e-13f;
  run.max_flow_iterations = block.max_flow_iterations;
  run.flow_tolerance = 1.0e-3f;
  for (int i = 1; i <= block.nx; ++i)
    state->grid.x(i) = block.x_step * float(i - 1) + block.x_growth * float((i - 1) * (i - 1));
  for (int j = 1; j <= block.ny; ++j)
    state->grid.y(j) = block.y_step * float(j - 1) + block.y_growth * float((j - 1) * (j - 1));

  const float surface_temperature = 10.0f;
  build_property_tables(state->properties, surface_temperature, 300.0f, 1.0e5f,
                        run.domain_depth * 1.0e4f + 1.0e5f + 10.0f);
  ReferenceColumn& column = state->column;
  column.column_temperature(block.nz) = surface_temperature;
  column.column_pressure(block.nz) = 1.0e5f;
  for (int k = block.nz - 1; k >= 1; --k) {
    column.column_temperature(k) = column.column_temperature(k + 1) + run.dz * 0.03f;
    column.column_density(k + 1) = density_at(*state, column.column_pressure(k + 1), column.column_temperature(k + 1));
    column.column_pressure(k) = column.column_pressure(k + 1) + column.column_density(k + 1) * (run.dz * 9.8f);
  }
  column.column_density(1) = density_at(*state, column.column_pressure(1), column.column_temperature(1));

  for (int k = 1; k <= block.nz; ++k)
    for (int j = 1; j <= block.ny; ++j)
      for (int i = 1; i <= block.nx; ++i) {
        state->temperature(i, j, k) = column.column_temperature(k);
        state->density(i, j, k) = column.column_density(k);
      }
  return state;
}

}  // namespace bhs::testing_blocks
