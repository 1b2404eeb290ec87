// Solute transport step: the concentration of the tracked nuclide advanced over
// one time step in 20 sub-steps (Douglas alternating-direction scheme with
// upwind advection, density-weighted dispersion, retardation and the release
// from the waste zone). Each sub-step first advances the model clock.
//
// Reads: velocity_x/y/z, density, temperature, grid, run parameters, reference
// column, decay.parent_fraction. Writes: concentration, clock.time, dispersion,
// transport_velocity_x/y/z, previous_pass, stage_x/y/z, the work storage (line systems, source strengths).
#pragma once

#include "model/model_state.h"

namespace bhs {

// Largest number of passes of one sub-step. A pass depends only on the
// sub-step's starting field, so the second pass reproduces the first; the bound
// only matters when non-numbers keep the convergence test from settling.
inline constexpr int max_solute_passes = 4;

class TransportWork;

// One step with the run's work storage (transport/line_sweep.h).
void advance_solute(ModelState& state, TransportWork& work);

// One step with work storage of its own (tests, benchmarks).
void advance_solute(ModelState& state);

}  // namespace bhs
