// Decay heat of the waste: two single nuclides decaying exponentially and two
// three-member decay chains (Bateman solution), each member's mass times its
// specific heat power, per cubic metre of waste zone.
//
// Reads: waste_density, chain_fraction_a/b, waste_age, tracked_chain.
// Writes: state.decay (its first-call set-up, member masses, parent_fraction).
#pragma once

#include "model/model_state.h"

namespace bhs {

// Volumetric heat production (W/m^3) of the waste at model time t (years).
// The first call fixes the decay constants and chain coefficients for the run.
float decay_heat(ModelState& state, float t);

// Forgets the first-call set-up, so that the next call starts from scratch.
void reset_decay_heat(ModelState& state);

}  // namespace bhs
