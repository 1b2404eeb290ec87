// The release law of the tracked nuclide from the waste: the cumulative
// release grows with the waste's time in water as t^0.43, its rate follows an
// Arrhenius law in the local temperature. The constants are declared once
// here; the faithful scheme evaluates the release of a sub-step in single
// precision (Real = float), the implicit scheme the instantaneous rate in
// double (Real = double).
#pragma once

#include <cmath>

namespace bhs::release_law {

inline constexpr float kelvin_offset = 273.0f;                    // deg C to K for the Arrhenius factor
inline constexpr float reference_inverse_temperature = 0.00275f;  // 1/K, where the factor is 1
inline constexpr float activation_temperature = 7765.0f;          // K
inline constexpr float release_exponent = 0.43f;                  // exponent of the cumulative release in time (-)
inline constexpr float release_constant = 2.47e-06f;              // factor of the cumulative release (s^-0.43)

// Arrhenius factor A = exp(-E (1 / (T + 273) - 1 / T_ref)) at temperature T
// (deg C): 1 at about 90.6 deg C.
template <class Real>
Real temperature_factor(Real T) {
  const Real theta = Real(1) / (T + Real(kelvin_offset)) - Real(reference_inverse_temperature);
  return std::exp(-Real(activation_temperature) * theta);
}

}  // namespace bhs::release_law
