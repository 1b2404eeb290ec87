// Initial and boundary fields: the property tables over the run's pressure and
// temperature range, the undisturbed reference column (geotherm, hydrostatic
// pressure, density), the starting 3-D fields and the constants of the solute source.
//
// Reads: run parameters, grid. Writes: state.properties, state.column,
// temperature, density, pressure, concentration. (The driver writes the
// "T_max: " console record just before calling it.)
#pragma once

#include "model/model_state.h"

namespace bhs {

void build_initial_state(ModelState& state);

}  // namespace bhs
