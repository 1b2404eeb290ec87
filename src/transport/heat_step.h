// Heat transport step: conduction, upwind advection by the Darcy velocities and
// the waste's heat source, advanced by one time step with three
// alternating-direction sweeps (x, y, z), each a Crank-Nicolson solve along one
// grid direction with the other directions explicit.
//
// Reads: temperature, density, velocity_x/y/z, grid, reference column, run
// parameters, clock.heat_production. Writes: temperature, stage_x/y/z, the work storage's line systems.
#pragma once

#include "model/model_state.h"

namespace bhs {

class TransportWork;

// One step with the run's work storage (transport/line_sweep.h).
void heat_step(ModelState& state, float dt_seconds, TransportWork& work);

// One step with work storage of its own (tests, benchmarks).
void heat_step(ModelState& state, float dt_seconds);

}  // namespace bhs
