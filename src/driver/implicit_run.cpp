// The run driver of the implicit scheme. Process 0, in this order:
//
//   1. starts MPI and the solver library (before any file is touched) and
//      hands the bytes of "Initdat" to the other processes;
//   2. start-up as every run: input, grid (refined with --refine), property
//      tables, reference column, initial fields, "temper.dat" with the record
//      of the initial state at time 0;
//   3. sets up the coupled system of src/implicit/ and says so on the console
//      (the scheme, the zone its control volumes hold);
//   4. for every output time: advances the system to that time exactly, one
//      "temper.dat" record and console time line per accepted step, then the
//      result files (and the field file's output time);
//   5. a closing console line with the steps taken.
//
// The other processes do 1 to 4 without a file or a console line.
#include "driver/implicit_run.h"

#include <mpi.h>

#include <cstdio>
#include <memory>
#include <string>

#include "driver/input.h"
#include "implicit/implicit_scheme.h"
#include "model/run_error.h"
#include "output/field_file.h"
#include "output/result_files.h"
#include "setup/grid.h"
#include "setup/initial_state.h"
#include "setup/refinement.h"
#include "transport/decay_heat.h"

namespace bhs {
namespace {

constexpr int time_series_unit = 3;

// The input handed from process 0 to the others: its length, then its bytes
// (a negative length when process 0 does not run).
void share_input(std::string& initdat) {
  long long length = static_cast<long long>(initdat.size());
  MPI_Bcast(&length, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  if (length < 0) throw RunError("process 0 did not start the run");
  initdat.resize(static_cast<std::size_t>(length));
  if (length > 0) MPI_Bcast(initdat.data(), static_cast<int>(length), MPI_CHAR, 0, MPI_COMM_WORLD);
}

// The model of `initdat` without a file or a console line, as start-up builds
// it: false when the grid is too small to run.
bool build_model(ModelState& state, const std::string& initdat, int refine) {
  RunParameters& run = state.run;
  read_input(run, initdat);
  check_capacities(run);
  derive_run_parameters(run);
  if (grid_direction_is_large_enough(run.nx) && grid_direction_is_large_enough(run.ny)) check_physical_input(run);
  if (build_grid(state) != GridOutcome::built) return false;
  if (refine > 1) {
    refine_grid(state, refine);
    size_fields(state, field_shape(run.nx, run.ny, run.nz));
  }
  build_initial_state(state);
  set_up_decay_heat(state);
  return true;
}

ImplicitSettings settings_of(const RunOptions& options) {
  ImplicitSettings settings;
  settings.time_tolerance = options.time_tolerance;
  return settings;
}

void write_record(text::TextUnits& units, double time, double temperature, double heat) {
  units.write_list_directed(time_series_unit, {float(time), float(temperature), float(heat)});
}

// The zone the control volumes hold against the one asked for.
std::string zone_note(const ImplicitZone& zone) {
  char text[320];
  std::snprintf(text, sizeof text,
                "Waste zone: Initdat asks for %.6g m and %.6g m2 of wells in the block; the control volumes "
                "hold %.6g m and %.6g m2",
                zone.asked_length, zone.asked_area, zone.held_length, zone.held_area);
  return text;
}

std::string statistics_note(const ImplicitStatistics& statistics) {
  char text[320];
  std::snprintf(text, sizeof text,
                "Implicit scheme: %ld steps kept, %ld tried again, %.3g to %.3g years long; %ld Newton and %ld "
                "linear iterations",
                statistics.accepted_steps, statistics.rejected_steps, statistics.shortest_step, statistics.longest_step,
                statistics.newton_iterations, statistics.linear_iterations);
  return text;
}

}  // namespace

std::string implicit_scheme_note(const RunOptions& options) {
  char text[240];
  std::snprintf(text, sizeof text,
                "Scheme: implicit (--scheme=implicit): T, c and flow solved together in double precision, BDF2 steps "
                "for a relative error of %.3g; results differ from the faithful scheme",
                options.time_tolerance);
  return text;
}

RunOutcome run_implicit_simulation(ModelState& state, text::TextUnits& units, const RunOptions& options,
                                   FieldFile* fields, const std::string& initdat) {
  // 1. MPI and the solver library, then the input for the other processes.
  start_implicit_solvers();
  std::string shared = initdat;
  share_input(shared);

  // 2. Start-up; the field file names the scheme from its first definition on.
  const std::string note = implicit_scheme_note(options);
  if (fields != nullptr) {
    fields->set_scheme_note(note);
    fields->set_flow_note(
        "coupled: the steady pressure of the density-driven flow solved with the temperature and "
        "concentration at every time step (--scheme=implicit)");
    if (options.refine > 1) fields->set_grid_note(refined_grid_note(options));
  }
  if (!start_up(state, units, initdat, TimeSeriesStart::new_file, fields, options.refine, nullptr)) {
    return RunOutcome::stopped_small_grid;
  }

  // 3. The coupled system.
  ImplicitScheme scheme(state, settings_of(options));
  for (const std::string& line : {note, zone_note(scheme.zone())}) {
    units.console_list_directed({line.c_str()});
  }
  units.console_list_directed({});
  write_record(units, 0.0, double(state.temperature(1, 1, state.run.zone_mid_layer)), double(decay_heat(state, 0.0f)));

  // 4. The output passes.
  const ImplicitScheme::StepObserver record = [&units](const ImplicitStep& step) {
    units.console_formatted("(6h+time: ,f8.1,f10.1)", {float(step.time)});
    write_record(units, step.time, step.well_temperature, step.heat_production);
  };
  const RunParameters& run = state.run;
  for (int pass = 1; pass <= run.output_count; ++pass) {
    scheme.advance_to(double(run.output_times(pass)), record);
    scheme.copy_state_to(state);
    state.clock.output_pass = pass;
    state.clock.time = run.output_times(pass);
    write_result_files(state, units);
    if (fields != nullptr) fields->write_output_time(state);
  }

  // 5. What the steps were.
  units.console_list_directed({});
  const std::string summary = statistics_note(scheme.statistics());
  units.console_list_directed({summary.c_str()});
  units.close_all();
  units.console_flush();
  return RunOutcome::completed;
}

int run_implicit_worker(const RunOptions& options) {
  try {
    std::string initdat;
    share_input(initdat);
    auto state = std::make_unique<ModelState>();
    reset_model_state(*state);
    if (!build_model(*state, initdat, options.refine)) return 0;
    ImplicitScheme scheme(*state, settings_of(options));
    const ImplicitScheme::StepObserver none;
    for (int pass = 1; pass <= state->run.output_count; ++pass) {
      scheme.advance_to(double(state->run.output_times(pass)), none);
      scheme.copy_state_to(*state);
    }
    return 0;
  } catch (const NonFiniteStateError&) {
    // Process 0 meets the same failure of the collective solve and reports it.
    return 3;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "boreholesim (process %d): %s\n", implicit_rank(), error.what());
    abort_other_processes(1);
    return 1;
  }
}

}  // namespace bhs
