// Rate at which the tracked nuclide enters the pore water at a waste-zone node
// of a well during one solute sub-step. The cumulative release grows with the
// waste's time in water as t^0.43; its rate follows an Arrhenius law in the
// local temperature; the inventory factors come from start-up, and dividing by
// the water density turns the released mass into a concentration rate.
#include "transport/release_rate.h"

#include <cmath>

#include "model/physical_constants.h"
#include "model/release_law.h"
#include "model/waste_source.h"

namespace bhs {

using namespace release_law;

float release_rate(const ModelState& state, int m, float t1, float t2, float T, float rho, int k) {
  // Only a node of a well, in a layer of the block whose source flag is set, releases.
  if (m < 1 || m > well_count || k < 1 || k > state.column.zone_source_flag[m].count()) return 0.0f;
  if (!releases_solute(state.column.zone_source_flag[m](k))) return 0.0f;

  // A = exp(-E (1 / (T + 273) - 1 / T_ref))
  const float arrhenius = temperature_factor(T);

  // G = (tau2^0.43 - tau1^0.43) A k_r, times in seconds
  const float tau1 = t1 * seconds_per_year;
  const float tau2 = t2 * seconds_per_year;
  const float released =
      (std::pow(tau2, release_exponent) - std::pow(tau1, release_exponent)) * arrhenius * release_constant;

  // r = parent_fraction * release_scale * G / rho
  return state.decay.parent_fraction * state.column.release_scale * released / rho;
}

}  // namespace bhs
