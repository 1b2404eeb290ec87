// The small inputs of the tests and the model's fuzz target, written by one
// function: a block of 50 m well spacing around wells of 0.2 m radius, the
// waste zone 600 m long ending 1500 m deep, in a block 2000 m deep, with the
// rock, waste, nuclide and flow solver of the small example. What a test
// varies is the grid's size, the sweeps of a flow update and the output times.
#pragma once

#include <string>

namespace bhs::testing {

struct SmallInitdat {
  int nodes_xy = 11;                    // nodes along x and along y (-)
  const char* extent_xy = "500.0";      // extent of the block along x and along y (m), as written
  int layers = 5;                       // nodes along z (-)
  int max_flow_iterations = 100;        // most sweeps of a flow update (-)
  std::string output_record = "1 1.0";  // the output times: their count, then the times (years)
};

// The text of "Initdat" for `input`, records ended by a line feed.
inline std::string small_initdat(const SmallInitdat& input = {}) {
  const std::string horizontal = "50.0 " + std::string(input.extent_xy) + " " + std::to_string(input.nodes_xy) + "\n";
  return "0.2 1500.0 600.0\n" + horizontal + horizontal + "2000.0 " + std::to_string(input.layers) +
         "\n"
         "10.0 0.03\n"
         "1.0e-14 0.1 2.5 2650.0 900.0\n"
         "0.001 1.0 500.0 30.0 1.0\n"
         "10.0\n"
         "0.001 1.0e-9\n"
         "1 1.0\n" +
         std::to_string(input.max_flow_iterations) + " 1.0e-4\n" + input.output_record + "\n";
}

}  // namespace bhs::testing
