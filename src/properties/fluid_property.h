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
// Bilinear interpolation in the table in the precision Real: the faithful
// scheme's lookup in single precision (fluid_property), the implicit scheme's
// in double. A query outside the table is clamped to its nearest edge; a
// non-number position counts as below the range, so it never becomes an index.
template <class Real>
Real interpolate_property(const PropertyTable& table, Real pressure, Real temperature, PropertySelector selector) {
  const auto& values = selector == PropertySelector::density ? table.density_table : table.viscosity_table;
  constexpr Real last_cell = Real(property_nodes - 1);  // 50: the upper end of u and v
  const auto clamped_position = [](Real position) {
    if (!(position > Real(0))) return Real(0);
    if (position >= last_cell) return last_cell;
    return position;
  };
  const Real u = clamped_position((temperature - Real(table.t_origin)) / Real(table.t_step));
  const Real v = clamped_position((pressure - Real(table.p_origin)) / Real(table.p_step));
  // Lower nodes of the cell and the fractions within it. At the upper edge the
  // cell index is 51 with fraction 0; its upper neighbour is then node 51
  // itself, weighted by zero, so no node beyond the table is read.
  const int iu = static_cast<int>(u);
  const int iv = static_cast<int>(v);
  const Real fu = u - static_cast<Real>(iu);
  const Real fv = v - static_cast<Real>(iv);
  const int it = iu + 1;
  const int ip = iv + 1;
  const int it_next = it < property_nodes ? it + 1 : it;
  const int ip_next = ip < property_nodes ? ip + 1 : ip;
  // a1, a2: along temperature on pressure rows ip and ip + 1; then along pressure.
  const Real a1 = (Real(1) - fu) * Real(values[ip][it]) + fu * Real(values[ip][it_next]);
  const Real a2 = (Real(1) - fu) * Real(values[ip_next][it]) + fu * Real(values[ip_next][it_next]);
  return (Real(1) - fv) * a1 + fv * a2;
}

// Density (kg/m^3) or viscosity (Pa s) at a pressure (Pa) and temperature (deg C).
float fluid_property(const PropertyTable& table, float pressure, float temperature, PropertySelector selector);

}  // namespace bhs
