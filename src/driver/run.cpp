// The run driver. Start-up: read "Initdat" once (whole, with a bound; the same
// bytes serve the checkpoint checksum and the field file) and open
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
// In a perturbed run (--perturb) the fields a step has just updated are
// randomly rounded right after it (model/perturbation.h): pressure and
// velocities after a flow update, temperature after the heat step,
// concentration after the solute step, as far as the run's scope covers them.
//
// and at the end of every pass the result files of that output time.
//
// With the steady flow, step 1 takes the steady pressure on its flow updates
// instead of the march's; with the flow check, each march update is followed
// by its comparison with the steady flow, a row of "flow_check.csv".
//
// With checkpoints on, "checkpoint.bhs" is written after every pass and after
// every step that ends a set wall time after the last one (or after SIGTERM),
// and a resumed run starts from the checkpoint's step: the start-up runs as
// always (the grid, tables and reference column are rebuilt from "Initdat"),
// then the kept state replaces the initial one and "temper.dat", cut back to
// the checkpoint's records, is continued.
#include "driver/run.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "driver/flow_console.h"
#include "driver/implicit_run.h"
#include "driver/input.h"
#include "driver/input_file.h"
#include "driver/options.h"
#include "driver/process_life.h"
#include "driver/run_directory_check.h"
#include "flow/flow_check.h"
#include "flow/flow_step.h"
#include "model/run_error.h"
#include "output/field_file.h"
#include "output/flow_check_file.h"
#include "output/result_files.h"
#include "setup/grid.h"
#include "setup/initial_state.h"
#include "setup/refinement.h"
#include "transport/decay_heat.h"
#include "transport/heat_step.h"
#include "transport/line_sweep.h"
#include "transport/solute_step.h"

namespace bhs {

namespace {

constexpr int unused_unit = 2;
constexpr int time_series_unit = 3;

void write_time_series_record(ModelState& state, text::TextUnits& units) {
  const int mid = state.run.zone_mid_layer;
  units.write_list_directed(time_series_unit,
                            {state.clock.time, state.temperature(1, 1, mid), state.clock.heat_production});
  ++state.clock.time_series_records;
}

// Randomly rounds `values`, just updated by the subsystem of `scope`, when the
// run is perturbed in that scope. The time step of the hash is the output
// pass and the step within it, which a resumed run restores.
void perturb_if_asked(ModelState& state, PerturbationScope scope, Field<float>& values, PerturbedField field) {
  if (!state.perturbation.covers(scope)) return;
  const std::uint64_t step =
      (std::uint64_t(std::uint32_t(state.clock.output_pass)) << 32) | std::uint64_t(std::uint32_t(state.clock.step));
  perturb_field(values, state.run, state.perturbation, step, field);
}

// The console record of a perturbed run, before its first time line.
void show_perturbation(ModelState& state, text::TextUnits& units) {
  if (!state.perturbation.active()) return;
  const std::string text = "Perturbed run: stored fields randomly rounded after each update, " +
                           describe_perturbation(state.perturbation) + "; results differ from an unperturbed run";
  units.console_list_directed({text.c_str()});
  units.console_list_directed({});
}

// The console record that says where a resumed run goes on, followed by the
// empty record that the time lines overwrite.
void show_resume_place(ModelState& state, text::TextUnits& units, const RunPlace& place) {
  char text[160];
  if (place.results_written) {
    std::snprintf(text, sizeof text, "Resumed from %s at model time %.1f years, after output pass %d",
                  checkpoint_file_name, static_cast<double>(state.clock.time), place.pass);
  } else {
    std::snprintf(text, sizeof text, "Resumed from %s at model time %.1f years, output pass %d after step %d",
                  checkpoint_file_name, static_cast<double>(state.clock.time), place.pass, place.steps_done);
  }
  units.console_list_directed({text});
  units.console_list_directed({});
}

// CPU time of one node in one time step, the march's flow updates included,
// as measured with one thread on conduction runs of 41 x 41 x 21 nodes
// (11 microseconds) and 81 x 81 x 41 nodes (9.7 microseconds); only the
// estimate shown before a refined run uses it.
constexpr double seconds_per_node_step = 1.0e-5;

// Bytes per unknown of a steady solve at its peak (the system's rows, the
// solver's matrix, its multigrid hierarchy and Krylov vectors), as measured
// on the reference input refined 4 times (3.05 million unknowns: a peak of
// 1020 MB against 1016 MB estimated with 80), with a margin.
constexpr double steady_solve_bytes_per_unknown = 88.0;

// Bytes of what a run on the grid of state.run holds that grows with its
// grid: the fields of the state, the grid's tables, and the work storage of
// the time loop (the sweeps' couplings and lines, the flow's layer terms and
// lane storage) for the run's threads; with `flow` asking for them, the
// steady solve's storage and the flow check's fields.
double grid_memory_bytes(const ModelState& state, const RunOptions* flow) {
  const RunParameters& run = state.run;
  const FieldShape shape = field_shape(run.nx, run.ny, run.nz);
  int state_fields = 0;
  for_each_field(state, [&state_fields](const Field<float>&) { ++state_fields; });
  const double nodes = double(shape.layer_size()) * double(shape.layers);
  const double grid_tables = double(shape.layer_size()) * (sizeof(float) + sizeof(int));
  double bytes = double(state_fields) * nodes * sizeof(float) + grid_tables +
                 TransportWork::bytes(worker_thread_count(), shape) + FlowWork::bytes(run);
  if (flow != nullptr && (flow->steady_flow || flow->flow_check)) {
    const double unknowns = double(run.nx - 1) * double(run.ny - 1) * double(run.nz - 2);
    bytes += unknowns * steady_solve_bytes_per_unknown;
    // The flow check's steady pressure and velocities.
    if (flow->flow_check) bytes += 4.0 * nodes * sizeof(float);
  }
  return bytes;
}

// Bytes the process can still take: the main memory and swap space of the
// machine, or less when a limit of the process's address space is set
// (ulimit -v), less what the process already maps.
double available_memory_bytes() {
  struct sysinfo info {};
  double bytes =
      ::sysinfo(&info) == 0 ? (double(info.totalram) + double(info.totalswap)) * double(info.mem_unit) : HUGE_VAL;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    bytes = std::min(bytes, double(limit.rlim_cur) - double(pages) * double(::sysconf(_SC_PAGESIZE)));
  }
  return bytes;
}

// The refined run's grid, node count, memory and estimated time, shown
// before the run writes anything. Throws RunError when an output pass takes
// more steps than a 32-bit count holds.
std::string refined_grid_size(const ModelState& state, const RunOptions* flow) {
  const RunParameters& run = state.run;
  long long steps = 0;
  for (int pass = 1; pass <= run.output_count; ++pass) {
    const long long pass_steps =
        static_cast<long long>(steps_of_pass(run, pass, 1.0f)) * run.refinement * run.time_refinement;
    if (pass_steps > INT_MAX) {
      throw RunError("--refine " + std::to_string(run.refinement) + " --refine-time " +
                     std::to_string(run.time_refinement) + ": output pass " + std::to_string(pass) + " takes " +
                     std::to_string(pass_steps) + " time steps, more than a 32-bit count holds");
    }
    steps += pass_steps;
  }
  const double nodes = static_cast<double>(run.nx) * run.ny * run.nz;
  const double memory_bytes = grid_memory_bytes(state, flow);
  char text[240];
  std::snprintf(
      text, sizeof text,
      "Refined grid: %d x %d x %d = %.0f nodes, %lld time steps, memory %.1f MB, estimated %.2g minutes of CPU "
      "time on one core",
      run.nx, run.ny, run.nz, nodes, steps, memory_bytes / 1.0e6,
      nodes * static_cast<double>(steps) * seconds_per_node_step / 60.0);
  return text;
}

// The waste zone the run's grid holds against the one Initdat asks for, and
// the heat that the difference adds (shown by runs on a refined grid or
// step), as two console records.
std::array<std::string, 2> held_zone_notes(const ModelState& state) {
  const HeldZone zone = held_waste_zone(state);
  const double factor = zone.heat_factor();
  char length[200];
  std::snprintf(length, sizeof length,
                "Waste zone: the grid holds %.6g m of the %.6g m Initdat asks for (layers %d .. %d%s)", zone.length,
                zone.asked_length, state.run.zone_first_layer, state.run.zone_last_layer,
                state.run.zone_end_weight != 1.0f ? ", end layers weighted 1/2" : "");
  char area[200];
  std::snprintf(area, sizeof area,
                "Heated area: %.6g m2 of the %.6g m2 of the wells in the block; heat and inventory %.6g times "
                "those Initdat asks for (%+.3g %%)",
                zone.area, zone.asked_area, factor, 100.0 * (factor - 1.0));
  return {length, area};
}

}  // namespace

// Whether the steady solves keep their multigrid hierarchy across updates: asked
// for, with BoomerAMG, and without checkpoints (a resumed run starts without
// the hierarchy an uninterrupted one would have kept, so that a run with
// checkpoints builds it afresh for every update and resumes to the files of
// an uninterrupted one).
static bool steady_hierarchy_kept(const RunOptions& options) {
  return options.keep_hierarchy && options.steady_preconditioner == SteadyPreconditioner::boomeramg &&
         !options.checkpoint && !options.resume;
}

std::string refined_grid_note(const RunOptions& options) {
  char text[320];
  if (options.refine_time > 1 && options.refine > 1) {
    std::snprintf(text, sizeof text,
                  "Grid: refined (--refine %d --refine-time %d): every x, y and z interval of Initdat divided into "
                  "%d, its time step into %d; the results differ from the unrefined run",
                  options.refine, options.refine_time, options.refine, options.refine * options.refine_time);
  } else if (options.refine_time > 1) {
    std::snprintf(text, sizeof text,
                  "Time step: refined (--refine-time %d): the time step of Initdat divided into %d, the grid "
                  "unchanged; the results differ from the unrefined run",
                  options.refine_time, options.refine_time);
  } else if (options.refine > 1) {
    std::snprintf(text, sizeof text,
                  "Grid: refined (--refine %d): every x, y and z interval and the time step of Initdat divided into "
                  "%d; the results differ from the unrefined run",
                  options.refine, options.refine);
  } else {
    return "";
  }
  return text;
}

std::string steady_flow_note(const RunOptions& options) {
  char text[320];
  std::snprintf(text, sizeof text, steady_note_format, preconditioner_name(options.steady_preconditioner),
                options.steady_tolerance, steady_hierarchy_kept(options) ? hierarchy_kept_note_format : "");
  return text;
}

void start_clock(Clock& clock, int steps_per_year) {
  clock.time = 0.0f;
  clock.dt = 1.0f / static_cast<float>(steps_per_year);
  clock.flow_period_steps = flow_period * steps_per_year;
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

void advance_one_step(ModelState& state, FlowWork& flow, TransportWork& transport, text::TextUnits& units,
                      bool write_initial_record, const FlowExtras& extras) {
  FlowConsole report(units);
  advance_flow(state, flow, &report, extras.steady);
  require_finite(state, state.pressure, "pressure");
  if (pressure_update_due(state.clock)) {
    if (extras.check != nullptr) extras.check_file->add(extras.check->compare(state, flow.terms()));
    perturb_if_asked(state, perturb_flow, state.pressure, PerturbedField::pressure);
    perturb_if_asked(state, perturb_flow, state.velocity_x, PerturbedField::velocity_x);
    perturb_if_asked(state, perturb_flow, state.velocity_y, PerturbedField::velocity_y);
    perturb_if_asked(state, perturb_flow, state.velocity_z, PerturbedField::velocity_z);
  }

  advance_decay_heat(state);
  if (!std::isfinite(state.clock.heat_production)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the heat production of the waste is no longer a finite number at model time %.7g years; "
                  "the run stops without writing results from this state",
                  static_cast<double>(state.clock.time));
    throw NonFiniteStateError(text);
  }
  if (write_initial_record) write_time_series_record(state, units);

  advance_heat(state, transport);
  perturb_if_asked(state, perturb_heat, state.temperature, PerturbedField::temperature);
  require_finite(state, state.temperature, "temperature");

  units.console_formatted(step_time_format, {state.clock.time});
  write_time_series_record(state, units);

  advance_solute(state, transport);
  perturb_if_asked(state, perturb_solute, state.concentration, PerturbedField::concentration);
  require_finite(state, state.concentration, "concentration");
}

LoopWork::LoopWork() = default;
LoopWork::~LoopWork() = default;

namespace {

// The steady flow's solver and the flow check, when the run asks for them.
void make_flow_solvers(const ModelState& state, LoopWork& work) {
  const RunOptions* options = work.flow_options;
  if (options == nullptr) return;
  if (options->steady_flow) {
    work.steady = std::make_unique<SteadyFlow>(state, options->steady_preconditioner, options->steady_tolerance,
                                               steady_hierarchy_kept(*options));
  }
  if (options->flow_check) {
    work.check = std::make_unique<FlowCheck>(state, options->steady_preconditioner, options->steady_tolerance);
  }
}

// Called in the handler of a failed allocation of the grid's storage: a
// refined run is refused for its memory, an unrefined one passes the failure on.
[[noreturn]] void refuse_storage(int refine) {
  if (refine <= 1) throw;
  throw RunError("--refine " + std::to_string(refine) + ": the fields of the refined grid do not fit in memory");
}

}  // namespace

bool start_up(ModelState& state, text::TextUnits& units, const std::string& initdat, TimeSeriesStart time_series,
              FieldFile* fields, int refine, LoopWork* work, int refine_time) {
  RunParameters& run = state.run;
  // The input is read and checked before any file is opened for writing, so
  // a run refused for its input changes no file.
  read_input(run, initdat);
  check_capacities(run);
  derive_run_parameters(run);

  // A grid too small in a direction stops the run before any other check.
  if (grid_direction_is_large_enough(run.nx) && grid_direction_is_large_enough(run.ny)) {
    check_physical_input(run);
  }
  const GridOutcome grid = build_grid(state);
  // The storage of a refined grid, the fields and the work storage of the
  // time loop, is made before any file is opened: a grid that does not fit in
  // memory is refused with nothing written.
  if (grid == GridOutcome::built) {
    try {
      run.time_refinement = refine_time;
      if (refine > 1) refine_grid(state, refine);
      const RunOptions* flow = work != nullptr ? work->flow_options : nullptr;
      if (refine > 1 || refine_time > 1) {
        const std::string size = refined_grid_size(state, flow);
        units.console_list_directed({size.c_str()});
        for (const std::string& note : held_zone_notes(state)) units.console_list_directed({note.c_str()});
      }
      if (refine > 1) {
        // Storage beyond the memory and swap of the machine is refused before
        // any of it is allocated (and touched by the threads).
        if (grid_memory_bytes(state, flow) > available_memory_bytes()) throw std::bad_alloc();
        size_fields(state, field_shape(run.nx, run.ny, run.nz));
      }
      if (work != nullptr) {
        work->flow = std::make_unique<FlowWork>(state);
        work->transport =
            std::make_unique<TransportWork>(worker_thread_count(), preferred_lane_count(), state.temperature.shape());
        make_flow_solvers(state, *work);
      }
    } catch (const std::bad_alloc&) {
      refuse_storage(refine);
    } catch (const std::length_error&) {
      refuse_storage(refine);
    }
  }
  units.open(unused_unit, time_file_name, text::OpenMode::keep_existing);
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
  set_up_decay_heat(state);
  start_clock(state.clock, steps_per_year(run));
  // The field file is created (under its temporary name) before the time
  // series is emptied: a field file that cannot be made leaves the old series.
  if (fields != nullptr) fields->set_up(state, initdat);
  units.open(time_series_unit, time_series_file_name,
             time_series == TimeSeriesStart::new_file ? text::OpenMode::truncate : text::OpenMode::keep_existing);
  return true;
}

RunOutcome run_output_passes(ModelState& state, FlowWork& flow, TransportWork& transport, text::TextUnits& units,
                             const RunPlace& from, CheckpointWriter* checkpoints, FieldFile* fields,
                             const FlowExtras& extras) {
  const RunParameters& run = state.run;
  const int first_pass = from.results_written ? from.pass + 1 : from.pass;
  for (int pass = first_pass; pass <= run.output_count; ++pass) {
    state.clock.output_pass = pass;
    // A refined run takes R K steps for each year of the unrefined one.
    state.clock.steps_in_pass = steps_of_pass(run, pass, 1.0f) * steps_per_year(run);
    const int first_step = pass == from.pass ? from.steps_done + 1 : 1;
    for (int step = first_step; step <= state.clock.steps_in_pass; ++step) {
      state.clock.step = step;
      advance_one_step(state, flow, transport, units, pass == 1 && step == 1, extras);
      if (checkpoints != nullptr && checkpoints->after_step(state)) return RunOutcome::stopped_with_checkpoint;
    }
    write_result_files(state, units);
    if (fields != nullptr) fields->write_output_time(state);
    // A stop asked for during the last pass's result files finds the run complete.
    if (checkpoints != nullptr && checkpoints->after_pass(state) && pass < run.output_count)
      return RunOutcome::stopped_with_checkpoint;
  }
  return RunOutcome::completed;
}

RunOutcome run_simulation(ModelState& state, text::TextUnits& units, const RunOptions& options, FieldFile* fields) {
  // A resumed run first makes sure that the checkpoint is whole and belongs
  // to this input and that "temper.dat" holds the records it has seen;
  // nothing is changed before that.
  // "Initdat" is read once: the run, the checkpoint's checksum and the field
  // file's copy of the input are all of these bytes.
  const std::string initdat = read_input_file(input_file_name);
  const std::uint64_t input_checksum = byte_checksum(initdat.data(), initdat.size());
  check_run_directory(initdat, options);
  if (options.scheme == Scheme::implicit) return run_implicit_simulation(state, units, options, fields, initdat);
  // The steady solver runs on MPI, started once for the process before the
  // first write: an MPI that cannot start leaves every file as it was.
  if (options.steady_flow || options.flow_check) start_message_passing();
  std::optional<CheckpointReader> checkpoint;
  // The run's identity holds the perturbation it goes on with: a resumed run
  // without --perturb takes over its checkpoint's.
  RunOptions identified = options;
  identified.perturbation = state.perturbation;
  if (options.resume) {
    checkpoint.emplace(input_checksum, options.refine);
    checkpoint->continue_perturbation(state.perturbation);
    checkpoint->require_flow(options.steady_flow ? FlowMode::steady : FlowMode::march);
    identified.perturbation = state.perturbation;
    checkpoint->require_identity(run_identity(identified));
    checkpoint->require_vouched_files();
    if (fields != nullptr) {
      const RunPlace& place = checkpoint->place();
      fields->continue_after(place.results_written ? place.pass : place.pass - 1, initdat);
    }
    cut_time_series(checkpoint->time_series_records());
  }
  // The field file names the flow it holds from its first definition on.
  if (fields != nullptr && options.steady_flow) fields->set_flow_note(steady_flow_note(options));
  const std::string grid_note = refined_grid_note(options);
  if (fields != nullptr && !grid_note.empty()) fields->set_grid_note(grid_note);
  // Work storage of the flow update and of the heat and solute sweeps, made
  // at start-up once for the whole time loop.
  LoopWork work;
  work.flow_options = &options;
  if (!start_up(state, units, initdat, checkpoint ? TimeSeriesStart::continued : TimeSeriesStart::new_file, fields,
                options.refine, &work, options.refine_time)) {
    return RunOutcome::stopped_small_grid;
  }
  if (!grid_note.empty()) {
    units.console_list_directed({grid_note.c_str()});
    units.console_list_directed({});
  }
  RunPlace from;
  if (checkpoint) {
    checkpoint->restore(state);
    from = checkpoint->place();
    show_resume_place(state, units, from);
  }
  show_perturbation(state, units);
  std::optional<CheckpointWriter> checkpoints;
  if (options.checkpoint || options.resume)
    checkpoints.emplace(
        input_checksum, options.checkpoint_minutes, options.steady_flow ? FlowMode::steady : FlowMode::march,
        checkpoint ? checkpoint->record() : RunRecord{run_identity(identified), {}}, options.flow_check);
  FlowWork& flow = *work.flow;
  TransportWork& transport = *work.transport;
  // The steady flow replaces the march and says so; the flow check runs
  // beside the march and changes nothing of the run's files or console.
  std::optional<FlowCheckFile> check_file;
  if (options.steady_flow) {
    const std::string note = steady_flow_note(options);
    units.console_list_directed({note.c_str()});
    units.console_list_directed({});
  }
  if (options.flow_check) check_file.emplace(checkpoint ? state.clock.time : -1.0f);
  const FlowExtras extras{work.steady.get(), work.check.get(), check_file ? &*check_file : nullptr};
  const RunOutcome outcome =
      run_output_passes(state, flow, transport, units, from, checkpoints ? &*checkpoints : nullptr, fields, extras);
  units.close_all();
  units.console_flush();
  return outcome;
}

}  // namespace bhs
