// boreholesim: simulates the heat, the buoyancy-driven groundwater flow and the
// spreading of a dissolved radionuclide around deep boreholes holding
// heat-generating waste. It reads "Initdat" in the current directory and writes
// "temper.dat" and the result files of every output time there. With
// "--fields FILE" it also writes the whole state of every output time to the
// NetCDF file FILE; every other file and the console stay as without it.
//
// Exit status: 0 after a complete run and after the stop for a too small grid;
// 1 when the input cannot be read or is unsound, or a file cannot be written;
// 2 for a wrong command line; 3 when the computed state stops being finite.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "driver/run.h"
#include "model/model_state.h"
#include "model/run_error.h"
#include "output/field_file.h"
#include "output/text_units.h"

namespace {

constexpr int status_failure = 1;
constexpr int status_usage = 2;
constexpr int status_not_finite = 3;

const char usage_line[] = "usage: boreholesim [--help | --version | --fields FILE.nc]";

void print_help() {
  std::printf(
      "%s\n\n"
      "Simulates the temperature, the density-driven groundwater flow and the\n"
      "transport of one dissolved radionuclide around deep boreholes whose lower\n"
      "sections hold heat-generating radioactive waste.\n\n"
      "Reads   Initdat            (twelve records of numbers) in the current directory.\n"
      "Writes  temper.dat         time series: time, waste-zone temperature, heat production\n"
      "        t NN.grd, c NN.grd, w NN.grd, press.grd   DSAA text grids of each output time\n"
      "        tprofile NN.dat, veloc NN.dat, pressure, time.dat\n"
      "Option  --fields FILE.nc   also write temperature, concentration, pressure, density,\n"
      "        viscosity and Darcy velocities of every node at every output time to one\n"
      "        NetCDF-4 file (CF conventions)\n\n"
      "Exit status: 0 run complete (or stopped for a too small grid), 1 unreadable or\n"
      "unsound input or a file error, 2 wrong command line, 3 the state stopped being finite.\n"
      "The README of the source distribution describes every input value and output file.\n",
      usage_line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("boreholesim %s\n", BOREHOLESIM_VERSION);
    return 0;
  }
  const char* fields_path = nullptr;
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
      if (bhs::FieldFile::names_a_run_file(fields_path)) {
        std::fprintf(stderr, "boreholesim: --fields '%s' names a file of the run itself; choose another name\n",
                     fields_path);
        return status_usage;
      }
      continue;
    }
    std::fprintf(stderr, "boreholesim: unknown argument '%s'\n%s\n", argv[a], usage_line);
    return status_usage;
  }

  bhs::text::install_interrupt_cleanup();
  std::unique_ptr<bhs::ModelState> state;
  try {
    state = std::make_unique<bhs::ModelState>();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "boreholesim: not enough memory for the model fields\n");
    return status_failure;
  }
  bhs::reset_model_state(*state);

  std::unique_ptr<bhs::FieldFile> fields;
  if (fields_path != nullptr) fields = std::make_unique<bhs::FieldFile>(fields_path);

  bhs::text::TextUnits units;
  try {
    bhs::run_simulation(*state, units, fields.get());
    if (fields) fields->finish();
  } catch (const bhs::NonFiniteStateError& error) {
    units.abandon_all();
    units.console_flush();
    std::fprintf(stderr, "boreholesim: %s\n", error.what());
    return status_not_finite;
  } catch (const std::exception& error) {
    units.abandon_all();
    units.console_flush();
    std::fprintf(stderr, "boreholesim: %s\n", error.what());
    return status_failure;
  }
  return 0;
}
