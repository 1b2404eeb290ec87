// Runs the input path of a simulation on arbitrary bytes (see exercise_input.h).
#include "exercise_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "driver/input.h"
#include "driver/input_file.h"
#include "model/model_state.h"
#include "model/run_error.h"
#include "setup/grid.h"

namespace bhs {

namespace {

// Grids beyond this node count are read and checked but not built, to keep
// every execution cheap.
constexpr int largest_fuzzed_nodes = 41;

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void exercise_input(const std::uint8_t* data, std::size_t size) {
  // The input path touches only the run parameters and the grid: reset those
  // (the 3-D fields are reused untouched between inputs, which keeps each run cheap).
  static ModelState* const state = [] {
    auto* fresh = new ModelState;
    reset_model_state(*fresh);
    return fresh;
  }();
  state->run = RunParameters{};
  state->grid = Grid{};

  Descriptor input{::memfd_create("Initdat", 0)};
  if (input.fd < 0) return;
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(input.fd, data + written, size - written);
    if (n <= 0) return;
    written += std::size_t(n);
  }
  try {
    read_input(state->run, read_input_file("/proc/self/fd/" + std::to_string(input.fd)));
    check_capacities(state->run);
    derive_run_parameters(state->run);
    const RunParameters& run = state->run;
    if (grid_direction_is_large_enough(run.nx) && grid_direction_is_large_enough(run.ny)) {
      check_physical_input(run);
    }
    if (run.nx <= largest_fuzzed_nodes && run.ny <= largest_fuzzed_nodes) build_grid(*state);
  } catch (const RunError&) {
    // Unreadable or unsound input: the program reports it and stops.
  }
}

}  // namespace bhs
