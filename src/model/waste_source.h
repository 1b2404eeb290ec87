// The source flag of the wells: the waste inventory per metre of well scaled
// by the release factor, r_w^2 * waste_density * release_area_factor * pi
// (kg/m), with pi rounded to 3.14 as the inventory formula has it. A well
// releases the tracked nuclide into the pore water of its waste-zone nodes only
// where the flag exceeds 1e-5 kg/m: start-up sets the flag of every waste-zone
// layer (setup/initial_state.cpp), the release rate tests it
// (transport/release_rate.cpp), and the input check refuses a zero
// release_divisor only for wells that release (driver/input.cpp).
#pragma once

#include "model/arithmetic.h"
#include "model/model_state.h"

namespace bhs {

inline constexpr float circle_constant = 3.14f;     // pi as the inventory formula rounds it
inline constexpr float source_threshold = 1.0e-5f;  // kg/m: a flag at or below it releases nothing

// The source flag of every well of the run in its waste zone (kg/m).
inline float source_flag(const RunParameters& run) {
  return square(run.well_radius) * run.waste_density * run.release_area_factor * circle_constant;
}

// Whether a well with source flag `flag` releases solute (false for a NaN).
inline bool releases_solute(float flag) { return flag > source_threshold; }

}  // namespace bhs
