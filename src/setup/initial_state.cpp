// Start-up state of a run: the water property tables over the run's pressure
// and temperature range, the undisturbed reference column, the starting 3-D
// fields and the constants of the solute source.
//
// The reference column is built from the surface down: the temperature grows by
// dz * gradient per layer, and the hydrostatic pressure of a layer is that of
// the layer above plus the weight of a dz-high water column at the density of
// the layer above. Later steps take the column as their boundary and reference
// state: the flow adds column_pressure to the pressure deviation, the heat step
// holds column_temperature on its boundaries.
#include "setup/initial_state.h"

#include <cmath>
#include <cstdio>

#include "model/arithmetic.h"
#include "model/physical_constants.h"
#include "model/run_error.h"
#include "model/waste_source.h"
#include "properties/fluid_property.h"
#include "properties/water_properties.h"

namespace bhs {
namespace {

constexpr float pressure_bound_slope = 10000.0f;  // Pa per metre of block depth
constexpr float pressure_bound_margin = 10.0f;    // Pa

void build_reference_column(ModelState& state) {
  const RunParameters& run = state.run;
  ReferenceColumn& column = state.column;
  const int nz = run.nz;

  column.column_temperature(nz) = run.surface_temperature;
  column.column_pressure(nz) = surface_pressure;
  const float layer_temperature_rise = run.dz * run.geothermal_gradient;
  const float weight_per_density = run.dz * gravity;

  // T(k) = T(k+1) + dz * gradient
  // p(k) = p(k+1) + rho(p(k+1), T(k+1)) * g * dz,   k = nz - 1 down to 1
  for (int l = 1; l <= nz - 1; ++l) {
    const int k = nz - l;
    column.column_temperature(k) = column.column_temperature(k + 1) + layer_temperature_rise;
    column.column_density(k + 1) = fluid_property(state.properties, column.column_pressure(k + 1),
                                                  column.column_temperature(k + 1), PropertySelector::density);
    column.column_pressure(k) = column.column_pressure(k + 1) + column.column_density(k + 1) * weight_per_density;
  }
  column.column_density(1) = fluid_property(state.properties, column.column_pressure(1), column.column_temperature(1),
                                            PropertySelector::density);
}

// Every node takes the temperature and density of its layer; pressure deviation
// and concentration start at zero.
void fill_initial_fields(ModelState& state) {
  const RunParameters& run = state.run;
  const ReferenceColumn& column = state.column;
  for (int k = 1; k <= run.nz; ++k) {
    for (int i = 1; i <= run.nx; ++i) {
      for (int j = 1; j <= run.ny; ++j) {
        state.temperature(i, j, k) = column.column_temperature(k);
        state.density(i, j, k) = column.column_density(k);
        state.pressure(i, j, k) = 0.0f;
        state.concentration(i, j, k) = 0.0f;
      }
    }
  }
}

// The source flag of well w in layer k is the run's source flag (model/waste_source.h)
// inside the waste zone and 0 outside; the release rate only tests it against its
// threshold. release_scale = 2 release_area_factor / (porosity R divisor r_w).
void prepare_solute_source(ModelState& state) {
  const RunParameters& run = state.run;
  ReferenceColumn& column = state.column;
  const float zone_value = source_flag(run);
  for (int w = 1; w <= well_count; ++w) {
    for (int k = 1; k <= run.nz; ++k) {
      const bool in_zone = k >= run.zone_first_layer && k <= run.zone_last_layer;
      column.zone_source_flag[w](k) = in_zone ? zone_value : 0.0f;
    }
  }
  column.release_scale =
      run.release_area_factor * 2.0f / run.porosity / run.retardation / run.release_divisor / run.well_radius;
}

// Whether a tabulated density or viscosity is one the model can divide by.
bool is_positive_and_finite(float value) { return value > 0.0f && std::isfinite(value); }

// The correlations of liquid water are tabulated over whatever range the
// input asks for, but give no usable value far outside the liquid: below about
// -80 deg C the density's reduced volume has no real value, and at pressures
// of 1e10 Pa and more (blocks hundreds of kilometres deep) the density turns
// negative, zero or a non-number. A run whose tables reach there would carry
// such values into every property and field, so it is refused here, before
// any result file is written.
void require_sound_tables(const ModelState& state) {
  const PropertyTable& table = state.properties;
  for (int ip = 1; ip <= property_nodes; ++ip) {
    for (int it = 1; it <= property_nodes; ++it) {
      if (is_positive_and_finite(table.density_table[ip][it]) && is_positive_and_finite(table.viscosity_table[ip][it]))
        continue;
      char text[400];
      std::snprintf(text, sizeof text,
                    "Initdat, records 4 and 5: the water properties at %.7g deg C and %.7g Pa are not positive "
                    "finite numbers; the property tables span surface_temperature (%.7g deg C) to %.7g deg C and the "
                    "pressures of domain_depth (%.7g m), beyond what the correlations of liquid water reach",
                    static_cast<double>(table_node_temperature(table, it)),
                    static_cast<double>(table_node_pressure(table, ip)),
                    static_cast<double>(state.run.surface_temperature), static_cast<double>(table_max_temperature),
                    static_cast<double>(state.run.domain_depth));
      throw RunError(text);
    }
  }
}

}  // namespace

void build_initial_state(ModelState& state) {
  const float highest_pressure =
      state.run.domain_depth * pressure_bound_slope + surface_pressure + pressure_bound_margin;
  build_property_tables(state.properties, state.run.surface_temperature, table_max_temperature, surface_pressure,
                        highest_pressure);
  require_sound_tables(state);
  build_reference_column(state);
  fill_initial_fields(state);
  prepare_solute_source(state);
}

}  // namespace bhs
