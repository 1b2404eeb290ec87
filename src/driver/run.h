// The run driver: start-up in its fixed order, the outer loop over output
// times and the inner loop of one-year time steps.
//
// Reads and writes the whole model state; owns the clock, the step counters and
// the time series "temper.dat" (unit 3).
#pragma once

#include "model/model_state.h"
#include "output/text_units.h"

namespace bhs {

class FieldFile;

enum class RunOutcome {
  completed,            // every output pass ran
  stopped_small_grid    // the grid had too few nodes: messages shown, nothing computed
};

// Runs the simulation of "Initdat" in the current directory. Throws RunError
// for unreadable or unsound input, file failures and a state that is no longer
// finite. With `fields`, the whole state of every output time also goes to
// that field file (which the caller finishes).
RunOutcome run_simulation(ModelState& state, text::TextUnits& units, FieldFile* fields = nullptr);

// Start-up: reads "Initdat" (bounded), opens "time.dat", reads and checks the input, builds
// the grid, the initial state and the clock, and opens "temper.dat". Returns
// false, after the console messages and the wait, when the grid is too small.
bool start_up(ModelState& state, text::TextUnits& units);

// The output passes: the time steps of each pass and its result files (and,
// with `fields`, the field file's output time after them).
void run_output_passes(ModelState& state, text::TextUnits& units, FieldFile* fields = nullptr);

// Sets the clock at the start of the run: time 0, one-year steps, 20 sub-steps.
void start_clock(Clock& clock);

// Number of one-year steps of output pass n, from the requested times alone.
int steps_of_pass(const RunParameters& run, int pass, float dt);

// One time step: flow, decay heat, heat, time line and record, solute.
void advance_one_step(ModelState& state, text::TextUnits& units, bool write_initial_record);

// Throws RunError naming the model time and the field when an active node of
// `field` holds a non-number or an infinity.
void require_finite(const ModelState& state, const Field<float>& field, const char* field_name);

}  // namespace bhs
