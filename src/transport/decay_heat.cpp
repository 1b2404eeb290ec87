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

namespace bhs {
namespace {

// Single nuclides: mass fraction in the waste, specific heat power (W/kg) and
// decay rate (1/year).
constexpr float single_fraction_1 = 0.003f;
constexpr float single_power_1 = 435.0f;
constexpr float single_rate_1 = 0.022977455f;
constexpr float single_fraction_2 = 0.0001f;
constexpr float single_power_2 = 1070.0f;
constexpr float single_rate_2 = 0.024062501f;

// Decay chains c = 1, 2 (index 0 unused), members j = 1..3 (index 0 unused).
constexpr std::array<float, 3> parent_share = {0.0f, 0.9f, 0.1f};
constexpr std::array<std::array<float, 3>, 4> half_life_years = {{
    {0.0f, 0.0f, 0.0f},
    {0.0f, 433.0f, 18.1f},
    {0.0f, 2.14e6f, 6537.0f},
    {0.0f, 1.59e5f, 2.3e7f},
}};
constexpr std::array<std::array<float, 3>, 4> mass_number = {{
    {0.0f, 0.0f, 0.0f},
    {0.0f, 241.0f, 244.0f},
    {0.0f, 237.0f, 240.0f},
    {0.0f, 233.0f, 236.0f},
}};
constexpr std::array<std::array<float, 3>, 4> member_heat_power = {{
    {0.0f, 0.0f, 0.0f},
    {0.0f, 114.7f, 2842.0f},
    {0.0f, 0.0207f, 7.0f},
    {0.0f, 0.203f, 0.0013f},
}};

// ln 2 / seconds per year: lambda (1/s) = this / half-life (years).
constexpr float log2_per_year_seconds = 2.2e-8f;

}  // namespace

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
  DecayHeatState& decay = state.decay;
  const float waste_age_years = state.run.waste_age + t;
  const float ts = waste_age_years * seconds_per_year;

  // Member masses of a three-member chain starting with the parent alone:
  //   m1 = p0 e1
  //   m2 = b1 / (l2 - l1) (e1 - e2)
  //   m3 = b2 / (l2 - l1) (e1 / (l3 - l1) - e2 / (l3 - l2)) + b2 / (l3 - l2) / (l3 - l1) e3
  // with ej = exp(-lj ts).
  for (int c = 1; c <= 2; ++c) {
    const double l1 = decay.lambda[1][c];
    const double l2 = decay.lambda[2][c];
    const double l3 = decay.lambda[3][c];
    const double e1 = std::exp(-l1 * wide(ts));
    const double e2 = std::exp(-l2 * wide(ts));
    const double e3 = std::exp(-l3 * wide(ts));
    const double b1 = wide(decay.b1[c]);
    const double b2 = wide(decay.b2[c]);
    decay.member_mass[1][c] = wide(decay.p0[c]) * e1;
    decay.member_mass[2][c] = b1 / (l2 - l1) * (e1 - e2);
    decay.member_mass[3][c] = b2 / (l2 - l1) * (e1 / (l3 - l1) - e2 / (l3 - l2)) + b2 / (l3 - l2) / (l3 - l1) * e3;
  }

  // q = a1 exp(-k1 age) + a2 exp(-k2 age) + sum over chains and members of P m,
  // each partial sum rounded to single precision.
  float q =
      decay.a1 * std::exp(-single_rate_1 * waste_age_years) + decay.a2 * std::exp(-single_rate_2 * waste_age_years);
  for (int c = 1; c <= 2; ++c) {
    for (int j = 1; j <= 3; ++j) {
      q = static_cast<float>(wide(q) + wide(member_heat_power[j][c]) * decay.member_mass[j][c]);
    }
  }
  return q;
}

void advance_decay_heat(ModelState& state) { state.clock.heat_production = decay_heat(state, state.clock.time); }

}  // namespace bhs
