// boreholesim: simulates the heat, the buoyancy-driven groundwater flow and the
// spreading of a dissolved radionuclide around deep boreholes holding
// heat-generating waste. It reads "Initdat" in the current directory and writes
// "temper.dat" and the result files of every output time there. Options:
// --checkpoint[=MINUTES] keeps "checkpoint.bhs" for a continuation, --resume
// continues from it (driver/checkpoint.h); "--fields FILE" also writes the
// whole state of every output time to the NetCDF file FILE; "--flow-check"
// also writes "flow_check.csv". Every other file and the console stay as
// without them. "--flow=steady" runs the model with the steady flow instead
// of the march (other results, and the console says so). "--perturb
// SEED[,SCOPE]" asks for the seeded random rounding of the stored fields
// (model/perturbation.h), which changes the results on purpose and says so.
// "--refine R" divides every interval of the grid and the time step into R
// (setup/refinement.h): other results, and the console says so. The options
// are declared once, in driver/options.def (driver/options.h reads them).
//
// Exit status: 0 after a complete run and after the stop for a too small grid;
// 1 when the input cannot be read or is unsound, a file cannot be written, or
// a checkpoint cannot be resumed; 2 for a wrong command line; 3 when the
// computed state stops being finite; 4 when SIGTERM stopped a run with
// checkpoints after writing its checkpoint.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "driver/implicit_run.h"
#include "driver/options.h"
#include "driver/process_life.h"
#include "driver/run.h"
#include "driver/run_directory.h"
#include "implicit/implicit_scheme.h"
#include "model/model_state.h"
#include "model/run_error.h"
#include "model/run_files.h"
#include "model/run_outcomes.h"
#include "output/field_file.h"
#include "output/text_units.h"

int main(int argc, char** argv) {
  bhs::choose_thread_wait_policy(argv);
  bhs::set_library_environment();
  bhs::RunOptions options;
  std::string message;
  switch (bhs::read_command_line(argc, argv, options, message)) {
    case bhs::CommandLineRequest::help:
      std::fputs(bhs::help_text().c_str(), stdout);
      return 0;
    case bhs::CommandLineRequest::version:
      std::printf("boreholesim %s\n", BOREHOLESIM_VERSION);
      return 0;
    case bhs::CommandLineRequest::wrong:
      std::fprintf(stderr, "boreholesim: %s\n", message.c_str());
      return bhs::status_usage;
    case bhs::CommandLineRequest::run:
      break;
  }
  const char* fields_path = options.fields_path.empty() ? nullptr : options.fields_path.c_str();

  // The implicit scheme starts MPI first: process 0 runs as every run does,
  // the others take their part of its grid and write nothing.
  if (options.scheme == bhs::Scheme::implicit) {
    try {
      bhs::start_message_passing();
      bhs::start_implicit_solvers();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "boreholesim: %s\n", error.what());
      return bhs::status_failure;
    }
    if (bhs::implicit_rank() != 0) return bhs::run_implicit_worker(options);
  }
  bhs::install_interrupt_cleanup();
  if (options.checkpoint) bhs::install_stop_on_term(bhs::term_grace_seconds);
  // One run per directory: the lock is taken before any file is opened for
  // writing and held until every file is closed (it is destroyed last).
  std::optional<bhs::RunDirectoryLock> lock;
  try {
    lock.emplace();
    if (fields_path != nullptr) bhs::FieldFile::check_destination(fields_path);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "boreholesim: %s\n", error.what());
    bhs::abort_other_processes(bhs::status_failure);
    return bhs::status_failure;
  }
  std::unique_ptr<bhs::ModelState> state;
  try {
    state = std::make_unique<bhs::ModelState>();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "boreholesim: not enough memory for the model fields\n");
    bhs::abort_other_processes(bhs::status_failure);
    return bhs::status_failure;
  }
  bhs::reset_model_state(*state);
  state->perturbation = options.perturbation;

  std::unique_ptr<bhs::FieldFile> fields;
  if (fields_path != nullptr) fields = std::make_unique<bhs::FieldFile>(fields_path);

  bhs::text::TextUnits units;
  // With a field file the process ends without the NetCDF/HDF5 library's
  // exit-time clean-up: that clean-up closes the library's working file (given
  // up by then; every output time is under the final name) and can crash
  // should its last write fail (a full disk). Every other file is closed first.
  const auto end_process = [&](int status) {
    if (!fields || !fields->open_in_library()) return status;
    lock.reset();
    std::fflush(nullptr);
    std::quick_exit(status);
  };
  // After an error: result files being written are removed, the message is
  // shown.
  const auto end_after_error = [&](const std::exception& error, int status) {
    units.abandon_all();
    units.console_flush();
    std::fprintf(stderr, "boreholesim: %s\n", error.what());
    // Other processes of the implicit scheme may wait for this one.
    bhs::abort_other_processes(status);
    if (!fields) return status;
    fields->abandon();
    try {
      units.close_all();
    } catch (const std::exception&) {
      // Already reported: the run ends with its first error.
    }
    return end_process(status);
  };
  try {
    if (bhs::run_simulation(*state, units, options, fields.get()) == bhs::RunOutcome::stopped_with_checkpoint) {
      // The checkpoint is written: a later SIGTERM no longer changes how the run ends.
      bhs::settle_stop();
      std::fprintf(stderr,
                   "boreholesim: stopped on SIGTERM at model time %.1f years after writing \"%s\"; "
                   "continue with --resume\n",
                   static_cast<double>(state->clock.time), bhs::checkpoint_file_name);
      if (fields) fields->finish();
      return end_process(bhs::status_stopped_with_checkpoint);
    }
    if (fields) fields->finish();
  } catch (const bhs::NonFiniteStateError& error) {
    return end_after_error(error, bhs::status_not_finite);
  } catch (const std::exception& error) {
    return end_after_error(error, bhs::status_failure);
  }
  return end_process(0);
}
