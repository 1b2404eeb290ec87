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
// (setup/refinement.h): other results, and the console says so.
//
// Exit status: 0 after a complete run and after the stop for a too small grid;
// 1 when the input cannot be read or is unsound, a file cannot be written, or
// a checkpoint cannot be resumed; 2 for a wrong command line; 3 when the
// computed state stops being finite; 4 when SIGTERM stopped a run with
// checkpoints after writing its checkpoint.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "driver/run.h"
#include "model/model_state.h"
#include "model/run_error.h"
#include "model/run_files.h"
#include "output/field_file.h"
#include "output/text_units.h"

namespace {

constexpr int status_failure = 1;
constexpr int status_usage = 2;
constexpr int status_not_finite = 3;
constexpr int status_stopped_with_checkpoint = 4;

const char usage_line[] =
    "usage: boreholesim [--checkpoint[=MINUTES]] [--resume] [--fields FILE.nc] [--flow=march|steady] [--flow-check]\n"
    "                   [--steady-tolerance=X] [--steady-preconditioner=pfmg|smg|boomeramg] [--perturb SEED[,SCOPE]]\n"
    "                   [--refine R] | --help | --version";

// The text after `prefix` in `argument`, or nullptr when it does not start
// with it.
const char* text_after(const char* argument, std::string_view prefix) {
  return std::strncmp(argument, prefix.data(), prefix.size()) == 0 ? argument + prefix.size() : nullptr;
}

// Reads the whole of `text` as a finite number into `value`.
bool read_whole_number(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}

// Reads the flow options "--flow=march", "--flow=steady", "--flow-check",
// "--steady-tolerance=X" (0 < X < 1) and "--steady-preconditioner=NAME"
// (pfmg, smg, boomeramg) into `options`; false for anything else.
bool read_flow_option(const char* argument, bhs::RunOptions& options) {
  if (std::strcmp(argument, "--flow=march") == 0) {
    options.steady_flow = false;
    return true;
  }
  if (std::strcmp(argument, "--flow=steady") == 0) {
    options.steady_flow = true;
    return true;
  }
  if (std::strcmp(argument, "--flow-check") == 0) {
    options.flow_check = true;
    return true;
  }
  if (const char* name = text_after(argument, "--steady-preconditioner=")) {
    if (std::strcmp(name, "pfmg") == 0) {
      options.steady_preconditioner = bhs::SteadyPreconditioner::pfmg;
    } else if (std::strcmp(name, "smg") == 0) {
      options.steady_preconditioner = bhs::SteadyPreconditioner::smg;
    } else if (std::strcmp(name, "boomeramg") == 0) {
      options.steady_preconditioner = bhs::SteadyPreconditioner::boomeramg;
    } else {
      return false;
    }
    return true;
  }
  const char* text = text_after(argument, "--steady-tolerance=");
  double tolerance = 0.0;
  if (text == nullptr || !read_whole_number(text, tolerance) || !(tolerance > 0.0 && tolerance < 1.0)) return false;
  options.steady_tolerance = tolerance;
  return true;
}

// Reads "--checkpoint", "--checkpoint=MINUTES" and "--resume" into `options`;
// false for any other argument or a MINUTES that is not a number >= 0.
bool read_run_option(const char* argument, bhs::RunOptions& options) {
  if (read_flow_option(argument, options)) return true;
  if (std::strcmp(argument, "--resume") == 0) {
    options.resume = true;
    options.checkpoint = true;
    return true;
  }
  if (std::strcmp(argument, "--checkpoint") == 0) {
    options.checkpoint = true;
    return true;
  }
  const char* minutes_text = text_after(argument, "--checkpoint=");
  double minutes = 0.0;
  if (minutes_text == nullptr || !read_whole_number(minutes_text, minutes) || minutes < 0.0) return false;
  options.checkpoint = true;
  options.checkpoint_minutes = minutes;
  return true;
}

// Reads "--refine R" or "--refine=R" at argv[a] (R a whole number >= 1) into
// `options`: the number of arguments taken, 0 when argv[a] is another option,
// -1 when R is missing or not such a number.
int read_refine_option(int argc, char** argv, int a, bhs::RunOptions& options) {
  const char* text = text_after(argv[a], "--refine=");
  int taken = 1;
  if (text == nullptr && std::strcmp(argv[a], "--refine") == 0) {
    if (a + 1 >= argc) return -1;
    text = argv[a + 1];
    taken = 2;
  }
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  const long refine = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || refine < 1 || refine > INT_MAX || !std::isdigit(text[0])) return -1;
  options.refine = static_cast<int>(refine);
  return taken;
}

void print_help() {
  std::printf(
      "%s\n\n"
      "Simulates the temperature, the density-driven groundwater flow and the\n"
      "transport of one dissolved radionuclide around deep boreholes whose lower\n"
      "sections hold heat-generating radioactive waste.\n\n"
      "Reads   Initdat            (twelve records of numbers) in the current directory.\n"
      "Writes  temper.dat         time series: time, waste-zone temperature, heat production\n"
      "        t NN.grd, c NN.grd, w NN.grd, press.grd   DSAA text grids of each output time\n"
      "        tprofile NN.dat, veloc NN.dat, pressure, time.dat\n\n"
      "Options (only --flow=steady, --perturb and --refine change result files; a resumed run shows one\n"
      "line more):\n"
      "  --checkpoint[=MINUTES]  also keep checkpoint.bhs, the state a continuation needs:\n"
      "                          written after every output pass and after the first step\n"
      "                          MINUTES of wall time (default 30, fractions allowed) after\n"
      "                          the last one. SIGTERM then writes one at the end of the\n"
      "                          current step and stops the run (exit status 4).\n"
      "  --resume                continue the run of this Initdat from checkpoint.bhs (cuts\n"
      "                          temper.dat back to the checkpoint's records; implies\n"
      "                          --checkpoint); refused when the checkpoint is missing,\n"
      "                          damaged, or belongs to another Initdat or program version.\n"
      "  --fields FILE.nc        also write temperature, concentration, pressure, density,\n"
      "                          viscosity and Darcy velocities of every node at every\n"
      "                          output time to one NetCDF-4 file (CF conventions); not\n"
      "                          together with --resume.\n"
      "  --flow=steady           every flow update solves the steady pressure the\n"
      "                          pseudo-time march aims at (multigrid-preconditioned\n"
      "                          conjugate gradients) instead of marching: the converged\n"
      "                          flow of the model, several times faster. Changes the\n"
      "                          results; the console and the field file say so.\n"
      "                          --flow=march (the default) is the march.\n"
      "  --flow-check            the march runs unchanged and every flow update is also\n"
      "                          compared with the steady flow of the same properties:\n"
      "                          one row per update in flow_check.csv (distances of the\n"
      "                          pressure and the velocities). Not with --flow=steady.\n"
      "  --steady-tolerance=X    relative residual of the steady solves (default 1e-10)\n"
      "  --steady-preconditioner=pfmg|smg|boomeramg  multigrid of the steady solves\n"
      "                          (default boomeramg)\n"
      "  --perturb SEED[,SCOPE]  perturbed run, to see which digits of the results the rounding\n"
      "                          decides: after every update of the temperature (SCOPE heat),\n"
      "                          the pressure and velocities (flow), the concentration (solute)\n"
      "                          or all of them (all, the default), each value stays or moves to\n"
      "                          a neighbouring float, chosen by a hash of SEED (0 .. 2^64-1),\n"
      "                          the step, the field and the node. Changes the results; the same\n"
      "                          SEED gives the same bits for any number of threads and when\n"
      "                          resumed. tools/digits.py runs and compares such members.\n"
      "  --refine R              refined grid: every x, y and z interval of the Initdat grid\n"
      "                          and the time step divided into R (a whole number >= 1); the\n"
      "                          nodes of Initdat stay nodes, the waste zone, sources and\n"
      "                          output layer keep their place, times stay in years. Changes\n"
      "                          the results; the console and the field file say so.\n"
      "  --help, --version\n\n"
      "Exit status: 0 run complete (or stopped for a too small grid), 1 unreadable or\n"
      "unsound input, a file error or a checkpoint that cannot be resumed, 2 wrong\n"
      "command line, 3 the state stopped being finite, 4 stopped by SIGTERM after\n"
      "writing checkpoint.bhs (continue with --resume).\n"
      "The README of the source distribution describes every input value and output file.\n",
      usage_line);
}

}  // namespace

int main(int argc, char** argv) {
  bhs::RunOptions options;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("boreholesim %s\n", BOREHOLESIM_VERSION);
    return 0;
  }
  const char* fields_path = nullptr;
  bhs::Perturbation perturbation{};
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--fields") == 0) {
      if (fields_path != nullptr) {
        std::fprintf(stderr, "boreholesim: --fields given more than once\n%s\n", usage_line);
        return status_usage;
      }
      if (a + 1 >= argc || argv[a + 1][0] == '\0') {
        std::fprintf(stderr, "boreholesim: --fields needs the name of the NetCDF file to write\n%s\n", usage_line);
        return status_usage;
      }
      fields_path = argv[++a];
      if (bhs::names_a_run_file(fields_path)) {
        std::fprintf(stderr, "boreholesim: --fields '%s' names a file of the run itself; choose another name\n",
                     fields_path);
        return status_usage;
      }
      continue;
    }
    if (std::strcmp(argv[a], "--perturb") == 0) {
      if (perturbation.active() || a + 1 >= argc || !bhs::read_perturbation(argv[a + 1], perturbation)) {
        std::fprintf(stderr,
                     "boreholesim: --perturb needs SEED or SEED,SCOPE (SEED 0 .. 2^64-1; "
                     "SCOPE heat, flow, solute or all), once\n%s\n",
                     usage_line);
        return status_usage;
      }
      ++a;
      continue;
    }
    if (const int taken = read_refine_option(argc, argv, a, options); taken != 0) {
      if (taken < 0) {
        std::fprintf(stderr, "boreholesim: --refine needs a whole number R >= 1\n%s\n", usage_line);
        return status_usage;
      }
      a += taken - 1;
      continue;
    }
    if (!read_run_option(argv[a], options)) {
      std::fprintf(stderr, "boreholesim: unknown argument '%s'\n%s\n", argv[a], usage_line);
      return status_usage;
    }
  }
  // A field file is written from a run's first output time on; a resumed run
  // could only give one that lacks the times before its checkpoint.
  if (fields_path != nullptr && options.resume) {
    std::fprintf(stderr, "boreholesim: --fields cannot be combined with --resume\n%s\n", usage_line);
    return status_usage;
  }

  // The check compares the march with the steady flow; a steady run has no march.
  if (options.steady_flow && options.flow_check) {
    std::fprintf(stderr,
                 "boreholesim: --flow-check compares the march with the steady flow; not with --flow=steady\n%s\n",
                 usage_line);
    return status_usage;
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
    return status_failure;
  }
  std::unique_ptr<bhs::ModelState> state;
  try {
    state = std::make_unique<bhs::ModelState>();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "boreholesim: not enough memory for the model fields\n");
    return status_failure;
  }
  bhs::reset_model_state(*state);
  state->perturbation = perturbation;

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
      return end_process(status_stopped_with_checkpoint);
    }
    if (fields) fields->finish();
  } catch (const bhs::NonFiniteStateError& error) {
    return end_after_error(error, status_not_finite);
  } catch (const std::exception& error) {
    return end_after_error(error, status_failure);
  }
  return end_process(0);
}
