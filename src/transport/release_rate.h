// Release rate of the tracked nuclide from the waste zone of a well: a t^0.43
// release over the sub-step's interval with an Arrhenius temperature factor.
//
// Reads: column.zone_source_flag, column.release_scale, decay.parent_fraction.
#pragma once

#include "model/model_state.h"

namespace bhs {

// Rate r (1/s) for well m (0 = none) in layer k over the model-time interval
// [t1, t2] (years), at temperature T (deg C) and water density rho (kg/m^3).
float release_rate(const ModelState& state, int m, float t1, float t2, float T, float rho, int k);

}  // namespace bhs
