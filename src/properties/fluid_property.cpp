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
namespace {

constexpr float last_cell = float(property_nodes - 1);  // 50: the upper end of u and v

// Position along one table axis in cells, clamped to [0, 50]; a non-number
// position counts as below the range.
float clamped_position(float position) {
  if (!(position > 0.0f)) return 0.0f;
  if (position >= last_cell) return last_cell;
  return position;
}

}  // namespace

PropertySelector property_selector(std::string_view four_characters) {
  // The selector is a four-character text: only its first four characters count.
  if (four_characters.size() >= 4 && four_characters.substr(0, 4) == "dens") return PropertySelector::density;
  return PropertySelector::viscosity;
}

float fluid_property(const PropertyTable& table, float pressure, float temperature, PropertySelector selector) {
  const auto& values = selector == PropertySelector::density ? table.density_table : table.viscosity_table;

  const float u = clamped_position((temperature - table.t_origin) / table.t_step);
  const float v = clamped_position((pressure - table.p_origin) / table.p_step);

  // Lower nodes of the cell and the fractions within it. At the upper edge the
  // cell index is 51 with fraction 0; its upper neighbour is then node 51
  // itself, weighted by zero, so no node beyond the table is read.
  const int iu = static_cast<int>(u);
  const int iv = static_cast<int>(v);
  const float fu = u - static_cast<float>(iu);
  const float fv = v - static_cast<float>(iv);
  const int it = iu + 1;
  const int ip = iv + 1;
  const int it_next = it < property_nodes ? it + 1 : it;
  const int ip_next = ip < property_nodes ? ip + 1 : ip;

  // a1, a2: along temperature on pressure rows ip and ip + 1; then along pressure.
  const float a1 = (1.0f - fu) * values[ip][it] + fu * values[ip][it_next];
  const float a2 = (1.0f - fu) * values[ip_next][it] + fu * values[ip_next][it_next];
  return (1.0f - fv) * a1 + fv * a2;
}

}  // namespace bhs
