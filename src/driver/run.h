// The run driver: start-up in its fixed order, the outer loop over output
// times and the inner loop of one-year time steps.
//
// Reads and writes the whole model state; owns the clock, the step counters and
// the time series "temper.dat" (unit 3). With checkpoints on it also writes
// "checkpoint.bhs" (driver/checkpoint.h) and can continue a run from it.
#pragma once

#include <memory>
#include <string>

#include "driver/checkpoint.h"
#include "flow/flow_step.h"
#include "model/model_state.h"
#include "output/text_units.h"

namespace bhs {

class FieldFile;
class FlowCheck;
class TransportWork;

enum class RunOutcome {
  completed,               // every output pass ran
  stopped_small_grid,      // the grid had too few nodes: messages shown, nothing computed
  stopped_with_checkpoint  // SIGTERM came: a checkpoint was written at the end of a step
};

// What the command line asks of a run besides the simulation itself, as
// driver/options.def declares it; only the steady flow, the perturbation and
// the refinement change result files.
// The discretization of a run: the faithful one-year alternating-direction
// scheme, or the implicit scheme of src/implicit/.
enum class Scheme { faithful, implicit };

struct RunOptions {
  bool checkpoint = false;           // write "checkpoint.bhs" as the run goes on
  double checkpoint_minutes = 30.0;  // wall time after which a step ends with a checkpoint
  bool resume = false;               // continue from "checkpoint.bhs" (implies checkpoint)
  // The flow (these may change results; a run that uses them says so):
  bool steady_flow = false;  // every flow update takes the steady pressure instead of the march's
  bool flow_check = false;   // every march update is also compared with the steady flow ("flow_check.csv")
  double steady_tolerance = steady_default_tolerance;  // relative residual of the steady solves
  bool keep_hierarchy = false;  // the steady solves keep hypre's multigrid hierarchy across updates
  SteadyPreconditioner steady_preconditioner = SteadyPreconditioner::boomeramg;
  Perturbation perturbation{};       // seeded random rounding of the stored fields (none by default)
  int refine = 1;                    // cells of Initdat's grid divided into refine^3 (1: the grid as given)
  Scheme scheme = Scheme::faithful;  // the discretization
  double time_tolerance = 1.0e-4;    // relative error per step of the implicit scheme's time integration
  int refine_time = 1;               // the refined grid's time step divided further into refine_time
  std::string fields_path;           // the field file to write ("" for none)
};

class FlowCheckFile;

// The flow of the updates besides the march: the steady solve that replaces
// it, or the check that compares it with the steady flow (either or none).
struct FlowExtras {
  SteadyFlow* steady = nullptr;
  FlowCheck* check = nullptr;
  FlowCheckFile* check_file = nullptr;
};

// Runs the simulation of "Initdat" in the current directory. Throws RunError
// for unreadable or unsound input, file failures, a checkpoint that cannot be
// resumed and a state that is no longer finite. With `fields`, the whole state
// of every output time also goes to that field file (which the caller
// finishes).
RunOutcome run_simulation(ModelState& state, text::TextUnits& units, const RunOptions& options = {},
                          FieldFile* fields = nullptr);

// The work storage of the time loop, made by start-up for the run's grid:
// the flow update's and the heat and solute sweeps'.
// With `flow_options` asking for them, also the steady flow's solver and the
// flow check, made with the rest before the first write.
struct LoopWork {
  LoopWork();
  ~LoopWork();
  std::unique_ptr<FlowWork> flow;
  std::unique_ptr<TransportWork> transport;
  const RunOptions* flow_options = nullptr;
  std::unique_ptr<SteadyFlow> steady;
  std::unique_ptr<FlowCheck> check;
};

// How start-up opens "temper.dat": emptied for a new run, or kept (already cut
// back to its checkpoint) and continued at its end.
enum class TimeSeriesStart { new_file, continued };

// Start-up from `initdat`, the bytes of "Initdat" (read whole with its bound,
// driver/input_file.h): reads and checks the input, builds the grid, opens
// "time.dat", builds the initial state and the clock, sets up `fields` when
// given, and opens "temper.dat" last. Returns false, after the console
// messages and the wait, when the grid is too small.
// With `refine` above 1 the grid of "Initdat" is refined (setup/refinement.h),
// the run's grid, size, memory and estimated time are shown and the fields
// sized for the grid before any file is opened. With `work`, the work storage
// of the time loop is made for the grid, also before any file is opened. A
// refined grid whose storage does not fit in memory is refused (RunError)
// with nothing written. `refine_time` divides the time step further.
bool start_up(ModelState& state, text::TextUnits& units, const std::string& initdat,
              TimeSeriesStart time_series = TimeSeriesStart::new_file, FieldFile* fields = nullptr, int refine = 1,
              LoopWork* work = nullptr, int refine_time = 1);

// The output passes from `from` on: the time steps of each pass and its
// result files (and, with `fields`, the field file's output time after them);
// with `checkpoints` a checkpoint follows each pass and every step where one
// is due. Returns stopped_with_checkpoint when SIGTERM asked the run to stop,
// completed otherwise.
RunOutcome run_output_passes(ModelState& state, FlowWork& flow, TransportWork& transport, text::TextUnits& units,
                             const RunPlace& from, CheckpointWriter* checkpoints, FieldFile* fields = nullptr,
                             const FlowExtras& extras = {});

// The console line and field-file attribute of a run with the steady flow.
std::string steady_flow_note(const RunOptions& options);

// The console line and field-file attribute of a run on a refined grid or
// with a refined time step; "" for neither.
std::string refined_grid_note(const RunOptions& options);

// Sets the clock at the start of the run: time 0, steps of 1 / steps_per_year
// years (one year unrefined: R K steps a year with --refine R --refine-time K),
// 20 sub-steps, a flow update every flow_period years.
void start_clock(Clock& clock, int steps_per_year = 1);

// Number of one-year steps of output pass n, from the requested times alone.
int steps_of_pass(const RunParameters& run, int pass, float dt);

// One time step: flow, decay heat, heat, time line and record, solute.
// `flow` and `transport` are the work storage of the flow update and of the
// heat and solute sweeps, made once before the time loop.
void advance_one_step(ModelState& state, FlowWork& flow, TransportWork& transport, text::TextUnits& units,
                      bool write_initial_record, const FlowExtras& extras = {});

// Throws RunError naming the model time and the field when an active node of
// `field` holds a non-number or an infinity.
void require_finite(const ModelState& state, const Field<float>& field, const char* field_name);

}  // namespace bhs
