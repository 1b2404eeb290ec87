// The run driver. Start-up: read "Initdat" (whole, with a bound) and open
// "time.dat", read the input records, build
// the grid (the one place the run may stop on its own), the property tables,
// reference column and initial fields, set the clock, open "temper.dat". Then
// for every output time the passes of one-year steps, each step doing:
//
//   1. flow step: density and viscosity everywhere; pressure and Darcy
//      velocities on steps 1, 6, 11, ... of the pass;
//   2. heat production of the waste at the step's start time;
//   3. (first step of the run only) the record of the initial temperature;
//   4. heat step;
//   5. console time line and "temper.dat" record;
//   6. solute step, whose 20 sub-steps advance the clock by one year;
//
// and at the end of every pass the result files of that output time.
#include "driver/run.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "driver/input.h"
#include "driver/input_file.h"
#include "flow/flow_step.h"
#include "model/run_error.h"
#include "model/workers.h"
#include "output/field_file.h"
#include "output/result_files.h"
#include "setup/decay_heat.h"
#include "setup/grid.h"
#include "setup/initial_state.h"
#include "transport/heat_step.h"
#include "transport/solute_step.h"

namespace bhs {

namespace {

constexpr int unused_unit = 2;
constexpr int time_series_unit = 3;

void write_time_series_record(ModelState& state, text::TextUnits& units) {
  const int mid = state.run.zone_mid_layer;
  units.write_list_directed(time_series_unit,
                            {state.clock.time, state.temperature(1, 1, mid), state.clock.heat_production});
}

}  // namespace

void start_clock(Clock& clock) {
  clock.time = 0.0f;
  clock.dt = 1.0f;
  clock.dt_sub = clock.dt / static_cast<float>(substep_count);
  clock.dt_seconds = clock.dt * seconds_per_year;
  clock.dt_sub_seconds = clock.dt_sub * seconds_per_year;
}

int steps_of_pass(const RunParameters& run, int pass, float dt) {
  if (pass == 1) return static_cast<int>(run.output_times(1) / dt);
  const int steps = static_cast<int>((run.output_times(pass) - run.output_times(pass - 1)) / dt);
  return steps < 1 ? 1 : steps;
}

void require_finite(const ModelState& state, const Field<float>& field, const char* field_name) {
  const RunParameters& run = state.run;
  for (int k = 1; k <= run.nz; ++k)
    for (int j = 1; j <= run.ny; ++j)
      for (int i = 1; i <= run.nx; ++i)
        if (!std::isfinite(field(i, j, k))) {
          char text[200];
          std::snprintf(text, sizeof text,
                        "the %s at node (%d, %d, %d) is no longer a finite number at model time %.7g years; "
                        "the run stops without writing results from this state",
                        field_name, i, j, k, static_cast<double>(state.clock.time));
          throw NonFiniteStateError(text);
        }
}

void advance_one_step(ModelState& state, text::TextUnits& units, bool write_initial_record) {
  flow_step(state, units, state.clock.step);
  require_finite(state, state.pressure, "pressure");

  state.clock.heat_production = decay_heat(state, state.clock.time);
  if (!std::isfinite(state.clock.heat_production)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the heat production of the waste is no longer a finite number at model time %.7g years; "
                  "the run stops without writing results from this state",
                  static_cast<double>(state.clock.time));
    throw NonFiniteStateError(text);
  }
  if (write_initial_record) write_time_series_record(state, units);

  heat_step(state, state.clock.dt_seconds);
  require_finite(state, state.temperature, "temperature");

  units.console_formatted("(6h+time: ,f8.1,f10.1)", {state.clock.time});
  write_time_series_record(state, units);

  solute_step(state);
  require_finite(state, state.concentration, "concentration");
}

bool start_up(ModelState& state, text::TextUnits& units) {
  RunParameters& run = state.run;
  const std::string initdat = read_input_file("Initdat");
  units.open(unused_unit, "time.dat", text::OpenMode::keep_existing);
  read_input(run, initdat);
  check_capacities(run);
  derive_run_parameters(run);

  // A grid too small in a direction stops the run before any other check.
  if (grid_direction_is_large_enough(run.nx) && grid_direction_is_large_enough(run.ny)) {
    check_physical_input(run);
  }
  const GridOutcome grid = build_grid(state);
  if (grid != GridOutcome::built) {
    units.console_list_directed({grid == GridOutcome::too_few_nodes_x ? "Minor nx" : "Minor ny"});
    units.console_list_directed({"Press <ENTER> to finish"});
    units.console_flush();
    units.console_read_line();
    units.console_message("Stop - Program terminated.");
    units.console_flush();
    return false;
  }

  units.console_list_directed({"T_max: ", table_max_temperature});
  units.console_list_directed({});
  build_initial_state(state);
  start_clock(state.clock);
  units.open(time_series_unit, "temper.dat", text::OpenMode::truncate);
  return true;
}

void run_output_passes(ModelState& state, text::TextUnits& units, FieldFile* fields) {
  const RunParameters& run = state.run;
  if (fields != nullptr) fields->set_up(state);
  for (int pass = 1; pass <= run.output_count; ++pass) {
    state.clock.output_pass = pass;
    state.clock.steps_in_pass = steps_of_pass(run, pass, state.clock.dt);
    for (int step = 1; step <= state.clock.steps_in_pass; ++step) {
      state.clock.step = step;
      advance_one_step(state, units, pass == 1 && step == 1);
    }
    write_result_files(state, units);
    if (fields != nullptr) fields->write_output_time(state);
  }
}

RunOutcome run_simulation(ModelState& state, text::TextUnits& units, FieldFile* fields) {
  if (!start_up(state, units)) return RunOutcome::stopped_small_grid;
  // Worker threads and their storage, made once for the whole time loop.
  RunWorkers workers(state);
  run_output_passes(state, units, fields);
  units.close_all();
  units.console_flush();
  return RunOutcome::completed;
}

}  // namespace bhs
