// Density and viscosity of water at any pressure and temperature of the run by
// bilinear interpolation in the 51 x 51 property table; the flow step calls it
// twice per node and time step, so it is a constant-time lookup that never
// evaluates the correlations.
//
// A query outside the table is clamped to its nearest edge (no extrapolation).
// A non-number query is clamped like a value below the range, so that it can
// never become a table index.
#include "properties/fluid_property.h"

namespace bhs {

PropertySelector property_selector(std::string_view four_characters) {
  // The selector is a four-character text: only its first four characters count.
  if (four_characters.size() >= 4 && four_characters.substr(0, 4) == "dens") return PropertySelector::density;
  return PropertySelector::viscosity;
}

float fluid_property(const PropertyTable& table, float pressure, float temperature, PropertySelector selector) {
  return interpolate_property(table, pressure, temperature, selector);
}

}  // namespace bhs
