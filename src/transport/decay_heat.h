// Decay heat of the waste: two single nuclides decaying exponentially and two
// three-member decay chains (Bateman solution), each member's mass times its
// specific heat power, per cubic metre of waste zone; the heat step's source.
//
// Set up: `set_up_decay_heat` once the input is read. Advance:
// `advance_decay_heat` at the start time of every time step.
//
// Reads: waste_density, chain_fraction_a/b, waste_age, tracked_chain, clock.time.
// Writes: state.decay (inventory, member masses, parent_fraction), clock.heat_production.
#pragma once

#include "model/model_state.h"

namespace bhs {

// Fixes the inventory of the run from its input: heat of the single nuclides
// at age 0, parent masses, decay constants, chain coefficients and the mass
// fraction of the tracked chain's parent.
void set_up_decay_heat(ModelState& state);

// Volumetric heat production (W/m^3) of the waste at model time t (years);
// keeps the member masses of that time.
float decay_heat(ModelState& state, float t);

// The heat production at the clock's model time, into clock.heat_production.
void advance_decay_heat(ModelState& state);

}  // namespace bhs
