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

// One time step of clock.dt_seconds with the run's work storage
// (transport/line_sweep.h).
void advance_heat(ModelState& state, TransportWork& work);

// The same with work storage of its own (tests, benchmarks).
void advance_heat(ModelState& state);

}  // namespace bhs
