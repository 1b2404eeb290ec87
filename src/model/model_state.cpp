// Start-of-run values of the model state.
#include "model/model_state.h"

#include <type_traits>

namespace bhs {

namespace {

// Makes the column tables hold `layers` layers of zeros.
void size_column(ReferenceColumn& column, int layers) {
  column.column_temperature = ColumnValues(layers);
  column.column_pressure = ColumnValues(layers);
  column.column_density = ColumnValues(layers);
  for (ColumnValues& flag : column.zone_source_flag) flag = ColumnValues(layers);
  column.release_scale = 0.0f;
}

}  // namespace

static_assert(std::is_trivially_copyable_v<RunParameters> && std::is_trivially_copyable_v<PropertyTable>,
              "the parameters and property tables of the model state are plain data");

void reset_model_state(ModelState& state) {
  // The grid and the column tables keep the extent they were sized for.
  const int columns = state.grid.x.count();
  const int rows = state.grid.y.count();
  const int layers = state.column.column_temperature.count();
  state.run = {};
  state.grid = {};
  if (columns != max_nx || rows != max_ny) size_grid(state.grid, columns, rows);
  state.column = {};
  if (layers != max_refined_layers) size_column(state.column, layers);
  state.properties = {};
  state.decay = {};
  state.clock = {};
  state.flow = {};
  state.solute_pass_count = 0;
  state.perturbation = {};
  for_each_field(state, [](Field<float>& field) { field.fill(0.0f); });
  // A solve of the undisturbed state gives the speed scale sqrt(1e-20); starting
  // from it keeps a velocity list written before any flow solve well defined.
  state.flow.max_speed = initial_max_speed;
  // One-year steps: the flow is updated every flow_period steps.
  state.run.refinement = 1;
  state.run.time_refinement = 1;
  state.run.zone_end_weight = 1.0f;
  state.clock.flow_period_steps = flow_period;
}

void size_fields(ModelState& state, FieldShape shape) {
  for_each_field(state, [shape](Field<float>& field) {
    if (field.shape() != shape) field = Field<float>(shape);
  });
  size_column(state.column, std::max(shape.layers, max_refined_layers));
}

void size_grid(Grid& grid, int columns, int rows) {
  grid.x = Coordinates(columns);
  grid.y = Coordinates(rows);
  grid.well_coverage = Plane<float>(columns, rows);
  grid.well_index = Plane<int>(columns, rows);
}

}  // namespace bhs
