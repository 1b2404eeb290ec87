// boreholesim: simulates the heat, the buoyancy-driven groundwater flow and the
// spreading of a dissolved radionuclide around deep boreholes holding
// heat-generating waste. It reads "Initdat" in the current directory and writes
// "temper.dat" and the result files of every output time there.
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
#include "output/text_units.h"

namespace {

constexpr int status_failure = 1;
constexpr int status_usage = 2;
constexpr int status_not_finite = 3;

const char usage_line[] = "usage: boreholesim [--help | --version]";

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
      "Exit status: 0 run complete (or stopped for a too small grid), 1 unreadable or\n"
      "unsound input or a file error, 2 wrong command line, 3 the state stopped being finite.\n"
      "The README of the source distribution describes every input value and output file.\n",
      usage_line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      print_help();
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("boreholesim %s\n", BOREHOLESIM_VERSION);
      return 0;
    }
    std::fprintf(stderr, "boreholesim: unknown argument '%s'\n%s\n", argv[1], usage_line);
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

  bhs::text::TextUnits units;
  try {
    bhs::run_simulation(*state, units);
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
