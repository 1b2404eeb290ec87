// Correlations for pure water: compressed-liquid density, saturation vapour
// pressure and dynamic viscosity, evaluated once per node of the property table.
//
// Writes: PropertyTable (build_property_tables).
#pragma once

#include "model/model_state.h"

namespace bhs {

// Density of liquid water (kg/m^3) at pressure p (Pa) and temperature T (deg C);
// 1.0 outside the liquid region.
float liquid_density(float p, float T);
// Saturation vapour pressure over liquid water (Pa) at temperature T (deg C).
float saturation_pressure(float T);
// Dynamic viscosity (Pa s) at density rho (kg/m^3) and temperature T (deg C).
float water_viscosity(float rho, float T);

// Temperature (deg C) of table column `it` and pressure (Pa) of table row `ip`, 1..51.
inline float table_node_temperature(const PropertyTable& table, int it) {
  return static_cast<float>(it - 1) * table.t_step + table.t_origin;
}
inline float table_node_pressure(const PropertyTable& table, int ip) {
  return static_cast<float>(ip - 1) * table.p_step + table.p_origin;
}

// Tabulates density and viscosity on 51 x 51 nodes spanning [t_low, t_high] x [p_low, p_high].
void build_property_tables(PropertyTable& table, float t_low, float t_high, float p_low, float p_high);

}  // namespace bhs
