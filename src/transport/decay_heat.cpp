// Volumetric heat production of the waste (W per m^3 of waste zone) at a model
// time: two single nuclides decaying exponentially plus two three-member decay
// chains that start with the parent alone, each member contributing its mass
// times its specific heat power. The driver advances it once per time step; the
// heat step uses the result as its source.
//
// Set up once at start-up: the initial heat of the single nuclides, the initial
// parent masses, the decay constants and the chain coefficients for the run,
// and the mass fraction of the tracked chain's parent used by the solute
// release. Decay constants and member masses are double precision; the
// coefficients and the heat production are single precision, and a single
// operand of a double formula is widened explicitly (wide()).
#include "transport/decay_heat.h"

#include <array>
#include <cmath>

#include "model/arithmetic.h"
#include "model/decay_heat_law.h"

namespace bhs {

using namespace decay_law;

void set_up_decay_heat(ModelState& state) {
  DecayHeatState& decay = state.decay;
  const RunParameters& run = state.run;

  decay.a1 = run.waste_density * single_fraction_1 * single_power_1;
  decay.a2 = run.waste_density * single_fraction_2 * single_power_2;
  const float chain_parent_fraction = run.chain_fraction_b * run.chain_fraction_a;

  for (int c = 1; c <= 2; ++c) {
    decay.p0[c] = parent_share[c] * run.waste_density * chain_parent_fraction;
    // lambda = ln 2 / half-life, a single-precision quotient kept in double.
    for (int j = 1; j <= 3; ++j) {
      decay.lambda[j][c] = static_cast<double>(log2_per_year_seconds / half_life_years[j][c]);
    }
    // b1 = A2 lambda1 / A1 p0 and b2 = b1 A3 lambda2 / A2: the mass numbers turn
    // the decayed mass of a member into the mass of its daughter. In b2 the
    // product b1 A3 is single precision: it has no double operand yet.
    decay.b1[c] =
        static_cast<float>(wide(mass_number[2][c]) * decay.lambda[1][c] / wide(mass_number[1][c]) * wide(decay.p0[c]));
    decay.b2[c] =
        static_cast<float>(wide(decay.b1[c] * mass_number[3][c]) * decay.lambda[2][c] / wide(mass_number[2][c]));
  }
  // A chain number outside 1..2 tracks no parent: nothing is released.
  const bool known_chain = run.tracked_chain == 1 || run.tracked_chain == 2;
  decay.parent_fraction = known_chain ? parent_share[run.tracked_chain] * chain_parent_fraction : 0.0f;
}

float decay_heat(ModelState& state, float t) {
  return heat_production_at(state.decay, state.run.waste_age, t, state.decay.member_mass);
}

void advance_decay_heat(ModelState& state) { state.clock.heat_production = decay_heat(state, state.clock.time); }

}  // namespace bhs
