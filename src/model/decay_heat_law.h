// The decay heat of the waste as a law of its age: two single nuclides that
// decay exponentially and two three-member decay chains that start with the
// parent alone (closed-form member masses), each member contributing its mass
// times its specific heat power. One formula serves both schemes: the faithful
// scheme evaluates it in single precision with its partial sums rounded to
// single (Real = float), the implicit scheme in double (Real = double).
//
// The inventory (initial heats, parent masses, decay constants and chain
// coefficients) is fixed once at start-up in DecayHeatState.
#pragma once

#include <array>
#include <cmath>

#include "model/arithmetic.h"
#include "model/model_state.h"

namespace bhs::decay_law {

// Single nuclides: mass fraction in the waste, specific heat power (W/kg) and
// decay rate (1/year).
inline constexpr float single_fraction_1 = 0.003f;
inline constexpr float single_power_1 = 435.0f;
inline constexpr float single_rate_1 = 0.022977455f;
inline constexpr float single_fraction_2 = 0.0001f;
inline constexpr float single_power_2 = 1070.0f;
inline constexpr float single_rate_2 = 0.024062501f;

// Decay chains c = 1, 2 (index 0 unused), members j = 1..3 (index 0 unused).
inline constexpr std::array<float, 3> parent_share = {0.0f, 0.9f, 0.1f};
inline constexpr std::array<std::array<float, 3>, 4> half_life_years = {{
    {0.0f, 0.0f, 0.0f},
    {0.0f, 433.0f, 18.1f},
    {0.0f, 2.14e6f, 6537.0f},
    {0.0f, 1.59e5f, 2.3e7f},
}};
inline constexpr std::array<std::array<float, 3>, 4> mass_number = {{
    {0.0f, 0.0f, 0.0f},
    {0.0f, 241.0f, 244.0f},
    {0.0f, 237.0f, 240.0f},
    {0.0f, 233.0f, 236.0f},
}};
inline constexpr std::array<std::array<float, 3>, 4> member_heat_power = {{
    {0.0f, 0.0f, 0.0f},
    {0.0f, 114.7f, 2842.0f},
    {0.0f, 0.0207f, 7.0f},
    {0.0f, 0.203f, 0.0013f},
}};

// ln 2 / seconds per year: lambda (1/s) = this / half-life (years).
inline constexpr float log2_per_year_seconds = 2.2e-8f;

// Volumetric heat production of the waste (W/m^3 of waste zone) at model time
// t (years) for waste `waste_age` years old at time 0; the member masses of
// the chains (kg/m^3) go to `member_mass`. With Real = float every partial sum
// is rounded to single precision and a single operand of a double formula is
// widened; with Real = double nothing is rounded to single.
template <class Real>
Real heat_production_at(const DecayHeatState& decay, float waste_age, Real t,
                        std::array<std::array<double, 3>, 4>& member_mass) {
  const Real waste_age_years = Real(waste_age) + t;
  const Real ts = waste_age_years * Real(seconds_per_year);

  // Member masses of a three-member chain starting with the parent alone:
  //   m1 = p0 e1
  //   m2 = b1 / (l2 - l1) (e1 - e2)
  //   m3 = b2 / (l2 - l1) (e1 / (l3 - l1) - e2 / (l3 - l2)) + b2 / (l3 - l2) / (l3 - l1) e3
  // with ej = exp(-lj ts).
  for (int c = 1; c <= 2; ++c) {
    const double l1 = decay.lambda[1][c];
    const double l2 = decay.lambda[2][c];
    const double l3 = decay.lambda[3][c];
    const double e1 = std::exp(-l1 * double(ts));
    const double e2 = std::exp(-l2 * double(ts));
    const double e3 = std::exp(-l3 * double(ts));
    const double b1 = wide(decay.b1[c]);
    const double b2 = wide(decay.b2[c]);
    member_mass[1][c] = wide(decay.p0[c]) * e1;
    member_mass[2][c] = b1 / (l2 - l1) * (e1 - e2);
    member_mass[3][c] = b2 / (l2 - l1) * (e1 / (l3 - l1) - e2 / (l3 - l2)) + b2 / (l3 - l2) / (l3 - l1) * e3;
  }

  // q = a1 exp(-k1 age) + a2 exp(-k2 age) + sum over chains and members of P m.
  Real q = Real(decay.a1) * std::exp(-Real(single_rate_1) * waste_age_years) +
           Real(decay.a2) * std::exp(-Real(single_rate_2) * waste_age_years);
  for (int c = 1; c <= 2; ++c) {
    for (int j = 1; j <= 3; ++j) {
      q = static_cast<Real>(double(q) + wide(member_heat_power[j][c]) * member_mass[j][c]);
    }
  }
  return q;
}

}  // namespace bhs::decay_law
