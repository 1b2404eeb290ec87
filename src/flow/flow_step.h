// Flow step: water density and viscosity at every node every time step, and on
// steps 1, 6, 11, ... of a pass the pressure of the density-driven flow (a
// pseudo-time march of sweeps, one implicit layer solve per interior layer) and
// the Darcy velocities.
//
// Reads: temperature, the reference column, grid, run parameters, property table.
// Writes: density, viscosity, relative_kinematic_viscosity, pressure,
// pressure_iterate, velocity_x/y/z, state.flow, state.layer. Console: the sweep
// progress lines.
#pragma once

#include "model/model_state.h"
#include "output/text_units.h"

namespace bhs {

// One flow step of the driver; `step` is the ordinal of the time step in its pass.
void flow_step(ModelState& state, text::TextUnits& units, int step);

// Phase 1: density, viscosity and relative kinematic viscosity of every node, and C0.
void refresh_fluid_properties(ModelState& state);
// Phase 2: the sweeps for the pressure, with their console lines.
void solve_pressure(ModelState& state, text::TextUnits& units);
// Fills state.layer with the five-point system of interior layer k from the
// previous sweep's pressure, and the interior of its guess plane; the one-layer
// path that the batched sweep reproduces.
void assemble_layer_system(ModelState& state, int k);
// Phase 3: Darcy velocities of the interior nodes and max_speed.
void compute_darcy_velocities(ModelState& state);

}  // namespace bhs
