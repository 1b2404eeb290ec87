// The run driver of the implicit scheme (--scheme=implicit): the same
// start-up and files as every run, the time loop of src/implicit/ instead of
// the one-year steps.
//
// With several processes (mpirun -n N) process 0 is the run as always: it
// takes the directory's lock, reads "Initdat" and writes every file; the other
// processes hold their parts of the grid, receive the input from process 0
// and write nothing. The result files are the same whatever N.
#pragma once

#include <string>

#include "driver/run.h"
#include "model/model_state.h"
#include "output/text_units.h"

namespace bhs {

class FieldFile;

// Process 0: runs the simulation of `initdat` (the bytes of "Initdat") with
// the implicit scheme; `fields` as in run_simulation. Throws RunError or
// NonFiniteStateError as a run of the faithful scheme does.
RunOutcome run_implicit_simulation(ModelState& state, text::TextUnits& units, const RunOptions& options,
                                   FieldFile* fields, const std::string& initdat);

// Every other process: takes its part of the run that process 0 leads.
// Returns the exit status of the process.
int run_implicit_worker(const RunOptions& options);

// The console line and field-file attribute of a run of the implicit scheme.
std::string implicit_scheme_note(const RunOptions& options);

}  // namespace bhs
