// Density and viscosity of water by clamped bilinear interpolation in the
// property table: constant time, no allocation.
//
// Reads: PropertyTable.
#pragma once

#include <string_view>

#include "model/model_state.h"

namespace bhs {

enum class PropertySelector { density, viscosity };

// "dens" selects density; any other four characters select viscosity.
PropertySelector property_selector(std::string_view four_characters);

// The property at absolute pressure p (Pa) and temperature T (deg C); queries
// outside the table return the value at its nearest edge.
float fluid_property(const PropertyTable& table, float pressure, float temperature, PropertySelector selector);

}  // namespace bhs
