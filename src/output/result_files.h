// Result files of an output pass: the temperature map, concentration section and
// map (DSAA text grids), the temperature profile, the pressure section and the
// velocity list, all written through unit 1.
//
// Reads: temperature, concentration, pressure, velocity_x/z, flow.max_speed,
// grid, run parameters, clock.output_pass. Writes: the files; line.tri_solution
// as the row buffer.
#pragma once

#include "model/model_state.h"
#include "output/text_units.h"

namespace bhs {

void write_result_files(ModelState& state, text::TextUnits& units);

}  // namespace bhs
